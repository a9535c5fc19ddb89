// The module's own thread-local storage: slots that each hold one value per
// thread, keyed by the system's thread id, with a release function called for
// every value the registry drops.
#pragma once

#include <cstdint>

#include "host/callconv.h"

namespace vork::detail {

// Called with each value the registry drops; stdcall like everything the host sees.
typedef void(VORK_STDCALL* ReleaseFunction)(uintptr_t value);

// A slot handle is the slot record's address; kNoSlot stands for none.
typedef intptr_t TlsHandle;
constexpr TlsHandle kNoSlot = -1;

struct TlsEntry {
    TlsEntry* previous;  // toward the slot's first entry; null for the first
    TlsEntry* next;      // toward older entries
    uintptr_t value;
    uint32_t threadId;
    // Set when the entry is dropped: the value is released after the registry
    // lock is let go, when the slot may already be gone.
    ReleaseFunction dropRelease;
};

struct TlsSlot {
    TlsSlot* previous;     // toward the head of the slot list; null at the head
    TlsSlot* next;         // toward older slots
    TlsEntry* firstEntry;  // newest entry; null when no thread has a value
    ReleaseFunction release;
};

// A new slot at the front of the list, or kNoSlot when no record can be had.
TlsHandle tlsCreateSlot(ReleaseFunction release);
// 1 when the slot was listed and is now gone with all its values, else 0.
int32_t tlsDestroySlot(TlsHandle handle);
// 1 when the value is stored for the calling thread; 0 for an unlisted handle or
// when no entry can be had. Overwriting drops the old value without a release.
int32_t tlsSetValue(TlsHandle handle, uintptr_t value);
// The calling thread's value, 0 when it has none or the handle is not listed.
uintptr_t tlsGetValue(TlsHandle handle);
// Drops the calling thread's values (allThreads 0) and every slot left without
// entries, or every value and every slot (allThreads not 0).
void tlsDetach(int32_t allThreads);

// A new slot that already holds `value` for the calling thread, made in one step
// so that no other thread's detach can discard it while it is still empty.
// kNoSlot when either record cannot be had; then nothing changes.
TlsHandle tlsCreateSlotWithValue(ReleaseFunction release, uintptr_t value);
// 1 when the handle names a listed slot.
int32_t tlsSlotListed(TlsHandle handle);
// Slots listed, and entries of one slot (0 when it is not listed): for checks.
int32_t tlsCountSlots();
int32_t tlsCountEntries(TlsHandle handle);

}  // namespace vork::detail

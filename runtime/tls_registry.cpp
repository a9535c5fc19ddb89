// The thread-local registry.
//
// registryLock guards the slot list, every slot's entries and every value. It is
// the innermost lock of the module: while it is held nothing is called but the
// host kernel's allocator. In particular the release functions run only after
// the lock is let go: the operations that drop values first unlink them, under
// the lock, into a private chain, and release and free that chain afterwards.
// The context release function takes contextLock, and context creation holds
// contextLock while it calls into the registry; with the release functions
// outside, the two locks are only ever taken in the order contextLock, then
// registryLock, so no two threads can wait for each other. A release function may
// therefore also call the registry itself.
#include "runtime/tls_registry.h"

#include "host/host_memory.h"
#include "runtime/platform.h"
#include "runtime/spin_lock.h"

namespace vork::detail {

namespace {

TlsSlot* slotList = nullptr;
volatile int32_t registryLock = 0;

// Values and records taken out of the registry, waiting for the lock to go.
// Entries keep the order in which they were unlinked, which is the order of the
// lists (slots newest first, and entries newest first within a slot).
struct DropChain {
    TlsEntry* firstEntry;
    TlsEntry* lastEntry;
    TlsSlot* slots;  // unlinked slot records, chained through next
};

TlsSlot* findSlot(TlsHandle handle) {
    for (TlsSlot* slot = slotList; slot != nullptr; slot = slot->next) {
        if (reinterpret_cast<TlsHandle>(slot) == handle) return slot;
    }
    return nullptr;
}

TlsEntry* findEntry(TlsSlot* slot, uint32_t threadId) {
    for (TlsEntry* entry = slot->firstEntry; entry != nullptr; entry = entry->next) {
        if (entry->threadId == threadId) return entry;
    }
    return nullptr;
}

void dropEntry(DropChain* chain, TlsEntry* entry, ReleaseFunction release) {
    entry->dropRelease = release;
    entry->previous = nullptr;
    entry->next = nullptr;
    if (chain->lastEntry == nullptr) {
        chain->firstEntry = entry;
    } else {
        chain->lastEntry->next = entry;
    }
    chain->lastEntry = entry;
}

// Unlinks every entry of the slot into the chain.
void dropAllEntries(DropChain* chain, TlsSlot* slot) {
    TlsEntry* entry = slot->firstEntry;
    slot->firstEntry = nullptr;
    while (entry != nullptr) {
        TlsEntry* next = entry->next;
        dropEntry(chain, entry, slot->release);
        entry = next;
    }
}

void unlinkEntry(TlsSlot* slot, TlsEntry* entry) {
    if (entry->previous == nullptr) {
        slot->firstEntry = entry->next;
    } else {
        entry->previous->next = entry->next;
    }
    if (entry->next != nullptr) entry->next->previous = entry->previous;
}

void unlinkSlot(TlsSlot* slot) {
    if (slot->previous == nullptr) {
        slotList = slot->next;
    } else {
        slot->previous->next = slot->next;
    }
    if (slot->next != nullptr) slot->next->previous = slot->previous;
}

void dropSlot(DropChain* chain, TlsSlot* slot) {
    slot->previous = nullptr;
    slot->next = chain->slots;
    chain->slots = slot;
}

// Runs without registryLock: releases the values in chain order, then gives the
// records back.
void finishDrops(DropChain* chain) {
    TlsEntry* entry = chain->firstEntry;
    while (entry != nullptr) {
        TlsEntry* next = entry->next;
        if (entry->dropRelease != nullptr) entry->dropRelease(entry->value);
        hostFree(entry);
        entry = next;
    }
    TlsSlot* slot = chain->slots;
    while (slot != nullptr) {
        TlsSlot* next = slot->next;
        hostFree(slot);
        slot = next;
    }
}

void pushSlot(TlsSlot* slot) {
    slot->previous = nullptr;
    slot->next = slotList;
    if (slotList != nullptr) slotList->previous = slot;
    slotList = slot;
}

void pushEntry(TlsSlot* slot, TlsEntry* entry) {
    entry->previous = nullptr;
    entry->next = slot->firstEntry;
    if (slot->firstEntry != nullptr) slot->firstEntry->previous = entry;
    slot->firstEntry = entry;
}

}  // namespace

TlsHandle tlsCreateSlot(ReleaseFunction release) {
    spinAcquire(&registryLock);
    TlsSlot* slot = static_cast<TlsSlot*>(hostAllocZeroed(sizeof(TlsSlot), 1));
    if (slot != nullptr) {
        slot->release = release;
        pushSlot(slot);
    }
    spinRelease(&registryLock);
    return slot != nullptr ? reinterpret_cast<TlsHandle>(slot) : kNoSlot;
}

TlsHandle tlsCreateSlotWithValue(ReleaseFunction release, uintptr_t value) {
    spinAcquire(&registryLock);
    TlsSlot* slot = static_cast<TlsSlot*>(hostAllocZeroed(sizeof(TlsSlot), 1));
    TlsEntry* entry = nullptr;
    if (slot != nullptr) {
        entry = static_cast<TlsEntry*>(hostAllocZeroed(sizeof(TlsEntry), 1));
        if (entry == nullptr) {
            hostFree(slot);
            slot = nullptr;
        }
    }
    if (slot != nullptr) {
        slot->release = release;
        entry->threadId = platformThreadId();
        entry->value = value;
        pushEntry(slot, entry);
        pushSlot(slot);
    }
    spinRelease(&registryLock);
    return slot != nullptr ? reinterpret_cast<TlsHandle>(slot) : kNoSlot;
}

int32_t tlsDestroySlot(TlsHandle handle) {
    DropChain chain = {};
    spinAcquire(&registryLock);
    TlsSlot* slot = findSlot(handle);
    if (slot != nullptr) {
        unlinkSlot(slot);
        dropAllEntries(&chain, slot);
        dropSlot(&chain, slot);
    }
    spinRelease(&registryLock);
    finishDrops(&chain);
    return slot != nullptr ? 1 : 0;
}

int32_t tlsSetValue(TlsHandle handle, uintptr_t value) {
    int32_t result = 0;
    spinAcquire(&registryLock);
    TlsSlot* slot = findSlot(handle);
    if (slot != nullptr) {
        uint32_t threadId = platformThreadId();
        TlsEntry* entry = findEntry(slot, threadId);
        if (entry != nullptr) {
            entry->value = value;  // the old value goes without a release
            result = 1;
        } else {
            entry = static_cast<TlsEntry*>(hostAllocZeroed(sizeof(TlsEntry), 1));
            if (entry != nullptr) {
                entry->threadId = threadId;
                entry->value = value;
                pushEntry(slot, entry);
                result = 1;
            }
        }
    }
    spinRelease(&registryLock);
    return result;
}

uintptr_t tlsGetValue(TlsHandle handle) {
    uintptr_t value = 0;
    spinAcquire(&registryLock);
    TlsSlot* slot = findSlot(handle);
    if (slot != nullptr) {
        TlsEntry* entry = findEntry(slot, platformThreadId());
        if (entry != nullptr) value = entry->value;
    }
    spinRelease(&registryLock);
    return value;
}

void tlsDetach(int32_t allThreads) {
    DropChain chain = {};
    spinAcquire(&registryLock);
    if (allThreads != 0) {
        while (slotList != nullptr) {
            TlsSlot* slot = slotList;
            slotList = slot->next;
            dropAllEntries(&chain, slot);
            dropSlot(&chain, slot);
        }
    } else {
        uint32_t threadId = platformThreadId();
        TlsSlot* slot = slotList;
        while (slot != nullptr) {
            TlsEntry* entry = slot->firstEntry;
            while (entry != nullptr) {
                TlsEntry* next = entry->next;
                if (entry->threadId == threadId) {
                    unlinkEntry(slot, entry);
                    dropEntry(&chain, entry, slot->release);
                }
                entry = next;
            }
            TlsSlot* nextSlot = slot->next;
            if (slot->firstEntry == nullptr) {
                unlinkSlot(slot);
                dropSlot(&chain, slot);
            }
            slot = nextSlot;
        }
    }
    spinRelease(&registryLock);
    finishDrops(&chain);
}

int32_t tlsSlotListed(TlsHandle handle) {
    spinAcquire(&registryLock);
    int32_t listed = findSlot(handle) != nullptr ? 1 : 0;
    spinRelease(&registryLock);
    return listed;
}

int32_t tlsCountSlots() {
    int32_t count = 0;
    spinAcquire(&registryLock);
    for (TlsSlot* slot = slotList; slot != nullptr; slot = slot->next) ++count;
    spinRelease(&registryLock);
    return count;
}

int32_t tlsCountEntries(TlsHandle handle) {
    int32_t count = 0;
    spinAcquire(&registryLock);
    TlsSlot* slot = findSlot(handle);
    if (slot != nullptr) {
        for (TlsEntry* entry = slot->firstEntry; entry != nullptr; entry = entry->next) ++count;
    }
    spinRelease(&registryLock);
    return count;
}

}  // namespace vork::detail

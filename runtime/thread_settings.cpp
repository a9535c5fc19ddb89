// Per-thread contexts: each thread's copy of the host's settings block, kept in
// the registry under contextSlot, made on the thread's first need and released
// at its detach or at the last process detach.
//
// Locks. contextLock guards liveContexts, every change of contextSlot, the
// first-context actions, creation, release and the copy of a host block. While
// it is held the registry may be called (registryLock is taken inside it); the
// registry never waits for contextLock while it holds registryLock, because it
// calls releaseThreadContext only after letting registryLock go. One order,
// contextLock before registryLock, and so no deadlock between the two.
//
// Because the release runs after the registry pass, contextSlot can for a moment
// name a slot that a detach has already discarded (its last context still on the
// way to releaseThreadContext). Creation notices that the handle is no longer
// listed and starts a new slot; the pending release then finds other contexts
// alive and leaves the new slot alone. Invariant: whenever liveContexts is 0,
// contextSlot is kNoSlot.
#include "runtime/thread_settings.h"
#include "runtime/context_internal.h"

#include <cstdint>

#include "host/host_kernel.h"
#include "host/host_memory.h"
#include "runtime/platform.h"
#include "runtime/spin_lock.h"

namespace vork::detail {

const char kHotKeyClassName[] = "VorkGlobalHotKeyClass";

int32_t liveContexts = 0;
TlsHandle contextSlot = kNoSlot;
ThreadSettings fallbackContext;

namespace {

volatile int32_t contextLock = 0;
int32_t fallbackFilled = 0;

// currentContext reads the handle without contextLock, so every access is atomic.
void setContextSlot(TlsHandle handle) { __atomic_store_n(&contextSlot, handle, __ATOMIC_RELEASE); }

ThreadSettings* storedContext() {
    TlsHandle slot = currentContextSlot();
    if (slot == kNoSlot) return nullptr;
    return reinterpret_cast<ThreadSettings*>(tlsGetValue(slot));
}

// Stores the record for the calling thread under contextSlot; 1 on success.
int32_t storeContext(ThreadSettings* record) {
    uintptr_t value = reinterpret_cast<uintptr_t>(record);
    TlsHandle slot = currentContextSlot();
    if (slot != kNoSlot) {
        if (tlsSetValue(slot, value) != 0) return 1;
        // Still listed: the entry could not be had. The slot stays, for it holds
        // other threads' contexts.
        if (tlsSlotListed(slot) != 0) return 0;
        // Discarded by a detach since; its last context is being released.
    }
    // A new slot that holds the value from the start, so no detach can discard it
    // while it is empty.
    slot = tlsCreateSlotWithValue(releaseThreadContext, value);
    if (slot == kNoSlot) return 0;
    setContextSlot(slot);
    return 1;
}

}  // namespace

TlsHandle currentContextSlot() { return __atomic_load_n(&contextSlot, __ATOMIC_ACQUIRE); }

ThreadSettings* fallbackSettings() {
    if (__atomic_load_n(&fallbackFilled, __ATOMIC_ACQUIRE) == 0) {
        spinAcquire(&contextLock);
        if (fallbackFilled == 0) {
            setDefaultSettings(&fallbackContext);
            __atomic_store_n(&fallbackFilled, 1, __ATOMIC_RELEASE);
        }
        spinRelease(&contextLock);
    }
    return &fallbackContext;
}

void setDefaultSettings(ThreadSettings* record) {
    record->io.open = hostOpen;
    record->io.read = hostRead;
    record->io.third = hostThirdIo;
    record->io.seek = hostSeek;
    record->io.close = hostClose;
    record->syncedWords[0] = 7;
    record->syncedWords[1] = 150;
    record->syncedWords[2] = 150;
    record->syncedWords[3] = 1;
    record->ownWords[0] = INT32_MAX;
    record->ownWords[1] = 0;
    record->ownWords[2] = 0;
    record->ownWords[3] = -100;
    record->ownWords[4] = 1;
    platformTempPath(kTempPathSize, record->tempPath);
}

int32_t createThreadContext() {
    spinAcquire(&contextLock);
    if (liveContexts == 0) {
        hostFirstContext();
        registerHotKeyClass();
    }
    // 392 bytes on the host, where the layout is checked; wider natively.
    ThreadSettings* record =
        static_cast<ThreadSettings*>(hostAllocZeroed(sizeof(ThreadSettings), 1));
    if (record == nullptr) {
        spinRelease(&contextLock);
        return 0;
    }
    // Filled before it is stored, so a stored context is always complete.
    setDefaultSettings(record);
    if (storeContext(record) == 0) {
        hostFree(record);
        spinRelease(&contextLock);
        return 0;
    }
    record->kernelValue = hostNewKernelValue();
    ++liveContexts;
    spinRelease(&contextLock);
    return 1;
}

void syncThreadSettings(const ThreadSettings* block) {
    if (block == nullptr) return;
    spinAcquire(&contextLock);
    ThreadSettings* context = storedContext();
    if (context == nullptr) {
        spinRelease(&contextLock);  // not re-entrant: creation takes it itself
        if (createThreadContext() == 0) return;
        spinAcquire(&contextLock);
        context = storedContext();
        if (context == nullptr) {
            spinRelease(&contextLock);
            return;
        }
    }
    // Offsets 4 to 59: the I/O functions, their user data and four settings words.
    context->io = block->io;
    for (int i = 0; i < 4; ++i) context->syncedWords[i] = block->syncedWords[i];
    hostApplyKernelValue(block->kernelValue);
    spinRelease(&contextLock);
}

ThreadSettings* currentContext() {
    ThreadSettings* context = storedContext();
    if (context != nullptr) return context;
    if (createThreadContext() != 0) {
        context = storedContext();
        if (context != nullptr) return context;
    }
    return fallbackSettings();
}

void VORK_STDCALL releaseThreadContext(uintptr_t context) {
    spinAcquire(&contextLock);
    hostFree(reinterpret_cast<void*>(context));
    --liveContexts;
    if (liveContexts == 0) {
        setContextSlot(kNoSlot);
        unregisterHotKeyClass();
    }
    spinRelease(&contextLock);
}

int32_t registerHotKeyClass() {
    return platformRegisterClass(kHotKeyClassName, hotKeyWindowProc, platformMainModule());
}

void unregisterHotKeyClass() { platformUnregisterClass(kHotKeyClassName, platformMainModule()); }

intptr_t VORK_STDCALL hotKeyWindowProc(void* window, uint32_t message, uintptr_t wParam,
                                       intptr_t lParam) {
    currentContext();  // a message may be the thread's first need of a context
    if (message == kMessageCreate || message == kMessageHotKey) return 0;
    return platformDefWindowProc(window, message, wParam, lParam);
}

// Called by the last process detach after every context has gone: a creation
// that failed may have left the class registered, and its window procedure must
// not outlive the module.
void unregisterHotKeyClassIfIdle() {
    spinAcquire(&contextLock);
    if (liveContexts == 0) unregisterHotKeyClass();
    spinRelease(&contextLock);
}

}  // namespace vork::detail

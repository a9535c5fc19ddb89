// Inside the runtime: the contexts' shared state and the module's lifecycle. The
// entry points need none of it (they use runtime/thread_settings.h); the runtime's
// own sources and its tests do.
#pragma once

#include <cstdint>

#include "host/callconv.h"
#include "host/host_records.h"
#include "runtime/tls_registry.h"

namespace vork::detail {

// Name of the window class that stays registered while any context is alive.
extern const char kHotKeyClassName[];  // "VorkGlobalHotKeyClass"

// Contexts alive, guarded by contextLock. Read it only while no thread makes or
// releases contexts.
extern int32_t liveContexts;
// The registry slot of the contexts, kNoSlot while there is none. Read it with
// currentContextSlot().
extern TlsHandle contextSlot;
TlsHandle currentContextSlot();
// Shared by every thread whose context cannot be made; filled with the defaults
// on its first use and never changed after.
extern ThreadSettings fallbackContext;
ThreadSettings* fallbackSettings();

// Makes the calling thread's context with default settings; 1 when it is stored.
int32_t createThreadContext();
// The registry's release function of contextSlot: frees one context; the last one
// takes the slot handle back to kNoSlot and unregisters the window class.
void VORK_STDCALL releaseThreadContext(uintptr_t context);

int32_t registerHotKeyClass();
void unregisterHotKeyClass();
// Unregisters the class when no context is alive; for the last process detach.
void unregisterHotKeyClassIfIdle();
intptr_t VORK_STDCALL hotKeyWindowProc(void* window, uint32_t message, uintptr_t wParam,
                                       intptr_t lParam);

// The loader's notifications (process attach 1, process detach 0, thread attach
// 2, thread detach 3); always 1. On Windows this is what DllMain does.
int32_t runtimeNotification(void* instance, uint32_t reason, void* reserved);
// Process attachments minus process detachments seen so far.
extern int32_t attachCount;

}  // namespace vork::detail

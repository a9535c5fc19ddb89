// The host's per-thread settings block and the module's per-thread copy of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "filter/callconv.h"
#include "runtime/io.h"

enum : uint32_t { kTempPathSize = 260, kThreadSettingsSize = 392 };

// One layout for the host's block, each thread's context and fallbackContext.
// Only the I/O callbacks are consulted; the rest is carried.
struct ThreadSettings {
    uint32_t hostWord0;             //   0  not used
    IoCallbacks io;                 //   4  copied from the host's block
    int32_t syncedWords[4];         //  44  copied from the host's block (defaults 7, 150, 150, 1)
    int32_t ownWords[5];            //  60  never taken from the host (defaults INT32_MAX, 0, 0, -100, 1)
    char tempPath[kTempPathSize];   //  80  from GetTempPathA
    uint8_t unused340[48];          // 340  not used
    uint32_t kernelValue;           // 388  from host kernel ordinal 98; the host's goes to ordinal 97
};

#ifdef VORK_HOST_LAYOUT
static_assert(offsetof(ThreadSettings, io) == 4, "ThreadSettings layout");
static_assert(offsetof(ThreadSettings, syncedWords) == 44, "ThreadSettings layout");
static_assert(offsetof(ThreadSettings, ownWords) == 60, "ThreadSettings layout");
static_assert(offsetof(ThreadSettings, tempPath) == 80, "ThreadSettings layout");
static_assert(offsetof(ThreadSettings, unused340) == 340, "ThreadSettings layout");
static_assert(offsetof(ThreadSettings, kernelValue) == 388, "ThreadSettings layout");
static_assert(sizeof(ThreadSettings) == kThreadSettingsSize, "ThreadSettings layout");
#endif

// Brings the calling thread's context up to date from the host's block (may be null).
void syncThreadSettings(const ThreadSettings* block);

// The calling thread's context, made on first need; fallbackContext when none can be made.
ThreadSettings* currentContext();

// Fills a record with the module's defaults (I/O functions of the host kernel,
// settings words, temporary path); user data and kernelValue are left alone.
void setDefaultSettings(ThreadSettings* record);

// ---- The module's side of the contexts; the entry points need none of it. ----

#include "runtime/tls_registry.h"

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

// The few system calls the runtime needs, behind one thin layer: the real ones
// on 32-bit Windows (platform_win32.cpp), portable stand-ins elsewhere
// (platform_portable.cpp) so the registry and the contexts run in native tests.
#pragma once

#include <cstdint>

#include "host/callconv.h"

namespace vork::detail {

// Window procedure of the hot-key class; the arguments are those of the system's
// window procedures (window, message, two message parameters).
typedef intptr_t(VORK_STDCALL* PlatformWindowProc)(void* window, uint32_t message,
                                                    uintptr_t wParam, intptr_t lParam);

enum : uint32_t { kMessageCreate = 0x0001, kMessageHotKey = 0x0312 };

// Atomic increment and decrement of a 32-bit word, each a full barrier; the
// result is the new value.
int32_t platformIncrement(volatile int32_t* word);
int32_t platformDecrement(volatile int32_t* word);

// Waits a moment inside a busy loop (a pause instruction where there is one).
void platformPause();

// Gives the rest of the calling thread's time slice to any thread that is ready
// to run; returns at once when none is.
void platformYield();

// Sleeps for at least `milliseconds`, letting other threads have the core.
void platformSleep(uint32_t milliseconds);

// Id of the calling thread, never 0.
uint32_t platformThreadId();

// Writes the temporary directory, zero-terminated, into at most `size` bytes;
// returns the length the system reports.
uint32_t platformTempPath(uint32_t size, char* buffer);

// Handle of the process's main module.
void* platformMainModule();

// Registers, resp. unregisters, a window class of style 0 with no extra bytes,
// icon, cursor, brush or menu. Registration returns 1 when the system accepted it.
int32_t platformRegisterClass(const char* className, PlatformWindowProc procedure, void* instance);
void platformUnregisterClass(const char* className, void* instance);
intptr_t platformDefWindowProc(void* window, uint32_t message, uintptr_t wParam, intptr_t lParam);

#if !defined(_WIN32)
// Stand-in only: makes the calling thread report `id` as its thread id from now
// on (0 goes back to its own), so tests can play several threads, or a thread
// that receives the id of one that ended, from a single thread.
void portableOverrideThreadId(uint32_t id);

// Stand-in only: whether a class of that name is registered for that instance,
// and the procedure it was registered with (null when it is not registered).
PlatformWindowProc portableRegisteredClass(const char* className, void* instance);

// Stand-in only: how often threads of the process have yielded and slept so
// far, so that tests can see a waiter give its core away.
struct PortableWaits {
    uint32_t yields;
    uint32_t sleeps;
};
PortableWaits portableWaits();
#endif

}  // namespace vork::detail

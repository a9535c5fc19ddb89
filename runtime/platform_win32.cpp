// The system calls of the runtime on 32-bit Windows.
#include "runtime/platform.h"

#include <windows.h>

namespace vork::detail {

// The compiler's headers turn InterlockedIncrement and InterlockedDecrement into
// inline instructions; these names reach KERNEL32's own exports instead.
extern "C" LONG WINAPI kernelInterlockedIncrement(LONG volatile* word) __asm__("_InterlockedIncrement@4");
// The @4 suffix is the stdcall decoration for four bytes of arguments, so both labels match 32-bit
// x86 only.
extern "C" LONG WINAPI kernelInterlockedDecrement(LONG volatile* word) __asm__("_InterlockedDecrement@4");

int32_t platformIncrement(volatile int32_t* word) {
    // LONG has 32 bits on Windows, so the cast keeps the width. The export returns the new value,
    // which spinAcquire compares with 1.
    return kernelInterlockedIncrement(reinterpret_cast<volatile LONG*>(word));
}

int32_t platformDecrement(volatile int32_t* word) {
    return kernelInterlockedDecrement(reinterpret_cast<volatile LONG*>(word));
}

void platformPause() { YieldProcessor(); }

void platformYield() { SwitchToThread(); }

void platformSleep(uint32_t milliseconds) { Sleep(milliseconds); }

uint32_t platformThreadId() { return GetCurrentThreadId(); }

// Returns the length without the terminator, or the size needed with it when the buffer is too
// small.
uint32_t platformTempPath(uint32_t size, char* buffer) { return GetTempPathA(size, buffer); }

// A null name asks for the executable that started the process, even when the caller sits in a
// DLL.
void* platformMainModule() { return GetModuleHandleA(nullptr); }

int32_t platformRegisterClass(const char* className, PlatformWindowProc procedure, void* instance) {
    WNDCLASSA windowClass = {};
    windowClass.style = 0;
    // The cast holds only while PlatformWindowProc keeps the calling convention and argument sizes
    // of WNDPROC.
    windowClass.lpfnWndProc = reinterpret_cast<WNDPROC>(procedure);
    windowClass.cbClsExtra = 0;
    windowClass.cbWndExtra = 0;
    windowClass.hInstance = static_cast<HINSTANCE>(instance);
    windowClass.lpszClassName = className;
    // The system returns a class atom, or 0 on failure, which includes a name already registered
    // for this instance.
    return RegisterClassA(&windowClass) != 0 ? 1 : 0;
}

void platformUnregisterClass(const char* className, void* instance) {
    UnregisterClassA(className, static_cast<HINSTANCE>(instance));
}

intptr_t platformDefWindowProc(void* window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    return DefWindowProcA(static_cast<HWND>(window), message, wParam, lParam);
}

}  // namespace vork::detail

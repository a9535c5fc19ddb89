// VKERNEL.DLL exports only the host's twelve ordinals, so its control table
// cannot be an export: its address goes into the process environment when the
// DLL is attached, and the test host reads it back (tests/win32).
#include <windows.h>

#include <cstdio>

#include "kernel/standin/vkernel_internal.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        vork::detail::vkernelInitialise();
        char address[2 * sizeof(void*) + 3];
        std::snprintf(address, sizeof address, "0x%08lx",
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(vork::detail::vkernelControlTable())));
        SetEnvironmentVariableA("VKERNEL_CONTROL", address);
    }
    return TRUE;
}

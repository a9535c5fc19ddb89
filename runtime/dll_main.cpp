// The loader's notifications. Nothing is made at load or at thread attach:
// contexts are made on a thread's first need. A thread detach releases that
// thread's values; the last process detach releases every value that is left.
#include "runtime/thread_settings.h"
#include "runtime/context_internal.h"
#include "runtime/tls_registry.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace vork::detail {

// The loader delivers the notifications one at a time, so a plain count serves.
int32_t attachCount = 0;

int32_t runtimeNotification(void* instance, uint32_t reason, void* reserved) {
    (void)instance;
    switch (reason) {
        case 1:  // process attach
            ++attachCount;
            break;
        case 0:  // process detach
            --attachCount;
            // A process that ends (reserved not null) has already lost its other
            // threads, perhaps one of them inside a lock of ours that it will never
            // let go: waiting for it would hang the exit for ever, and the system
            // takes back all memory anyway. Only an unload releases.
            if (attachCount == 0 && reserved == nullptr) {
                tlsDetach(1);
                unregisterHotKeyClassIfIdle();
            }
            break;
        case 3:  // thread detach
            tlsDetach(0);
            break;
        default:  // thread attach and anything else
            break;
    }
    return 1;
}

}  // namespace vork::detail

#if defined(_WIN32)
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    return vork::detail::runtimeNotification(instance, reason, reserved);
}
#endif

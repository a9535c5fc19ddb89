// The host kernel's own file functions (ordinals 181, 182, 184, 185, 176): the
// low-level calls of the C runtime, shared by every kernel we build. The host
// passes the flags of the Windows C runtime's _open; POSIX spells the same
// requests with other bits.
#include <cstdint>

#include "host/host_kernel.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vork::detail {

#ifndef _WIN32
namespace {

// Binary and text mode mean nothing here.
int translateOpenFlags(int32_t flags) {
    int result = flags & 3;  // read-only, write-only, read-write: the same values
    if (flags & 0x0008) result |= O_APPEND;
    if (flags & 0x0100) result |= O_CREAT;
    if (flags & 0x0200) result |= O_TRUNC;
    if (flags & 0x0400) result |= O_EXCL;
    return result;
}

}  // namespace
#endif

VORK_HOST_KERNEL_API int32_t VORK_STDCALL hostOpen(const char* fileName, int32_t flags, int32_t mode,
                                                       uintptr_t /*userData*/) {
#ifdef _WIN32
    return _open(fileName, flags, mode);
#else
    return open(fileName, translateOpenFlags(flags), mode);
#endif
}

VORK_HOST_KERNEL_API int32_t VORK_STDCALL hostRead(int32_t handle, void* buffer, int32_t count,
                                                       uintptr_t /*userData*/) {
    if (count < 0) return -1;
#ifdef _WIN32
    return _read(handle, buffer, unsigned(count));
#else
    return int32_t(read(handle, buffer, size_t(count)));
#endif
}

VORK_HOST_KERNEL_API int32_t VORK_STDCALL hostThirdIo(void) { return 0; }

VORK_HOST_KERNEL_API int32_t VORK_STDCALL hostSeek(int32_t handle, int32_t offset, int32_t origin,
                                                       uintptr_t /*userData*/) {
#ifdef _WIN32
    return _lseek(handle, offset, origin);
#else
    return int32_t(lseek(handle, offset, origin));
#endif
}

VORK_HOST_KERNEL_API int32_t VORK_STDCALL hostClose(int32_t handle, uintptr_t /*userData*/) {
#ifdef _WIN32
    return _close(handle);
#else
    return close(handle);
#endif
}

}  // namespace vork::detail

// The twelve functions that this module imports from the host kernel, VKERNEL.DLL,
// by ordinal only (see vkernel.def). The host kernel gives them no names; the
// names here are ours. All are stdcall with 32-bit arguments.
#pragma once

#include <cstdint>

#include "host/callconv.h"
#include "host/host_memory.h"

namespace vork::detail {

struct BitmapRecord;

// Gives the bitmap its two 4-byte palette entries (8 bytes at palette).
VORK_HOST_KERNEL_API int32_t VORK_STDCALL hostSetPalette(BitmapRecord* bitmap, const uint8_t* palette,
                                                     uint32_t paletteParam);  // 126

// The kernel's own file functions, the defaults of every thread's I/O settings.
VORK_HOST_KERNEL_API int32_t VORK_STDCALL hostOpen(const char* fileName, int32_t flags, int32_t mode,
                                               uintptr_t userData);  // 181
VORK_HOST_KERNEL_API int32_t VORK_STDCALL hostRead(int32_t handle, void* buffer, int32_t count,
                                               uintptr_t userData);  // 182
VORK_HOST_KERNEL_API int32_t VORK_STDCALL hostThirdIo(void);             // 185, carried, never called
VORK_HOST_KERNEL_API int32_t VORK_STDCALL hostSeek(int32_t handle, int32_t offset, int32_t origin,
                                               uintptr_t userData);  // 184
VORK_HOST_KERNEL_API int32_t VORK_STDCALL hostClose(int32_t handle, uintptr_t userData);  // 176

// The settings machinery: a value stored in each new thread context (98), the
// hand-over of a host block's value (97), and the first-context notice (327).
VORK_HOST_KERNEL_API uint32_t VORK_STDCALL hostNewKernelValue(void);             // 98
VORK_HOST_KERNEL_API int32_t VORK_STDCALL hostApplyKernelValue(uint32_t value);  // 97
VORK_HOST_KERNEL_API int32_t VORK_STDCALL hostFirstContext(void);                // 327
}  // namespace vork::detail

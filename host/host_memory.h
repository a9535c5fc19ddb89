// The host kernel's allocator (ordinals 282, 285, 283). Every block this module
// allocates comes from here and goes back here; the decoder core uses nothing else.
#pragma once

#include <cstdint>

#include "host/callconv.h"

namespace vork::detail {

VORK_HOST_KERNEL_API void* VORK_STDCALL hostAlloc(uint32_t size);                        // 282
VORK_HOST_KERNEL_API void* VORK_STDCALL hostAllocZeroed(uint32_t size, uint32_t flags);  // 285, flags 1
VORK_HOST_KERNEL_API int32_t VORK_STDCALL hostFree(void* block);                         // 283
}  // namespace vork::detail

// The plain host kernel, for programs that are not the toolkit: the library and
// the tool. Memory straight from malloc and free, no ledger and no lock, so that
// parallel decodes share nothing; the palette goes to the caller's own output
// function, so the kernel's call has nothing to do; the settings calls have no
// host behind them. The file functions are those of kernel/host_files.cpp.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/host_kernel.h"

namespace vork::detail {

VORK_HOST_KERNEL_API void* VORK_STDCALL hostAlloc(uint32_t size) {
    // A zero-byte request still gets a block of its own that can be freed.
    return std::malloc(size != 0 ? size : 1);
}

VORK_HOST_KERNEL_API void* VORK_STDCALL hostAllocZeroed(uint32_t size, uint32_t /*flags*/) {
    return std::calloc(size != 0 ? size : 1, 1);
}

VORK_HOST_KERNEL_API int32_t VORK_STDCALL hostFree(void* block) {
    if (block == nullptr) return 0;
    std::free(block);
    return 1;
}

VORK_HOST_KERNEL_API int32_t VORK_STDCALL hostSetPalette(BitmapRecord* /*bitmap*/,
                                                             const uint8_t* /*palette*/,
                                                             uint32_t /*paletteParam*/) {
    return 1;
}

VORK_HOST_KERNEL_API uint32_t VORK_STDCALL hostNewKernelValue(void) { return 0; }

VORK_HOST_KERNEL_API int32_t VORK_STDCALL hostApplyKernelValue(uint32_t /*value*/) { return 1; }

VORK_HOST_KERNEL_API int32_t VORK_STDCALL hostFirstContext(void) { return 1; }

}  // namespace vork::detail

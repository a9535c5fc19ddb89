// libFuzzer target over the whole decoder: the first six bytes choose the bitmap
// geometry and the read split, the rest is the file. Any crash, out-of-bounds
// access, undefined behaviour or leaked block is a finding.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "memory_decode.h"
#include "kernel/standin/kernel_control.h"

using namespace vork::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    const uint32_t width = (uint32_t(data[0]) | uint32_t(data[1]) << 8) % 2600;
    const int32_t height = int32_t(data[2] % 80) - 2;
    const uint32_t bytesPerLine = (width + 7) / 8 + data[3] % 3;
    MemoryDecodeOptions options;
    options.readSplit = data[4] % 4 == 0 ? 1 + data[4] / 4 % 17 : 0;
    options.lastRowHeight = data[5] % 8 == 0 ? int32_t(data[5] / 8) : -1;
    const std::vector<uint8_t> file(data + 6, data + size);

    KernelLedger before, after;
    kernelControl()->ledger(&before);
    decodeInMemory(file, width, height, bytesPerLine, options);
    kernelControl()->ledger(&after);
    if (after.liveBlocks != before.liveBlocks || after.badFrees != before.badFrees) std::abort();
    return 0;
}

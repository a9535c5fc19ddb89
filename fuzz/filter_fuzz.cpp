// libFuzzer target through the filter's entry points, as the host calls them:
// fltInfo on the open file, then fltLoad into a bitmap, with the stand-in kernel.
// The control block ahead of the file (filter_input.h) plays the host's part.
// After every pair of calls: every block given back, no bad free, the file
// closed, every row promise kept and the result one the entry point may give for
// this geometry and these faults; anything else aborts as a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/filter_input.h"
#include "fuzz/stream_mutator.h"
#include "tests/filter/memory_host.h"

namespace {

using namespace filterinput;

// A geometry the driver accepts but whose buffers (5 rows of input, 3 rows) or
// rows are too many to decode in a fuzz run: the first allocation is refused
// then, so the path up to it runs and the decode must end with no memory.
bool tooLargeToDecode(const memoryhost::Bitmap& b) {
    return uint64_t(b.bytesPerLine) * 5 > (uint64_t(1) << 24) || b.height > (1 << 17) ||
           int64_t(b.height) * (int64_t(b.bytesPerLine) + 1) > (int64_t(1) << 22);
}

memoryhost::Bitmap chooseGeometry(const uint8_t* control, const uint8_t* file, size_t fileSize) {
    uint32_t headerWidth = 0, headerHeight = 0;
    if (fileSize >= kHeaderSize) {
        headerWidth = uint32_t(file[16]) | uint32_t(file[17]) << 8;
        headerHeight = uint32_t(file[18]) | uint32_t(file[19]) << 8;
    }
    memoryhost::Bitmap b{};
    switch (control[kGeometry] % 4) {
        case 0:  // rows padded to 4 bytes, as the host makes its bitmaps
            b.width = headerWidth;
            b.height = int32_t(headerHeight);
            b.bytesPerLine = 4 * ((headerWidth + 31) / 32);
            break;
        case 1:
            b.width = headerWidth + uint32_t(int8_t(control[kWidth]));
            b.height = int32_t(headerHeight) + int8_t(control[kHeight]);
            b.bytesPerLine = uint32_t((uint64_t(b.width) + 7) / 8) + uint32_t(int8_t(control[kBytesPerLine]));
            break;
        case 2:
            b.width = u32(control + kWidth);
            b.height = int32_t(u32(control + kHeight));
            b.bytesPerLine = u32(control + kBytesPerLine);
            break;
        default:
            b.width = u32(control + kWidth) & 0xFFFF;
            b.height = int16_t(u32(control + kHeight) & 0xFFFF);
            b.bytesPerLine = u32(control + kBytesPerLine) & 0xFFFF;
            break;
    }
    return b;
}

[[noreturn]] void finding(const char* what, const memoryhost::Run& run) {
    std::fprintf(stderr, "filter_fuzz: %s (probe %d, load %d, opens %d, closes %d, blocks left %lld, bad frees %lld) %s\n",
                 what, run.probeResult, run.loadResult, run.opens, run.closes,
                 static_cast<long long>(run.blocksLeft), static_cast<long long>(run.badFrees),
                 run.broken.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kControlSize) return 0;
    const uint8_t* control = data;
    const uint8_t* file = data + kControlSize;
    const size_t fileSize = size - kControlSize;

    const memoryhost::Bitmap bitmap = chooseGeometry(control, file, fileSize);
    const auto settings = static_cast<memoryhost::Settings>(control[kSettings] % 3);
    memoryhost::Faults faults;
    faults.headerSplit = control[kHeaderSplit] % 32;
    faults.dataSplit = control[kDataSplit];
    faults.failAllocation = control[kFailAllocation] >= 200 ? control[kFailAllocation] - 199 : 0;
    faults.failRead = control[kFailRead] >= 128 ? control[kFailRead] - 127 : 0;
    faults.failOpen = (control[kOptions] & 1) != 0;
    faults.claimMore = (control[kOptions] & 2) != 0;
    const bool refused = memoryhost::geometryRefused(bitmap);
    const bool starved = !refused && tooLargeToDecode(bitmap);
    if (starved) faults.failAllocation = 1;

    const memoryhost::Run run = memoryhost::probeAndLoad(file, fileSize, bitmap, faults, settings,
                                                         uint32_t(bitmap.height));

    if (run.blocksLeft != 0) finding("blocks not given back", run);
    if (run.badFrees != 0) finding("bad free", run);
    if (run.opens != run.closes || !run.fileClosed) finding("file left open", run);
    if (!run.broken.empty()) finding("row promise broken", run);
    const bool headerIsVork = fileSize >= kHeaderSize && file[0] == 'V' && file[1] == 'O' &&
                              file[2] == 'R' && file[3] == 'K' && file[20] == 1;
    const bool probeWhole = settings == memoryhost::Settings::kernelFile ||
                            faults.headerSplit == 0 || faults.headerSplit >= 24;
    if (probeWhole && run.probeResult != (headerIsVork ? 1 : 0)) finding("probe answer", run);
    switch (run.loadResult) {
        case 1: case 0: case -1: case -7: case -14: break;
        default: finding("result outside the documented set", run);
    }
    if (refused && (run.loadResult != 0 || run.openCalls != 0 || run.allocations != 0 || run.rowsDelivered != 0)) {
        finding("refused geometry not refused before anything was done", run);
    }
    if (!refused && faults.failAllocation == 1 && (run.loadResult != -1 || run.openCalls != 0)) {
        finding("first allocation refused: not a -1 before the open", run);
    }
    if (run.loadResult == -14 && !faults.failOpen) finding("-14 without a failed open", run);
    if (run.loadResult == -1 && faults.failAllocation == 0) finding("-1 with no allocation refused", run);
    if (run.loadResult < 0 && run.rowsDelivered != 0) finding("rows delivered by a failed load", run);
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    return streammutator::mutate(data, size, maxSize, seed, kControlSize);
}

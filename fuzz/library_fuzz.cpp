// libFuzzer target over the public library's decoding: the first byte chooses
// the decode options, the rest is the file. A result that contradicts itself
// (status, load result, end, row counts, bitmap size) aborts as a finding, as
// does any sanitizer report or leak.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/stream_mutator.h"
#include "vork/vork.h"

namespace {

[[noreturn]] void finding(const char* what, const vork::Status& status, const vork::DecodeResult& result) {
    std::fprintf(stderr, "library_fuzz: %s (status %s: %s, load %d, rows %u of %u)\n", what,
                 vork::statusCodeName(status.code), status.message.c_str(), result.loadResult,
                 result.rowsDecoded, result.header.height);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    vork::DecodeOptions options;
    const uint32_t alignments[] = {1, 2, 4, 8};
    options.rowAlignment = alignments[data[0] & 3];
    options.values = data[0] & 4 ? vork::PixelValues::paletteIndex : vork::PixelValues::blackIsOne;
    options.applyOrientation = (data[0] & 8) == 0;
    const uint8_t* file = data + 1;
    const size_t fileSize = size - 1;

    vork::HeaderInfo header;
    const vork::Status probed = vork::probeBuffer(file, fileSize, &header);
    if (probed.ok() != (fileSize >= vork::kHeaderSize)) std::abort();

    // The whole image is the output: a header of 65535 x 65535 makes a 512 MiB
    // bitmap, by design, and passes over it that take a second. The paths are
    // those of smaller images, so such headers are left out to keep the runs fast.
    if (probed.ok() && uint64_t(header.width) * header.height > (uint64_t(1) << 27)) return 0;

    vork::Bitmap bitmap;
    vork::DecodeResult result;
    const vork::Status status = vork::decodeBuffer(file, fileSize, options, &bitmap, &result);
    switch (result.loadResult) {
        case 1: case 0: case -1: case -7: case -14: break;
        default: finding("load result outside the documented set", status, result);
    }
    // Ok is a load of 1, or of 0 when the zero bits past the end of the data
    // tripped a refusal: the data ended, and the library says so.
    if (status.ok() && result.loadResult != 1 &&
        !(result.loadResult == 0 && result.end == vork::DecodeEnd::dataEnded)) {
        finding("ok with a failed load", status, result);
    }
    if (result.end == vork::DecodeEnd::invalidData && status.code != vork::StatusCode::invalidData) {
        finding("invalid data not reported as such", status, result);
    }
    if (!probed.ok() || !header.isVork) {
        if (status.ok()) finding("a file the probe refuses decoded", status, result);
        return 0;
    }
    if (status.ok()) {
        if (bitmap.width != header.width || bitmap.height != header.height) finding("bitmap size", status, result);
        if (bitmap.pixels.size() != size_t(bitmap.stride) * bitmap.height) finding("bitmap pixels", status, result);
        if (result.end == vork::DecodeEnd::complete && result.rowsDecoded != header.height) {
            finding("complete decode short of rows", status, result);
        }
        if (result.rowsIntact > result.rowsDecoded) finding("more rows intact than decoded", status, result);
    }
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    return streammutator::mutate(data, size, maxSize, seed, 1);
}

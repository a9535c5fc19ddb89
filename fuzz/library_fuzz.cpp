// libFuzzer target over the public library's decoding: the first byte chooses
// the decode options, the rest is the file. It is decoded whole (decodeBuffer)
// and row by row (Decoder over memory, cancelled at a row the byte also picks):
// both must agree on status, ends and every row delivered, and their results
// must not contradict themselves. Any disagreement aborts as a finding, as does
// any sanitizer report or leak.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/stream_mutator.h"
#include "vork/vork.h"

namespace {

[[noreturn]] void finding(const char* what, const vork::Status& status, const vork::DecodeResult& result) {
    std::fprintf(stderr, "library_fuzz: %s (status %s: %s, toolkit %d, rows %u of %u)\n", what,
                 vork::statusCodeName(status.code), status.message.c_str(), result.toolkitResult,
                 result.rowsDecoded, result.header.height);
    std::abort();
}

// The whole-image decode's verdict, checked against itself.
void checkWhole(const vork::Status& status, const vork::DecodeResult& result, const vork::HeaderInfo& header,
                const vork::Bitmap& bitmap) {
    switch (result.toolkitResult) {
        case 1: case 0: case -1: case -7: case -14: break;
        default: finding("toolkit result outside the documented set", status, result);
    }
    // Ok is a toolkit 1, or 0 when the zero bits past the end of the data tripped
    // a refusal: the data ended, and the library says so.
    if (status.ok() && result.toolkitResult != 1 &&
        !(result.toolkitResult == 0 && result.end == vork::DecodeEnd::dataEnded)) {
        finding("ok with a failed load", status, result);
    }
    if (result.end == vork::DecodeEnd::invalidData && status.code != vork::StatusCode::invalidData) {
        finding("invalid data not reported as such", status, result);
    }
    if (!status.ok()) return;
    if (bitmap.width != header.width || bitmap.height != header.height) finding("bitmap size", status, result);
    if (bitmap.pixels.size() != size_t(bitmap.stride) * bitmap.height) finding("bitmap pixels", status, result);
    if (result.end == vork::DecodeEnd::complete && result.rowsDecoded != header.height) {
        finding("complete decode short of rows", status, result);
    }
    if (result.rowsIntact > result.rowsDecoded) finding("more rows intact than decoded", status, result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    vork::DecodeOptions options;
    const uint32_t alignments[] = {1, 2, 4, 8};
    options.rowAlignment = alignments[data[0] & 3];
    options.values = data[0] & 4 ? vork::PixelValues::paletteIndex : vork::PixelValues::blackIsOne;
    options.applyOrientation = (data[0] & 8) == 0;
    // Half the library's default bound, so that a whole decode's bitmap stays well
    // under the fuzzer's -malloc_limit_mb=256 and an allocation past the bound is a
    // finding: at the default itself a bitmap of exactly 256 MiB is allowed and
    // trips the fuzzer's limit.
    options.maxMemory = vork::kDefaultMaxMemory / 2;
    const uint32_t cancelAt = data[0] >> 4;  // 0: never; else the row after which to stop
    const uint8_t* file = data + 1;
    const size_t fileSize = size - 1;

    vork::HeaderInfo header;
    const vork::Status probed = vork::probeBuffer(file, fileSize, &header);
    if (probed.ok() != (fileSize >= vork::kHeaderSize)) std::abort();

    vork::Bitmap bitmap;
    vork::DecodeResult whole;
    const vork::Status status = vork::decodeBuffer(file, fileSize, options, &bitmap, &whole);
    checkWhole(status, whole, header, bitmap);

    // The same file through the streaming decoder: the same rows, in stored order.
    vork::Decoder decoder;
    const vork::Status opened = decoder.openMemory(file, fileSize, options);
    if (!opened.ok()) {
        if (status.ok()) finding("streaming open refuses what decodes whole", opened, whole);
        return 0;
    }
    uint32_t delivered = 0;
    bool cancelled = false;
    const vork::Status streamed = decoder.decodeRows([&](const vork::Row& r) {
        if (status.ok() && r.y < bitmap.height && decoder.rowBytes() > 0 &&
            std::memcmp(r.pixels, bitmap.row(r.y), decoder.rowBytes()) != 0) {
            finding("streamed row differs from the whole decode", status, whole);
        }
        ++delivered;
        if (cancelAt != 0 && delivered == cancelAt) {
            cancelled = true;
            return false;
        }
        return true;
    });
    const vork::DecodeResult& stream = decoder.result();
    if (cancelled) {
        if (streamed.code != vork::StatusCode::cancelled) finding("cancel not reported", streamed, stream);
        return 0;
    }
    // The whole decode holds the bitmap and may be over the memory bound; the
    // streaming one holds a few rows and decodes such an image all the same.
    if (status.code == vork::StatusCode::overMemoryLimit) return 0;
    if (streamed.code != status.code) finding("streamed status differs from the whole decode", streamed, stream);
    if (status.ok() && (stream.end != whole.end || stream.rowsDecoded != whole.rowsDecoded ||
                        stream.toolkitResult != whole.toolkitResult || delivered != whole.rowsDecoded)) {
        finding("streamed result differs from the whole decode", streamed, stream);
    }
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    return streammutator::mutate(data, size, maxSize, seed, 1);
}

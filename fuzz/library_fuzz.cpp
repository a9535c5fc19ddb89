// libFuzzer target over the public library's decoding: the first byte chooses
// the decode options, the rest is the file. It is decoded whole (decodeBuffer)
// and row by row (Decoder over memory, cancelled at a row the byte also picks),
// and whole again from a reader with every row's changes handed over (each must
// be its row's pixels'): all must agree on status, ends and every row delivered,
// and their results must not contradict themselves. Any disagreement aborts as a
// finding, as does any sanitizer report or leak.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// A reader over the file, for the whole decode that hands each row's changes over.
struct MemoryReader {
    const uint8_t* data;
    size_t size;
    size_t position = 0;

    static int64_t read(void* self, uint8_t* buffer, size_t count) {
        auto* r = static_cast<MemoryReader*>(self);
        const size_t take = count < r->size - r->position ? count : r->size - r->position;
        std::memcpy(buffer, r->data + r->position, take);
        r->position += take;
        return int64_t(take);
    }
};

// The rows' changes a decode hands over, checked against the bitmap it fills: each
// delivered row is there as it was delivered (nothing whitens it here).
struct ChangesCheck {
    const vork::Bitmap* bitmap;
    const vork::DecodeOptions* options;
    const vork::HeaderInfo* header;
    std::vector<std::vector<uint16_t>> rows;
    std::vector<uint8_t> before;

    static void take(void* data, const vork::RowChanges& row) {
        auto* self = static_cast<ChangesCheck*>(data);
        if (row.storedIndex != self->rows.size() || row.count > self->header->width) std::abort();
        self->rows.emplace_back(row.positions, row.positions + row.count);
        self->before.push_back(row.valueBefore);
    }

    bool matches(uint32_t stored) const {
        const bool flip = options->applyOrientation && header->orientation == vork::Orientation::bottomUp;
        const uint32_t y = flip ? bitmap->height - 1 - stored : stored;
        bool value = before[stored] != 0;
        size_t next = 0;
        for (uint32_t x = 0; x < bitmap->width; ++x) {
            if (bitmap->pixel(x, y) == value) continue;
            if (next == rows[stored].size() || rows[stored][next] != x) return false;
            ++next;
            value = !value;
        }
        return next == rows[stored].size();
    }
};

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

    // The same decode from a reader, with the rows' changes handed over: the same
    // bitmap and verdict, and every delivered row's changes its pixels' own.
    {
        vork::Bitmap listed;
        vork::DecodeResult listedResult;
        ChangesCheck check{&listed, &options, &header, {}, {}};
        MemoryReader reader{file, fileSize};
        const vork::Status listedStatus = vork::decodeReader(&MemoryReader::read, &reader, options,
                                                             &ChangesCheck::take, &check, &listed, &listedResult);
        if (listedStatus.code != status.code || listedResult.rowsDecoded != whole.rowsDecoded ||
            listed.pixels != bitmap.pixels) {
            finding("a decode handing its changes over differs", listedStatus, listedResult);
        }
        if (status.ok()) {
            const bool listable = header.width <= vork::kMaxListedWidth;
            if (check.rows.size() != (listable ? whole.rowsDecoded : 0)) finding("rows' changes missing", status, whole);
            for (uint32_t stored = 0; stored < check.rows.size(); ++stored) {
                if (!check.matches(stored)) finding("a row's changes are not its pixels'", status, whole);
            }
        }
    }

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

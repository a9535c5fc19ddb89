// The library's decoder for JavaScript: bytes in, the page at one bit a pixel
// out (1 for black, rows top row first, each ceil(width / 8) bytes), with the
// library's verdict by name, its message and the rows that were recovered. A
// damaged file gives the rows decoded wholly from its data and white beyond
// them, as `vork decode --partial` writes it, so a viewer can show them with a
// notice. The page stays at one bit: a viewer makes pixels for the screen from
// it only for what it shows.
//
// The result is a record of 32-bit fields that decoder_api.js reads by index;
// the order below is that of kVorkResultFields there.
#include <emscripten/emscripten.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "vork/vork.h"

namespace {

// A page larger than this is beyond what browsers draw at 1:1: refused with a
// message, not attempted.
constexpr uint64_t kMaxPixels = uint64_t(1) << 27;

struct WebDecode {
    // Read by JavaScript, in this order.
    uint32_t width;
    uint32_t height;
    const char* verdict;   // vork::verdictName: "complete", "truncated", ...
    int32_t toolkitResult; // what the toolkit's loader returns for the file
    uint32_t rowsDecoded;
    uint32_t rowsIntact;   // rows decoded wholly from the file's data
    int32_t failedRow;     // the stored row where the data ended or went invalid, else -1
    uint32_t bottomUp;
    const uint8_t* bits;   // height rows of stride bytes; null when nothing can be shown
    uint32_t stride;
    char* message;         // NUL-terminated, empty when complete
    uint32_t decodeMicros; // the library's decode alone
    // Owned here, released with the record.
    vork::Bitmap bitmap;
};

char* copyString(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE WebDecode* vork_decode(const uint8_t* data, uint32_t size) {
    auto* result = new (std::nothrow) WebDecode{};
    if (result == nullptr) return nullptr;
    result->failedRow = -1;

    vork::HeaderInfo header;
    const vork::Status probed = vork::probeBuffer(data, size, &header);
    if (probed && header.isVork && uint64_t(header.width) * header.height > kMaxPixels) {
        result->width = header.width;
        result->height = header.height;
        result->verdict = vork::verdictName(vork::Verdict::overMemoryLimit);
        result->message = copyString("the page is too large for the browser viewer: " +
                                     std::to_string(header.width) + " x " +
                                     std::to_string(header.height) + " pixels");
        return result;
    }

    vork::DecodeResult decoded;
    const double started = emscripten_get_now();
    // Only what was recovered is shown: rows past the intact ones are white.
    vork::DecodeOptions options;
    options.whitenUnrecovered = true;
    const vork::Status status = vork::decodeBuffer(data, size, options, &result->bitmap, &decoded);
    result->decodeMicros = uint32_t((emscripten_get_now() - started) * 1000.0);
    const vork::Bitmap& bitmap = result->bitmap;
    result->width = bitmap.width;
    result->height = bitmap.height;
    result->verdict = vork::verdictName(decoded.verdict);
    result->toolkitResult = decoded.toolkitResult;
    result->rowsDecoded = decoded.rowsDecoded;
    result->rowsIntact = decoded.rowsIntact;
    result->failedRow = decoded.failedStoredRow;
    result->bottomUp = decoded.header.orientation == vork::Orientation::bottomUp;
    // Data that ends in the coded rows is no failure to the library, so the status
    // has no words for it: those every front end gives it.
    const bool dataEnded = decoded.verdict == vork::Verdict::truncated && status.ok();
    const std::string message = dataEnded ? vork::truncationText(decoded) : status.message;
    const bool shown = decoded.verdict == vork::Verdict::complete || vork::hasRecoveredRows(decoded.verdict);
    if (shown && !bitmap.pixels.empty()) {
        result->bits = bitmap.pixels.data();
        result->stride = bitmap.stride;
    }
    result->message = copyString(message);
    return result;
}

EMSCRIPTEN_KEEPALIVE void vork_release(WebDecode* result) {
    if (result == nullptr) return;
    std::free(result->message);
    delete result;
}

}  // extern "C"

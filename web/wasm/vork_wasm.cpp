// The library's decoder for JavaScript: bytes in, RGBA pixels for a canvas out,
// with the verdict the library gives (complete, data ended early, invalid), its
// message and the rows that were recovered. A damaged file gives the rows
// decoded wholly from its data and white beyond them, as `vork decode --partial`
// writes it, so a viewer can show them with a notice.
//
// The result is a record of 32-bit fields that decoder_api.js reads by index;
// the order below is that of kVorkResultFields there.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vork/vork.h"

namespace {

// A canvas larger than this is beyond what browsers draw (and its RGBA beyond
// what a 32-bit heap holds comfortably): refused with a message, not attempted.
constexpr uint64_t kMaxPixels = uint64_t(1) << 27;

enum class Verdict : int32_t {
    complete = 0,
    dataEnded = 1,  // the rows the data holds; the rest blank
    invalid = 2,    // the rows before the damage; the rest blank
    refused = 3,    // nothing decoded: not VORK, too short, too large, no memory
};

struct WebDecode {
    uint32_t width;
    uint32_t height;
    int32_t verdict;
    int32_t toolkitResult; // what the toolkit's loader returns for the file
    uint32_t rowsDecoded;
    uint32_t rowsIntact;   // rows decoded wholly from the file's data
    int32_t failedRow;     // the stored row where the data ended or went invalid, else -1
    uint32_t bottomUp;
    uint8_t* rgba;         // width x height x 4 bytes, top row first; null when refused
    char* message;         // NUL-terminated, empty when complete
    uint32_t decodeMicros; // the library's decode alone, without the RGBA
};

// Bits are 1 for black: each byte of eight pixels becomes 32 bytes of RGBA, from
// a table, as little-endian words (0xAABBGGRR). The last byte of a row gives
// only the pixels within the width.
void expandToRgba(const vork::Bitmap& bitmap, uint8_t* rgba) {
    static uint32_t spread[256][8];
    static bool made = false;
    if (!made) {
        for (int byte = 0; byte < 256; ++byte) {
            for (int bit = 0; bit < 8; ++bit) {
                spread[byte][bit] = (byte >> (7 - bit)) & 1 ? 0xFF000000u : 0xFFFFFFFFu;
            }
        }
        made = true;
    }
    const uint32_t fullBytes = bitmap.width / 8;
    const uint32_t spare = bitmap.width % 8;
    uint8_t* out = rgba;
    for (uint32_t y = 0; y < bitmap.height; ++y) {
        const uint8_t* row = bitmap.row(y);
        for (uint32_t i = 0; i < fullBytes; ++i, out += 32) std::memcpy(out, spread[row[i]], 32);
        if (spare != 0) {
            std::memcpy(out, spread[row[fullBytes]], 4 * spare);
            out += 4 * spare;
        }
    }
}

char* copyString(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE WebDecode* vork_decode(const uint8_t* data, uint32_t size) {
    auto* result = static_cast<WebDecode*>(std::calloc(1, sizeof(WebDecode)));
    if (result == nullptr) return nullptr;
    result->failedRow = -1;
    result->verdict = int32_t(Verdict::refused);

    vork::HeaderInfo header;
    const vork::Status probed = vork::probeBuffer(data, size, &header);
    if (probed && header.isVork &&
        uint64_t(header.width) * header.height > kMaxPixels) {
        result->width = header.width;
        result->height = header.height;
        result->message = copyString("the page is too large for the browser viewer: " +
                                     std::to_string(header.width) + " x " +
                                     std::to_string(header.height) + " pixels");
        return result;
    }

    vork::Bitmap bitmap;
    vork::DecodeResult decoded;
    const double started = emscripten_get_now();
    // Only what was recovered is shown: rows past the intact ones are white.
    vork::DecodeOptions options;
    options.whitenUnrecovered = true;
    const vork::Status status = vork::decodeBuffer(data, size, options, &bitmap, &decoded);
    result->decodeMicros = uint32_t((emscripten_get_now() - started) * 1000.0);
    result->width = bitmap.width;
    result->height = bitmap.height;
    result->toolkitResult = decoded.toolkitResult;
    result->rowsDecoded = decoded.rowsDecoded;
    result->rowsIntact = decoded.rowsIntact;
    result->failedRow = decoded.failedStoredRow;
    result->bottomUp = decoded.header.orientation == vork::Orientation::bottomUp;
    std::string message = status.message;
    switch (decoded.end) {
        case vork::DecodeEnd::complete: result->verdict = int32_t(Verdict::complete); break;
        case vork::DecodeEnd::dataEnded:
            result->verdict = int32_t(Verdict::dataEnded);
            message = "the data ends early, in row " + std::to_string(decoded.failedStoredRow) +
                      " of " + std::to_string(bitmap.height) + ": " +
                      std::to_string(decoded.rowsIntact) + " rows complete, the rest blank";
            break;
        case vork::DecodeEnd::invalidData: result->verdict = int32_t(Verdict::invalid); break;
        case vork::DecodeEnd::notDecoded:
        case vork::DecodeEnd::cancelled: result->verdict = int32_t(Verdict::refused); break;
    }

    if (result->verdict != int32_t(Verdict::refused) && bitmap.width != 0 && bitmap.height != 0) {
        const std::size_t pixels = std::size_t(bitmap.width) * bitmap.height;
        result->rgba = static_cast<uint8_t*>(std::malloc(pixels * 4));
        if (result->rgba == nullptr) {
            result->verdict = int32_t(Verdict::refused);
            message = "not enough memory to show a " + std::to_string(bitmap.width) + " x " +
                      std::to_string(bitmap.height) + " page";
        } else {
            expandToRgba(bitmap, result->rgba);
        }
    }
    result->message = copyString(message);
    return result;
}

EMSCRIPTEN_KEEPALIVE void vork_release(WebDecode* result) {
    if (result == nullptr) return;
    std::free(result->rgba);
    std::free(result->message);
    std::free(result);
}

}  // extern "C"

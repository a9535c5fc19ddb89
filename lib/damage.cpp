// The rule a damaged page is shown by and the words its damage is told in, for
// every front end: the viewers paint rows as they stream, the archive layer
// reports, and both must agree with a whole-image decode.
#include <algorithm>
#include <cstring>
#include <string>

#include "vork/vork.h"
#include "vork/vork_c.h"

namespace vork {

RowBand unrecoveredRows(const DecodeResult& result, uint32_t rowsReceived, bool applyOrientation) noexcept {
    const uint32_t height = result.header.height;
    const uint32_t end = std::min(rowsReceived, height);      // stored rows [from, end)
    const uint32_t from = std::min(result.rowsIntact, end);
    RowBand band;
    band.count = end - from;
    const bool flipped = applyOrientation && result.header.orientation == Orientation::bottomUp;
    // Stored row r is display row height - 1 - r when flipped: [from, end) turns into
    // [height - end, height - from).
    band.top = flipped ? height - end : from;
    return band;
}

std::string truncationText(const DecodeResult& result) {
    const uint32_t height = result.header.height;
    std::string text = "data ends early in row " + std::to_string(result.rowsIntact) + " of " +
                       std::to_string(height);
    if (result.header.orientation == Orientation::bottomUp) {
        text += " (rows counted as stored, bottom row first)";
    }
    text += ": " + std::to_string(result.rowsIntact) + " rows complete";
    if (result.rowsDecoded > result.rowsIntact) {
        text += ", " + std::to_string(result.rowsDecoded - result.rowsIntact) + " partly decoded";
    }
    if (result.rowsDecoded < height) text += ", the rest left blank";
    return text;
}

}  // namespace vork

// ---------------------------------------------------------------- the C API's form

namespace {

// The fields of a C result the rule and the words read.
vork::DecodeResult fromC(const vork_result& in) {
    vork::DecodeResult out;
    out.header.height = in.header.height;
    out.header.orientation = in.header.bottom_up ? vork::Orientation::bottomUp : vork::Orientation::topDown;
    out.rowsDecoded = in.rows_decoded;
    out.rowsIntact = in.rows_intact;
    return out;
}

}  // namespace

extern "C" {

int vork_unrecovered_rows(const vork_result* result, uint32_t rows_received, int keep_stored_order,
                          uint32_t* top, uint32_t* count) {
    if (result == nullptr || top == nullptr || count == nullptr) return VORK_INVALID_ARGUMENT;
    const vork::RowBand band = vork::unrecoveredRows(fromC(*result), rows_received, keep_stored_order == 0);
    *top = band.top;
    *count = band.count;
    return VORK_OK;
}

size_t vork_truncation_text(const vork_result* result, char* text, size_t size) {
    if (result == nullptr) return 0;
    const std::string words = vork::truncationText(fromC(*result));
    if (text != nullptr && size > 0) {
        const std::size_t copied = std::min(words.size(), size - 1);
        std::memcpy(text, words.data(), copied);
        text[copied] = '\0';
    }
    return words.size();
}

}  // extern "C"

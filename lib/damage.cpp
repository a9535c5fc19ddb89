// The rule a damaged page is shown by and the words its damage is told in, for
// every front end: the viewers paint rows as they stream, the archive layer
// reports, and both must agree with a whole-image decode.
#include <algorithm>
#include <string>

#include "vork/vork.h"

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

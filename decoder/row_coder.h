// Rebuilds one row from its modes against the row above it.
#pragma once

#include <cstdint>

#include "decoder/decoder_state.h"
#include "decoder/row_bits.h"

namespace vork::detail {

enum RowOutcome : int32_t {
    kRowComplete = 0,      // the coding position reached the width
    kRowOutOfData = 1,     // the data ended; the row keeps what it has
    kRowInvalidMode = 2,   // a mode above 10
    kRowTreeOverflow = 3,  // an escape the trees cannot hold
};

struct RowGeometry {
    uint32_t width;         // pixels coded in every row
    uint32_t bytesPerLine;  // a row buffer holds bytesPerLine + 1 bytes
    int32_t shortEscapes;   // third run-length tree escapes with 3 bits instead of 6
    uint32_t variant;       // 0 keeps modes 5 to 8 at the end of the reference row
};

// Codes the next row into current; reference is the row delivered before it.
RowOutcome codeRow(DecoderState* state, uint8_t* current, const uint8_t* reference,
                   const RowGeometry& geometry);

// b1 after a step: the first change of the reference row right of a0 to the
// colour opposite to colour, or width when there is none.
inline uint32_t nextB1(const uint8_t* reference, uint32_t a0, int32_t colour, uint32_t width) {
    if (a0 >= width) return width;
    // k, the first change after a0, starts a run of the value opposite to pixel a0;
    // when that value is colour, b1 is the change after k.
    const int32_t atA0 = rowPixel(reference, a0);
    const uint32_t k = a0 + runOfValue(reference, a0, width, atA0);
    if (k < width && atA0 != colour) return k + runOfValue(reference, k, width, atA0 ^ 1);
    return k;
}

// b1 at the start of a row.
inline uint32_t firstB1(const uint8_t* reference, uint32_t width) {
    return rowPixel(reference, 0) ? refRun(reference, 0, width) : 0;
}

}  // namespace vork::detail

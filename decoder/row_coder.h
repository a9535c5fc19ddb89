// Rebuilds one row from its modes against the row above it.
#pragma once

#include <cstdint>

#include "decoder/decoder_state.h"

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
#include "decoder/row_bits.h"

inline uint32_t nextB1(const uint8_t* reference, uint32_t a0, int32_t colour, uint32_t width) {
    const uint32_t k = a0 + refRun(reference, a0, width);
    if (k < width && rowPixel(reference, k) == colour) return k + refRun(reference, k, width);
    return k;
}

// b1 at the start of a row.
inline uint32_t firstB1(const uint8_t* reference, uint32_t width) {
    return rowPixel(reference, 0) ? refRun(reference, 0, width) : 0;
}

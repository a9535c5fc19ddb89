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

// A row's change list: entry k is the position of the k-th pixel whose value
// differs from the pixel before it, an imaginary pixel of colour 1 standing before
// the row, so even entries are changes to 0 and odd ones changes to 1; then two
// entries of width. b1 and b2 are found by stepping along the reference row's list,
// which costs a step per change where scanning the row's bits costs a step per
// 64 pixels of every run. The lists live on the driver's stack, so they are kept
// for rows up to kListedWidth pixels; wider rows are scanned.
constexpr uint32_t kListedWidth = 8192;
constexpr uint32_t kChangeListSize = kListedWidth + 3;  // every pixel a change, and two of width
// Before each list one entry of kListGuard, which no position equals: a flip
// compares with the entry before it without testing for the first.
constexpr uint16_t kListGuard = 0xFFFF;

struct ChangeLists {
    uint16_t* current;    // made while the current row is coded; current[-1] is kListGuard
    uint16_t* reference;  // the reference row's; reference[-1] is kListGuard
};

// Codes the next row into current; reference is the row delivered before it.
// lists is null for rows wider than kListedWidth; otherwise lists->reference is the
// reference row's list and lists->current is made the current row's.
RowOutcome codeRow(DecoderState* state, uint8_t* current, const uint8_t* reference,
                   const RowGeometry& geometry, const ChangeLists* lists);

// The change list of row's first width pixels (width <= kListedWidth).
void listChanges(const uint8_t* row, uint32_t width, uint16_t* list);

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

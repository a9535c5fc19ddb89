#include "decoder/row_coder.h"

#include <cstring>

#include "decoder/huff_decode.h"
#include "decoder/mode_decoder.h"
#include "decoder/row_bits.h"
#include "format/run_spelling.h"

namespace vork::detail {

namespace {

// A run length of the horizontal mode: one, two or three symbols from the three
// trees of the run's colour (0-2 for colour 0, 3-5 for colour 1).
int32_t readRunLength(DecoderState* state, int32_t runColour, int32_t shortEscapes) {
    HuffTree66** trees = state->runTrees + (runColour ? 3 : 0);
    const int32_t s = decodeCounted(trees[0], kFirstDigitEscapeBits, state);
    if (s < 0) return kSymbolRefused;
    if (s < 32) return s;
    const int32_t e = decodeCounted(trees[1], kSecondDigitEscapeBits, state);
    if (e < 0) return kSymbolRefused;
    if (e < 16) return (s - 32) + 32 * e;
    const int32_t f = decodeCounted(trees[2], shortEscapes ? 3 : 6, state);
    if (f < 0) return kSymbolRefused;
    return (s - 32) + 32 * (e - 16) + 512 * f;
}

// A run length refused by its tree: damage, unless the data has ended and the
// refusal came from the 0 bits past its end (as at a mode fetch).
RowOutcome refusedRun(const DecoderState* state) {
    return state->reader.endOfData ? kRowOutOfData : kRowTreeOverflow;
}

}  // namespace

RowOutcome codeRow(DecoderState* state, uint8_t* current, const uint8_t* reference,
                   const RowGeometry& geometry) {
    const uint32_t width = geometry.width;
    const uint32_t bufferSize = geometry.bytesPerLine + 1;
    ModeState* mode = &state->mode;

    std::memset(current, 0, geometry.bytesPerLine);
    uint32_t a0 = 0;
    int32_t colour = 1;
    // The row starts as if a pixel of colour 1 stood before it.
    uint32_t b1 = firstB1(reference, width);

    do {
        const int32_t m = fetchMode(state);
        // One test on the common path; then, in this order: the end of the data, a
        // refused escape, a mode out of range. The end comes first: past it the
        // trees are walked with 0 bits, and what those ask for is no fault of the
        // file's, which has merely ended.
        if (uint32_t(m) > uint32_t(kMaxMode) || state->reader.endOfData) {
            if (state->reader.endOfData) return kRowOutOfData;
            return m < 0 ? kRowTreeOverflow : kRowInvalidMode;
        }

        const bool endOfReference = b1 == width;
        if (m == kModeVertical0 && !endOfReference) {
            // The commonest step: close the run right below b1. b1 < width always
            // holds a reference pixel of the colour opposite to colour, so after the
            // flip pixel a0 is of colour, and b1 is simply the end of its run.
            if (colour) fillRun(current, a0, b1, bufferSize);
            colour ^= 1;
            a0 = b1;
            b1 = a0 + runOfValue(reference, a0, width, colour);
            continue;
        }
        if (m < kModeHorizontal) {
            // Vertical: close the run at a1, between 4 right and 4 left of b1.
            const VerticalLanding landing =
                landVertical(m, a0, b1, width, geometry.variant != 0);
            const uint32_t a1 = landing.a1;
            if (landing.carries) {
                mode->carryWaiting = 1;
                mode->carriedMode = m;
            }
            if (colour) fillRun(current, a0, a1, bufferSize);
            colour ^= 1;
            a0 = a1;
        } else if (m == kModeHorizontal) {
            const int32_t r1 = readRunLength(state, colour, geometry.shortEscapes);
            if (r1 < 0) return refusedRun(state);
            if (colour) fillRun(current, a0, a0 + uint32_t(r1), bufferSize);
            a0 += uint32_t(r1);
            uint32_t r2 = uint32_t(readRunLength(state, colour ^ 1, geometry.shortEscapes));
            if (int32_t(r2) < 0) return refusedRun(state);
            if (r2 == 0) r2 = a0 < width ? width - a0 : 0;  // the rest of the row
            if (!colour) fillRun(current, a0, a0 + r2, bufferSize);
            a0 += r2;
        } else {
            // Pass: cover the reference row up to the change after b1; colour stays.
            uint32_t b2;
            if (endOfReference) {
                b2 = width;
                mode->carryWaiting = 1;
                mode->carriedMode = m;
            } else {
                b2 = b1 + refRun(reference, b1, width);
            }
            if (colour) fillRun(current, a0, b2, bufferSize);
            a0 = b2;
        }

        if (a0 > width) a0 = width;
        b1 = nextB1(reference, a0, colour, width);
    } while (a0 < width);
    return kRowComplete;
}

}  // namespace vork::detail

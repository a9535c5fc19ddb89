// Mode values: pairs from the context trees and the counts of mode 11. The row
// coder (row_coder.cpp) takes the modes in their order: a running repeat of mode 4
// and a mode carried over a row end at the start of a row, then the pairs, each
// pair's two modes as two steps in a row, a mode 11 as a run of mode 4 steps.
#pragma once

#include <cstdint>

#include "decoder/decoder_state.h"
#include "decoder/huff_decode.h"
#include "format/symbols.h"

namespace vork::detail {

// A pair of the two-tree contexts 0 and 8 as first << 8 | second (either up to 64,
// END), or kSymbolRefused when a tree refused. Out of line: those contexts are the
// outermost vertical modes, rare on real pages. A context above 11 is refused here
// too, though none comes: a context is the second half of a pair that has passed
// the row coder's range test.
int32_t decodeRarePair(DecoderState* state, int32_t context);

// The count after a mode 11 from repeatTree, or kSymbolRefused.
[[gnu::always_inline]] inline int32_t decodeRepeatCount(DecoderState* state) {
    return decodeCounted(state->repeatTree, kRepeatEscapeBits, state);
}

// The next pair, in the context of the last pair's second mode, into first and
// second (0 and up; a value above 10 is invalid data for the caller to refuse);
// false when a tree was asked for more than it can hold. Inline in the row loop
// but for the rare two-tree contexts: a call per pair costs more than its work.
[[gnu::always_inline]] inline bool decodePair(DecoderState* state, int32_t* first, int32_t* second) {
    const int32_t context = state->mode.pendingMode;
    if (!pairInTwoTrees(context) && uint32_t(context) <= uint32_t(kModeRepeat)) {
        const int32_t pair = decodeCounted(state->modeTrees190[context], kPairEscapeBits, state);
        if (pair < 0) return false;
        *first = pair / kPairBase;
        *second = pair % kPairBase;
        return true;
    }
    const int32_t pair = decodeRarePair(state, context);
    if (pair < 0) return false;
    *first = pair >> 8;
    *second = pair & 0xFF;
    return true;
}

}  // namespace vork::detail

// Mode values: pairs from the context trees, the repeat runs of mode 11 and the
// mode carried over a row end.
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

// The count after a mode 11 from repeatTree, or kSymbolRefused. Out of line: one
// repeat stands for several fetches.
int32_t decodeRepeatCount(DecoderState* state);

// The next mode, 0 and up; a value above 10 is invalid data for the caller to
// refuse. kSymbolRefused (-1) when a tree was asked for more than it can hold.
// The sources in order: a running repeat of mode 4, a mode carried over a row
// end, the second half of the last pair, a new pair; then mode 11 turns into a
// repeat. All of it inline in the row loop but the rare sources: a call per mode
// costs more than its work. (A copy of the mode state in registers for the row
// measured slower: the row loop has more values than registers.)
[[gnu::always_inline]] inline int32_t fetchMode(DecoderState* state) {
    ModeState& mode = state->mode;
    if (mode.repeatCount != 0) {
        --mode.repeatCount;  // currentMode is 4 throughout a run
        return mode.currentMode;
    }
    if (mode.carryWaiting) {
        mode.carryWaiting = 0;
        mode.currentMode = mode.carriedMode;
    } else if (mode.pairPending) {
        mode.pairPending = 0;
        mode.currentMode = mode.pendingMode;
    } else {
        const int32_t context = mode.pendingMode;
        mode.pairPending = 1;
        if (!pairInTwoTrees(context) && uint32_t(context) <= uint32_t(kModeRepeat)) {
            const int32_t pair = decodeCounted(state->modeTrees190[context], kPairEscapeBits, state);
            if (pair < 0) return kSymbolRefused;
            mode.currentMode = pair / kPairBase;
            mode.pendingMode = pair % kPairBase;
        } else {
            const int32_t pair = decodeRarePair(state, context);
            if (pair < 0) return kSymbolRefused;
            mode.currentMode = pair >> 8;
            mode.pendingMode = pair & 0xFF;
        }
    }
    if (mode.currentMode == kModeRepeat) {
        const int32_t count = decodeRepeatCount(state);
        if (count < 0) return kSymbolRefused;
        mode.currentMode = kModeVertical0;
        mode.repeatCount = uint32_t(count) - 1;  // a count of 0 never runs out
    }
    return mode.currentMode;
}

}  // namespace vork::detail

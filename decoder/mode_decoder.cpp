#include "decoder/mode_decoder.h"

#include "decoder/huff_decode.h"
#include "format/symbols.h"

namespace vork::detail {

namespace {

int32_t decodePair(DecoderState* state, int32_t context) {
    ModeState* mode = &state->mode;
    if (pairInTwoTrees(context)) {
        const int32_t first = decodeCounted(state->modeTrees66[context], kModeEscapeBits, state);
        if (first < 0) return kSymbolRefused;
        const int32_t second = decodeCounted(state->modeTrees66[context + 1], kModeEscapeBits, state);
        if (second < 0) return kSymbolRefused;
        mode->currentMode = first;
        mode->pendingMode = second;
        return first;
    }
    // A context is always the second half of a pair that has passed the range
    // test of the row coder, so it is at most 11.
    if (context < 0 || context > kModeRepeat) return kSymbolRefused;
    const int32_t pair = decodeCounted(state->modeTrees190[context], kPairEscapeBits, state);
    if (pair < 0) return kSymbolRefused;
    mode->currentMode = pair / kPairBase;
    mode->pendingMode = pair % kPairBase;
    return mode->currentMode;
}

}  // namespace

// Reached from fetchMode only, with no repeat running.
int32_t fetchModeFromStream(DecoderState* state) {
    ModeState* mode = &state->mode;
    if (mode->carryWaiting) {
        mode->carryWaiting = 0;
        mode->currentMode = mode->carriedMode;
    } else if (mode->pairPending) {
        mode->pairPending = 0;
        mode->currentMode = mode->pendingMode;
    } else {
        const int32_t context = mode->pendingMode;
        mode->pairPending = 1;
        if (decodePair(state, context) < 0) return kSymbolRefused;
    }
    if (mode->currentMode == kModeRepeat) {
        const int32_t count = decodeCounted(state->repeatTree, kRepeatEscapeBits, state);
        if (count < 0) return kSymbolRefused;
        mode->currentMode = kModeVertical0;
        mode->repeatCount = uint32_t(count) - 1;  // a count of 0 never runs out
    }
    return mode->currentMode;
}

}  // namespace vork::detail

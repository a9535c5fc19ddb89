#include "decoder/mode_decoder.h"

#include "decoder/huff_decode.h"

namespace vork::detail {

namespace {

// Pair symbols of the 190-symbol trees are first x 16 + second.
int32_t decodePair(DecoderState* state, int32_t context) {
    ModeState* mode = &state->mode;
    if (context == 0 || context == 8) {
        const int32_t first = decodeCounted(state->modeTrees66[context], 4, state);
        if (first < 0) return kSymbolRefused;
        const int32_t second = decodeCounted(state->modeTrees66[context + 1], 4, state);
        if (second < 0) return kSymbolRefused;
        mode->currentMode = first;
        mode->pendingMode = second;
        return first;
    }
    // A context is always the second half of a pair that has passed the range
    // test of the row coder, so it is at most 11.
    if (context < 0 || context > kModeRepeat) return kSymbolRefused;
    const int32_t pair = decodeCounted(state->modeTrees190[context], 8, state);
    if (pair < 0) return kSymbolRefused;
    mode->currentMode = pair / 16;
    mode->pendingMode = pair % 16;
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
        const int32_t count = decodeCounted(state->repeatTree, 6, state);
        if (count < 0) return kSymbolRefused;
        mode->currentMode = kModeVertical0;
        mode->repeatCount = uint32_t(count) - 1;  // a count of 0 never runs out
    }
    return mode->currentMode;
}

}  // namespace vork::detail

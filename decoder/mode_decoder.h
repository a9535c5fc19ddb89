// Mode values: pairs from the context trees, the repeat runs of mode 11 and the
// mode carried over a row end.
#pragma once

#include <cstdint>

#include "decoder/decoder_state.h"

namespace vork::detail {

// Every source of a mode but the two cheap ones below, once no repeat is running;
// kept out of line.
int32_t fetchModeFromStream(DecoderState* state);

// The next mode, 0 and up; a value above 10 is invalid data for the caller to
// refuse. kSymbolRefused (-1) when a tree was asked for more than it can hold.
// The sources in order: a running repeat of mode 4, a mode carried over a row
// end, the second half of the last pair, a new pair; then mode 11 turns into a
// repeat. Most fetches are the first or the third, so those stay inline.
inline int32_t fetchMode(DecoderState* state) {
    ModeState* mode = &state->mode;
    if (mode->repeatCount != 0) {
        --mode->repeatCount;  // currentMode is 4 throughout a run
        return mode->currentMode;
    }
    if (!mode->carryWaiting && mode->pairPending && mode->pendingMode != kModeRepeat) {
        mode->pairPending = 0;
        mode->currentMode = mode->pendingMode;
        return mode->currentMode;
    }
    return fetchModeFromStream(state);
}

}  // namespace vork::detail

// Mode values: pairs from the context trees, the repeat runs of mode 11 and the
// mode carried over a row end.
#pragma once

#include <cstdint>

#include "decoder/decoder_state.h"

// The next mode, 0 and up; a value above 10 is invalid data for the caller to
// refuse. kSymbolRefused (-1) when a tree was asked for more than it can hold.
int32_t fetchMode(DecoderState* state);

/*
 * Decodes a mode pair one symbol per tree, for contexts that have two trees.
 */
#include "decoder/mode_decoder.h"

namespace vork::detail {

int32_t decodeRarePair(DecoderState* state, int32_t context) {
    if (!pairInTwoTrees(context)) return kSymbolRefused;  // a context above 11
    const int32_t first = decodeCounted(state->modeTrees66[context], kModeEscapeBits, state);
    if (first < 0) return kSymbolRefused;
    const int32_t second = decodeCounted(state->modeTrees66[context + 1], kModeEscapeBits, state);
    if (second < 0) return kSymbolRefused;
    // Both halves are non-negative here, so the result never equals kSymbolRefused; 3 and 10 pack
    // to 778.
    return first << 8 | second;
}

}  // namespace vork::detail

// The state of one decode: the bit reader, the 24 adaptive trees and the mode
// state. It lives for one call; every pointer in it comes from the host kernel.
#pragma once

#include <cstdint>

#include "decoder/bit_reader.h"
#include "format/huff_tree.h"
#include "format/modes.h"
#include "format/symbols.h"

namespace vork::detail {

enum : int32_t { kModeSlotCount = kContextCount };  // mode-tree slots per tree size

// Mode decoding state; it runs over the whole image and is never reset per row.
// The row coder reads it where a row starts and writes it where the row ends.
struct ModeState {
    int32_t pairPending;   // 1 while the second mode of the last pair is unused
    int32_t pendingMode;   // the second mode of the last pair; the context of the next pair
    uint32_t repeatCount;  // mode 4 steps still owed by the last mode 11 (a count of 0 wraps: for ever)
    int32_t carryWaiting;  // 1 when carriedMode has not been fetched yet
    int32_t carriedMode;   // the mode carried over a row end
};

struct DecoderState {
    BitReader reader;
    HuffTree66* runTrees[kRunTreeCount];  // run lengths: 0-2 colour 0, 3-5 colour 1
    HuffTree66* repeatTree;               // the count after mode 11
    HuffTree66* halfTree;                 // the halves of escaped pair symbols, shared
    // Mode trees by slot: contexts 0 and 8 use two 66-symbol trees each (slots c and
    // c + 1); every other context c uses the 190-symbol tree of slot c + 12.
    HuffTree66* modeTrees66[kModeSlotCount];    // slot s, only 0, 1, 8, 9 exist
    HuffTree190* modeTrees190[kModeSlotCount];  // slot s + 12
    ModeState mode;
    int32_t rowsDelivered;
};

}  // namespace vork::detail

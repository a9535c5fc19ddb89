// Which adaptive tree codes each symbol of the stream, and how many plain bits an
// escaped value takes. Mode values come in pairs: the context of a pair is the
// second mode of the pair before it (the first pair's context is 0), any value
// 0-11.
//   contexts 0 and 8   two symbols of two 66-symbol trees (mode slots c, c + 1),
//                      each escaped in kModeEscapeBits
//   other contexts     one symbol first x kPairBase + second of the 190-symbol
//                      tree of slot c; escaped as two halves of
//                      kPairEscapeBits / 2 bits, each through the shared halfTree
//   mode 11            a repeat count from repeatTree, escaped in kRepeatEscapeBits
//   run lengths        one to three digits from the three trees of the run's
//                      colour, escaped as format/run_spelling.h says
#pragma once

#include <cstdint>

namespace vork::detail {

enum : int32_t {
    kContextCount = 12,  // pair contexts 0-11, one mode-tree slot each per tree size
    kRunTreeCount = 6,   // digits s, e, f for colour 0, then for colour 1
    kPairBase = 16,      // a 190-symbol pair is first x 16 + second
    kModeEscapeBits = 4,
    kPairEscapeBits = 8,
    kRepeatEscapeBits = 6,
};

// Contexts 0 and 8, the outermost vertical modes, code their pairs in two trees.
inline bool pairInTwoTrees(int32_t context) { return context == 0 || context == 8; }

}  // namespace vork::detail

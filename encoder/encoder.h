// The VORK encoder: turns a bilevel image into a file that the decoder reads back
// pixel for pixel. It keeps its own copy of every adaptive tree, runs the same tree
// code as the decoder on it, and writes each symbol exactly where the decoder
// reads it.
//
// Two ways of choosing among the codings the format offers:
//   default: a short coding: per row the cheapest path of steps under a cost model
//            learnt from the rows before, repeat runs of mode 4, carries that save a
//            mode, the cheapest spelling of each run under the trees as they stand,
//            and flagged pairs wherever two rows of a pair are the same.
//   seeded:  a random valid coding from a seed, so that decoder tests reach every
//            mode, spelling, carry, repeat, escape and pairing path.
// The same image, options and seed always give the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/header.h"
#include "format/modes.h"
#include "format/symbols.h"

namespace vork::detail {

struct EncoderImage {
    uint32_t width;       // pixels per row, at most 65535
    uint32_t height;      // rows, at most 65535
    uint32_t stride;      // bytes from one row to the next, at least (width + 7) / 8
    const uint8_t* bits;  // rows MSB-first; a bit is the pixel's palette index
};

struct EncoderOptions {
    uint8_t flags = 0;       // header flags as written: bits 0-3 palette, 4-5 orientation,
                             // 6-7 escape width of the third run-length digit (00: 3 bits, else 6);
                             // kFlagBlackIsOne, kFlagBottomUp and kFlagWideEscape in format/header.h
    uint16_t variant = 0;    // header variant: 0, 1 (no pair flags), 2 and up (pair flags)
    bool seeded = false;     // random valid codings instead of the short one
    bool repeats = true;     // default coding: runs of mode 4 steps as mode 11 with a count;
                             // false sends every mode 4 step as a mode of its own, as an
                             // encoder that never uses mode 11 does (about 20 % more symbols)
    uint64_t seed = 0;
    uint8_t filler[kHeaderFillerSize] = {};  // header bytes 4 to 15, not interpreted by readers
    // Bytes the encoder may hold besides the image (0: no bound): the plan of the
    // rows not yet written, the row graphs, the trees and the coded data. The
    // default coding plans and writes in pieces of rows, so its plan stays small;
    // a seeded one holds its whole plan.
    uint64_t maxMemory = 0;
    // Called after every planned row with the image rows done (a flagged pair
    // counts two) and the height; returning false cancels the encode.
    bool (*progress)(void* context, uint32_t rowsDone, uint32_t height) = nullptr;
    void* progressContext = nullptr;
};

// Why encodeVork failed.
enum class EncoderFailure {
    none,
    refused,     // the image cannot be written with these options (see the message)
    cancelled,   // the progress callback returned false
    overMemory,  // the encode needed more than maxMemory
};

// What the encoder wrote. Counts add up over several files with +=.
struct EncoderStats {
    uint64_t rowsCoded = 0;            // rows written to the stream (a flagged pair counts once)
    uint64_t steps[kModeCount] = {};   // steps by mode, carried and repeated ones included
    uint64_t streamedModes[kModeRepeat + 1] = {};  // mode values written into pair symbols
    uint64_t clampedVertical[kModeHorizontal] = {};  // modes 5-8 whose target fell left of a0 (index = mode)
    uint64_t carries[kModeCount] = {};  // steps that carried their mode over a row end, by mode
    uint64_t restOfRow = 0;            // horizontal steps with r2 = 0 (the rest of the row)
    uint64_t pastWidth = 0;            // horizontal steps whose runs reach past the width
    uint64_t repeatRuns = 0;           // kModeRepeat symbols
    uint64_t repeatCountOne = 0;       // ... with a count of 1
    uint64_t repeatCountEnd = 0;       // ... with the count 64, written as the tree's END
    uint64_t flaggedPairs = 0;         // pairs sent as one row given twice
    uint64_t unflaggedIdenticalPairs = 0;  // identical pairs (variant 2 and up) coded as two rows
    uint64_t spellings[3] = {};        // run lengths written with 1, 2 and 3 digits
    uint64_t longSpellings = 0;        // run lengths written with more digits than needed
    uint64_t endDigits[3] = {};        // digits s, e, f written as END (the value 64)
    uint64_t endPairHalves = 0;        // pair symbols or halves that are a tree's END
    uint64_t escapes66 = 0;            // escapes in 66-symbol trees (plain bits)
    uint64_t escapes190 = 0;           // escapes in 190-symbol trees (two halves)
    uint64_t halfEscapes = 0;          // halves escaped within halfTree
    uint64_t halfCodes = 0;            // halves coded by halfTree without an escape
    // Rebuilds (an update that found the root weight at 36864), per tree.
    uint64_t rebuildsModeTrees[2 * kContextCount] = {};  // by mode-tree slot (0, 1, 8, 9, 12-23)
    uint64_t rebuildsRunTrees[kRunTreeCount] = {};
    uint64_t rebuildsHalfTree = 0;
    uint64_t rebuildsRepeatTree = 0;
    uint64_t bitsWritten = 0;          // coded bits after the header, before byte padding

    uint64_t totalRebuilds() const;
    EncoderStats& operator+=(const EncoderStats& other);
};

// Encodes image into *file (header and coded data). Returns false with a message in
// *error and the reason in *failure (and *file unchanged) when the image cannot be
// written: width or height above 65535, a stride too small, or a run that no coding
// of the chosen escape width can express; or when cancelled or over maxMemory.
// stats, error and failure may be null.
bool encodeVork(const EncoderImage& image, const EncoderOptions& options, std::vector<uint8_t>* file,
                EncoderStats* stats, std::string* error, EncoderFailure* failure = nullptr);

// True when a run of the image (checked by the caller as for encodeVork) has a
// length that the 3-bit escape of the third run-length digit cannot spell, so that
// the 6-bit one is the width to choose.
bool imageNeedsWideEscape(const EncoderImage& image);

// The longest run length one horizontal step can spell under flags: 34336 for both
// escape widths, with END as the value 64 in every digit. Not every shorter length
// can be spelled: with a 3-bit third digit all lengths up to 4128 can, then only
// 4608-4640, 5120-5152, 32768-33280 and 34304-34336; with a 6-bit one all up to
// 33312, then 33792-33824 and 34304-34336. Longer runs of the second colour of a step
// are split; a run that no coding reaches makes encodeVork fail.
uint32_t longestRunLength(uint8_t flags);

// True when length can be spelled as one horizontal run under flags.
bool runLengthCodable(uint32_t length, uint8_t flags);

}  // namespace vork::detail

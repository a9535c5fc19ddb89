// The second phase of the encoder: the stream. The plan's modes go out in the
// decoder's read order (pairs with their contexts, runs of mode 4 as repeats,
// carried modes left out), then each step's run lengths; every symbol is written
// through the encoder's own copies of the trees, which change exactly as the
// decoder's do. The plan may come in pieces of rows: what is written is let go.
#pragma once

#include <cstdint>
#include <vector>

#include "encoder/bit_writer.h"
#include "encoder/encoder.h"
#include "encoder/image_planner.h"
#include "encoder/seeded_random.h"
#include "encoder/tree_code.h"
#include "format/huff_tree.h"
#include "format/modes.h"
#include "format/symbols.h"

namespace vork::detail {

// One streamed mode value: a mode, or kModeRepeat with the count of its run, and
// the step (absolute index) whose mode fetch reads it.
struct StreamValue {
    uint8_t mode;
    uint32_t count;
    uint64_t step;
};

class StreamWriter {
public:
    StreamWriter(const EncoderOptions& options, SeededRandom* random, BitWriter* out, EncoderStats* stats);

    // Writes the symbols of the plan's first finalSteps steps (step numbers), as far
    // as they are known: a run of mode 4 that reaches the last final step, and the
    // pair of the last value, wait for the next piece unless this is the last one.
    // Then lets go of the steps and values written (ImagePlan::dropped). Seeded
    // codings draw from *random. Returns false only when the plan and the stream
    // part ways, which is a fault of the encoder (or, last, when steps are missing).
    bool write(ImagePlan* plan, uint64_t finalSteps, bool last);
    // The bytes of the values held between pieces (the trees are the object's own).
    uint64_t bytesHeld() const { return stream_.capacity() * sizeof(StreamValue); }

private:
    void buildStream(const ImagePlan& plan, uint64_t finalSteps, bool last);
    int writeSymbols(const ImagePlan& plan, uint64_t finalSteps, bool last);
    void writePair(int32_t context, int32_t first, int32_t second);
    int32_t padSecond(int32_t context, int32_t first);
    void writeRun(uint32_t length, int32_t colour);
    void write66(HuffTree66* tree, int32_t s, int32_t escapeWidth, uint64_t* rebuilds, RunDepths* depths = nullptr);
    void write190(HuffTree190* tree, int32_t s, uint64_t* rebuilds);
    void writeHalf(int32_t v);
    template <int32_t S>
    void count(HuffTree<S>* tree, int32_t s, uint64_t* rebuilds);

    // The whole run: how it is written, and where it goes.
    const bool seeded_;
    const bool repeats_;  // runs of mode 4 steps go out as repeats (the default coding)
    const int32_t thirdWidth_;
    SeededRandom* random_;
    BitWriter* out_;
    EncoderStats* stats_;

    // The streamed values not yet written, made from the final steps; stream_[0] is
    // value number streamBase_ of the image.
    std::vector<StreamValue> stream_;
    uint64_t streamBase_ = 0;
    uint64_t built_ = 0;  // steps turned into streamed values

    // The decoder's mode state as the symbols written so far leave it; the first
    // pair is read in the context of mode 4.
    uint64_t written_ = 0;  // steps written
    size_t nextRow_ = 0;    // the first row whose flag bit is not yet written
    uint64_t next_ = 0;     // the next streamed value to fetch
    int32_t pairPending_ = 0, pendingMode_ = kModeVertical0, carryWaiting_ = 0, carriedMode_ = 0;
    uint32_t repeatCount_ = 0;

    // The trees, changed by every symbol as the decoder's are (the same slots).
    HuffTree66 modeTrees66_[kContextCount];  // only the slots of pairInTwoTrees are used
    HuffTree190 modeTrees190_[kContextCount];
    HuffTree66 halfTree_;                    // the halves of escaped pair symbols, shared
    HuffTree66 runTrees_[kRunTreeCount];     // run-length digits: 0-2 colour 0, 3-5 colour 1
    RunDepths runDepths_[kRunTreeCount];
    HuffTree66 repeatTree_;                  // the count of a repeat
};

}  // namespace vork::detail

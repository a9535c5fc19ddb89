// The first phase of the encoder: the plan. Which rows are coded (a flagged pair
// sends one row for two), and per coded row the steps that rebuild it, with the
// carries that take a mode over a row end. The stream writer turns the plan into
// symbols; nothing here touches a tree or a bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "encoder/row_planner.h"
#include "encoder/seeded_random.h"

namespace vork::detail {

struct CodedRow {
    uint32_t y;          // image row
    bool flagBit;        // a pair flag bit precedes this row
    bool flag;           // its value: the next image row is this one again
    uint64_t firstStep;  // number of the row's first step (steps[firstStep - dropped])
};

struct ImagePlan {
    std::vector<CodedRow> rows;      // in the decoder's order
    std::vector<PlannedStep> steps;  // of the coded rows, one after the other, from step number `dropped`
    uint64_t dropped = 0;            // steps already used and let go by the sink
};

// Where the plan goes while it grows, a piece of rows at a time: after every
// planned row, take() gets the number of steps that are final (they never change
// again), the image rows planned so far and the bytes the planner holds; it may
// let go of final steps it has used (ImagePlan::dropped). last: the plan is whole.
// Returning false stops the planning (planImage then returns false and leaves
// *error alone: the sink knows why).
struct PlanSink {
    bool (*take)(void* context, ImagePlan* plan, uint64_t finalSteps, uint32_t rowsDone, uint64_t plannerBytes,
                 bool last);
    void* context;
};

// Plans image (checked by the caller: sizes within the header, rows readable)
// into *plan, handing it to *sink (when not null) as it grows, and counts what the
// plan holds into *stats: rows, steps by mode, carries, clamps, pairs. Seeded
// codings draw from *random. Returns false with a message in *error (when not
// null) if a row has no coding.
bool planImage(const EncoderImage& image, const EncoderOptions& options, SeededRandom* random, ImagePlan* plan,
               EncoderStats* stats, std::string* error, const PlanSink* sink = nullptr);

}  // namespace vork::detail

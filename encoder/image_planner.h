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
    uint32_t y;        // image row
    bool flagBit;      // a pair flag bit precedes this row
    bool flag;         // its value: the next image row is this one again
    size_t firstStep;  // index of the row's first step in ImagePlan::steps
};

struct ImagePlan {
    std::vector<CodedRow> rows;      // in the decoder's order
    std::vector<PlannedStep> steps;  // of every coded row, one after the other
};

// Plans image (checked by the caller: sizes within the header, rows readable)
// into *plan and counts what the plan holds into *stats: rows, steps by mode,
// carries, clamps, pairs. Seeded codings draw from *random. Returns false with a
// message in *error (when not null) if a row has no coding.
bool planImage(const EncoderImage& image, const EncoderOptions& options, SeededRandom* random, ImagePlan* plan,
               EncoderStats* stats, std::string* error);

}  // namespace vork::detail

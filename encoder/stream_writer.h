// The second phase of the encoder: the stream. The plan's modes go out in the
// decoder's read order (pairs with their contexts, runs of mode 4 as repeats,
// carried modes left out), then each step's run lengths; every symbol is written
// through the encoder's own copies of the trees, which change exactly as the
// decoder's do.
#pragma once

#include "encoder/bit_writer.h"
#include "encoder/encoder.h"
#include "encoder/image_planner.h"
#include "encoder/seeded_random.h"

namespace vork::detail {

// Appends the coded data of plan to *out and counts the symbols, spellings,
// escapes and tree rebuilds into *stats. Seeded codings draw from *random (after
// the plan has drawn). Returns false only when the plan and the stream part ways,
// which is a fault of the encoder.
bool writeStream(const ImagePlan& plan, const EncoderOptions& options, SeededRandom* random, BitWriter* out,
                 EncoderStats* stats);

}  // namespace vork::detail

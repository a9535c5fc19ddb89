// Planning one coded row: which steps (mode and run lengths) rebuild the target row
// against its reference row in the decoder. The decoder's state at a step boundary
// is (a0, colour); b1 follows from it and the reference row. The planner keeps the
// positions where the target or the reference changes (plus split points inside
// runs too long to code), values every state with the cheapest cost to finish the
// row, and walks from the start of the row along valid steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/modes.h"
#include "format/run_spelling.h"
#include "format/symbols.h"

namespace vork::detail {

// Costs are in 1/256 bits, in integers, so that every platform makes the same choices.
using PlanCost = int64_t;
constexpr PlanCost kNoPath = INT64_MAX / 4;

struct PlannedStep {
    uint8_t mode;      // below kModeCount, as the row coder carries it out
    uint8_t colour;    // colour at the start of the step (r1 is a run of it)
    uint8_t carries;   // ends the row at the end of the reference and carries mode
    uint8_t carried;   // first step of its row, supplied by the previous row's carry
    uint8_t clamped;   // modes 5-8 whose target lay left of a0
    uint8_t pastWidth; // horizontal runs that reach past the width
    uint8_t atEnd;     // taken with b1 at the width (the end of the reference)
    uint32_t r1, r2;   // horizontal run lengths (r2 = 0: the rest of the row)
};

struct PlannerConfig {
    uint32_t width;
    bool variantNonzero;  // modes 5-8 carry at the end of the reference
    int32_t thirdWidth;   // escape width of the third run-length digit
};

// Costs, in bits, that the planner minimises; fed by what earlier rows chose.
class PlanCosts {
public:
    explicit PlanCosts(int32_t thirdWidth);
    PlanCost mode(int32_t m) const { return modeCost_[m]; }
    // Cheapest spelling of length as a run of colour; kNoPath when none exists.
    PlanCost run(uint32_t length, int32_t colour);
    // Learns from a planned row and refreshes the costs.
    void learn(const std::vector<PlannedStep>& steps, size_t first);

private:
    void refresh();
    int32_t thirdWidth_;
    uint64_t modeCount_[kModeCount];
    uint64_t digitCount_[kRunTreeCount][kDigitEnd + 1];
    PlanCost modeCost_[kModeCount];
    PlanCost digitCost_[kRunTreeCount][kDigitEnd + 1];
    std::vector<PlanCost> cache_[2];
    std::vector<uint32_t> cacheStamp_[2];
    uint32_t stamp_ = 1;
};

struct PlanEdge {
    uint8_t mode, carries, clamped, nextColour;
    uint32_t r1, r2, next;
    PlanCost cost;
};

class RowGraph {
public:
    // target and reference hold one byte (0 or 1) per pixel.
    void build(const uint8_t* target, const uint8_t* reference, const PlannerConfig& config,
               PlanCosts& costs);
    bool feasible() const { return startValue_ < kNoPath; }
    uint32_t startB1() const { return startB1_; }
    uint32_t b1After(uint32_t a0, int32_t colour) const;
    // Cheapest cost to finish the row from (a0, colour) after a step.
    PlanCost value(uint32_t a0, int32_t colour) const;
    // Every valid step from (a0, colour, b1) that lands on a planned position.
    void edges(uint32_t a0, int32_t colour, uint32_t b1, std::vector<PlanEdge>* out) const;
    // The target row's first run whose length no spelling can express, for errors.
    bool firstUncodableRun(uint32_t* position, uint32_t* length) const;
    bool allColour(uint32_t p, uint32_t q, int32_t colour) const {
        return p >= q || (target_[p] == colour && targetEnd_[p] >= q);
    }

private:
    PlannerConfig config_{};
    PlanCosts* costs_ = nullptr;
    std::vector<uint8_t> target_, reference_;
    std::vector<uint32_t> targetEnd_, referenceEnd_;
    std::vector<uint32_t> positions_;
    std::vector<int32_t> index_;
    std::vector<PlanCost> values_;
    PlanCost startValue_ = kNoPath;
    uint32_t startB1_ = 0;
};

}  // namespace vork::detail

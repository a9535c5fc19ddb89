// Planning one coded row: which steps (mode and run lengths) rebuild the target row
// against its reference row in the decoder. The decoder's state at a step boundary
// is (a0, colour); b1 follows from it and the reference row. The planner keeps the
// positions where the target or the reference changes (plus split points inside
// runs too long to code), values every state with the cheapest cost to finish the
// row, and walks from the start of the row along valid steps. Every step lands on
// a planned position, so nothing here looks at single pixels.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/modes.h"
#include "format/run_spelling.h"
#include "format/symbols.h"

namespace vork::detail {

struct SpellingList;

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
    PlanCost run(uint32_t length, int32_t colour) {
        const Spelled* cache = cache_[colour].data();
        if (length < cached_[colour] && cache[length].stamp == stamp_) return cache[length].cost;
        return spell(length, colour);
    }
    // Learns from a planned row and refreshes the costs.
    void learn(const std::vector<PlannedStep>& steps, size_t first);

private:
    PlanCost spell(uint32_t length, int32_t colour);
    void refresh();
    int32_t thirdWidth_;
    const SpellingList* listed_;  // the spellings of the lengths below kListedLengths
    uint64_t modeCount_[kModeCount];
    uint64_t digitCount_[kRunTreeCount][kDigitEnd + 1];
    PlanCost modeCost_[kModeCount];
    PlanCost digitCost_[kRunTreeCount][kDigitEnd + 1];
    bool treeChanged_[kRunTreeCount];  // counts changed since the last refresh
    struct Spelled {
        PlanCost cost;
        uint32_t stamp;         // valid while it is stamp_
        RunSpelling spelling;   // the first of the cheapest
    };
    std::vector<Spelled> cache_[2];  // by colour and length
    uint32_t cached_[2] = {0, 0};    // cache_[colour].size(), without a division per look-up
    uint32_t stamp_ = 1;
};

struct PlanEdge {
    uint8_t mode, carries, clamped, nextColour;
    uint32_t r1, r2;
    uint32_t next;  // the planned position the step lands on, as its index
    PlanCost cost;
};

// Every run length up to this one can be spelled with a third digit of thirdWidth
// bits (4128 with 3, 33312 with 6); of longer ones only a few.
uint32_t contiguousRunLimit(int32_t thirdWidth);

// The colour changes of a packed row (MSB first, bits beyond the width ignored):
// every x below the width whose pixel differs from the one before it, with a pixel
// of colour 1 standing before the row, as the decoder sees it. A null row is all
// ones: it has no changes.
void rowChanges(const uint8_t* row, uint32_t width, std::vector<uint32_t>* changes);

// The row's planned positions and, per position, the cheapest cost to finish the
// row from there. Planning works on positions only (never on pixels), so a row
// costs in proportion to its changes and those of its reference. A state between
// steps is a planned position, named by its index, and a colour.
class RowGraph {
public:
    // target and reference are packed rows of config.width pixels; a null reference
    // is the all-ones row above the first.
    // referenceChanges, when not null, are the reference's changes already found
    // (asked for only in rows wider than contiguousRunLimit).
    void build(const uint8_t* target, const uint8_t* reference, const PlannerConfig& config,
               PlanCosts& costs, const std::vector<uint32_t>* referenceChanges = nullptr);
    // The target's changes, found only in rows wider than contiguousRunLimit: the
    // only ones with runs too long for a spelling, which need them.
    const std::vector<uint32_t>& targetChanges() const { return targetChanges_; }
    bool feasible() const { return startValue_ < kNoPath; }
    uint32_t position(uint32_t i) const { return nodes_[i].position; }
    // b1 of the row's first step, and b1 after a step that reached (i, colour).
    uint32_t startB1() const { return startB1_; }
    uint32_t b1After(uint32_t i, int32_t colour) const;
    // Cheapest cost to finish the row from (i, colour) after a step.
    PlanCost value(uint32_t i, int32_t colour) const { return values_[2 * size_t(i) + size_t(colour)]; }
    // Every valid step from (i, colour) with b1 at planned position b1 that lands on
    // a planned position.
    void edges(uint32_t i, int32_t colour, uint32_t b1, std::vector<PlanEdge>* out) const;
    // The first of the cheapest steps on from (i, colour) in the order of edges(),
    // leaving out carries and steps to states with no way on; false when none.
    bool cheapestEdge(uint32_t i, int32_t colour, uint32_t b1, PlanEdge* out) const;
    // The same for a state after a step (b1 as b1After gives it), from what the
    // values kept: no step is looked at again.
    bool chosenEdge(uint32_t i, int32_t colour, PlanEdge* out) const;
    uint64_t bytesHeld() const {
        return (targetChanges_.capacity() + referenceChanges_.capacity() + splits_.capacity()) * sizeof(uint32_t) +
               nodes_.capacity() * sizeof(Node) + (values_.capacity() + runCost_.capacity()) * sizeof(PlanCost) +
               choices_.capacity() * sizeof(Choice);
    }
    // The target row's first run whose length no spelling can express, for errors.
    bool firstUncodableRun(uint32_t* position, uint32_t* length) const;

private:
    struct Node {
        uint32_t position;
        uint32_t targetNext;     // index of the first target change after position (or the width)
        uint32_t referenceNext;  // index of the first reference change after it (or the width)
        uint8_t target;          // colours of the two rows at position
        uint8_t reference;
    };
    // The index of planned position x, searched from index `from` (a few positions
    // away), or UINT32_MAX when x is not planned.
    uint32_t indexNear(uint32_t x, uint32_t from) const {
        uint32_t j = from;
        while (j > 0 && nodes_[j].position > x) --j;
        while (j < last_ && nodes_[j].position < x) ++j;
        return nodes_[j].position == x ? j : UINT32_MAX;
    }
    void positionsFromBits(const uint8_t* target, const uint8_t* reference);
    void mergePositions(const std::vector<uint32_t>& referenceList);
    template <class Sink>
    void forEachEdge(uint32_t i, int32_t colour, uint32_t b1, Sink&& sink) const;
    template <class Sink>
    void forEachHorizontal(uint32_t i, int32_t colour, Sink&& sink) const;
    template <class Visit>
    void forEachStep(uint32_t i, int32_t colour, uint32_t b1, Visit&& visit) const;
    struct Choice;
    template <bool kOwnRun>
    Choice cheapestFrom(uint32_t i, int32_t colour, uint32_t b1) const;
    template <class Sink>
    void splitFurthest(uint32_t a1, uint32_t a2, int32_t colour, uint32_t r1, PlanCost base, Sink& sink) const;

    PlannerConfig config_{};
    PlanCosts* costs_ = nullptr;
    std::vector<uint32_t> targetChanges_, referenceChanges_, splits_;
    std::vector<Node> nodes_;  // in order of position, up to the width at last_ (and room after)
    uint32_t last_ = 0;
    std::vector<PlanCost> values_;
    struct Choice {
        PlanCost forward;        // the cheapest on from a0
        uint32_t next;           // where that step lands (a horizontal one's runs: horizontalOfRank)
        uint8_t forwardRank;     // the first step that costs so, in the order of edges()
        uint8_t flip;            // the steps to the other colour at a0: stays_[flip]
    };
    PlanEdge horizontalOfRank(uint32_t i, int32_t colour, int32_t rank) const;
    PlanEdge anyHorizontalOfRank(uint32_t i, int32_t colour, int32_t rank) const;
    std::vector<Choice> choices_;  // per state, as values_
    PlanCost modeCost_[kModeCount] = {};
    // Per d = b1 - a0 from 1 to 4: the first of the cheapest of the modes 4 + d to
    // 8, which all land at a0 (all but mode 4 + d clamped); [0] and [kNoStay] (for
    // every larger d): none.
    struct StayStep {
        PlanCost cost;
        uint8_t rank, clamped;
    };
    static constexpr uint32_t kNoStay = 5;
    StayStep stays_[kNoStay + 1] = {};
    PlanCost zeroRun_[2] = {};       // a run of length 0, by colour
    std::vector<PlanCost> runCost_;  // per position: its target run's rest, as one run
    PlanCost startValue_ = kNoPath;
    uint32_t startB1_ = 0;
};

// The walk along a row's chosen steps asks these once a step: inline.
inline uint32_t RowGraph::b1After(uint32_t i, int32_t colour) const {
    const Node& n = nodes_[i];
    if (n.position >= config_.width) return i;
    const uint32_t k = n.referenceNext;
    if (nodes_[k].position < config_.width && nodes_[k].reference == colour) return nodes_[k].referenceNext;
    return k;
}

// The horizontal step of rank `rank` from (i, colour), in forEachHorizontal's order:
// the one that cheapestFrom chose there. The usual case, as cheapestFrom takes it
// (both runs within the row and spelled), is found here.
inline PlanEdge RowGraph::horizontalOfRank(uint32_t i, int32_t colour, int32_t rank) const {
    const uint32_t width = config_.width;
    const Node& at = nodes_[i];
    const bool ownRun = at.target == colour;
    const uint32_t a1 = ownRun ? at.targetNext : i;
    const uint32_t a1Position = nodes_[a1].position;
    const PlanCost c1 = ownRun ? runCost_[i] : zeroRun_[colour];
    if (a1Position >= width || c1 >= kNoPath || runCost_[a1] >= kNoPath) return anyHorizontalOfRank(i, colour, rank);
    const uint32_t a2 = nodes_[a1].targetNext;
    const uint32_t a2Position = nodes_[a2].position;
    const bool toEnd = a2Position >= width && rank == kModeHorizontal + 1;  // r2 = 0: the rest of the row
    return PlanEdge{kModeHorizontal, 0, 0, uint8_t(colour), a1Position - at.position,
                    toEnd ? 0 : a2Position - a1Position, toEnd ? last_ : a2, 0};
}

inline bool RowGraph::chosenEdge(uint32_t i, int32_t colour, PlanEdge* out) const {
    const Choice& choice = choices_[2 * size_t(i) + size_t(colour)];
    // A flip goes on from the other colour at a0.
    // (kNoPath on either side makes a sum of at least kNoPath: no way.)
    const StayStep& flip = stays_[choice.flip];
    const PlanCost stay = std::min(flip.cost + value(i, colour ^ 1), kNoPath);
    const bool forward = choice.forward < kNoPath;
    if (!forward && stay >= kNoPath) return false;
    const bool takeForward =
        forward && (stay >= kNoPath || choice.forward < stay ||
                    (choice.forward == stay && choice.forwardRank < flip.rank));
    // Ranks below 9 are vertical modes (their own number), 9 is the pass, those
    // above horizontal steps; only a vertical one stays at a0.
    if (!takeForward) {
        *out = PlanEdge{flip.rank, 0, flip.clamped, uint8_t(colour ^ 1), 0, 0, i, flip.cost};
        return true;
    }
    const int32_t rank = choice.forwardRank;
    if (rank > kModeHorizontal) {
        *out = horizontalOfRank(i, colour, rank);
        out->cost = choice.forward;
        return true;
    }
    const uint8_t mode = uint8_t(rank < kModeHorizontal ? rank : kModePass);
    const uint8_t nextColour = uint8_t(rank < kModeHorizontal ? colour ^ 1 : colour);
    *out = PlanEdge{mode, 0, 0, nextColour, 0, 0, choice.next, choice.forward};
    return true;
}

}  // namespace vork::detail

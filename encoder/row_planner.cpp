#include "encoder/row_planner.h"

#include <algorithm>

#include "encoder/spelling_list.h"
#include "format/modes.h"
#include "format/run_spelling.h"

namespace vork::detail {

namespace {

// Every length up to this one can be spelled (4128 with a 3-bit third digit,
// 33312 with a 6-bit one); longer runs are split where the coding allows it.
uint32_t computeContiguousLimit(int32_t thirdWidth) {
    uint32_t length = 0;
    while (lengthCodable(length + 1, thirdWidth)) ++length;
    return length;
}


// Per length up to the longest: the nearest length that can be spelled, at or
// below it (there is always one: 0) and at or above it (kLongestRunLength + 1 when
// none), so that no search for a spelling walks through lengths one by one.
std::vector<uint32_t> computeCodableAtOrBelow(int32_t thirdWidth) {
    std::vector<uint32_t> table(kLongestRunLength + 1);
    uint32_t codable = 0;
    for (uint32_t length = 0; length <= kLongestRunLength; ++length) {
        if (lengthCodable(length, thirdWidth)) codable = length;
        table[length] = codable;
    }
    return table;
}

std::vector<uint32_t> computeCodableAtOrAbove(int32_t thirdWidth) {
    std::vector<uint32_t> table(kLongestRunLength + 1);
    uint32_t codable = kLongestRunLength + 1;
    for (uint32_t length = kLongestRunLength + 1; length-- > 0;) {
        if (lengthCodable(length, thirdWidth)) codable = length;
        table[length] = codable;
    }
    return table;
}

const std::vector<uint32_t>& codableAtOrBelow(int32_t thirdWidth) {
    static const std::vector<uint32_t> shortTable = computeCodableAtOrBelow(3);
    static const std::vector<uint32_t> longTable = computeCodableAtOrBelow(6);
    return thirdWidth == 3 ? shortTable : longTable;
}

const std::vector<uint32_t>& codableAtOrAbove(int32_t thirdWidth) {
    static const std::vector<uint32_t> shortTable = computeCodableAtOrAbove(3);
    static const std::vector<uint32_t> longTable = computeCodableAtOrAbove(6);
    return thirdWidth == 3 ? shortTable : longTable;
}


// Rough first guesses of how often each mode is used, before the image says more.
constexpr uint64_t kModePrior[kModeCount] = {1, 2, 4, 10, 40, 10, 4, 2, 1, 8, 4};

// log2(x) in 1/256 bits, for x >= 1, in integer arithmetic only.
PlanCost computeLog2Fixed(uint64_t x) {
    const int32_t msb = 63 - __builtin_clzll(x);
    uint64_t y = msb >= 31 ? x >> (msb - 31) : x << (31 - msb);  // 1.xxx in Q31
    PlanCost fraction = 0;
    for (int32_t bit = 7; bit >= 0; --bit) {
        y = (y * y) >> 31;  // below 2^33: a square of 1.xxx is below 4
        const uint64_t carry = y >> 32;
        y >>= carry;
        fraction |= PlanCost(carry) << bit;
    }
    return PlanCost(msb) * 256 + fraction;
}

// Counts are mostly small: those come from a table.
PlanCost log2Fixed(uint64_t x) {
    constexpr uint32_t kTable = 4096;
    static const std::vector<PlanCost> table = [] {
        std::vector<PlanCost> t(kTable);
        for (uint32_t i = 1; i < kTable; ++i) t[i] = computeLog2Fixed(i);
        return t;
    }();
    return x < kTable ? table[size_t(x)] : computeLog2Fixed(x);
}

}  // namespace

PlanCosts::PlanCosts(int32_t thirdWidth) : thirdWidth_(thirdWidth), listed_(listedSpellings(0, thirdWidth)) {
    for (int m = 0; m < kModeCount; ++m) modeCount_[m] = kModePrior[m];
    for (auto& tree : digitCount_) std::fill(std::begin(tree), std::end(tree), 0);
    std::fill(std::begin(treeChanged_), std::end(treeChanged_), true);
    refresh();
}

// Only the trees that learnt something change their costs; the spellings' cache
// stays valid while no digit tree changes.
void PlanCosts::refresh() {
    uint64_t total = 0;
    for (uint64_t n : modeCount_) total += n;
    const PlanCost logTotal = log2Fixed(total);
    for (int m = 0; m < kModeCount; ++m) modeCost_[m] = logTotal - log2Fixed(modeCount_[m]);
    const int32_t widths[3] = {kFirstDigitEscapeBits, kSecondDigitEscapeBits, thirdWidth_};
    bool anyChanged = false;
    for (int t = 0; t < 6; ++t) {
        if (!treeChanged_[t]) continue;
        treeChanged_[t] = false;
        anyChanged = true;
        uint64_t sum = 1;  // END
        for (uint64_t n : digitCount_[t]) sum += n;
        const PlanCost logSum = log2Fixed(sum);
        // An unseen digit costs its escape: roughly the ESCAPE code and the plain bits.
        const PlanCost unseen = log2Fixed(sum + 1) + 256 * widths[t % 3];
        for (int v = 0; v <= kDigitEnd; ++v) {
            const uint64_t n = v == kDigitEnd ? 1 + digitCount_[t][v] : digitCount_[t][v];
            digitCost_[t][v] = n > 0 ? logSum - log2Fixed(n) : unseen;
        }
    }
    if (anyChanged) ++stamp_;
}

PlanCost PlanCosts::spell(uint32_t length, int32_t colour) {
    if (length > kLongestRunLength) return kNoPath;
    if (length >= cache_[colour].size()) {
        cache_[colour].resize(length + 1, Spelled{0, 0, {}});
        cached_[colour] = length + 1;
    }
    const PlanCost* tree[3] = {digitCost_[colour ? 3 : 0], digitCost_[colour ? 4 : 1], digitCost_[colour ? 5 : 2]};
    SpellingList derived;
    const SpellingList& list = length < kListedLengths ? listed_[length] : spellingsOf(length, thirdWidth_, &derived);
    PlanCost best = kNoPath;
    size_t pick = 0;
    for (size_t k = 0; k < list.count; ++k) {
        const RunSpelling& sp = list.spellings[k];
        PlanCost c = 0;
        for (int d = 0; d < sp.digits; ++d) c += tree[d][sp.value[d]];
        pick = c < best ? k : pick;  // the first of the cheapest
        best = std::min(c, best);
    }
    cache_[colour][length] = Spelled{best, stamp_, list.count > 0 ? list.spellings[pick] : RunSpelling{0, {0, 0, 0}}};
    return best;
}

void PlanCosts::learn(const std::vector<PlannedStep>& steps, size_t first) {
    for (size_t i = first; i < steps.size(); ++i) {
        const PlannedStep& s = steps[i];
        if (!s.carried) modeCount_[s.mode] += 1;
        if (s.mode != kModeHorizontal) continue;
        const uint32_t lengths[2] = {s.r1, s.r2};
        for (int k = 0; k < 2; ++k) {
            const int32_t colour = k == 0 ? s.colour : s.colour ^ 1;
            uint64_t* tree[3] = {digitCount_[colour ? 3 : 0], digitCount_[colour ? 4 : 1],
                               digitCount_[colour ? 5 : 2]};
            // The row's values spelled every length its steps took, under these costs.
            run(lengths[k], colour);
            const RunSpelling best = lengths[k] <= kLongestRunLength ? cache_[colour][lengths[k]].spelling
                                                                       : RunSpelling{0, {0, 0, 0}};
            for (int d = 0; d < best.digits; ++d) {
                tree[d][best.value[d]] += 1;
                treeChanged_[(colour ? 3 : 0) + d] = true;
            }
        }
    }
    refresh();
}

uint32_t contiguousRunLimit(int32_t thirdWidth) {
    static const uint32_t shortLimit = computeContiguousLimit(3);
    static const uint32_t longLimit = computeContiguousLimit(6);
    return thirdWidth == 3 ? shortLimit : longLimit;
}

namespace {

// The changes among the 64 pixels from x of a packed row (x a multiple of 64): bit
// 63 - j is set where pixel x + j differs from the one before it, *before being the
// colour of pixel x - 1 (and then of the word's last pixel). Pixels beyond the
// width have no changes. A null row is all ones.
[[gnu::always_inline]] inline uint64_t changeBits(const uint8_t* row, uint32_t x, uint32_t width, uint64_t* before) {
    if (row == nullptr) return 0;
    const uint32_t bytes = (width + 7) / 8;
    const uint32_t at = x / 8;
    uint64_t v = 0;
    if (at + 8 <= bytes) {
        const uint8_t* p = row + at;
        v = uint64_t(p[0]) << 56 | uint64_t(p[1]) << 48 | uint64_t(p[2]) << 40 | uint64_t(p[3]) << 32 |
            uint64_t(p[4]) << 24 | uint64_t(p[5]) << 16 | uint64_t(p[6]) << 8 | uint64_t(p[7]);
    } else {
        for (uint32_t k = 0; k < 8; ++k) v = (v << 8) | (at + k < bytes ? row[at + k] : 0);
    }
    uint64_t d = v ^ ((v >> 1) | (*before << 63));
    const uint32_t inWord = width - x;
    if (inWord < 64) d &= ~(~uint64_t(0) >> inWord);  // changes beyond the width are not the row's
    *before = v & 1;
    return d;
}

}  // namespace

void rowChanges(const uint8_t* row, uint32_t width, std::vector<uint32_t>* changes) {
    changes->clear();
    if (row == nullptr || width == 0) return;
    // 64 pixels at a time; words of one colour with no change are skipped whole.
    uint64_t before = 1;  // the colour before the word's first pixel
    for (uint32_t x = 0; x < width; x += 64) {
        uint64_t d = changeBits(row, x, width, &before);
        while (d != 0) {
            const int32_t j = __builtin_clzll(d);
            changes->push_back(x + uint32_t(j));
            d &= ~(uint64_t(1) << (63 - j));
        }
    }
}

// The planned positions of a row with no splits, into nodes_ (with room for a
// position at every pixel): 0, every change of either row, and the width, found
// from the two rows' change bits 64 pixels at a time. Unlike a merge of the two
// lists, no position waits for the one before it to be compared.
void RowGraph::positionsFromBits(const uint8_t* target, const uint8_t* reference) {
    const uint32_t width = config_.width;
    Node* out = nodes_.data();
    size_t count = 0;
    uint8_t targetColour = 1, referenceColour = 1;
    uint64_t targetBefore = 1, referenceBefore = 1;
    for (uint32_t x = 0; x < width; x += 64) {
        const uint64_t t = changeBits(target, x, width, &targetBefore);
        const uint64_t r = changeBits(reference, x, width, &referenceBefore);
        // Position 0 is planned whether or not anything changes there.
        uint64_t d = t | r | (x == 0 ? uint64_t(1) << 63 : 0);
        while (d != 0) {
            const int32_t j = __builtin_clzll(d);
            const uint32_t shift = uint32_t(63 - j);
            d &= ~(uint64_t(1) << shift);
            const uint8_t targetChanges = uint8_t((t >> shift) & 1), referenceChanges = uint8_t((r >> shift) & 1);
            targetColour ^= targetChanges;
            referenceColour ^= referenceChanges;
            // The flags in targetNext and referenceNext are turned into indices later.
            out[count++] = Node{x + uint32_t(j), targetChanges, referenceChanges, targetColour, referenceColour};
        }
    }
    out[count] = Node{width, 0, 0, targetColour, referenceColour};
    last_ = uint32_t(count);
}

// A second run too long for one spelling: it stops at the furthest planned position
// before a2 that can be spelled, and the rest follows from there with r1 = 0.
// Lengths that cannot be spelled come in a few long gaps, each jumped in one search.
template <class Sink>
void RowGraph::splitFurthest(uint32_t a1, uint32_t a2, int32_t colour, uint32_t r1, PlanCost base,
                             Sink& sink) const {
    const uint32_t start = nodes_[a1].position;
    const std::vector<uint32_t>& below = codableAtOrBelow(config_.thirdWidth);
    uint32_t j = a2 - 1;
    while (j > a1) {
        const uint32_t length = nodes_[j].position - start;
        const uint32_t codable = below[std::min(length, kLongestRunLength)];
        if (codable == length) {
            sink(PlanEdge{kModeHorizontal, 0, 0, uint8_t(colour), r1, length, j,
                          base + costs_->run(length, colour ^ 1)});
            return;
        }
        auto it = std::upper_bound(nodes_.begin() + a1 + 1, nodes_.begin() + j, start + codable,
                                   [](uint32_t x, const Node& n) { return x < n.position; });
        j = uint32_t(it - nodes_.begin()) - 1;
    }
}

// Every valid step from (i, colour) given to sink, in one fixed order (the walk
// takes the first of equally cheap ones).
template <class Sink>
void RowGraph::forEachEdge(uint32_t i, int32_t colour, uint32_t b1, Sink&& sink) const {
    const uint32_t width = config_.width;
    const uint32_t last = last_;
    const uint32_t a0 = nodes_[i].position;
    const uint32_t b1Position = nodes_[b1].position;
    const bool endOfReference = b1Position == width;

    // Vertical modes, exactly as the row coder places a1. Each lands at a0 (a clamped
    // one) or within 4 of b1, so none is valid when b1 lies further past the end of
    // the run of colour at a0.
    const Node& at = nodes_[i];
    const uint32_t runEnd = at.target == colour ? std::max(a0, nodes_[at.targetNext].position) : a0;
    for (int32_t m = 0; m < kModeHorizontal && b1Position <= runEnd + 4; ++m) {
        const VerticalLanding v = landVertical(m, a0, b1Position, width, config_.variantNonzero);
        const uint32_t next = std::min(v.a1, width);
        if (next > runEnd) continue;
        const uint32_t j = next == a0 ? i : next == width ? last : indexNear(next, b1);
        if (j == UINT32_MAX) continue;
        sink(PlanEdge{uint8_t(m), v.carries, v.clamped, uint8_t(colour ^ 1), 0, 0, j, costs_->mode(m)});
    }
    // Pass: to the change of the reference row after b1; the colour stays.
    {
        const uint32_t b2 = endOfReference ? last : nodes_[b1].referenceNext;
        if (nodes_[b2].position <= runEnd) {
            sink(PlanEdge{kModePass, endOfReference, 0, uint8_t(colour), 0, 0, b2,
                                    costs_->mode(kModePass)});
        }
    }
    forEachHorizontal(i, colour, sink);
}

// Horizontal: r1 is the run of colour at a0, r2 the run of the other colour after it.
template <class Sink>
[[gnu::always_inline]] inline void RowGraph::forEachHorizontal(uint32_t i, int32_t colour, Sink&& sink) const {
    const uint32_t width = config_.width;
    const uint32_t last = last_;
    const uint32_t a0 = nodes_[i].position;
    const uint32_t a1 = (a0 < width && nodes_[i].target == colour) ? nodes_[i].targetNext : i;
    const uint32_t a1Position = nodes_[a1].position;
    const uint32_t r1 = a1Position - a0;
    const PlanCost horizontal = modeCost_[kModeHorizontal];
    if (a1Position >= width) {
        // The row ends inside r1; a longer r1 is as good when r1 itself has no spelling.
        const uint32_t len = r1 <= kLongestRunLength ? codableAtOrAbove(config_.thirdWidth)[r1] : r1;
        const PlanCost c1 = costs_->run(len, colour);
        if (c1 < kNoPath) {
            sink(PlanEdge{kModeHorizontal, 0, 0, uint8_t(colour), len, 0, last, horizontal + c1 + zeroRun_[colour ^ 1]});
        }
        return;
    }
    // r1 is the rest of the target's run at a0, or nothing; r2 the whole run at a1.
    const PlanCost c1 = r1 > 0 ? runCost_[i] : zeroRun_[colour];
    if (c1 >= kNoPath) return;
    const uint32_t a2 = nodes_[a1].targetNext;
    const uint32_t a2Position = nodes_[a2].position;
    const uint32_t exact = a2Position - a1Position;
    const PlanCost cExact = runCost_[a1];
    if (a2Position >= width) {
        sink(PlanEdge{kModeHorizontal, 0, 0, uint8_t(colour), r1, 0, last, horizontal + c1 + zeroRun_[colour ^ 1]});
    }
    if (cExact < kNoPath) {
        sink(PlanEdge{kModeHorizontal, 0, 0, uint8_t(colour), r1, exact, a2, horizontal + c1 + cExact});
    } else {
        splitFurthest(a1, a2, colour, r1, horizontal + c1, sink);
    }
}

// Every step from (i, colour) with b1 (a0 before the width) that does not carry,
// as visit(rank, edge): the same steps as forEachEdge less the carrying ones, and
// rank is their place in its order (modes 0-8, pass, the horizontal ones). The
// vertical ones are found from the few planned positions within 4 of b1 rather
// than mode by mode: each lands at a0 (a zero-length run) or within 4 of b1.
template <class Visit>
[[gnu::always_inline]] inline void RowGraph::forEachStep(uint32_t i, int32_t colour, uint32_t b1, Visit&& visit) const {
    const uint32_t width = config_.width;
    const Node& at = nodes_[i];
    const uint32_t a0 = at.position;
    const uint32_t b1Position = nodes_[b1].position;
    const bool endOfReference = b1Position == width;
    const uint32_t runEnd = at.target == colour ? nodes_[at.targetNext].position : a0;
    const uint8_t other = uint8_t(colour ^ 1);
    auto vertical = [&](int32_t m, uint32_t next, bool clamped) {
        visit(m, PlanEdge{uint8_t(m), 0, uint8_t(clamped), other, 0, 0, next, modeCost_[m]});
    };
    if (b1Position <= runEnd + 4) {
        // Mode 4 lands on b1 (at the end of the reference: the width, without a carry).
        if (b1Position <= runEnd) vertical(kModeVertical0, b1, false);
        // Modes 5-8 land left of b1, at a0 when that is as far as they reach (b1 is
        // then within 4 of a0); at the end of the reference of a nonzero variant
        // they carry.
        if (!(endOfReference && config_.variantNonzero)) {
            const uint32_t d = b1Position - a0;
            for (uint32_t left = std::max(d, 1u); left <= 4; ++left) {
                vertical(kModeVertical0 + int32_t(left), i, b1Position < a0 + left);
            }
            for (uint32_t j = b1; j > i + 1;) {  // b1 is a0 itself at the start of a row
                --j;
                if (nodes_[j].position + 4 < b1Position) break;
                if (nodes_[j].position <= runEnd) {
                    vertical(kModeVertical0 + int32_t(b1Position - nodes_[j].position), j, false);
                }
            }
        }
        // Modes 0-3 land right of b1, and those that would pass the width at the
        // width; at the end of the reference they carry.
        if (!endOfReference) {
            // b1 is before the width here, so the last position (the width) ends the scan.
            for (uint32_t j = b1 + 1;; ++j) {
                const uint32_t x = nodes_[j].position;
                if (x > b1Position + 4 || x > runEnd) break;
                if (x == width) {
                    for (uint32_t m = 0; m <= b1Position + 4 - width; ++m) vertical(int32_t(m), j, false);
                    break;
                }
                vertical(kModeVertical0 - int32_t(x - b1Position), j, false);
            }
        }
    }
    // Pass, when it does not carry.
    if (!endOfReference) {
        const uint32_t b2 = nodes_[b1].referenceNext;
        if (nodes_[b2].position <= runEnd) {
            visit(kModeHorizontal, PlanEdge{kModePass, 0, 0, uint8_t(colour), 0, 0, b2, modeCost_[kModePass]});
        }
    }
    int32_t rank = kModeHorizontal + 1;
    forEachHorizontal(i, colour, [&](const PlanEdge& e) { visit(rank++, e); });
}

// The cheapest way on from (i, colour) with a0 before the width and b1 after a0,
// without carries, kept in choices_: over steps that leave a0 (their cost to the
// end of the row) and over those that stay (a zero-length run that only flips the
// colour: their own cost), each with the rank of the first cheapest, as the walk
// takes it. The same steps as forEachStep, looked at in place: every state of a
// row passes here, so nothing is built per step. kOwnRun: colour is the target's
// at a0. Which step is cheaper is the image's to say, so the choices are selects
// rather than branches where the compiler allows.
template <bool kOwnRun>
[[gnu::always_inline]] inline RowGraph::Choice RowGraph::cheapestFrom(uint32_t i, int32_t colour, uint32_t b1) const {
    const Node* nodes = nodes_.data();
    const PlanCost* values = values_.data();
    const PlanCost* modeCost = modeCost_;
    const uint32_t width = config_.width;
    const Node& at = nodes[i];
    const uint32_t a0 = at.position;
    const uint32_t b1Position = nodes[b1].position;
    const bool endOfReference = b1Position == width;
    const size_t other = size_t(colour ^ 1);

    // Modes 4 + d and on land at a0 (d = b1 - a0 is at least 1), all but the first
    // clamped: the first of the cheapest of them, from the row's table.
    const uint32_t d = b1Position - a0;
    // (A table look-up rather than a branch on d: whether d is that small is the
    // image's to say, and such a branch is missed about as often as taken.)
    const uint32_t flip = endOfReference && config_.variantNonzero ? 0 : std::min(d, kNoStay);

    PlanCost forward = kNoPath;
    uint32_t forwardRank = 0, next = 0;
    // Of equal totals, the lowest rank (steps are offered in no particular order).
    auto offer = [&](uint32_t rank, uint32_t j, PlanCost total) {
        const bool better = (total < forward) | ((total == forward) & (rank < forwardRank));
        forward = better ? total : forward;
        forwardRank = better ? rank : forwardRank;
        next = better ? j : next;
    };
    // A step ranked after every one offered before it wins only when cheaper.
    auto offerLater = [&](uint32_t rank, uint32_t j, PlanCost total) {
        const bool better = total < forward;
        forward = better ? total : forward;
        forwardRank = better ? rank : forwardRank;
        next = better ? j : next;
    };
    // Where the target's colour at a0 is not the colour, no step leaves a0 but the
    // horizontal ones (whose first run is empty): every other lands past runEnd.
    const uint32_t runEnd = kOwnRun ? nodes[at.targetNext].position : a0;
    if (kOwnRun && b1Position <= runEnd + 4) {
        // Modes 4, then 5-8 in order of rank (x falls as j does), then 3-0 (the
        // right of b1, ranked before them all).
        if (b1Position <= runEnd) offerLater(kModeVertical0, b1, modeCost[kModeVertical0] + values[2 * size_t(b1) + other]);
        if (!(endOfReference && config_.variantNonzero)) {
            for (uint32_t j = b1 - 1; j > i; --j) {
                const uint32_t x = nodes[j].position;
                if (x + 4 < b1Position) break;
                if (x <= runEnd) {
                    const uint32_t m = kModeVertical0 + (b1Position - x);
                    offerLater(m, j, modeCost[m] + values[2 * size_t(j) + other]);
                }
            }
        }
        if (!endOfReference) {
            // b1 is before the width here, so the last position (the width) ends the scan.
            for (uint32_t j = b1 + 1;; ++j) {
                const uint32_t x = nodes[j].position;
                if (x > b1Position + 4 || x > runEnd) break;
                const PlanCost v = values[2 * size_t(j) + other];
                if (x == width) {
                    for (uint32_t m = 0; m <= b1Position + 4 - width; ++m) offer(m, j, modeCost[m] + v);
                    break;
                }
                const uint32_t m = kModeVertical0 - (x - b1Position);
                offer(m, j, modeCost[m] + v);
            }
        }
    }
    if (kOwnRun && !endOfReference) {
        const uint32_t b2 = nodes[b1].referenceNext;
        if (nodes[b2].position <= runEnd) {
            offerLater(kModeHorizontal, b2, modeCost[kModePass] + values[2 * size_t(b2) + size_t(colour)]);
        }
    }
    // Horizontal steps: ranks from kModeHorizontal + 1 in forEachHorizontal's order,
    // after every other, so a later one wins only when cheaper. The usual case (both
    // runs within the row and spelled) is taken here; forEachHorizontal has the rest.
    // (A horizontal step's runs are not kept: the walk finds them again from its
    // rank for the few states it passes, and every state's choice is 16 bytes.)
    auto take = [&](uint32_t rank, uint32_t j, PlanCost total) {
        const bool better = total < forward;
        forward = better ? total : forward;
        forwardRank = better ? rank : forwardRank;
        next = better ? j : next;
    };
    const uint32_t a1 = kOwnRun ? at.targetNext : i;
    const uint32_t a1Position = kOwnRun ? runEnd : a0;
    const PlanCost c1 = kOwnRun ? runCost_[i] : zeroRun_[colour];
    const uint32_t a2 = nodes[a1].targetNext;
    const PlanCost cExact = runCost_[a1];
    // (Away from its own run, a0 is before the width and the empty first run has a
    // spelling: only the second run's can be missing.)
    if ((!kOwnRun || (a1Position < width && c1 < kNoPath)) && cExact < kNoPath) {
        const PlanCost base = modeCost[kModeHorizontal] + c1;
        const uint32_t a2Position = nodes[a2].position;
        uint32_t rank = kModeHorizontal + 1;
        if (a2Position >= width) {
            const uint32_t last = last_;
            take(rank++, last, base + zeroRun_[other] + values[2 * size_t(last) + size_t(colour)]);
        }
        take(rank, a2, base + cExact + values[2 * size_t(a2) + size_t(colour)]);
    } else {
        uint32_t rank = kModeHorizontal + 1;
        forEachHorizontal(i, colour, [&](const PlanEdge& e) {
            take(rank++, e.next, e.cost + values[2 * size_t(e.next) + e.nextColour]);
        });
    }
    return Choice{forward, next, uint8_t(forwardRank), uint8_t(flip)};
}

// The horizontal step of rank `rank` from (i, colour), in forEachHorizontal's order:
// the one that cheapestFrom chose there, where horizontalOfRank finds no usual case.
PlanEdge RowGraph::anyHorizontalOfRank(uint32_t i, int32_t colour, int32_t rank) const {
    PlanEdge chosen{};
    int32_t r = kModeHorizontal + 1;
    forEachHorizontal(i, colour, [&](const PlanEdge& e) {
        if (r++ == rank) chosen = e;
    });
    return chosen;
}

bool RowGraph::cheapestEdge(uint32_t i, int32_t colour, uint32_t b1, PlanEdge* out) const {
    PlanCost best = kNoPath;
    int32_t bestRank = 0;
    bool found = false;
    forEachStep(i, colour, b1, [&](int32_t rank, const PlanEdge& e) {
        const PlanCost v = value(e.next, e.nextColour);
        if (v >= kNoPath) return;
        const PlanCost total = e.cost + v;
        if (found && (total > best || (total == best && rank > bestRank))) return;
        best = total;
        bestRank = rank;
        *out = e;
        found = true;
    });
    return found;
}

void RowGraph::edges(uint32_t i, int32_t colour, uint32_t b1, std::vector<PlanEdge>* out) const {
    out->clear();
    forEachEdge(i, colour, b1, [out](const PlanEdge& e) { out->push_back(e); });
}

// The planned positions of a row with splits, into nodes_ (sized for them): a merge
// of the target's changes, the reference's and the splits.
void RowGraph::mergePositions(const std::vector<uint32_t>& referenceList) {
    const uint32_t width = config_.width;
    // The three lists end in a position past any row, so the merge needs no bounds.
    constexpr uint32_t kPastRow = UINT32_MAX;
    std::vector<uint32_t>& reference = referenceChanges_;
    if (&referenceList != &referenceChanges_) reference.assign(referenceList.begin(), referenceList.end());
    reference.push_back(kPastRow);
    targetChanges_.push_back(kPastRow);
    splits_.push_back(kPastRow);
    size_t t = 0, r = 0, s = 0, count = 0;
    uint8_t targetColour = 1, referenceColour = 1;
    for (uint32_t x = 0;;) {
        // x is planned: the changes there set both rows' colours from x on.
        const bool targetChanges = targetChanges_[t] == x;
        const bool referenceChanges = reference[r] == x;
        t += targetChanges;
        r += referenceChanges;
        targetColour ^= uint8_t(targetChanges);
        referenceColour ^= uint8_t(referenceChanges);
        s += splits_[s] == x;
        // The flags in targetNext and referenceNext are turned into indices later.
        Node& node = nodes_[count++];
        node.position = x;
        node.targetNext = targetChanges;
        node.referenceNext = referenceChanges;
        node.target = targetColour;
        node.reference = referenceColour;
        if (x >= width) break;
        x = std::min(std::min(width, targetChanges_[t]), std::min(reference[r], splits_[s]));
    }
    targetChanges_.pop_back();
    splits_.pop_back();
    reference.pop_back();
    last_ = uint32_t(count - 1);
}

void RowGraph::build(const uint8_t* target, const uint8_t* reference, const PlannerConfig& config,
                     PlanCosts& costs, const std::vector<uint32_t>* referenceChanges) {
    config_ = config;
    costs_ = &costs;
    const uint32_t width = config.width;

    // Planned positions: 0, every change of either row, the width, and split points
    // inside target runs longer than any single spelling. No narrower row has such
    // a run, nor needs its changes as a list.
    const uint32_t limit = contiguousRunLimit(config.thirdWidth);
    splits_.clear();
    targetChanges_.clear();
    if (width > limit) {
        rowChanges(target, width, &targetChanges_);
        const size_t changes = targetChanges_.size();
        for (size_t k = 0; k <= changes; ++k) {
            const uint32_t x = k == 0 ? 0 : targetChanges_[k - 1];
            const uint32_t end = k < changes ? targetChanges_[k] : width;
            for (uint32_t q = x + limit; q < end; q += limit) splits_.push_back(q);
        }
    }
    // nodes_ only grows: its first last_ + 1 are the row's positions.
    if (splits_.empty()) {
        if (nodes_.size() < size_t(width) + 1) nodes_.resize(size_t(width) + 1);
        positionsFromBits(target, reference);
    } else {
        if (referenceChanges == nullptr) {
            rowChanges(reference, width, &referenceChanges_);
            referenceChanges = &referenceChanges_;
        }
        const size_t most = targetChanges_.size() + referenceChanges->size() + splits_.size() + 2;
        if (nodes_.size() < most) nodes_.resize(most);
        mergePositions(*referenceChanges);
    }
    const uint32_t last = last_;

    // The costs of steps as the values below look them up: per mode, and per
    // planned position the spelling of the target's run from there to its end.
    for (int32_t m = 0; m < kModeCount; ++m) modeCost_[m] = costs.mode(m);
    stays_[0] = stays_[kNoStay] = StayStep{kNoPath, 0, 0};
    for (uint32_t d = 1; d <= 4; ++d) {
        uint32_t left = d;
        for (uint32_t l = d + 1; l <= 4; ++l) {
            if (modeCost_[kModeVertical0 + l] < modeCost_[kModeVertical0 + left]) left = l;
        }
        stays_[d] = StayStep{modeCost_[kModeVertical0 + left], uint8_t(kModeVertical0 + left), uint8_t(left != d)};
    }
    for (int32_t c = 0; c < 2; ++c) zeroRun_[c] = costs.run(0, c);
    // Each set below before it is read, and only ever grown: a resize down and up
    // again would clear what the next row overwrites anyway.
    if (runCost_.size() < size_t(last) + 1) {
        runCost_.resize(size_t(last) + 1);
        values_.resize(2 * (size_t(last) + 1));
        choices_.resize(2 * (size_t(last) + 1));
    }

    // One pass from the end of the row backwards: each position gets the indices of
    // the next changes after it, the cost of its target run's rest, and its values,
    // all from positions after it. Zero-length steps only flip the colour at the
    // same position, so both colours there settle in one round.
    uint32_t targetNext = last, referenceNext = last;
    for (uint32_t i = last + 1; i-- > 0;) {
        Node& node = nodes_[i];
        const bool targetChanges = node.targetNext != 0, referenceChanges = node.referenceNext != 0;
        node.targetNext = targetNext;
        node.referenceNext = referenceNext;
        if (targetChanges) targetNext = i;
        if (referenceChanges) referenceNext = i;
        if (i == last) {
            runCost_[i] = kNoPath;
            values_[2 * i] = values_[2 * i + 1] = 0;
            continue;
        }
        runCost_[i] = costs.run(nodes_[node.targetNext].position - node.position, node.target);
        // Carrying steps are left out: kModeVertical0 does the same without the carry.
        // b1 for both colours: the next change of the reference, or the one after it
        // for the colour it changes to (as b1After).
        // (The last position's own next change is itself.)
        const uint32_t k = node.referenceNext;
        const uint32_t afterK = nodes_[k].referenceNext;
        const int32_t colourAtK = nodes_[k].reference;
        const int32_t own = node.target;
        // Both choices are made before either is stored, so that what they read in
        // common is read once, and the values come from them as made.
        const Choice ownChoice = cheapestFrom<true>(i, own, colourAtK == own ? afterK : k);
        const Choice otherChoice = cheapestFrom<false>(i, own ^ 1, colourAtK == own ? k : afterK);
        choices_[2 * size_t(i) + size_t(own)] = ownChoice;
        choices_[2 * size_t(i) + size_t(own ^ 1)] = otherChoice;
        values_[2 * i + size_t(own)] = std::min(ownChoice.forward, stays_[ownChoice.flip].cost + otherChoice.forward);
        values_[2 * i + size_t(own ^ 1)] =
            std::min(otherChoice.forward, stays_[otherChoice.flip].cost + ownChoice.forward);
    }
    // The start of the row: colour 1, and b1 as if a pixel of colour 1 stood before it.
    startB1_ = width == 0 ? 0 : nodes_[0].reference ? nodes_[0].referenceNext : 0;
    startValue_ = kNoPath;
    forEachEdge(0, 1, startB1_, [&](const PlanEdge& e) {
        if (!e.carries) startValue_ = std::min(startValue_, e.cost + value(e.next, e.nextColour));
    });
}

bool RowGraph::firstUncodableRun(uint32_t* position, uint32_t* length) const {
    for (size_t k = 0; k <= targetChanges_.size(); ++k) {
        const uint32_t x = k == 0 ? 0 : targetChanges_[k - 1];
        const uint32_t end = k < targetChanges_.size() ? targetChanges_[k] : config_.width;
        if (end > x && !lengthCodable(end - x, config_.thirdWidth)) {
            *position = x;
            *length = end - x;
            return true;
        }
    }
    return false;
}

}  // namespace vork::detail

#include "encoder/row_planner.h"

#include <algorithm>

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

uint32_t contiguousLimit(int32_t thirdWidth) {
    static const uint32_t shortLimit = computeContiguousLimit(3);
    static const uint32_t longLimit = computeContiguousLimit(6);
    return thirdWidth == 3 ? shortLimit : longLimit;
}


// Rough first guesses of how often each mode is used, before the image says more.
constexpr uint64_t kModePrior[kModeCount] = {1, 2, 4, 10, 40, 10, 4, 2, 1, 8, 4};

// log2(x) in 1/256 bits, for x >= 1, in integer arithmetic only.
PlanCost computeLog2Fixed(uint64_t x) {
    int32_t msb = 0;
    while ((x >> msb) > 1) ++msb;
    uint64_t y = msb >= 31 ? x >> (msb - 31) : x << (31 - msb);  // 1.xxx in Q31
    PlanCost fraction = 0;
    for (int32_t bit = 7; bit >= 0; --bit) {
        y = (y * y) >> 31;
        if (y >= (uint64_t(1) << 32)) {
            y >>= 1;
            fraction |= PlanCost(1) << bit;
        }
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

PlanCosts::PlanCosts(int32_t thirdWidth) : thirdWidth_(thirdWidth) {
    for (int m = 0; m < kModeCount; ++m) modeCount_[m] = kModePrior[m];
    for (auto& tree : digitCount_) std::fill(std::begin(tree), std::end(tree), 0);
    refresh();
}

void PlanCosts::refresh() {
    uint64_t total = 0;
    for (uint64_t n : modeCount_) total += n;
    for (int m = 0; m < kModeCount; ++m) modeCost_[m] = log2Fixed(total) - log2Fixed(modeCount_[m]);
    const int32_t widths[3] = {kFirstDigitEscapeBits, kSecondDigitEscapeBits, thirdWidth_};
    for (int t = 0; t < 6; ++t) {
        uint64_t sum = 1;  // END
        for (uint64_t n : digitCount_[t]) sum += n;
        for (int v = 0; v <= kDigitEnd; ++v) {
            const uint64_t n = v == kDigitEnd ? 1 + digitCount_[t][v] : digitCount_[t][v];
            // An unseen digit costs its escape: roughly the ESCAPE code and the plain bits.
            digitCost_[t][v] = n > 0 ? log2Fixed(sum) - log2Fixed(n) : log2Fixed(sum + 1) + 256 * widths[t % 3];
        }
    }
    ++stamp_;
}

PlanCost PlanCosts::run(uint32_t length, int32_t colour) {
    if (length > kLongestRunLength) return kNoPath;
    if (length >= cache_[colour].size()) {
        cache_[colour].resize(length + 1, 0);
        cacheStamp_[colour].resize(length + 1, 0);
    }
    if (cacheStamp_[colour][length] == stamp_) return cache_[colour][length];
    const PlanCost* tree[3] = {digitCost_[colour ? 3 : 0], digitCost_[colour ? 4 : 1], digitCost_[colour ? 5 : 2]};
    PlanCost best = kNoPath;
    forEachSpelling(length, thirdWidth_, [&](const RunSpelling& sp) {
        PlanCost c = 0;
        for (int d = 0; d < sp.digits; ++d) c += tree[d][sp.value[d]];
        best = std::min(best, c);
    });
    cache_[colour][length] = best;
    cacheStamp_[colour][length] = stamp_;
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
            const PlanCost* cost[3] = {digitCost_[colour ? 3 : 0], digitCost_[colour ? 4 : 1],
                                    digitCost_[colour ? 5 : 2]};
            RunSpelling best{0, {0, 0, 0}};
            PlanCost bestCost = kNoPath;
            forEachSpelling(lengths[k], thirdWidth_, [&](const RunSpelling& sp) {
                PlanCost c = 0;
                for (int d = 0; d < sp.digits; ++d) c += cost[d][sp.value[d]];
                if (c < bestCost) {
                    bestCost = c;
                    best = sp;
                }
            });
            for (int d = 0; d < best.digits; ++d) tree[d][best.value[d]] += 1;
        }
    }
    refresh();
}

uint32_t RowGraph::b1After(uint32_t a0, int32_t colour) const {
    const uint32_t width = config_.width;
    if (a0 >= width) return a0;
    const uint32_t k = referenceEnd_[a0];
    if (k < width && reference_[k] == colour) return referenceEnd_[k];
    return k;
}

PlanCost RowGraph::value(uint32_t a0, int32_t colour) const {
    if (a0 >= config_.width) return 0;
    const int32_t i = index_[a0];
    return i < 0 ? kNoPath : values_[size_t(2 * i + colour)];
}

void RowGraph::edges(uint32_t a0, int32_t colour, uint32_t b1, std::vector<PlanEdge>* out) const {
    out->clear();
    const uint32_t width = config_.width;
    const bool endOfReference = b1 == width;
    auto landing = [&](uint32_t p) { return p >= width || index_[p] >= 0; };

    // Vertical modes, exactly as the row coder places a1.
    for (int32_t m = 0; m < kModeHorizontal; ++m) {
        const VerticalLanding v = landVertical(m, a0, b1, width, config_.variantNonzero);
        const uint32_t next = std::min(v.a1, width);
        if (!allColour(a0, next, colour) || !landing(next)) continue;
        out->push_back(PlanEdge{uint8_t(m), v.carries, v.clamped, uint8_t(colour ^ 1), 0, 0, next,
                                costs_->mode(m)});
    }
    // Pass: to the change of the reference row after b1; the colour stays.
    {
        const bool carries = endOfReference;
        const uint32_t b2 = endOfReference ? width : referenceEnd_[b1];
        if (allColour(a0, b2, colour) && landing(b2)) {
            out->push_back(PlanEdge{kModePass, carries, 0, uint8_t(colour), 0, 0, b2,
                                    costs_->mode(kModePass)});
        }
    }
    // Horizontal: r1 is the run of colour at a0, r2 the run of the other colour after it.
    const uint32_t a1 = (a0 < width && target_[a0] == colour) ? targetEnd_[a0] : a0;
    const uint32_t r1 = a1 - a0;
    const PlanCost horizontal = costs_->mode(kModeHorizontal);
    if (a1 >= width) {
        // The row ends inside r1; a longer r1 is as good when r1 itself has no spelling.
        uint32_t len = r1;
        while (len <= kLongestRunLength && !lengthCodable(len, config_.thirdWidth)) ++len;
        const PlanCost c1 = costs_->run(len, colour);
        if (c1 < kNoPath) {
            out->push_back(PlanEdge{kModeHorizontal, 0, 0, uint8_t(colour), len, 0, width,
                                    horizontal + c1 + costs_->run(0, colour ^ 1)});
        }
        return;
    }
    const PlanCost c1 = costs_->run(r1, colour);
    if (c1 >= kNoPath) return;
    const uint32_t a2 = targetEnd_[a1];
    const uint32_t exact = a2 - a1;
    const PlanCost cExact = costs_->run(exact, colour ^ 1);
    if (a2 >= width) {
        out->push_back(PlanEdge{kModeHorizontal, 0, 0, uint8_t(colour), r1, 0, width,
                                horizontal + c1 + costs_->run(0, colour ^ 1)});
    }
    if (cExact < kNoPath) {
        out->push_back(PlanEdge{kModeHorizontal, 0, 0, uint8_t(colour), r1, exact, a2, horizontal + c1 + cExact});
    } else {
        // Too long for one run: stop at the furthest planned position that can be
        // spelled; the rest follows from there with r1 = 0.
        auto it = std::lower_bound(positions_.begin(), positions_.end(), a2);
        while (it != positions_.begin()) {
            --it;
            const uint32_t q = *it;
            if (q <= a1) break;
            const PlanCost c2 = costs_->run(q - a1, colour ^ 1);
            if (c2 < kNoPath) {
                out->push_back(PlanEdge{kModeHorizontal, 0, 0, uint8_t(colour), r1, q - a1, q, horizontal + c1 + c2});
                break;
            }
        }
    }
}

void RowGraph::build(const uint8_t* target, const uint8_t* reference, const PlannerConfig& config,
                     PlanCosts& costs) {
    config_ = config;
    costs_ = &costs;
    const uint32_t width = config.width;
    target_.assign(target, target + width);
    reference_.assign(reference, reference + width);
    targetEnd_.resize(width);
    referenceEnd_.resize(width);
    for (uint32_t x = width; x-- > 0;) {
        targetEnd_[x] = (x + 1 < width && target_[x + 1] == target_[x]) ? targetEnd_[x + 1] : x + 1;
        referenceEnd_[x] = (x + 1 < width && reference_[x + 1] == reference_[x]) ? referenceEnd_[x + 1] : x + 1;
    }

    // Planned positions: 0, every change of either row, the width, and split points
    // inside target runs longer than any single spelling.
    index_.assign(size_t(width) + 1, -1);
    positions_.clear();
    const uint32_t limit = contiguousLimit(config.thirdWidth);
    std::vector<uint32_t> splits;
    for (uint32_t x = 0; x < width; x = targetEnd_[x]) {
        for (uint32_t q = x + limit; q < targetEnd_[x]; q += limit) splits.push_back(q);
    }
    size_t nextSplit = 0;
    for (uint32_t x = 0; x <= width; ++x) {
        bool planned = x == 0 || x == width || target_[x] != target_[x - 1] || reference_[x] != reference_[x - 1];
        if (nextSplit < splits.size() && splits[nextSplit] == x) {
            planned = true;
            ++nextSplit;
        }
        if (planned) {
            index_[x] = int32_t(positions_.size());
            positions_.push_back(x);
        }
    }

    // Values from the end of the row backwards. Zero-length steps only flip the
    // colour at the same position, so both colours there settle in one round.
    values_.assign(positions_.size() * 2, kNoPath);
    std::vector<PlanEdge> out;
    for (size_t i = positions_.size(); i-- > 0;) {
        const uint32_t p = positions_[i];
        if (p >= width) {
            values_[2 * i] = values_[2 * i + 1] = 0;
            continue;
        }
        PlanCost forward[2], flip[2];
        for (int32_t c = 0; c < 2; ++c) {
            forward[c] = flip[c] = kNoPath;
            edges(p, c, b1After(p, c), &out);
            for (const PlanEdge& e : out) {
                if (e.carries) continue;  // kModeVertical0 does the same without the carry
                if (e.next == p) {
                    flip[c] = std::min(flip[c], e.cost);
                } else {
                    forward[c] = std::min(forward[c], e.cost + value(e.next, e.nextColour));
                }
            }
        }
        values_[2 * i] = std::min(forward[0], flip[0] + forward[1]);
        values_[2 * i + 1] = std::min(forward[1], flip[1] + forward[0]);
    }
    // The start of the row: colour 1, and b1 as if a pixel of colour 1 stood before it.
    startB1_ = width == 0 ? 0 : (reference_[0] ? referenceEnd_[0] : 0);
    startValue_ = kNoPath;
    edges(0, 1, startB1_, &out);
    for (const PlanEdge& e : out) {
        if (!e.carries) startValue_ = std::min(startValue_, e.cost + value(e.next, e.nextColour));
    }
}

bool RowGraph::firstUncodableRun(uint32_t* position, uint32_t* length) const {
    for (uint32_t x = 0; x < config_.width; x = targetEnd_[x]) {
        if (!lengthCodable(targetEnd_[x] - x, config_.thirdWidth)) {
            *position = x;
            *length = targetEnd_[x] - x;
            return true;
        }
    }
    return false;
}

}  // namespace vork::detail

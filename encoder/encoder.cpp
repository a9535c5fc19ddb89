// The encoder in two passes. The plan: which rows are coded (flagged pairs), and per
// coded row the steps that rebuild it, with the carries over row ends. The stream:
// the plan's modes in the decoder's read order (pairs, their contexts, repeat runs
// of mode 4, carried modes left out), each symbol written through the encoder's own
// copies of the trees, which change exactly as the decoder's do.
#include "encoder/encoder.h"

#include <cstdio>
#include <map>
#include <memory>

#include "format/huff_tree.h"
#include "encoder/row_planner.h"
#include "format/run_spelling.h"
#include "format/header.h"

namespace vork::detail {

namespace {

constexpr uint32_t kMaxDimension = 65535;
constexpr int32_t kModeRepeatValue = 11;
constexpr uint32_t kMaxRepeat = 64;  // the repeat tree's END
// Runs of this many mode 4 steps or more go out as mode 11 with a count (on text
// pages 2 gives the shortest files, by a small margin).
constexpr uint32_t kRepeatThreshold = 2;

struct Rng {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return n == 0 ? 0 : uint32_t(next() % n); }
    bool chance(uint32_t num, uint32_t den) { return below(den) < num; }
};

class BitWriter {
public:
    void put(uint32_t bit) {
        if (bits_ % 8 == 0) bytes_.push_back(0);
        if (bit) bytes_.back() |= uint8_t(0x80 >> (bits_ % 8));
        ++bits_;
    }
    void putBits(uint32_t value, int32_t n) {
        for (int32_t i = n - 1; i >= 0; --i) put((value >> i) & 1);
    }
    uint64_t bits() const { return bits_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    uint64_t bits_ = 0;
};

// Code of symbol s: the path from the root, found by walking up from its leaf.
template <int32_t S>
void emitCode(const HuffTree<S>& tree, int32_t s, BitWriter* out) {
    uint8_t path[HuffTree<S>::kNodes];
    int32_t depth = 0;
    for (int32_t n = tree.leaf[s]; n != 0;) {
        const int32_t parent = tree.nodes[n].parent;
        path[depth++] = uint8_t(n - tree.nodes[parent].child);
        n = parent;
    }
    while (depth > 0) out->put(path[--depth]);
}

template <int32_t S>
int32_t codeLength(const HuffTree<S>& tree, int32_t s) {
    int32_t depth = 0;
    for (int32_t n = tree.leaf[s]; n != 0; n = tree.nodes[n].parent) ++depth;
    return depth;
}

// Bits that writing s would cost now (escape bits included).
template <int32_t S>
int32_t symbolCost(const HuffTree<S>& tree, int32_t s, int32_t escapeBits) {
    if (tree.leaf[s] != -1) return codeLength(tree, s);
    return codeLength(tree, HuffTree<S>::kEscape) + escapeBits;
}

bool isCarryMode(int32_t m, bool variantNonzero) {
    return (m >= 0 && m <= 3) || m == 10 || (variantNonzero && m >= 5 && m <= 8);
}

struct CodedRow {
    uint32_t y;          // image row
    bool flagBit;        // a pair flag bit precedes this row
    bool flag;           // its value
    size_t firstStep;
};

// One streamed mode value: a mode, or 11 with the count of its run.
struct StreamValue {
    uint8_t mode;
    uint32_t count;
};

class Encoder {
public:
    Encoder(const EncoderImage& image, const EncoderOptions& options)
        : image_(image),
          options_(options),
          width_(image.width),
          variantNonzero_(options.variant != 0),
          thirdWidth_(thirdDigitWidth(options.flags)),
          costs_(thirdWidth_),
          rng_{options.seed ^ 0x564F524B454E43ull} {}

    bool run(std::vector<uint8_t>* file, std::string* error);
    const EncoderStats& stats() const { return st_; }

private:
    // Plan.
    bool planRows(std::string* error);
    void loadRow(int64_t y, std::vector<uint8_t>* pixels) const;
    RowGraph& graph(size_t row);
    bool carryFeasible(size_t row, int32_t mode);
    bool walkRow(size_t row, int32_t forced, std::string* error);
    // Stream.
    void buildStream();
    bool writeStream();
    void writePair(int32_t context, int32_t first, int32_t second);
    int32_t padSecond(int32_t context, int32_t first);
    void writeRun(uint32_t length, int32_t colour);
    void write66(HuffTree66* tree, int32_t s, int32_t escapeWidth, uint64_t* rebuilds);
    void write190(HuffTree190* tree, int32_t s, uint64_t* rebuilds);
    void writeHalf(int32_t v);
    template <int32_t S>
    void count(HuffTree<S>* tree, int32_t s, uint64_t* rebuilds);

    const EncoderImage& image_;
    const EncoderOptions& options_;
    EncoderStats st_;
    uint32_t width_;
    bool variantNonzero_;
    int32_t thirdWidth_;
    PlanCosts costs_;
    Rng rng_;

    std::vector<uint8_t> allOnes_;  // per image row
    std::vector<CodedRow> rows_;
    std::vector<PlannedStep> steps_;
    std::map<size_t, std::unique_ptr<RowGraph>> graphs_;
    std::vector<int8_t> carryMemo_;  // [row * 11 + mode]: -1 unknown, 0, 1
    std::vector<PlanEdge> edgeScratch_;

    std::vector<StreamValue> stream_;
    std::vector<int64_t> streamAt_;  // per step: index of the value fetched with it, or -1

    BitWriter out_;
    HuffTree66 modeTrees66_[12];
    HuffTree190 modeTrees190_[12];
    HuffTree66 halfTree_;
    HuffTree66 runTrees_[6];
    HuffTree66 repeatTree_;
};

void Encoder::loadRow(int64_t y, std::vector<uint8_t>* pixels) const {
    pixels->assign(width_, 1);
    if (y < 0 || width_ == 0) return;  // the all-ones row above the first
    const uint8_t* row = image_.bits + size_t(y) * image_.stride;
    for (uint32_t x = 0; x < width_; ++x) (*pixels)[x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
}

RowGraph& Encoder::graph(size_t row) {
    auto it = graphs_.find(row);
    if (it != graphs_.end()) return *it->second;
    std::vector<uint8_t> target, reference;
    loadRow(rows_[row].y, &target);
    loadRow(int64_t(rows_[row].y) - 1, &reference);
    auto g = std::make_unique<RowGraph>();
    g->build(target.data(), reference.data(), PlannerConfig{width_, variantNonzero_, thirdWidth_}, costs_);
    return *graphs_.emplace(row, std::move(g)).first->second;
}

// Whether coded row `row` can start with `mode` supplied by a carry. Where the
// reference is all ones and the carried step ends the row, it carries again, so
// the question passes on to the next coded row.
bool Encoder::carryFeasible(size_t row, int32_t mode) {
    const bool carrying = isCarryMode(mode, variantNonzero_);
    // Rows where the carried step fills the row and carries again: pass through them.
    size_t last = row;
    int8_t result = -1;
    for (;; ++last) {
        if (last >= rows_.size()) {
            result = 1;
            break;
        }
        const int8_t memo = carryMemo_[last * 11 + size_t(mode)];
        if (memo >= 0) {
            result = memo;
            break;
        }
        const uint32_t y = rows_[last].y;
        const bool referenceAllOnes = y == 0 || allOnes_[y - 1];
        if (width_ == 0) {
            if (!carrying) {
                result = 1;
                break;
            }
            continue;
        }
        if (referenceAllOnes && carrying) {
            // b1 is the width: the step fills the whole row with colour 1 and carries.
            if (!allOnes_[y]) {
                result = 0;
                break;
            }
            continue;
        }
        RowGraph& g = graph(last);
        std::vector<PlanEdge> starts;
        g.edges(0, 1, g.startB1(), &starts);
        result = 0;
        for (const PlanEdge& e : starts) {
            if (e.mode == mode && !e.carries && g.value(e.next, e.nextColour) < kNoPath) result = 1;
        }
        break;
    }
    for (size_t r = row; r < last && r < rows_.size(); ++r) carryMemo_[r * 11 + size_t(mode)] = result;
    if (last < rows_.size()) carryMemo_[last * 11 + size_t(mode)] = result;
    return result != 0;
}

bool Encoder::walkRow(size_t row, int32_t forced, std::string* error) {
    RowGraph& g = graph(row);
    if (forced < 0 && !g.feasible()) {
        uint32_t x = 0, length = 0;
        char text[200];
        if (g.firstUncodableRun(&x, &length)) {
            std::snprintf(text, sizeof text,
                          "row %u: the run of %u pixels at x = %u has no coding with the %d-bit escape "
                          "of flags 0x%02X",
                          rows_[row].y, length, x, thirdWidth_, options_.flags);
        } else {
            std::snprintf(text, sizeof text, "row %u: no coding found with the %d-bit escape of flags 0x%02X",
                          rows_[row].y, thirdWidth_, options_.flags);
        }
        if (error) *error = text;
        return false;
    }
    const bool seeded = options_.seeded;
    const size_t first = steps_.size();
    uint32_t a0 = 0;
    int32_t colour = 1;
    uint32_t b1 = g.startB1();
    int32_t flips = 0;  // zero-length steps in a row at one position
    std::vector<PlanEdge> cands;
    do {
        g.edges(a0, colour, b1, &edgeScratch_);
        cands.clear();
        for (const PlanEdge& e : edgeScratch_) {
            if (forced >= 0) {
                if (e.mode == forced) cands.push_back(e);
                continue;
            }
            if (e.carries) {
                if (seeded && carryFeasible(row + 1, e.mode)) cands.push_back(e);
                continue;
            }
            if (g.value(e.next, e.nextColour) >= kNoPath) continue;
            cands.push_back(e);
        }
        // Seeded codings may flip the colour in place a few times, then must move on
        // (unless flipping is all that is left).
        if (seeded && flips >= 2) {
            std::vector<PlanEdge> moving;
            for (const PlanEdge& c : cands) {
                if (c.next != a0) moving.push_back(c);
            }
            if (!moving.empty()) cands.swap(moving);
        }
        if (cands.empty()) {
            if (error) *error = "internal: the row plan lost its way";
            return false;
        }
        PlanEdge e = cands[0];
        if (seeded && forced < 0) {
            e = cands[rng_.below(uint32_t(cands.size()))];
        } else if (forced < 0) {
            PlanCost best = kNoPath;
            for (const PlanEdge& c : cands) {
                const PlanCost v = c.cost + g.value(c.next, c.nextColour);
                if (v < best) {
                    best = v;
                    e = c;
                }
            }
        }
        PlannedStep step{e.mode, uint8_t(colour), e.carries, uint8_t(forced >= 0), e.clamped, 0,
                         uint8_t(b1 == width_), e.r1, e.r2};
        if (e.mode == 9 && seeded) {
            // Other valid lengths where the row ends inside a run: past the width.
            const bool endsInR1 = e.next >= width_ && (a0 + e.r1 >= width_);
            if (endsInR1 && rng_.chance(1, 3)) {
                const uint32_t longer = e.r1 + 1 + rng_.below(40);
                if (lengthCodable(longer, thirdWidth_)) step.r1 = longer;
            }
            if (endsInR1 && rng_.chance(1, 3)) step.r2 = 1 + rng_.below(40);
            if (!endsInR1 && e.r2 == 0 && rng_.chance(1, 2)) {
                const uint32_t rest = width_ - (a0 + e.r1);
                const uint32_t longer = rest + (rng_.chance(1, 2) ? 0 : 1 + rng_.below(20));
                if (lengthCodable(longer, thirdWidth_)) step.r2 = longer;
            }
        }
        if (step.mode == 9) {
            const uint64_t end = uint64_t(a0) + step.r1 + (step.r2 ? step.r2 : 0);
            step.pastWidth = a0 + step.r1 > width_ || end > width_;
        }
        flips = (e.next == a0) ? flips + 1 : 0;
        steps_.push_back(step);
        forced = -1;
        a0 = e.next;
        colour = e.nextColour;
        b1 = g.b1After(a0, colour);
    } while (a0 < width_);

    // A short coding: when this row starts with a mode that can be carried and the
    // row before ended with mode 4 at the end of its reference, that step becomes the
    // carrying one (it fills the same pixels) and this row's first mode comes free.
    if (!seeded && row > 0 && first > 0) {
        PlannedStep& last = steps_[first - 1];
        PlannedStep& head = steps_[first];
        if (last.mode == 4 && last.atEnd && !last.carries && !head.carried &&
            isCarryMode(head.mode, variantNonzero_)) {
            last.mode = head.mode;
            last.carries = 1;
            head.carried = 1;
        }
    }
    if (!seeded) costs_.learn(steps_, first);
    return true;
}

bool Encoder::planRows(std::string* error) {
    const uint32_t height = image_.height;
    allOnes_.assign(height, 0);
    const uint32_t fullBytes = width_ / 8;
    const uint8_t tailMask = uint8_t(0xFF << (8 - width_ % 8));
    for (uint32_t y = 0; y < height && width_ > 0; ++y) {
        const uint8_t* row = image_.bits + size_t(y) * image_.stride;
        bool ones = true;
        for (uint32_t i = 0; i < fullBytes && ones; ++i) ones = row[i] == 0xFF;
        if (ones && width_ % 8) ones = (row[fullBytes] & tailMask) == tailMask;
        allOnes_[y] = ones;
    }
    const bool pairFlags = variantHasPairFlags(options_.variant);
    for (uint32_t y = 0; y < height; y += 2) {
        const bool full = y + 1 < height;
        bool flag = false;
        if (full && pairFlags && width_ == 0) {
            flag = !options_.seeded || rng_.chance(1, 2);  // rows of no pixels are all alike
            ++(flag ? st_.flaggedPairs : st_.unflaggedIdenticalPairs);
        } else if (full && pairFlags) {
            const uint8_t* a = image_.bits + size_t(y) * image_.stride;
            const uint8_t* b = a + image_.stride;
            bool same = true;
            for (uint32_t i = 0; i < fullBytes && same; ++i) same = a[i] == b[i];
            if (same && width_ % 8) same = ((a[fullBytes] ^ b[fullBytes]) & tailMask) == 0;
            if (same) {
                flag = !options_.seeded || rng_.chance(1, 2);
                ++(flag ? st_.flaggedPairs : st_.unflaggedIdenticalPairs);
            }
        }
        rows_.push_back(CodedRow{y, full && pairFlags, flag, 0});
        if (full && !flag) rows_.push_back(CodedRow{y + 1, false, false, 0});
    }
    carryMemo_.assign(rows_.size() * 11, -1);

    int32_t forced = -1;
    for (size_t row = 0; row < rows_.size(); ++row) {
        rows_[row].firstStep = steps_.size();
        if (!walkRow(row, forced, error)) return false;
        graphs_.erase(graphs_.begin(), graphs_.upper_bound(row));
        const PlannedStep& last = steps_.back();
        forced = last.carries ? last.mode : -1;
    }
    return true;
}

// The streamed values: every step that no carry supplies, with runs of mode 4 steps
// (consecutive in fetch order, across rows) turned into mode 11 and a count.
void Encoder::buildStream() {
    const bool seeded = options_.seeded;
    streamAt_.assign(steps_.size(), -1);
    const size_t n = steps_.size();
    for (size_t i = 0; i < n;) {
        if (steps_[i].carried) {
            ++i;
            continue;
        }
        if (steps_[i].mode != 4) {
            streamAt_[i] = int64_t(stream_.size());
            stream_.push_back(StreamValue{steps_[i].mode, 0});
            ++i;
            continue;
        }
        size_t j = i;
        while (j < n && steps_[j].mode == 4) ++j;
        const bool lastRun = j == n;
        while (i < j) {
            const uint32_t remaining = uint32_t(std::min<size_t>(j - i, kMaxRepeat));
            uint32_t count = 0;
            if (!seeded) {
                if (remaining >= kRepeatThreshold) count = remaining;
            } else if (!rng_.chance(1, 3)) {
                const uint32_t pick = rng_.below(4);
                count = pick == 0 ? 1 : pick == 1 ? remaining : 1 + rng_.below(remaining);
                // The image's last run may promise more steps than remain: nobody asks.
                if (lastRun && count == j - i && rng_.chance(1, 2)) {
                    count = rng_.chance(1, 2) ? kMaxRepeat : count + rng_.below(kMaxRepeat - count + 1);
                }
            }
            streamAt_[i] = int64_t(stream_.size());
            if (count == 0) {
                stream_.push_back(StreamValue{4, 0});
                ++i;
            } else {
                stream_.push_back(StreamValue{uint8_t(kModeRepeatValue), count});
                i += std::min<size_t>(count, j - i);
            }
        }
    }
}

template <int32_t S>
void Encoder::count(HuffTree<S>* tree, int32_t s, uint64_t* rebuilds) {
    if (tree->nodes[0].weight == kRebuildWeight) ++*rebuilds;
    updateTree(tree, s);
}

void Encoder::write66(HuffTree66* tree, int32_t s, int32_t escapeWidth, uint64_t* rebuilds) {
    if (tree->leaf[s] != -1) {
        emitCode(*tree, s, &out_);
    } else {
        emitCode(*tree, HuffTree66::kEscape, &out_);
        out_.putBits(uint32_t(s), escapeWidth);
        addSymbol(tree, s);
        ++st_.escapes66;
    }
    count(tree, s, rebuilds);
}

void Encoder::writeHalf(int32_t v) {
    if (halfTree_.leaf[v] != -1) {
        emitCode(halfTree_, v, &out_);
        ++st_.halfCodes;
    } else {
        emitCode(halfTree_, HuffTree66::kEscape, &out_);
        out_.putBits(uint32_t(v), 4);
        addSymbol(&halfTree_, v);
        ++st_.halfEscapes;
    }
    count(&halfTree_, v, &st_.rebuildsHalfTree);
}

void Encoder::write190(HuffTree190* tree, int32_t s, uint64_t* rebuilds) {
    if (tree->leaf[s] != -1) {
        emitCode(*tree, s, &out_);
    } else {
        emitCode(*tree, HuffTree190::kEscape, &out_);
        writeHalf(s / 16);
        writeHalf(s % 16);
        addSymbol(tree, s);
        ++st_.escapes190;
    }
    count(tree, s, rebuilds);
}

void Encoder::writePair(int32_t context, int32_t first, int32_t second) {
    if (context == 0 || context == 8) {
        write66(&modeTrees66_[context], first, 4, &st_.rebuildsModeTrees[context]);
        write66(&modeTrees66_[context + 1], second, 4, &st_.rebuildsModeTrees[context + 1]);
        if (second == HuffTree66::kEnd) ++st_.endPairHalves;
    } else {
        const int32_t symbol = first * 16 + second;
        write190(&modeTrees190_[context], symbol, &st_.rebuildsModeTrees[context + 12]);
        if (symbol == HuffTree190::kEnd) ++st_.endPairHalves;
    }
}

// The second half of the very last pair is never fetched: any symbol that the
// tree can take will do, END included.
int32_t Encoder::padSecond(int32_t context, int32_t first) {
    std::vector<int32_t> choices;
    std::vector<int32_t> cost;
    if (context == 0 || context == 8) {
        const HuffTree66& tree = modeTrees66_[context + 1];
        for (int32_t v = 0; v < 16; ++v) {
            choices.push_back(v);
            cost.push_back(symbolCost(tree, v, 4));
        }
        choices.push_back(HuffTree66::kEnd);
        cost.push_back(symbolCost(tree, HuffTree66::kEnd, 0));
    } else {
        const HuffTree190& tree = modeTrees190_[context];
        for (int32_t v = 0; v < 16 && first * 16 + v <= HuffTree190::kEnd; ++v) {
            choices.push_back(v);
            cost.push_back(symbolCost(tree, first * 16 + v, 12));
        }
    }
    if (options_.seeded) {
        // END gets a fair share of the draws.
        if (rng_.chance(1, 3) && (context == 0 || context == 8)) return HuffTree66::kEnd;
        if (rng_.chance(1, 3) && first == kModeRepeatValue) return 12;  // 11 x 16 + 12 is END
        return choices[rng_.below(uint32_t(choices.size()))];
    }
    size_t best = 0;
    for (size_t i = 1; i < choices.size(); ++i) {
        if (cost[i] < cost[best]) best = i;
    }
    return choices[best];
}

void Encoder::writeRun(uint32_t length, int32_t colour) {
    HuffTree66* trees = runTrees_ + (colour ? 3 : 0);
    uint64_t* rebuilds = st_.rebuildsRunTrees + (colour ? 3 : 0);
    const int32_t widths[3] = {6, 5, thirdWidth_};
    std::vector<RunSpelling> all;
    int32_t fewest = 3;
    forEachSpelling(length, thirdWidth_, [&](const RunSpelling& sp) {
        all.push_back(sp);
        fewest = std::min(fewest, sp.digits);
    });
    size_t pick = 0;
    if (options_.seeded) {
        pick = rng_.below(uint32_t(all.size()));
    } else {
        int32_t best = 1 << 30;
        for (size_t i = 0; i < all.size(); ++i) {
            int32_t c = 0;
            for (int32_t d = 0; d < all[i].digits; ++d) {
                const int32_t v = all[i].value[d];
                c += symbolCost(trees[d], v, v == kDigitEnd ? 0 : widths[d]);
            }
            if (c < best) {
                best = c;
                pick = i;
            }
        }
    }
    const RunSpelling& sp = all[pick];
    ++st_.spellings[sp.digits - 1];
    if (sp.digits > fewest) ++st_.longSpellings;
    for (int32_t d = 0; d < sp.digits; ++d) {
        if (sp.value[d] == kDigitEnd) ++st_.endDigits[d];
        write66(&trees[d], sp.value[d], widths[d], &rebuilds[d]);
    }
}

// Writes every symbol where the decoder reads it: the pair flag bit before the first
// row of a full pair, then per step the reads of the mode fetch, then the step's
// run lengths. The fetch is followed with the decoder's own mode state.
bool Encoder::writeStream() {
    int32_t pairPending = 0, pendingMode = 4, carryWaiting = 0, carriedMode = 0;
    uint32_t repeatCount = 0;
    size_t next = 0;
    for (size_t row = 0; row < rows_.size(); ++row) {
        if (rows_[row].flagBit) out_.put(rows_[row].flag ? 1 : 0);
        const size_t end = row + 1 < rows_.size() ? rows_[row + 1].firstStep : steps_.size();
        for (size_t i = rows_[row].firstStep; i < end; ++i) {
            const PlannedStep& step = steps_[i];
            if (repeatCount != 0) {
                --repeatCount;
                if (step.mode != 4) return false;
            } else if (carryWaiting) {
                carryWaiting = 0;
                if (step.mode != carriedMode || !step.carried) return false;
            } else {
                if (streamAt_[i] != int64_t(next) || next >= stream_.size()) return false;
                const StreamValue& value = stream_[next];
                if (pairPending) {
                    pairPending = 0;
                    if (pendingMode != value.mode) return false;
                } else {
                    const int32_t second = next + 1 < stream_.size() ? stream_[next + 1].mode
                                                                     : padSecond(pendingMode, value.mode);
                    writePair(pendingMode, value.mode, second);
                    pendingMode = second;
                    pairPending = 1;
                }
                ++next;
                ++st_.streamedModes[value.mode];
                if (value.mode == kModeRepeatValue) {
                    write66(&repeatTree_, int32_t(value.count), 6, &st_.rebuildsRepeatTree);
                    ++st_.repeatRuns;
                    if (value.count == 1) ++st_.repeatCountOne;
                    if (value.count == kMaxRepeat) ++st_.repeatCountEnd;
                    repeatCount = value.count - 1;
                } else if (value.mode != step.mode) {
                    return false;
                }
            }
            if (step.mode == 9) {
                writeRun(step.r1, step.colour);
                writeRun(step.r2, step.colour ^ 1);
            }
            if (step.carries) {
                carryWaiting = 1;
                carriedMode = step.mode;
            }
        }
    }
    return next == stream_.size();
}

bool Encoder::run(std::vector<uint8_t>* file, std::string* error) {
    char text[160];
    if (image_.width > kMaxDimension || image_.height > kMaxDimension) {
        std::snprintf(text, sizeof text, "image of %u x %u pixels: the header holds at most 65535 x 65535",
                      image_.width, image_.height);
        if (error) *error = text;
        return false;
    }
    if (image_.width > 0 && image_.height > 0 &&
        (image_.bits == nullptr || image_.stride < (image_.width + 7) / 8)) {
        std::snprintf(text, sizeof text, "image rows of %u bytes cannot hold %u pixels", image_.stride,
                      image_.width);
        if (error) *error = text;
        return false;
    }
    for (auto* trees : {modeTrees66_ + 0, modeTrees66_ + 1, modeTrees66_ + 8, modeTrees66_ + 9}) initTree(trees);
    for (HuffTree190& tree : modeTrees190_) initTree(&tree);
    initTree(&halfTree_);
    for (HuffTree66& tree : runTrees_) initTree(&tree);
    initTree(&repeatTree_);

    if (!planRows(error)) return false;
    st_.rowsCoded = rows_.size();
    for (const PlannedStep& s : steps_) {
        ++st_.steps[s.mode];
        if (s.carries) ++st_.carries[s.mode];
        if (s.clamped) ++st_.clampedVertical[s.mode];
        if (s.mode == 9 && s.r2 == 0) ++st_.restOfRow;
        if (s.pastWidth) ++st_.pastWidth;
    }
    buildStream();
    if (!writeStream()) {
        if (error) *error = "internal: the stream does not follow the plan";
        return false;
    }
    st_.bitsWritten = out_.bits();

    std::vector<uint8_t> bytes(kHeaderSize, 0);
    bytes[0] = 'V';
    bytes[1] = 'O';
    bytes[2] = 'R';
    bytes[3] = 'K';
    for (int i = 0; i < 12; ++i) bytes[size_t(4 + i)] = options_.filler[i];
    bytes[kHeaderWidth] = uint8_t(image_.width);
    bytes[kHeaderWidth + 1] = uint8_t(image_.width >> 8);
    bytes[kHeaderHeight] = uint8_t(image_.height);
    bytes[kHeaderHeight + 1] = uint8_t(image_.height >> 8);
    bytes[kHeaderVersion] = 1;
    bytes[kHeaderFlags] = options_.flags;
    bytes[kHeaderVariant] = uint8_t(options_.variant);
    bytes[kHeaderVariant + 1] = uint8_t(options_.variant >> 8);
    bytes.insert(bytes.end(), out_.bytes().begin(), out_.bytes().end());
    *file = std::move(bytes);
    return true;
}

}  // namespace

uint64_t EncoderStats::totalRebuilds() const {
    uint64_t n = rebuildsHalfTree + rebuildsRepeatTree;
    for (uint64_t v : rebuildsModeTrees) n += v;
    for (uint64_t v : rebuildsRunTrees) n += v;
    return n;
}

EncoderStats& EncoderStats::operator+=(const EncoderStats& o) {
    auto add = [](uint64_t* a, const uint64_t* b, size_t n) {
        for (size_t i = 0; i < n; ++i) a[i] += b[i];
    };
    rowsCoded += o.rowsCoded;
    add(steps, o.steps, 11);
    add(streamedModes, o.streamedModes, 12);
    add(clampedVertical, o.clampedVertical, 9);
    add(carries, o.carries, 11);
    restOfRow += o.restOfRow;
    pastWidth += o.pastWidth;
    repeatRuns += o.repeatRuns;
    repeatCountOne += o.repeatCountOne;
    repeatCountEnd += o.repeatCountEnd;
    flaggedPairs += o.flaggedPairs;
    unflaggedIdenticalPairs += o.unflaggedIdenticalPairs;
    add(spellings, o.spellings, 3);
    longSpellings += o.longSpellings;
    add(endDigits, o.endDigits, 3);
    endPairHalves += o.endPairHalves;
    escapes66 += o.escapes66;
    escapes190 += o.escapes190;
    halfEscapes += o.halfEscapes;
    halfCodes += o.halfCodes;
    add(rebuildsModeTrees, o.rebuildsModeTrees, 24);
    add(rebuildsRunTrees, o.rebuildsRunTrees, 6);
    rebuildsHalfTree += o.rebuildsHalfTree;
    rebuildsRepeatTree += o.rebuildsRepeatTree;
    bitsWritten += o.bitsWritten;
    return *this;
}

bool encodeVork(const EncoderImage& image, const EncoderOptions& options, std::vector<uint8_t>* file,
                EncoderStats* stats, std::string* error) {
    // The trees and the plan are large: keep them off the stack.
    auto encoder = std::make_unique<Encoder>(image, options);
    const bool ok = encoder->run(file, error);
    if (ok && stats) *stats = encoder->stats();
    return ok;
}

uint32_t longestRunLength(uint8_t flags) {
    uint32_t longest = 0;
    for (uint32_t length = 0; length <= 34336; ++length) {
        if (lengthCodable(length, thirdDigitWidth(flags))) longest = length;
    }
    return longest;
}

bool runLengthCodable(uint32_t length, uint8_t flags) { return lengthCodable(length, thirdDigitWidth(flags)); }

}  // namespace vork::detail

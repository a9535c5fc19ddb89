#include "encoder/stream_writer.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <vector>

#include "format/header.h"
#include "format/huff_tree.h"
#include "format/modes.h"
#include "format/run_spelling.h"
#include "format/symbols.h"

namespace vork::detail {

namespace {

// The longest repeat: its count is written as the repeat tree's END, read as 64.
constexpr uint32_t kMaxRepeat = uint32_t(HuffTree66::kEnd);
// Runs of this many mode 4 steps or more go out as a repeat with a count (on text
// pages 2 gives the shortest files, by a small margin).
constexpr uint32_t kRepeatThreshold = 2;

static_assert(kContextCount == kModeRepeat + 1, "a context is any streamed mode value");

// Code of symbol s: the path from the root, found by walking up from its leaf and
// written in pieces of up to 32 bits.
template <int32_t S>
void emitCode(const HuffTree<S>& tree, int32_t s, BitWriter* out) {
    uint32_t pieces[HuffTree<S>::kNodes / 32 + 1] = {};
    int32_t depth = 0;
    for (int32_t n = tree.leaf[s]; n != 0;) {
        const int32_t parent = tree.nodes[n].parent;
        pieces[depth / 32] |= uint32_t(n - tree.nodes[parent].child) << (depth % 32);
        ++depth;
        n = parent;
    }
    // pieces[0] holds the last bits of the code; the first ones are in the highest piece.
    for (int32_t k = (depth - 1) / 32; k >= 0 && depth > 0; --k) {
        out->putBits(pieces[k], k == (depth - 1) / 32 ? depth - 32 * k : 32);
    }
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

// symbolCost where it is below budget; otherwise some cost of at least budget.
template <int32_t S>
int32_t symbolCostBelow(const HuffTree<S>& tree, int32_t s, int32_t escapeBits, int32_t budget) {
    int32_t depth = 0;
    int32_t n = tree.leaf[s];
    if (n == -1) {
        n = tree.leaf[HuffTree<S>::kEscape];
        depth = escapeBits;
    }
    for (; n != 0 && depth < budget; n = tree.nodes[n].parent) ++depth;
    return depth;
}

// One streamed mode value: a mode, or kModeRepeat with the count of its run.
struct StreamValue {
    uint8_t mode;
    uint32_t count;
};

class StreamWriter {
public:
    StreamWriter(const ImagePlan& plan, const EncoderOptions& options, SeededRandom* random, BitWriter* out,
                 EncoderStats* stats);

    bool run();

private:
    void buildStream();
    bool writeSymbols();
    void writePair(int32_t context, int32_t first, int32_t second);
    int32_t padSecond(int32_t context, int32_t first);
    void writeRun(uint32_t length, int32_t colour);
    void write66(HuffTree66* tree, int32_t s, int32_t escapeWidth, uint64_t* rebuilds);
    void write190(HuffTree190* tree, int32_t s, uint64_t* rebuilds);
    void writeHalf(int32_t v);
    template <int32_t S>
    void count(HuffTree<S>* tree, int32_t s, uint64_t* rebuilds);

    // The whole run: what is written, how, and where it goes.
    const ImagePlan& plan_;
    const bool seeded_;
    const int32_t thirdWidth_;
    SeededRandom* random_;
    BitWriter* out_;
    EncoderStats* stats_;

    // The streamed values, made from the plan before any symbol is written.
    std::vector<StreamValue> stream_;
    std::vector<int64_t> streamAt_;  // per step: index of the value fetched with it, or -1

    // The trees, changed by every symbol as the decoder's are (the same slots).
    HuffTree66 modeTrees66_[kContextCount];  // only the slots of pairInTwoTrees are used
    HuffTree190 modeTrees190_[kContextCount];
    HuffTree66 halfTree_;                    // the halves of escaped pair symbols, shared
    HuffTree66 runTrees_[kRunTreeCount];                 // run-length digits: 0-2 colour 0, 3-5 colour 1
    HuffTree66 repeatTree_;                  // the count of a repeat
};

StreamWriter::StreamWriter(const ImagePlan& plan, const EncoderOptions& options, SeededRandom* random,
                           BitWriter* out, EncoderStats* stats)
    : plan_(plan),
      seeded_(options.seeded),
      thirdWidth_(thirdDigitWidth(options.flags)),
      random_(random),
      out_(out),
      stats_(stats) {
    for (int32_t context = 0; context < kContextCount; ++context) {
        if (!pairInTwoTrees(context)) continue;
        initTree(&modeTrees66_[context]);
        initTree(&modeTrees66_[context + 1]);
    }
    for (HuffTree190& tree : modeTrees190_) initTree(&tree);
    initTree(&halfTree_);
    for (HuffTree66& tree : runTrees_) initTree(&tree);
    initTree(&repeatTree_);
}

// The streamed values: every step that no carry supplies, with runs of mode 4 steps
// (consecutive in fetch order, across rows) turned into repeats with a count.
void StreamWriter::buildStream() {
    const std::vector<PlannedStep>& steps = plan_.steps;
    streamAt_.assign(steps.size(), -1);
    const size_t n = steps.size();
    for (size_t i = 0; i < n;) {
        if (steps[i].carried) {
            ++i;
            continue;
        }
        if (steps[i].mode != kModeVertical0) {
            streamAt_[i] = int64_t(stream_.size());
            stream_.push_back(StreamValue{steps[i].mode, 0});
            ++i;
            continue;
        }
        size_t j = i;
        while (j < n && steps[j].mode == kModeVertical0) ++j;
        const bool lastRun = j == n;
        while (i < j) {
            const uint32_t remaining = uint32_t(std::min<size_t>(j - i, kMaxRepeat));
            uint32_t count = 0;
            if (!seeded_) {
                if (remaining >= kRepeatThreshold) count = remaining;
            } else if (!random_->chance(1, 3)) {
                const uint32_t pick = random_->below(4);
                count = pick == 0 ? 1 : pick == 1 ? remaining : 1 + random_->below(remaining);
                // The image's last run may promise more steps than remain: nobody asks.
                if (lastRun && count == j - i && random_->chance(1, 2)) {
                    count = random_->chance(1, 2) ? kMaxRepeat : count + random_->below(kMaxRepeat - count + 1);
                }
            }
            streamAt_[i] = int64_t(stream_.size());
            if (count == 0) {
                stream_.push_back(StreamValue{uint8_t(kModeVertical0), 0});
                ++i;
            } else {
                stream_.push_back(StreamValue{uint8_t(kModeRepeat), count});
                i += std::min<size_t>(count, j - i);
            }
        }
    }
}

// Counts s in tree as the decoder will, and notes when that update rebuilds the tree.
template <int32_t S>
void StreamWriter::count(HuffTree<S>* tree, int32_t s, uint64_t* rebuilds) {
    if (tree->nodes[0].weight == kRebuildWeight) ++*rebuilds;
    updateTree(tree, s);
}

void StreamWriter::write66(HuffTree66* tree, int32_t s, int32_t escapeWidth, uint64_t* rebuilds) {
    if (tree->leaf[s] != -1) {
        emitCode(*tree, s, out_);
    } else {
        emitCode(*tree, HuffTree66::kEscape, out_);
        out_->putBits(uint32_t(s), escapeWidth);
        addSymbol(tree, s);
        ++stats_->escapes66;
    }
    count(tree, s, rebuilds);
}

void StreamWriter::writeHalf(int32_t v) {
    if (halfTree_.leaf[v] != -1) {
        emitCode(halfTree_, v, out_);
        ++stats_->halfCodes;
    } else {
        emitCode(halfTree_, HuffTree66::kEscape, out_);
        out_->putBits(uint32_t(v), kModeEscapeBits);
        addSymbol(&halfTree_, v);
        ++stats_->halfEscapes;
    }
    count(&halfTree_, v, &stats_->rebuildsHalfTree);
}

void StreamWriter::write190(HuffTree190* tree, int32_t s, uint64_t* rebuilds) {
    if (tree->leaf[s] != -1) {
        emitCode(*tree, s, out_);
    } else {
        emitCode(*tree, HuffTree190::kEscape, out_);
        writeHalf(s / kPairBase);
        writeHalf(s % kPairBase);
        addSymbol(tree, s);
        ++stats_->escapes190;
    }
    count(tree, s, rebuilds);
}

void StreamWriter::writePair(int32_t context, int32_t first, int32_t second) {
    uint64_t* rebuilds = stats_->rebuildsModeTrees;
    if (pairInTwoTrees(context)) {
        write66(&modeTrees66_[context], first, kModeEscapeBits, &rebuilds[context]);
        write66(&modeTrees66_[context + 1], second, kModeEscapeBits, &rebuilds[context + 1]);
        if (second == HuffTree66::kEnd) ++stats_->endPairHalves;
    } else {
        const int32_t symbol = first * kPairBase + second;
        write190(&modeTrees190_[context], symbol, &rebuilds[context + kContextCount]);
        if (symbol == HuffTree190::kEnd) ++stats_->endPairHalves;
    }
}

// The second half of the very last pair is never fetched: any symbol that the
// tree can take will do, END included. The default coding takes the cheapest.
int32_t StreamWriter::padSecond(int32_t context, int32_t first) {
    std::vector<int32_t> choices;
    std::vector<int32_t> cost;
    if (pairInTwoTrees(context)) {
        const HuffTree66& tree = modeTrees66_[context + 1];
        for (int32_t v = 0; v < kPairBase; ++v) {
            choices.push_back(v);
            cost.push_back(symbolCost(tree, v, kModeEscapeBits));
        }
        choices.push_back(HuffTree66::kEnd);
        cost.push_back(symbolCost(tree, HuffTree66::kEnd, 0));
    } else {
        const HuffTree190& tree = modeTrees190_[context];
        for (int32_t v = 0; v < kPairBase && first * kPairBase + v <= HuffTree190::kEnd; ++v) {
            choices.push_back(v);
            // An escaped pair symbol costs two halves, each at least its 4 plain bits:
            // 12 bits is a round guess of the lot.
            cost.push_back(symbolCost(tree, first * kPairBase + v, 12));
        }
    }
    if (seeded_) {
        // END gets a fair share of the draws: in two 66-symbol trees it is a symbol
        // of its own; after a repeat, the pair symbol itself is END.
        if (random_->chance(1, 3) && pairInTwoTrees(context)) return HuffTree66::kEnd;
        if (random_->chance(1, 3) && first == kModeRepeat) return HuffTree190::kEnd - kModeRepeat * kPairBase;
        return choices[random_->below(uint32_t(choices.size()))];
    }
    size_t best = 0;
    for (size_t i = 1; i < choices.size(); ++i) {
        if (cost[i] < cost[best]) best = i;
    }
    return choices[best];
}

// A run length as one, two or three digits in the run trees of its colour: a
// seeded coding takes any spelling, the default one the cheapest under the trees
// as they stand.
void StreamWriter::writeRun(uint32_t length, int32_t colour) {
    HuffTree66* trees = runTrees_ + (colour ? 3 : 0);
    uint64_t* rebuilds = stats_->rebuildsRunTrees + (colour ? 3 : 0);
    const int32_t widths[3] = {kFirstDigitEscapeBits, kSecondDigitEscapeBits, thirdWidth_};
    // At most 7 spellings: one digit, and per value of s two or three digits.
    RunSpelling all[8];
    size_t spellings = 0;
    int32_t fewest = 3;
    forEachSpelling(length, thirdWidth_, [&](const RunSpelling& sp) {
        if (spellings < std::size(all)) all[spellings++] = sp;
        fewest = std::min(fewest, sp.digits);
    });
    size_t pick = 0;
    if (seeded_) {
        pick = random_->below(uint32_t(spellings));
    } else {
        // The first of the cheapest; a spelling stops being counted once it costs
        // as much as the best so far.
        int32_t best = 1 << 30;
        for (size_t i = 0; i < spellings; ++i) {
            int32_t c = 0;
            for (int32_t d = 0; d < all[i].digits && c < best; ++d) {
                const int32_t v = all[i].value[d];
                c += symbolCostBelow(trees[d], v, v == kDigitEnd ? 0 : widths[d], best - c);
            }
            if (c < best) {
                best = c;
                pick = i;
            }
        }
    }
    const RunSpelling& sp = all[pick];
    ++stats_->spellings[sp.digits - 1];
    if (sp.digits > fewest) ++stats_->longSpellings;
    for (int32_t d = 0; d < sp.digits; ++d) {
        if (sp.value[d] == kDigitEnd) ++stats_->endDigits[d];
        write66(&trees[d], sp.value[d], widths[d], &rebuilds[d]);
    }
}

// Writes every symbol where the decoder reads it: the pair flag bit before the first
// row of a full pair, then per step the reads of the mode fetch, then the step's
// run lengths. The fetch is followed with the decoder's own mode state, so any
// step that the stream would give another mode is caught here.
bool StreamWriter::writeSymbols() {
    const std::vector<CodedRow>& rows = plan_.rows;
    const std::vector<PlannedStep>& steps = plan_.steps;
    // The decoder's mode state; the first pair is read in the context of mode 4.
    int32_t pairPending = 0, pendingMode = kModeVertical0, carryWaiting = 0, carriedMode = 0;
    uint32_t repeatCount = 0;
    size_t next = 0;
    for (size_t row = 0; row < rows.size(); ++row) {
        if (rows[row].flagBit) out_->put(rows[row].flag ? 1 : 0);
        const size_t end = row + 1 < rows.size() ? rows[row + 1].firstStep : steps.size();
        for (size_t i = rows[row].firstStep; i < end; ++i) {
            const PlannedStep& step = steps[i];
            if (repeatCount != 0) {
                --repeatCount;
                if (step.mode != kModeVertical0) return false;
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
                ++stats_->streamedModes[value.mode];
                if (value.mode == kModeRepeat) {
                    write66(&repeatTree_, int32_t(value.count), kRepeatEscapeBits, &stats_->rebuildsRepeatTree);
                    ++stats_->repeatRuns;
                    if (value.count == 1) ++stats_->repeatCountOne;
                    if (value.count == kMaxRepeat) ++stats_->repeatCountEnd;
                    repeatCount = value.count - 1;
                } else if (value.mode != step.mode) {
                    return false;
                }
            }
            if (step.mode == kModeHorizontal) {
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

bool StreamWriter::run() {
    buildStream();
    return writeSymbols();
}

}  // namespace

bool writeStream(const ImagePlan& plan, const EncoderOptions& options, SeededRandom* random, BitWriter* out,
                 EncoderStats* stats) {
    // The trees are large (some 130 KB): keep them off the stack.
    auto writer = std::make_unique<StreamWriter>(plan, options, random, out, stats);
    return writer->run();
}

}  // namespace vork::detail

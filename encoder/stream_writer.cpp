#include "encoder/stream_writer.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <vector>

#include "encoder/spelling_list.h"
#include "encoder/tree_code.h"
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

}  // namespace

StreamWriter::StreamWriter(const EncoderOptions& options, SeededRandom* random, BitWriter* out, EncoderStats* stats)
    : seeded_(options.seeded),
      repeats_(options.repeats),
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

// The streamed values of the final steps: every step that no carry supplies, with
// runs of mode 4 steps (consecutive in fetch order, across rows) turned into
// repeats with a count. A run that reaches the last final step may go on in steps
// not yet final, so it waits (but for whole repeats of the longest count).
void StreamWriter::buildStream(const ImagePlan& plan, uint64_t finalSteps, bool last) {
    auto step = [&](uint64_t i) -> const PlannedStep& { return plan.steps[size_t(i - plan.dropped)]; };
    const uint64_t n = finalSteps;
    uint64_t i = built_;
    while (i < n) {
        if (step(i).carried) {
            ++i;
            continue;
        }
        if (step(i).mode != kModeVertical0) {
            stream_.push_back(StreamValue{step(i).mode, 0, i});
            ++i;
            continue;
        }
        uint64_t j = i;
        while (j < n && step(j).mode == kModeVertical0) ++j;
        const bool open = j == n && !last;  // the run may have more steps to come
        const bool lastRun = j == n && last;
        while (i < j) {
            const uint32_t remaining = uint32_t(std::min<uint64_t>(j - i, kMaxRepeat));
            if (open && remaining < kMaxRepeat) break;
            uint32_t count = 0;
            if (!seeded_) {
                if (repeats_ && remaining >= kRepeatThreshold) count = remaining;
            } else if (!random_->chance(1, 3)) {
                const uint32_t pick = random_->below(4);
                count = pick == 0 ? 1 : pick == 1 ? remaining : 1 + random_->below(remaining);
                // The image's last run may promise more steps than remain: nobody asks.
                if (lastRun && count == j - i && random_->chance(1, 2)) {
                    count = random_->chance(1, 2) ? kMaxRepeat : count + random_->below(kMaxRepeat - count + 1);
                }
            }
            if (count == 0) {
                stream_.push_back(StreamValue{uint8_t(kModeVertical0), 0, i});
                ++i;
            } else {
                stream_.push_back(StreamValue{uint8_t(kModeRepeat), count, i});
                i += std::min<uint64_t>(count, j - i);
            }
        }
        if (i < j) break;  // an open run waits for its next steps
    }
    built_ = i;
}

// Counts s in tree as the decoder will, and notes when that update rebuilds the tree.
template <int32_t S>
void StreamWriter::count(HuffTree<S>* tree, int32_t s, uint64_t* rebuilds) {
    if (tree->nodes[0].weight == kRebuildWeight) ++*rebuilds;
    updateTree(tree, s);
}

// The writes of single symbols are inlined where they are called: each is a few
// instructions around a tree walk and an update, called a million times a page.
[[gnu::always_inline]] inline void StreamWriter::write66(HuffTree66* tree, int32_t s, int32_t escapeWidth, uint64_t* rebuilds,
                           RunDepths* depths) {
    if (tree->leaf[s] != -1) {
        if (depths != nullptr) {
            emitRunCode(*tree, s, out_, depths);
        } else {
            emitCode(*tree, s, out_);
        }
    } else {
        emitCode(*tree, HuffTree66::kEscape, out_);
        if (depths != nullptr) depths->changed();  // the new leaf splits the lightest one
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

[[gnu::always_inline]] inline void StreamWriter::write190(HuffTree190* tree, int32_t s, uint64_t* rebuilds) {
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

[[gnu::always_inline]] inline void StreamWriter::writePair(int32_t context, int32_t first, int32_t second) {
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
    RunDepths* depths = runDepths_ + (colour ? 3 : 0);
    const int32_t widths[3] = {kFirstDigitEscapeBits, kSecondDigitEscapeBits, thirdWidth_};
    SpellingList derived;
    const SpellingList& list = spellingsOf(length, thirdWidth_, &derived);
    const RunSpelling* all = list.spellings;
    const size_t spellings = list.count;
    const int32_t fewest = list.fewest;
    size_t pick = 0;
    if (seeded_) {
        pick = random_->below(uint32_t(spellings));
    } else {
        // The first of the cheapest; a spelling stops being counted once it costs
        // as much as the best so far.
        int32_t best = 1 << 30;
        for (size_t i = 0; i < spellings; ++i) {
            if (all[i].digits >= best) continue;  // every digit costs a bit at least
            int32_t c = 0;
            for (int32_t d = 0; d < all[i].digits && c < best; ++d) {
                const int32_t v = all[i].value[d];
                c += runSymbolCost(trees[d], &depths[d], v, v == kDigitEnd ? 0 : widths[d]);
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
        write66(&trees[d], sp.value[d], widths[d], &rebuilds[d], &depths[d]);
    }
}

// Writes every symbol where the decoder reads it: the pair flag bit before the first
// row of a full pair, then per step the reads of the mode fetch, then the step's
// run lengths. The fetch is followed with the decoder's own mode state, so any
// step that the stream would give another mode is caught here (-1). A step whose
// fetch needs a value not yet made waits for the next call (0); 1 when every final
// step is written.
int StreamWriter::writeSymbols(const ImagePlan& plan, uint64_t finalSteps, bool last) {
    const std::vector<CodedRow>& rows = plan.rows;
    const uint64_t streamEnd = streamBase_ + stream_.size();
    const bool allMade = last && built_ == finalSteps;
    for (; written_ < finalSteps; ++written_) {
        const uint64_t i = written_;
        const PlannedStep& step = plan.steps[size_t(i - plan.dropped)];
        const bool fetches = repeatCount_ == 0 && !carryWaiting_;
        if (fetches && (next_ >= streamEnd || (!pairPending_ && next_ + 1 >= streamEnd && !allMade))) {
            if (allMade) return -1;  // a fetch with no value left
            return 0;
        }
        if (nextRow_ < rows.size() && rows[nextRow_].firstStep == i) {
            if (rows[nextRow_].flagBit) out_->put(rows[nextRow_].flag ? 1 : 0);
            ++nextRow_;
        }
        if (repeatCount_ != 0) {
            --repeatCount_;
            if (step.mode != kModeVertical0) return -1;
        } else if (carryWaiting_) {
            carryWaiting_ = 0;
            if (step.mode != carriedMode_ || !step.carried) return -1;
        } else {
            const StreamValue value = stream_[size_t(next_ - streamBase_)];
            if (value.step != i) return -1;
            if (pairPending_) {
                pairPending_ = 0;
                if (pendingMode_ != value.mode) return -1;
            } else {
                const int32_t second = next_ + 1 < streamEnd ? stream_[size_t(next_ + 1 - streamBase_)].mode
                                                             : padSecond(pendingMode_, value.mode);
                writePair(pendingMode_, value.mode, second);
                pendingMode_ = second;
                pairPending_ = 1;
            }
            ++next_;
            ++stats_->streamedModes[value.mode];
            if (value.mode == kModeRepeat) {
                write66(&repeatTree_, int32_t(value.count), kRepeatEscapeBits, &stats_->rebuildsRepeatTree);
                ++stats_->repeatRuns;
                if (value.count == 1) ++stats_->repeatCountOne;
                if (value.count == kMaxRepeat) ++stats_->repeatCountEnd;
                repeatCount_ = value.count - 1;
            } else if (value.mode != step.mode) {
                return -1;
            }
        }
        if (step.mode == kModeHorizontal) {
            writeRun(step.r1, step.colour);
            writeRun(step.r2, step.colour ^ 1);
        }
        if (step.carries) {
            carryWaiting_ = 1;
            carriedMode_ = step.mode;
        }
    }
    return 1;
}

// Writes what the final steps allow, then lets go of the steps and values written.
bool StreamWriter::write(ImagePlan* plan, uint64_t finalSteps, bool last) {
    buildStream(*plan, finalSteps, last);
    const int written = writeSymbols(*plan, finalSteps, last);
    if (written < 0) return false;
    if (last) return written > 0 && next_ == streamBase_ + stream_.size() && nextRow_ == plan->rows.size();
    // Drop in halves, so that each value and step is moved only a few times.
    const size_t usedValues = size_t(next_ - streamBase_);
    if (usedValues > 4096 && usedValues * 2 >= stream_.size()) {
        stream_.erase(stream_.begin(), stream_.begin() + ptrdiff_t(usedValues));
        streamBase_ = next_;
    }
    const uint64_t keep = std::min(written_, built_);  // steps still to be read are kept
    const size_t usedSteps = size_t(keep - plan->dropped);
    if (usedSteps > 4096 && usedSteps * 2 >= plan->steps.size()) {
        plan->steps.erase(plan->steps.begin(), plan->steps.begin() + ptrdiff_t(usedSteps));
        plan->dropped = keep;
    }
    return true;
}

}  // namespace vork::detail

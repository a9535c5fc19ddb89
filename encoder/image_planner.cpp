#include "encoder/image_planner.h"

#include <cstdio>
#include <map>
#include <memory>

#include "format/header.h"
#include "format/modes.h"
#include "format/run_spelling.h"

namespace vork::detail {

namespace {

// Rows as the image holds them: whole bytes, then the bits of the last byte that
// lie within the width (the rest are not the image's).
bool rowsEqual(const uint8_t* a, const uint8_t* b, uint32_t width) {
    const uint32_t fullBytes = width / 8;
    for (uint32_t i = 0; i < fullBytes; ++i) {
        if (a[i] != b[i]) return false;
    }
    const uint8_t tailMask = uint8_t(0xFF << (8 - width % 8));
    return width % 8 == 0 || ((a[fullBytes] ^ b[fullBytes]) & tailMask) == 0;
}

class ImagePlanner {
public:
    ImagePlanner(const EncoderImage& image, const EncoderOptions& options, SeededRandom* random, ImagePlan* plan,
                 EncoderStats* stats, const PlanSink* sink)
        : image_(image),
          options_(options),
          config_{image.width, options.variant != 0, thirdDigitWidth(options.flags)},
          random_(random),
          plan_(plan),
          stats_(stats),
          sink_(sink),
          costs_(config_.thirdWidth) {}

    bool run(std::string* error);

private:
    void findAllOnesRows();
    void chooseCodedRows();
    const uint8_t* rowBits(int64_t y) const;
    RowGraph& graph(size_t row);
    void dropGraphsUpTo(size_t row);
    bool carryFeasible(size_t row, int32_t mode);
    bool walkRow(size_t row, int32_t forced, std::string* error);
    void countSteps(uint64_t upTo);
    uint64_t bytesHeld() const;

    // The whole run: what is planned, how, and where the results go.
    const EncoderImage& image_;
    const EncoderOptions& options_;
    const PlannerConfig config_;
    SeededRandom* random_;
    ImagePlan* plan_;
    EncoderStats* stats_;
    const PlanSink* sink_;
    uint64_t counted_ = 0;  // steps counted into stats_

    // Facts of the image, found once before the rows are planned.
    std::vector<uint8_t> allOnes_;  // per image row: every pixel is 1

    // Grows with every planned row: the default coding's costs follow the rows before.
    PlanCosts costs_;

    // Caches of the look-ahead over carries: the graphs of the row being planned and
    // of rows after it (dropped once their row is planned), and whether a coded row
    // can start with a carried mode, [row * kModeCount + mode]: -1 unknown, 0 no, 1 yes.
    std::map<size_t, std::unique_ptr<RowGraph>> graphs_;
    std::vector<std::unique_ptr<RowGraph>> spareGraphs_;  // planned rows' graphs, reused with their storage
    std::vector<int8_t> carryMemo_;
    int64_t lastBuiltY_ = -1;                 // the image row of the last graph built,
    std::vector<uint32_t> lastBuiltChanges_;  // and its changes

    std::vector<PlanEdge> edgeScratch_;  // the edges of one step, reused
};

// Rows whose pixels are all 1 let a carry run on: as a reference such a row puts b1
// at the width at once, so a carried mode fills the whole next row with 1 and
// carries again.
void ImagePlanner::findAllOnesRows() {
    allOnes_.assign(image_.height, 0);
    if (config_.width == 0) return;  // no pixels, and no bytes to read
    const std::vector<uint8_t> ones((config_.width + 7) / 8, 0xFF);
    for (uint32_t y = 0; y < image_.height; ++y) {
        allOnes_[y] = rowsEqual(image_.bits + size_t(y) * image_.stride, ones.data(), config_.width);
    }
}

// With pair flags, a full pair of identical rows is sent as its first row and a
// set flag (seeded codings flag only some of them, so both paths are taken).
void ImagePlanner::chooseCodedRows() {
    const uint32_t height = image_.height;
    const bool pairFlags = variantHasPairFlags(options_.variant);
    for (uint32_t y = 0; y < height; y += 2) {
        const bool full = y + 1 < height;
        bool flag = false;
        if (full && pairFlags) {
            const uint8_t* a = image_.bits + size_t(y) * image_.stride;
            // Rows of no pixels are all alike (and have no bytes to compare).
            if (config_.width == 0 || rowsEqual(a, a + image_.stride, config_.width)) {
                flag = !options_.seeded || random_->chance(1, 2);
                ++(flag ? stats_->flaggedPairs : stats_->unflaggedIdenticalPairs);
            }
        }
        plan_->rows.push_back(CodedRow{y, full && pairFlags, flag, UINT64_MAX});
        if (full && !flag) plan_->rows.push_back(CodedRow{y + 1, false, false, UINT64_MAX});
    }
}

// A row's packed bits; null for the all-ones row above the first (and for rows of
// no pixels, which have no bytes).
const uint8_t* ImagePlanner::rowBits(int64_t y) const {
    if (y < 0 || config_.width == 0) return nullptr;
    return image_.bits + size_t(y) * image_.stride;
}

// The reference of a coded row is the image row above it, coded or not: a flagged
// pair delivers its row twice, so the decoder holds that row either way.
RowGraph& ImagePlanner::graph(size_t row) {
    auto it = graphs_.find(row);
    if (it != graphs_.end()) return *it->second;
    std::unique_ptr<RowGraph> g;
    if (spareGraphs_.empty()) {
        g = std::make_unique<RowGraph>();
    } else {
        g = std::move(spareGraphs_.back());
        spareGraphs_.pop_back();
    }
    // Rows are mostly built in order: the row above was often the last one built.
    const uint32_t y = plan_->rows[row].y;
    // (Only rows wider than any run's spelling find and use the lists of changes.)
    const bool above = y > 0 && lastBuiltY_ == int64_t(y) - 1 &&
                       config_.width > contiguousRunLimit(config_.thirdWidth);
    g->build(rowBits(y), rowBits(int64_t(y) - 1), config_, costs_, above ? &lastBuiltChanges_ : nullptr);
    lastBuiltY_ = y;
    lastBuiltChanges_.assign(g->targetChanges().begin(), g->targetChanges().end());
    return *graphs_.emplace(row, std::move(g)).first->second;
}

void ImagePlanner::dropGraphsUpTo(size_t row) {
    const auto end = graphs_.upper_bound(row);
    for (auto it = graphs_.begin(); it != end; ++it) spareGraphs_.push_back(std::move(it->second));
    graphs_.erase(graphs_.begin(), end);
}

// Whether coded row `row` can start with `mode` supplied by a carry. Where the
// reference is all ones and the carried step ends the row, it carries again, so
// the question passes on to the next coded row.
bool ImagePlanner::carryFeasible(size_t row, int32_t mode) {
    const std::vector<CodedRow>& rows = plan_->rows;
    const bool carrying = carriesAtEndOfReference(mode, config_.variantNonzero);
    // Rows where the carried step fills the row and carries again: pass through them.
    size_t last = row;
    int8_t result = -1;
    for (;; ++last) {
        if (last >= rows.size()) {
            result = 1;
            break;
        }
        const int8_t memo = carryMemo_[last * kModeCount + size_t(mode)];
        if (memo >= 0) {
            result = memo;
            break;
        }
        const uint32_t y = rows[last].y;
        const bool referenceAllOnes = y == 0 || allOnes_[y - 1];
        if (config_.width == 0) {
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
    for (size_t r = row; r < last && r < rows.size(); ++r) carryMemo_[r * kModeCount + size_t(mode)] = result;
    if (last < rows.size()) carryMemo_[last * kModeCount + size_t(mode)] = result;
    return result != 0;
}

// Plans the steps of one coded row; forced >= 0 is the mode the row before carried.
// The default coding follows the cheapest path of the row graph; a seeded one takes
// any step that still leads to the end of the row (a carry only where the rows
// after can take it).
bool ImagePlanner::walkRow(size_t row, int32_t forced, std::string* error) {
    const uint32_t width = config_.width;
    const int32_t thirdWidth = config_.thirdWidth;
    std::vector<PlannedStep>& steps = plan_->steps;
    RowGraph& g = graph(row);
    if (forced < 0 && !g.feasible()) {
        uint32_t x = 0, length = 0;
        char text[200];
        if (g.firstUncodableRun(&x, &length)) {
            std::snprintf(text, sizeof text,
                          "row %u: the run of %u pixels at x = %u has no coding with the %d-bit escape "
                          "of flags 0x%02X",
                          plan_->rows[row].y, length, x, thirdWidth, options_.flags);
        } else {
            std::snprintf(text, sizeof text, "row %u: no coding found with the %d-bit escape of flags 0x%02X",
                          plan_->rows[row].y, thirdWidth, options_.flags);
        }
        if (error) *error = text;
        return false;
    }
    const bool seeded = options_.seeded;
    const size_t first = steps.size();
    uint32_t a0 = 0;  // as the index of its planned position, as b1
    int32_t colour = 1;
    uint32_t b1 = g.startB1();
    int32_t flips = 0;  // zero-length steps in a row at one position
    std::vector<PlanEdge> cands;
    do {
        PlanEdge e{};
        if (!seeded && forced < 0) {
            // The default coding's step: the cheapest on to the end of the row.
            const bool found = steps.size() == first ? g.cheapestEdge(a0, colour, b1, &e)  // b1 of the row's start
                                                     : g.chosenEdge(a0, colour, &e);
            if (!found) {
                if (error) *error = "internal: the row plan lost its way";
                return false;
            }
        } else {
            g.edges(a0, colour, b1, &edgeScratch_);
            cands.clear();
            for (const PlanEdge& c : edgeScratch_) {
                if (forced >= 0) {
                    if (c.mode == forced) cands.push_back(c);
                    continue;
                }
                if (c.carries) {
                    if (seeded && carryFeasible(row + 1, c.mode)) cands.push_back(c);
                    continue;
                }
                if (g.value(c.next, c.nextColour) >= kNoPath) continue;
                cands.push_back(c);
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
            e = cands[0];
            if (seeded && forced < 0) e = cands[random_->below(uint32_t(cands.size()))];
        }
        PlannedStep step{e.mode, uint8_t(colour), e.carries, uint8_t(forced >= 0), e.clamped, 0,
                         uint8_t(g.position(b1) == width), e.r1, e.r2};
        const uint32_t x0 = g.position(a0);
        if (e.mode == kModeHorizontal && seeded) {
            // Other valid lengths where the row ends inside a run: past the width.
            const bool endsInR1 = g.position(e.next) >= width && (x0 + e.r1 >= width);
            if (endsInR1 && random_->chance(1, 3)) {
                const uint32_t longer = e.r1 + 1 + random_->below(40);
                if (lengthCodable(longer, thirdWidth)) step.r1 = longer;
            }
            if (endsInR1 && random_->chance(1, 3)) step.r2 = 1 + random_->below(40);
            if (!endsInR1 && e.r2 == 0 && random_->chance(1, 2)) {
                const uint32_t rest = width - (x0 + e.r1);
                const uint32_t longer = rest + (random_->chance(1, 2) ? 0 : 1 + random_->below(20));
                if (lengthCodable(longer, thirdWidth)) step.r2 = longer;
            }
        }
        if (step.mode == kModeHorizontal) {
            const uint64_t end = uint64_t(x0) + step.r1 + (step.r2 ? step.r2 : 0);
            step.pastWidth = x0 + step.r1 > width || end > width;
        }
        flips = (e.next == a0) ? flips + 1 : 0;
        steps.push_back(step);
        forced = -1;
        a0 = e.next;
        colour = e.nextColour;
        b1 = g.b1After(a0, colour);
    } while (g.position(a0) < width);

    // A short coding: when this row starts with a mode that can be carried and the
    // row before ended with mode 4 at the end of its reference, that step becomes the
    // carrying one (it fills the same pixels) and this row's first mode comes free.
    if (!seeded && row > 0 && first > 0) {
        PlannedStep& last = steps[first - 1];
        PlannedStep& head = steps[first];
        if (last.mode == kModeVertical0 && last.atEnd && !last.carries && !head.carried &&
            carriesAtEndOfReference(head.mode, config_.variantNonzero)) {
            last.mode = head.mode;
            last.carries = 1;
            head.carried = 1;
        }
    }
    if (!seeded) costs_.learn(steps, first);
    return true;
}

// Counts the steps from the last counted up to upTo (absolute), before the sink
// may drop them.
void ImagePlanner::countSteps(uint64_t upTo) {
    stats_->rowsCoded = plan_->rows.size();
    for (; counted_ < upTo; ++counted_) {
        const PlannedStep& s = plan_->steps[size_t(counted_ - plan_->dropped)];
        ++stats_->steps[s.mode];
        if (s.carries) ++stats_->carries[s.mode];
        if (s.clamped) ++stats_->clampedVertical[s.mode];
        if (s.mode == kModeHorizontal && s.r2 == 0) ++stats_->restOfRow;
        if (s.pastWidth) ++stats_->pastWidth;
    }
}

bool ImagePlanner::run(std::string* error) {
    findAllOnesRows();
    chooseCodedRows();
    carryMemo_.assign(plan_->rows.size() * kModeCount, -1);

    int32_t forced = -1;
    for (size_t row = 0; row < plan_->rows.size(); ++row) {
        plan_->rows[row].firstStep = plan_->dropped + plan_->steps.size();
        if (!walkRow(row, forced, error)) return false;
        dropGraphsUpTo(row);
        const PlannedStep& last = plan_->steps.back();
        forced = last.carries ? last.mode : -1;
        if (sink_ != nullptr) {
            // Every step but the last is final (the next row may still turn the last
            // into a carry); seeded codings hand over the whole plan at the end, so
            // that the writer draws after the planner.
            const uint64_t final = options_.seeded ? counted_ : plan_->dropped + plan_->steps.size() - 1;
            countSteps(final);
            const CodedRow& done = plan_->rows[row];
            const uint32_t rowsDone = done.y + (done.flag ? 2 : 1);
            if (!sink_->take(sink_->context, plan_, final, rowsDone, bytesHeld(), false)) return false;
        }
    }
    countSteps(plan_->dropped + plan_->steps.size());
    if (sink_ != nullptr) {
        return sink_->take(sink_->context, plan_, plan_->dropped + plan_->steps.size(), image_.height, bytesHeld(),
                           true);
    }
    return true;
}

// What the planner holds besides the plan: the rows' facts and the graphs.
uint64_t ImagePlanner::bytesHeld() const {
    uint64_t bytes = allOnes_.capacity() + carryMemo_.capacity() + plan_->rows.capacity() * sizeof(CodedRow) +
                     plan_->steps.capacity() * sizeof(PlannedStep) + lastBuiltChanges_.capacity() * sizeof(uint32_t);
    for (const auto& entry : graphs_) bytes += entry.second->bytesHeld();
    for (const auto& g : spareGraphs_) bytes += g->bytesHeld();
    return bytes;
}

}  // namespace

bool planImage(const EncoderImage& image, const EncoderOptions& options, SeededRandom* random, ImagePlan* plan,
               EncoderStats* stats, std::string* error, const PlanSink* sink) {
    ImagePlanner planner(image, options, random, plan, stats, sink);
    return planner.run(error);
}

}  // namespace vork::detail

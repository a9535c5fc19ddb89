// The encoder's entry: it refuses what the header cannot hold, plans the image
// (image_planner), writes the plan as coded data (stream_writer) and puts the
// header in front. Both phases draw, in turn, from one seeded random source.
#include "encoder/encoder.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>

#include "encoder/bit_writer.h"
#include "encoder/image_planner.h"
#include "encoder/row_planner.h"
#include "encoder/seeded_random.h"
#include "encoder/stream_writer.h"
#include "format/header.h"
#include "format/run_spelling.h"

namespace vork::detail {

namespace {

constexpr uint32_t kMaxDimension = 65535;  // the header's fields are 16 bits
static_assert(sizeof EncoderOptions::filler == kHeaderFillerSize, "the filler is the header's");

// The refusals that come before any planning: sizes the header cannot hold, and
// rows that cannot hold the pixels they claim.
bool imageWritable(const EncoderImage& image, std::string* error) {
    char text[160];
    if (image.width > kMaxDimension || image.height > kMaxDimension) {
        std::snprintf(text, sizeof text, "image of %u x %u pixels: the header holds at most 65535 x 65535",
                      image.width, image.height);
        if (error) *error = text;
        return false;
    }
    if (image.width > 0 && image.height > 0 && (image.bits == nullptr || image.stride < (image.width + 7) / 8)) {
        std::snprintf(text, sizeof text, "image rows of %u bytes cannot hold %u pixels", image.stride,
                      image.width);
        if (error) *error = text;
        return false;
    }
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
    auto add = [](auto& a, const auto& b) {
        for (size_t i = 0; i < std::size(a); ++i) a[i] += b[i];
    };
    rowsCoded += o.rowsCoded;
    add(steps, o.steps);
    add(streamedModes, o.streamedModes);
    add(clampedVertical, o.clampedVertical);
    add(carries, o.carries);
    restOfRow += o.restOfRow;
    pastWidth += o.pastWidth;
    repeatRuns += o.repeatRuns;
    repeatCountOne += o.repeatCountOne;
    repeatCountEnd += o.repeatCountEnd;
    flaggedPairs += o.flaggedPairs;
    unflaggedIdenticalPairs += o.unflaggedIdenticalPairs;
    add(spellings, o.spellings);
    longSpellings += o.longSpellings;
    add(endDigits, o.endDigits);
    endPairHalves += o.endPairHalves;
    escapes66 += o.escapes66;
    escapes190 += o.escapes190;
    halfEscapes += o.halfEscapes;
    halfCodes += o.halfCodes;
    add(rebuildsModeTrees, o.rebuildsModeTrees);
    add(rebuildsRunTrees, o.rebuildsRunTrees);
    rebuildsHalfTree += o.rebuildsHalfTree;
    rebuildsRepeatTree += o.rebuildsRepeatTree;
    bitsWritten += o.bitsWritten;
    return *this;
}

namespace {

// The encoder's sink for the plan: writes each piece as it comes, tells the caller
// how far it got and keeps the encode within its memory bound.
struct PieceWriter {
    const EncoderOptions* options;
    uint32_t height;
    StreamWriter* writer;
    BitWriter* coded;
    EncoderFailure failure = EncoderFailure::none;
    std::string message;

    static bool take(void* context, ImagePlan* plan, uint64_t finalSteps, uint32_t rowsDone, uint64_t plannerBytes,
                     bool last) {
        auto* self = static_cast<PieceWriter*>(context);
        if (!self->writer->write(plan, finalSteps, last)) {
            self->failure = EncoderFailure::refused;
            self->message = "internal: the stream does not follow the plan";
            return false;
        }
        const uint64_t held = plannerBytes + self->writer->bytesHeld() + sizeof(StreamWriter) +
                              self->coded->bytesHeld();
        const uint64_t bound = self->options->maxMemory;
        if (bound != 0 && held > bound) {
            char text[160];
            std::snprintf(text, sizeof text, "the encode needs more than the memory limit of %llu bytes (%llu at row %u)",
                          (unsigned long long)bound, (unsigned long long)held, rowsDone);
            self->failure = EncoderFailure::overMemory;
            self->message = text;
            return false;
        }
        // The last piece only finishes what the last row's call reported.
        const auto progress = self->options->progress;
        if (!last && progress != nullptr && !progress(self->options->progressContext, rowsDone, self->height)) {
            self->failure = EncoderFailure::cancelled;
            self->message = "cancelled";
            return false;
        }
        return true;
    }
};

}  // namespace

bool encodeVork(const EncoderImage& image, const EncoderOptions& options, std::vector<uint8_t>* file,
                EncoderStats* stats, std::string* error, EncoderFailure* failure) {
    if (failure) *failure = EncoderFailure::refused;
    if (!imageWritable(image, error)) return false;
    SeededRandom random(options.seed);
    EncoderStats counted;
    ImagePlan plan;
    BitWriter coded;
    // The header's place comes first, so that the coded data is never copied.
    for (uint32_t i = 0; i < kHeaderSize; ++i) coded.putBits(0, 8);
    // The trees are large (some 130 KB): keep them off the stack.
    auto writer = std::make_unique<StreamWriter>(options, &random, &coded, &counted);
    PieceWriter pieces{&options, image.height, writer.get(), &coded, EncoderFailure::none, {}};
    const PlanSink sink{PieceWriter::take, &pieces};
    if (!planImage(image, options, &random, &plan, &counted, error, &sink)) {
        if (pieces.failure != EncoderFailure::none) {
            if (error) *error = pieces.message;
            if (failure) *failure = pieces.failure;
        }
        return false;
    }
    counted.bitsWritten = coded.bits() - 8 * kHeaderSize;

    // Sizes were checked above, so they fit the header's 16-bit fields.
    HeaderFields fields{uint16_t(image.width), uint16_t(image.height), options.flags, options.variant, {}};
    std::copy(std::begin(options.filler), std::end(options.filler), fields.filler);
    std::vector<uint8_t> bytes = coded.takeBytes();
    writeHeader(fields, bytes.data());
    *file = std::move(bytes);
    if (stats) *stats = counted;
    if (failure) *failure = EncoderFailure::none;
    return true;
}

bool imageNeedsWideEscape(const EncoderImage& image) {
    if (image.width <= contiguousRunLimit(3)) return false;  // every run fits
    std::vector<uint32_t> changes;
    for (uint32_t y = 0; y < image.height; ++y) {
        rowChanges(image.bits + size_t(y) * image.stride, image.width, &changes);
        uint32_t start = 0;
        for (size_t k = 0; k <= changes.size(); ++k) {
            const uint32_t end = k < changes.size() ? changes[k] : image.width;
            if (end - start > contiguousRunLimit(3) && !lengthCodable(end - start, 3)) return true;
            start = end;
        }
    }
    return false;
}

uint32_t longestRunLength(uint8_t flags) {
    uint32_t longest = 0;
    for (uint32_t length = 0; length <= kLongestRunLength; ++length) {
        if (lengthCodable(length, thirdDigitWidth(flags))) longest = length;
    }
    return longest;
}

bool runLengthCodable(uint32_t length, uint8_t flags) { return lengthCodable(length, thirdDigitWidth(flags)); }

}  // namespace vork::detail

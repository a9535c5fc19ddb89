// The encoder's entry: it refuses what the header cannot hold, plans the image
// (image_planner), writes the plan as coded data (stream_writer) and puts the
// header in front. Both phases draw, in turn, from one seeded random source.
#include "encoder/encoder.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "encoder/bit_writer.h"
#include "encoder/image_planner.h"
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

bool encodeVork(const EncoderImage& image, const EncoderOptions& options, std::vector<uint8_t>* file,
                EncoderStats* stats, std::string* error) {
    if (!imageWritable(image, error)) return false;
    SeededRandom random(options.seed);
    EncoderStats counted;
    ImagePlan plan;
    if (!planImage(image, options, &random, &plan, &counted, error)) return false;
    BitWriter coded;
    if (!writeStream(plan, options, &random, &coded, &counted)) {
        if (error) *error = "internal: the stream does not follow the plan";
        return false;
    }
    counted.bitsWritten = coded.bits();

    // Sizes were checked above, so they fit the header's 16-bit fields.
    HeaderFields fields{uint16_t(image.width), uint16_t(image.height), options.flags, options.variant, {}};
    std::copy(std::begin(options.filler), std::end(options.filler), fields.filler);
    const std::vector<uint8_t> data = coded.takeBytes();
    std::vector<uint8_t> bytes(kHeaderSize + data.size());
    writeHeader(fields, bytes.data());
    std::copy(data.begin(), data.end(), bytes.begin() + kHeaderSize);
    *file = std::move(bytes);
    if (stats) *stats = counted;
    return true;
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

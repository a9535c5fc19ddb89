// The library's encode over the encoder: header flags from the options (the escape
// width chosen when asked), the memory bound less the bitmap's copy, progress and
// cancel through the encoder's callback, and the encoder's refusal turned into a
// Status.
#include "lib/encode_bridge.h"

#include <functional>
#include <string>

#include "encoder/encoder.h"
#include "format/header.h"

namespace vork {

namespace {

bool reportProgress(void* context, uint32_t rowsDone, uint32_t height) {
    return (*static_cast<std::function<bool(uint32_t, uint32_t)>*>(context))(rowsDone, height);
}

}  // namespace

Status encodeStored(const Bitmap& stored, const EncodeOptions& options, std::vector<uint8_t>* out,
                    EncodeStats* stats) {
    const detail::EncoderImage image{stored.width, stored.height, stored.stride, stored.pixels.data()};
    uint8_t flags = 0;
    if (options.palette == PaletteOrder::blackAtIndex1) flags |= detail::kFlagBlackIsOne;
    if (options.orientation == Orientation::bottomUp) flags |= detail::kFlagBottomUp;
    uint32_t escapeWidth = options.escapeWidth;
    if (escapeWidth == 0) escapeWidth = detail::imageNeedsWideEscape(image) ? 6 : 3;
    if (escapeWidth == 6) flags |= detail::kFlagWideEscape;

    detail::EncoderOptions encoderOptions;
    encoderOptions.flags = flags;
    encoderOptions.variant = uint16_t(options.variant);
    if (options.maxMemory != 0) {
        // The bitmap's copy in storage order is already made: what is left of the
        // bound is the encoder's (1 byte when nothing is, which it soon passes).
        const uint64_t copy = stored.pixels.size();
        encoderOptions.maxMemory = options.maxMemory > copy ? options.maxMemory - copy : 1;
    }
    std::function<bool(uint32_t, uint32_t)> progress = options.progress;
    if (progress) {
        encoderOptions.progress = reportProgress;
        encoderOptions.progressContext = &progress;
    }
    detail::EncoderStats encoderStats;
    detail::EncoderFailure failure = detail::EncoderFailure::none;
    std::string error;
    if (!detail::encodeVork(image, encoderOptions, out, &encoderStats, &error, &failure)) {
        out->clear();
        if (failure == detail::EncoderFailure::cancelled) {
            return Status::failure(StatusCode::cancelled, "the progress callback cancelled the encode");
        }
        if (failure == detail::EncoderFailure::overMemory) return Status::failure(StatusCode::overMemoryLimit, error);
        std::string message = error.empty() ? std::string("the encoder refused the image") : error;
        if (escapeWidth == 3 && detail::imageNeedsWideEscape(image)) {
            message += " (an escape width of 6 codes longer runs)";
        }
        return Status::failure(StatusCode::unsupported, message);
    }
    stats->bytes = out->size();
    stats->rowsCoded = uint32_t(encoderStats.rowsCoded);
    stats->repeatedPairs = uint32_t(encoderStats.flaggedPairs);
    stats->escapeWidth = escapeWidth;
    return Status::success();
}

}  // namespace vork

// The library's encode over the encoder: header flags from the options, and the
// encoder's refusal turned into a Status.
#include "lib/encode_bridge.h"

#include <string>

#include "encoder/encoder.h"
#include "format/header.h"

namespace vork {

Status encodeStored(const Bitmap& stored, const EncodeOptions& options, std::vector<uint8_t>* out,
                    EncodeStats* stats) {
    uint8_t flags = 0;
    if (options.palette == PaletteOrder::blackAtIndex1) flags |= detail::kFlagBlackIsOne;
    if (options.orientation == Orientation::bottomUp) flags |= detail::kFlagBottomUp;
    if (options.escapeWidth == 6) flags |= detail::kFlagWideEscape;

    const detail::EncoderImage image{stored.width, stored.height, stored.stride, stored.pixels.data()};
    detail::EncoderOptions encoderOptions;
    encoderOptions.flags = flags;
    encoderOptions.variant = uint16_t(options.variant);
    detail::EncoderStats encoderStats;
    std::string error;
    if (!detail::encodeVork(image, encoderOptions, out, &encoderStats, &error)) {
        out->clear();
        std::string message = error.empty() ? std::string("the encoder refused the image") : error;
        if (options.escapeWidth == 3 && !detail::runLengthCodable(stored.width, flags) &&
            detail::runLengthCodable(stored.width, uint8_t(flags | detail::kFlagWideEscape))) {
            message += " (an escape width of 6 codes longer runs)";
        }
        return Status::failure(StatusCode::unsupported, message);
    }
    stats->bytes = out->size();
    stats->rowsCoded = uint32_t(encoderStats.rowsCoded);
    stats->repeatedPairs = uint32_t(encoderStats.flaggedPairs);
    return Status::success();
}

}  // namespace vork

// Used while the encoder is not part of the build.
#include "lib/encode_bridge.h"

namespace vork {

Status encodeStored(const Bitmap&, const EncodeOptions&, std::vector<uint8_t>* out, EncodeStats*) {
    out->clear();
    return Status::failure(StatusCode::unsupported, "this build has no encoder");
}

}  // namespace vork

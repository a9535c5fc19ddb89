// The library's side of the encoder: codes a bitmap whose rows and bits are
// already in storage order (palette indices, rows as the file holds them).
#pragma once

#include <cstdint>
#include <vector>

#include "vork/vork.h"

namespace vork {

Status encodeStored(const Bitmap& stored, const EncodeOptions& options, std::vector<uint8_t>* out,
                    EncodeStats* stats);

}  // namespace vork

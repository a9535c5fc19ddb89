// One VORK file to one open-format file: the step shared by `decode` and `convert`.
#pragma once

#include <string>

#include "tools/image_io.h"
#include "vork/vork.h"

namespace tool {

struct Conversion {
    vork::Status status;        // ok when the output was written
    vork::DecodeResult result;  // the decode's outcome, also on failure
    bool written = false;
};

// Decodes `input` and writes `output` in `format` through a temporary file. Nothing
// is written when the decode fails; a file whose data ends early is written as far
// as it was decoded, the rest blank (result.truncated() tells).
// The decode allocates at most maxMemory bytes (0: no bound); a header beyond it
// fails with overMemoryLimit before anything is allocated.
Conversion convertFile(const std::string& input, const std::string& output, ImageFormat format,
                       uint64_t maxMemory);

// Writes bitmap to output through a temporary file in the same folder.
vork::Status writeAtomically(const std::string& output, ImageFormat format,
                             const vork::Bitmap& bitmap);

// "data ends early in row 812 of 2200: 812 rows complete, 1 partly decoded, the rest left blank"
std::string describeTruncation(const vork::DecodeResult& result);

}  // namespace tool

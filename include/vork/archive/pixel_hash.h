// SHA-256 of a page's pixels, so that a migration can be proven lossless: the same
// number comes from any reader of the output. The bytes hashed are those of a PBM
// raster: rows top to bottom, each ceil(width / 8) bytes, the leftmost pixel in the
// most significant bit, 1 for black, the bits past the width 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "vork/vork.h"

namespace vork {

// The hash taken row by row, top row first, as the rows come.
class PixelHasher {
public:
    PixelHasher();
    ~PixelHasher();
    void addRow(const uint8_t* row, std::size_t bytes);
    // Lower-case hexadecimal; empty when the hash could not be computed (no memory).
    std::string finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
    bool failed_ = false;
};

// The hash of a whole bitmap; empty when it could not be computed.
std::string pixelHash(const vork::Bitmap& bitmap);

// SHA-256 of any bytes, the first 8 as a number: a stable split of names across machines.
uint64_t stableNameHash(const std::string& text);

}  // namespace vork

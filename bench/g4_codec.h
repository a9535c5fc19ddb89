// CCITT Group 4 through libtiff, in memory: the incumbent that the decoder is
// measured against.
#pragma once

#include <cstdint>
#include <vector>

// Writes a one-strip G4 TIFF of rows MSB-first (1 = black, as min-is-white).
std::vector<uint8_t> encodeG4Tiff(const uint8_t* bits, uint32_t width, uint32_t height, uint32_t stride);

// A one-strip G4 TIFF that holds `strip` as it is (a strip coded elsewhere).
std::vector<uint8_t> wrapG4Strip(const std::vector<uint8_t>& strip, uint32_t width, uint32_t height);

// Decodes such a TIFF into out (stride = (width + 7) / 8); false on any error.
bool decodeG4Tiff(const std::vector<uint8_t>& tiff, std::vector<uint8_t>* out, uint32_t* width,
                  uint32_t* height);

// Shared test support: bilevel images, PBM files, and decoding a VORK file held in
// memory. Used by the tests, benchmarks and fuzz targets of every area; builds for
// the native and the Win32 targets alike (document pages are in document_pages.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decoder/decoder.h"
#include "encoder/encoder.h"

using namespace vork::detail;

namespace testsupport {

// A bilevel image: rows of `stride` bytes, MSB = leftmost pixel, bit = palette index.
// Bits beyond the width in each row are kept 0.
struct Bitmap {
    uint32_t width = 0, height = 0, stride = 0;
    std::vector<uint8_t> bits;

    Bitmap() = default;
    Bitmap(uint32_t w, uint32_t h, int value = 0);  // every pixel value (0 or 1)
    int pixel(uint32_t x, uint32_t y) const { return (bits[y * stride + x / 8] >> (7 - x % 8)) & 1; }
    void set(uint32_t x, uint32_t y, int value);
    void fillRun(uint32_t x, uint32_t y, uint32_t length, int value);
    const uint8_t* row(uint32_t y) const { return bits.data() + size_t(y) * stride; }
    EncoderImage view() const { return EncoderImage{width, height, stride, bits.data()}; }
    bool operator==(const Bitmap& o) const;  // same size and pixels
};

// Generators. Seeds make them repeatable.
Bitmap noise(uint32_t w, uint32_t h, double density, uint64_t seed);  // density = P(pixel is 1)
// Rows 2k + 1 equal rows 2k; the rows themselves are noise of the given density.
Bitmap identicalPairs(uint32_t w, uint32_t h, double density, uint64_t seed);
// Random rectangles and strokes of colour 0 on 1 (or 1 on 0 when inverted): runs of
// many lengths with edges that line up from row to row, like scanned pages.
Bitmap shapes(uint32_t w, uint32_t h, uint64_t seed, bool inverted = false);
// One row per entry of `runs`: alternating runs starting with colour `first`, the
// last run reaching to the width.
Bitmap runRows(uint32_t w, const std::vector<std::vector<uint32_t>>& runs, int first);
Bitmap inverted(const Bitmap& b);

// PBM (P4). Bit 1 is black in PBM; the file's bits are taken as palette indices as they stand.
bool readPbm(const std::string& path, Bitmap* out);
bool writePbm(const std::string& path, const Bitmap& b);

// First pixel where a and b differ, as "(x, y)", or "" when they are equal.
std::string firstDifference(const Bitmap& a, const Bitmap& b);

// Decoding a VORK file from memory through decodeImage. The bitmap's geometry is
// the header's width and height unless given; rows are 4-byte aligned as the host's.
struct DecodeOptions {
    int32_t readSplit = 0;      // > 0: every read of the coded data returns at most this many bytes
    int64_t width = -1;         // -1: the header's
    int64_t height = -1;        // -1: the header's
    int64_t bytesPerLine = -1;  // -1: ((width + 31) / 32) * 4, at least 4
};
struct DecodedFile {
    int32_t result = 0;
    DecodeReport report{};
    Bitmap image;                  // delivered rows (rows not delivered stay 0)
    std::vector<int32_t> rowFlags;  // per delivery, in order
    std::vector<int32_t> rowIndex;  // per delivery, in order
    uint32_t orientation = 0;
    uint8_t palette[8] = {};
};
// Needs the stand-in host kernel (vork_vkernel) linked for hostAlloc and hostFree.
DecodedFile decodeVork(const std::vector<uint8_t>& file, const DecodeOptions& options = {});

}  // namespace testsupport

// ITU-T T.6 (CCITT Group 4) coding of bilevel rows, from change lists.
//
// A row is described by its changes: the ascending positions x (0 <= x < width)
// where pixel x differs from pixel x - 1, the pixel before the row counting as
// white. The first change of a row is therefore a change to black, the next one
// back to white, and so on. Coding works on changes only: no step looks at a
// pixel, so a row costs in proportion to its changes and those of the row above,
// not to its width. packedRowChanges makes the list from a packed row for callers
// that hold pixels.
//
// The coding is the one a TIFF (Compression 4) and a PDF (/CCITTFaxDecode, /K -1)
// hold: two-dimensional coding throughout, the first row coded against a white
// row, no fill or alignment between rows, and at the end the end-of-facsimile-
// block code padded with zero bits to a whole byte. Bits are written most
// significant first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vork::g4 {

// The changes of a packed row (1 = black, the first pixel in the most significant
// bit of the first byte; bits past `width` are ignored) written to `changes`,
// which must hold `width` entries; returns how many there are.
uint32_t packedRowChanges(const uint8_t* row, uint32_t width, uint32_t* changes);

// Codes the rows of one image in order, top row first, appending to `out`.
class RowCoder {
public:
    // `out` receives the coding, appended in pieces as it goes and whole once
    // finish returns; it stays the caller's and must outlive the coder. Throws
    // std::bad_alloc when the change lists or the output cannot grow.
    RowCoder(uint32_t width, std::vector<uint8_t>* out);

    uint32_t width() const { return width_; }

    // Codes the next row from its changes (`count` ascending positions below the
    // width, as described above).
    void codeChanges(const uint32_t* changes, uint32_t count);
    // The same from 16-bit positions, as a decoder lists rows up to 65535 wide.
    void codeChanges(const uint16_t* changes, uint32_t count);
    // Codes the next row from its pixels (as packedRowChanges reads them).
    void codePackedRow(const uint8_t* row);
    // Ends the image: the end-of-facsimile-block code and the padding. No row may
    // follow.
    void finish();

private:
    void codeRow();  // codes current_ against reference_, then makes it the reference
    // put and putRun run once or twice per change: inlined into the row loop.
    __attribute__((always_inline)) inline void put(uint32_t code, uint32_t length);
    __attribute__((always_inline)) inline void putRun(uint32_t run, int black);
    __attribute__((noinline)) void flushChunk();

    uint32_t width_;
    // Each list holds a row's changes followed by three entries of the width, so
    // that the coder's look-ahead (a1, a2, b1, b2) never leaves the list.
    std::vector<uint32_t> reference_;
    std::vector<uint32_t> current_;
    uint32_t currentCount_ = 0;
    std::vector<uint8_t>* out_;
    uint64_t bits_ = 0;     // pending bits, the oldest highest, below `pending_`
    uint32_t pending_ = 0;  // at most 31 between calls
    // Whole words of the coding on their way to `out_`: one append per chunk.
    uint8_t chunk_[4096];
    uint32_t chunkUsed_ = 0;
};

// Codes a whole image of packed rows (`stride` bytes apart) into a new strip.
std::vector<uint8_t> encodePackedRows(const uint8_t* rows, uint32_t width, uint32_t height,
                                      size_t stride);

}  // namespace vork::g4

// Bit-level helpers over row buffers: pixel x is bit 7 - (x mod 8) of byte x / 8.
// Runs are measured and written a byte at a time through the constant tables.
#pragma once

#include <cstdint>
#include <cstring>

#include "decoder/run_tables.h"

namespace vork::detail {

inline int32_t rowPixel(const uint8_t* row, uint32_t x) {
    return (row[x >> 3] & pixelMask[x & 7]) != 0;
}

// refRun: the number of pixels from p on with the value of pixel p, counting none
// at or beyond width; 0 when p >= width. Whole stretches of the row are scanned eight
// bytes at a time; the last bytes go through the run tables.
// runOfValue is the same with pixel p's value already known (and p < width).
inline uint32_t runOfValue(const uint8_t* row, uint32_t p, uint32_t width, int32_t value) {
    const uint64_t flip = value ? ~uint64_t(0) : 0;
    const uint32_t wholeBytes = width >> 3;  // bytes whose eight pixels all lie before width
    uint32_t pos = p;
    while ((pos >> 3) + 8 <= wholeBytes) {
        uint64_t word;
        std::memcpy(&word, row + (pos >> 3), 8);
        // Big-endian order puts pixel pos & ~7 in the top bit; a set bit is a change.
        word = (__builtin_bswap64(word) ^ flip) << (pos & 7);
        if (word != 0) return pos + uint32_t(__builtin_clzll(word)) - p;
        pos = ((pos >> 3) + 8) << 3;
    }
    const uint8_t* table = value ? oneRun : zeroRun;
    while (pos < width) {
        const uint32_t o = pos & 7;
        const uint32_t t = table[uint8_t(row[pos >> 3] << o)];
        if (t < 8 - o) {
            const uint32_t end = pos + t;
            return (end < width ? end : width) - p;
        }
        pos += 8 - o;
    }
    return width - p;
}

inline uint32_t refRun(const uint8_t* row, uint32_t p, uint32_t width) {
    if (p >= width) return 0;
    return runOfValue(row, p, width, rowPixel(row, p));
}

// Sets pixels p to q - 1 to 1; never writes at or beyond byte bufferSize.
[[gnu::always_inline]] inline void fillRun(uint8_t* row, uint32_t p, uint32_t q, uint32_t bufferSize) {
    if (q <= p) return;
    uint32_t index = p >> 3;
    if (index >= bufferSize) return;
    uint32_t n = q - p;
    const uint32_t o = p & 7;
    // Most runs fit in the 32 bits from byte index: one read-modify-write of a
    // big-endian word (as fast in the 32-bit build), where the buffer holds them.
    if (n <= 32 - o && index + 4 <= bufferSize) {
        uint32_t word;
        std::memcpy(&word, row + index, 4);
        word |= __builtin_bswap32((0xFFFFFFFFu << (32 - n)) >> o);
        std::memcpy(row + index, &word, 4);
        return;
    }
    if (o != 0) {
        if (n < 8 - o) {
            row[index] |= uint8_t(leftMask[n] >> o);
            return;
        }
        row[index] |= uint8_t(0xFF >> o);
        n -= 8 - o;
        ++index;
    }
    uint32_t whole = n >> 3;
    if (whole > bufferSize - index) whole = bufferSize - index;
    if (whole < 8) {
        for (uint32_t i = 0; i < whole; ++i) row[index + i] = 0xFF;  // most runs: a call costs more
    } else {
        std::memset(row + index, 0xFF, whole);
    }
    index += whole;
    if (index < bufferSize) row[index] |= leftMask[n & 7];
}

}  // namespace vork::detail

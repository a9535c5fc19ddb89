// Bit-level helpers over row buffers: pixel x is bit 7 - (x mod 8) of byte x / 8.
// Runs are measured and written a byte at a time through the constant tables.
#pragma once

#include <cstdint>
#include <cstring>

#include "decoder/run_tables.h"

inline int32_t rowPixel(const uint8_t* row, uint32_t x) {
    return (row[x >> 3] & pixelMask[x & 7]) != 0;
}

// The number of pixels from p on with the value of pixel p, counting none at or
// beyond width; 0 when p >= width.
inline uint32_t refRun(const uint8_t* row, uint32_t p, uint32_t width) {
    if (p >= width) return 0;
    const uint8_t* table = rowPixel(row, p) ? oneRun : zeroRun;
    const uint8_t whole = rowPixel(row, p) ? 0xFF : 0x00;
    const uint8_t* byte = row + (p >> 3);
    uint32_t left = width - p;
    uint32_t run = 0;
    const uint32_t o = p & 7;
    if (o != 0) {
        uint32_t t = table[uint8_t(*byte << o)];
        if (t > 8 - o) t = 8 - o;
        if (t > left) t = left;
        if (o + t < 8) return t;
        run = t;
        left -= t;
        ++byte;
    }
    // Whole bytes of the run's value: skip them eight at a time where possible.
    while (left >= 64) {
        uint64_t word;
        std::memcpy(&word, byte, 8);
        if (word != (whole ? ~uint64_t(0) : 0)) break;
        run += 64;
        left -= 64;
        byte += 8;
    }
    while (left >= 8) {
        const uint32_t t = table[*byte];
        run += t;
        left -= t;
        if (t < 8) return run;
        ++byte;
    }
    if (left > 0) {
        const uint32_t t = table[*byte];
        run += t < left ? t : left;
    }
    return run;
}

// Sets pixels p to q - 1 to 1; never writes at or beyond byte bufferSize.
inline void fillRun(uint8_t* row, uint32_t p, uint32_t q, uint32_t bufferSize) {
    if (q <= p) return;
    uint32_t index = p >> 3;
    if (index >= bufferSize) return;
    uint32_t n = q - p;
    const uint32_t o = p & 7;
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
    std::memset(row + index, 0xFF, whole);
    index += whole;
    if (index < bufferSize) row[index] |= leftMask[n & 7];
}

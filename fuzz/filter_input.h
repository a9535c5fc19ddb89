// The input of the filter's fuzz target: a 20-byte control block, then the file.
// The control block chooses what the host does around the file: the bitmap's
// geometry (over the whole range of each field, refused ones included), how the
// reads are split, which read fails, whether the open fails, which allocation
// the stand-in kernel refuses and how the thread settings are given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/header.h"

namespace filterinput {

constexpr size_t kControlSize = 20;
constexpr size_t kHeaderSize = vork::detail::kHeaderSize;

enum : size_t {
    kGeometry = 0,     // % 4: 0 as a host sizes it from the header, 1 the header's plus
                       //      small deltas, 2 raw 32-bit fields, 3 raw 16-bit fields
    kSettings = 1,     // % 3: memory block, no block, kernel functions over a real file
    kHeaderSplit = 2,  // % 32: 0 whole reads, else at most that many bytes per header read
    kDataSplit = 3,    // 0 whole reads, else at most that many bytes per data read
    kFailAllocation = 4,  // below 200: none; else the (value - 199)-th allocation of fltLoad
    kFailRead = 5,        // below 128: none; else the (value - 127)-th read of fltLoad
    kOptions = 6,         // bit 0: the open fails; bit 1: full reads of the coded data claim one byte more
    kWidth = 8,           // u32 little-endian (geometry 1: int8 delta)
    kHeight = 12,         // i32 (geometry 1: int8 delta)
    kBytesPerLine = 16,   // u32 (geometry 1: int8 delta from the tight row)
};

inline uint32_t u32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void putU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace filterinput

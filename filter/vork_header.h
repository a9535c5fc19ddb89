// The 24-byte file header and the meaning of its fields. Both readers parse it in
// place: the probe reads all 24 bytes at once, the decoder reads 4, 18 and 2.
#pragma once

#include <cstdint>

enum : uint32_t {
    kHeaderSize = 24,
    kFormatNumber = 31,        // FileInfoRecord format of this filter
    kOrientationTopDown = 4,   // flags bits 4-5 are 00 or 01
    kOrientationBottomUp = 1,  // flags bits 4-5 are 10 or 11
};

// Byte offsets within the header.
enum : uint32_t {
    kHeaderMagic = 0,     // "VORK"
    kHeaderWidth = 16,    // u16 little-endian
    kHeaderHeight = 18,   // u16
    kHeaderVersion = 20,  // u8, must be 1 for the probe
    kHeaderFlags = 21,    // u8, three bit groups
    kHeaderVariant = 22,  // u16
};

inline uint32_t headerU16(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }

// The probe's test: magic and version only; every other field is accepted.
inline bool headerIsVork(const uint8_t header[kHeaderSize]) {
    return header[0] == 'V' && header[1] == 'O' && header[2] == 'R' && header[3] == 'K' &&
           header[kHeaderVersion] == 1;
}

// Bits 4-5 of flags.
inline uint32_t orientationFromFlags(uint32_t flags) {
    return (flags & 0x30) <= 0x10 ? kOrientationTopDown : kOrientationBottomUp;
}

// Bits 6-7 of flags: 00 gives the 3-bit escape of the third run-length tree.
inline int32_t shortEscapesFromFlags(uint32_t flags) { return (flags & 0xC0) == 0 ? 1 : 0; }

// Bits 0-3 of flags: any bit set puts white at index 0, none puts black there.
// Each entry is three colour bytes and a zero byte.
inline void paletteFromFlags(uint32_t flags, uint8_t palette[8]) {
    const uint8_t first = (flags & 0x0F) != 0 ? 0xFF : 0x00;
    const uint8_t second = first ^ 0xFF;
    for (int i = 0; i < 3; ++i) {
        palette[i] = first;
        palette[4 + i] = second;
    }
    palette[3] = 0;
    palette[7] = 0;
}

// Variants other than 0 and 1 put one flag bit ahead of every full row pair.
inline bool variantHasPairFlags(uint32_t variant) { return variant != 0 && variant != 1; }

// The 24-byte file header and the meaning of its fields. Both readers parse it in
// place: the probe reads all 24 bytes at once, the decoder reads 4, 18 and 2; the
// encoder writes it with writeHeader.
#pragma once

#include <cstdint>

namespace vork::detail {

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

// Header bytes 4 to 15: carried, read by nobody.
constexpr uint32_t kHeaderFillerSize = 12;

// The probe's compression text, 16 characters and the zero byte.
constexpr char kCompressionText[] = "VORK Proprietary";
static_assert(sizeof kCompressionText == 17, "compression text");

// Flag bits as the encoder sets them; each group's meaning is read below.
enum : uint8_t {
    kFlagBlackIsOne = 0x01,  // any of bits 0-3: white at palette index 0
    kFlagBottomUp = 0x20,    // bits 4-5 of 10 or 11: rows stored bottom row first
    kFlagWideEscape = 0x40,  // any of bits 6-7: 6-bit escape of the third run digit
};

inline uint32_t headerU16(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }

inline void putHeaderU16(uint8_t* p, uint32_t value) {
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
}

// The image size the probe reports: rows of bitsPerPixel x width bits padded to
// 4 bytes, times height. With 16-bit sizes this stays below 2^32.
inline uint32_t paddedImageSize(uint32_t width, uint32_t height, uint32_t bitsPerPixel = 1) {
    return 4u * ((bitsPerPixel * width + 31u) / 32u) * height;
}

// What the encoder writes: the magic, the filler, the fields and version 1.
struct HeaderFields {
    uint16_t width;
    uint16_t height;
    uint8_t flags;
    uint16_t variant;
    uint8_t filler[kHeaderFillerSize];
};

inline void writeHeader(const HeaderFields& fields, uint8_t header[kHeaderSize]) {
    header[0] = 'V';
    header[1] = 'O';
    header[2] = 'R';
    header[3] = 'K';
    for (uint32_t i = 0; i < kHeaderFillerSize; ++i) header[4 + i] = fields.filler[i];
    putHeaderU16(header + kHeaderWidth, fields.width);
    putHeaderU16(header + kHeaderHeight, fields.height);
    header[kHeaderVersion] = 1;
    header[kHeaderFlags] = fields.flags;
    putHeaderU16(header + kHeaderVariant, fields.variant);
}

// The probe's test: magic and version only; every other field is accepted.
inline bool headerIsVork(const uint8_t header[kHeaderSize]) {
    return header[0] == 'V' && header[1] == 'O' && header[2] == 'R' && header[3] == 'K' &&
           header[kHeaderVersion] == 1;
}

// The first `size` bytes (fewer than a header) begin as a VORK header does: the
// magic, and version 1 if the bytes reach it. Such a file is a VORK file cut off
// inside its header; the probe refuses it (it reads 24 bytes), an archive's keeper
// calls it truncated.
inline bool headerPrefixIsVork(const uint8_t* data, uint32_t size) {
    return size >= 4 && size < kHeaderSize && data[0] == 'V' && data[1] == 'O' && data[2] == 'R' &&
           data[3] == 'K' && (size <= kHeaderVersion || data[kHeaderVersion] == 1);
}

// Bits 4-5 of flags.
inline uint32_t orientationFromFlags(uint32_t flags) {
    return (flags & 0x30) <= 0x10 ? kOrientationTopDown : kOrientationBottomUp;
}

// Bits 6-7 of flags: 00 gives the 3-bit escape of the third run-length tree.
inline int32_t shortEscapesFromFlags(uint32_t flags) { return (flags & 0xC0) == 0 ? 1 : 0; }

// The escape width of the third run-length digit: 3 bits, or 6 with bits 6-7 set.
inline int32_t thirdDigitWidth(uint32_t flags) { return shortEscapesFromFlags(flags) ? 3 : 6; }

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

}  // namespace vork::detail

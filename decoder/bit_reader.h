// The bit reader: the coded data after the header is one bit stream without any
// byte alignment, taken from the file in pieces of up to five rows' bytes and
// handed out most significant bit first. Past the end it gives 0 bits and sets
// endOfData for good.
#pragma once

#include <cstdint>

namespace vork::detail {

struct DecoderIo;

struct BitReader {
    uint8_t* inputBuffer;   // capacity 5 x bytesPerLine bytes
    int32_t bytesValid;     // bytes of the last refill, and the size of the next request
    int32_t bytePos;        // byte that bits are being taken from
    uint32_t bitMask;       // bit last delivered from that byte (0x80..0x01); 0: byte used up
    int32_t endOfData;      // set once a refill brings nothing
    int32_t fileHandle;     // handed to the read function
    const DecoderIo* io;
};

// Places the reader before the first byte of the coded data, so the first request
// refills with a request for the full capacity.
inline void startBitReader(BitReader* r, uint8_t* buffer, int32_t capacity, int32_t handle,
                           const DecoderIo* io) {
    r->inputBuffer = buffer;
    r->bytesValid = capacity;
    r->bytePos = capacity + 1;
    r->bitMask = 0;
    r->endOfData = 0;
    r->fileHandle = handle;
    r->io = io;
}

// Moves to the next byte, refilling when the buffer is used up; returns its top bit.
// Kept out of line: it runs once every eight bits at most.
int32_t readBitNextByte(BitReader* r);

inline int32_t readBit(BitReader* r) {
    const uint32_t mask = r->bitMask >> 1;
    if (mask != 0) {
        r->bitMask = mask;
        return (r->inputBuffer[r->bytePos] & mask) != 0;
    }
    return readBitNextByte(r);
}

// The next n bits, first bit most significant; 0 without reading when n <= 0.
inline uint32_t readBits(BitReader* r, int32_t n) {
    uint32_t value = 0;
    for (int32_t i = 0; i < n; ++i) value = (value << 1) | uint32_t(readBit(r));
    return value;
}

}  // namespace vork::detail

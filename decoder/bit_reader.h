// The bit reader: the coded data after the header is one bit stream without any
// byte alignment, taken from the file in pieces of up to five rows' bytes and
// handed out most significant bit first. Past the end it gives 0 bits and sets
// endOfData for good.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vork::detail {

struct DecoderIo;

// The window is a machine word, loaded from any bit position with a word less one
// bit above the end marker: 63 bits in a 64-bit build, 31 in a 32-bit one (each
// load ends a walk's loop early, with a mispredicted branch, so the fewer the
// better), and each build keeps the arithmetic of its own word.
using BitWindow = uintptr_t;
constexpr int32_t kWindowBits = int32_t(8 * sizeof(BitWindow));

struct BitReader {
    uint8_t* inputBuffer;   // capacity 5 x bytesPerLine bytes
    int32_t bytesValid;     // bytes of the last refill, and the size of the next request
    int32_t bytePos;        // the byte of the buffer holding the next bit to load into the window
    int32_t bitsUsed;       // that byte's bits already loaded, 0 to 7 (its first ones)
    // The loaded bits not yet handed out, the next one topmost, followed by a 1
    // marking their end; 0 when none are loaded. Taking a bit is then one shift,
    // and the window is loaded once every few symbols instead of tested per bit.
    BitWindow window;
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
    r->bytePos = capacity;
    r->bitsUsed = 0;
    r->window = 0;
    r->endOfData = 0;
    r->fileHandle = handle;
    r->io = io;
}

// With the window used up: loads it with the next bits of the buffer, refilling
// the buffer from the file when they are used up too, and returns the first bit.
// Kept out of line: it runs once every 63 bits at most (31 in a 32-bit build).
int32_t readBitLoadWindow(BitReader* r);

inline int32_t readBit(BitReader* r) {
    const BitWindow rest = r->window << 1;
    if (rest != 0) {
        const int32_t bit = int32_t(r->window >> (kWindowBits - 1));
        r->window = rest;
        return bit;
    }
    return readBitLoadWindow(r);
}

// The next n bits, first bit most significant; 0 without reading when n <= 0.
inline uint32_t readBits(BitReader* r, int32_t n) {
    uint32_t value = 0;
    for (int32_t i = 0; i < n; ++i) value = (value << 1) | uint32_t(readBit(r));
    return value;
}

}  // namespace vork::detail

// A custom libFuzzer mutator for inputs that hold a VORK file: control bytes of
// the target, the 24-byte header, then the coded data. Most mutations change the
// coded data at a place anywhere in it (not only near the start, where generic
// mutations of a long input mostly land) and then restore the header's magic and
// version, so that a mutated long file still gets past the probe and deep into
// the stream; the rest change a header field, the control bytes, or anything.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "format/header.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace streammutator {

constexpr size_t kHeaderSize = vork::detail::kHeaderSize;

inline void putU16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// A header field set to a value at one of its edges, or to any value.
inline void mutateHeaderField(uint8_t* header, std::minstd_rand& rng) {
    static const uint16_t widths[] = {0, 1, 7, 8, 9, 31, 32, 33, 255, 256, 1700, 2550, 4096, 65535};
    static const uint16_t heights[] = {0, 1, 2, 3, 4, 5, 64, 2200, 65534, 65535};
    static const uint8_t flags[] = {0x00, 0x01, 0x0F, 0x10, 0x20, 0x30, 0x40, 0x80, 0xC0, 0x31, 0xF1, 0xFF};
    static const uint16_t variants[] = {0, 1, 2, 3, 256, 65535};
    const bool any = rng() % 4 == 0;
    switch (rng() % 4) {
        case 0: putU16(header + 16, any ? uint32_t(rng()) : widths[rng() % std::size(widths)]); break;
        case 1: putU16(header + 18, any ? uint32_t(rng()) : heights[rng() % std::size(heights)]); break;
        case 2: header[21] = any ? uint8_t(rng()) : flags[rng() % std::size(flags)]; break;
        default: putU16(header + 22, any ? uint32_t(rng()) : variants[rng() % std::size(variants)]); break;
    }
}

// Mutates [start, start + length) of data with libFuzzer's own mutations; the
// piece may grow or shrink, the rest moves with it. Returns the new size.
inline size_t mutateWindow(uint8_t* data, size_t size, size_t maxSize, size_t start, size_t length) {
    const size_t room = std::min<size_t>(length + 64, length + (maxSize - size));
    std::vector<uint8_t> piece(room);
    std::memcpy(piece.data(), data + start, length);
    const size_t newLength = LLVMFuzzerMutate(piece.data(), length, room);
    const size_t tail = size - start - length;
    std::memmove(data + start + newLength, data + start + length, tail);
    std::memcpy(data + start, piece.data(), newLength);
    return start + newLength + tail;
}

inline size_t mutate(uint8_t* data, size_t size, size_t maxSize, unsigned int seed, size_t prefix) {
    std::minstd_rand rng(seed);
    const size_t dataStart = prefix + kHeaderSize;
    const unsigned choice = rng() % 16;
    if (size < dataStart || choice < 2) return LLVMFuzzerMutate(data, size, maxSize);

    if (choice == 2 && prefix > 0) {
        std::vector<uint8_t> control(data, data + prefix);
        const size_t n = LLVMFuzzerMutate(control.data(), prefix, prefix);
        std::memcpy(data, control.data(), n);
        return size;
    }
    if (choice == 3) {
        mutateHeaderField(data + prefix, rng);
        return size;
    }
    const size_t coded = size - dataStart;
    if (choice == 14 && coded > 0) {
        size = dataStart + rng() % coded;  // the data ends early, anywhere
    } else if (choice == 15 && coded > 0) {
        const unsigned flips = 1 + rng() % 8;
        for (unsigned i = 0; i < flips; ++i) data[dataStart + rng() % coded] ^= uint8_t(1u << (rng() % 8));
    } else if (coded == 0) {
        const size_t grow = std::min<size_t>(1 + rng() % 8, maxSize - size);
        for (size_t i = 0; i < grow; ++i) data[size++] = uint8_t(rng());
    } else {
        const size_t start = dataStart + (coded > 0 ? rng() % coded : 0);
        const size_t length = std::min<size_t>(1 + rng() % 32, size - start);
        size = mutateWindow(data, size, maxSize, start, length);
    }
    // The probe's test: magic and version.
    std::memcpy(data + prefix, "VORK", 4);
    data[prefix + 20] = 1;
    return size;
}

}  // namespace streammutator

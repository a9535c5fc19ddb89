// A custom libFuzzer mutator for PNG inputs. A generic mutation of a PNG almost
// always breaks a chunk's CRC or the deflate stream, and libpng refuses the file
// there, so the reader behind it is barely reached. Here half the mutations
// change the inflated image data (the filter bytes and pixels of every row) and
// deflate it again into one IDAT; the others change the bytes as they are (the
// header fields, the chunk layout). Every complete chunk's CRC is then made
// right again, so that what libpng judges is the mutated content.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace pngmutator {

constexpr size_t kSignatureSize = 8;
// Image data inflated for mutation, at most: larger images get byte mutations only.
constexpr size_t kMaxInflated = size_t(4) << 20;

inline uint32_t getU32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline void putU32(std::vector<uint8_t>* out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(uint8_t(v >> shift));
}

inline void putU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// Rewrites the CRC of every chunk that lies wholly within the input; a chunk
// whose length runs past the end ends the walk (what follows is not chunks).
inline void fixCrcs(uint8_t* data, size_t size) {
    size_t at = kSignatureSize;
    while (size >= 12 && at <= size - 12) {
        const uint32_t length = getU32(data + at);
        if (length > size - at - 12) break;
        const uLong crc = crc32(0L, data + at + 4, uInt(length + 4));
        putU32(data + at + 8 + length, uint32_t(crc));
        at += 12 + length;
    }
}

// Replaces the image data by a mutation of its inflated form; false (and the
// input untouched) when there is no IDAT to inflate or the result would not fit.
inline bool mutateImageData(uint8_t* data, size_t size, size_t maxSize, size_t* newSize) {
    if (size < kSignatureSize) return false;
    std::vector<uint8_t> before, after, coded;  // chunks around the IDATs, and their data
    size_t at = kSignatureSize;
    bool seenImageData = false;
    while (size >= 12 && at <= size - 12) {
        const uint32_t length = getU32(data + at);
        if (length > size - at - 12) break;
        const bool isImageData = std::memcmp(data + at + 4, "IDAT", 4) == 0;
        if (isImageData) {
            coded.insert(coded.end(), data + at + 8, data + at + 8 + length);
        } else {
            std::vector<uint8_t>& side = seenImageData ? after : before;
            side.insert(side.end(), data + at, data + at + 12 + length);
        }
        seenImageData = seenImageData || isImageData;
        at += 12 + length;
    }
    if (!seenImageData) return false;

    std::vector<uint8_t> pixels;
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    zs.next_in = coded.data();
    zs.avail_in = uInt(coded.size());
    int inflated = Z_OK;
    size_t pixelSize = 0;
    // Grown as the stream needs, so that a small image costs a small buffer.
    while (inflated == Z_OK && pixels.size() < kMaxInflated) {
        pixels.resize(std::min(kMaxInflated, std::max<size_t>(4096, pixels.size() * 2)));
        zs.next_out = pixels.data() + pixelSize;
        zs.avail_out = uInt(pixels.size() - pixelSize);
        inflated = inflate(&zs, Z_NO_FLUSH);
        pixelSize = pixels.size() - zs.avail_out;
        if (inflated == Z_BUF_ERROR && zs.avail_in == 0) break;  // the data ends early
    }
    inflateEnd(&zs);
    // A stream damaged part way still gives its first rows; one that fills the
    // whole buffer is too large to mutate whole.
    if (inflated == Z_OK && pixelSize == kMaxInflated) return false;
    const size_t room = pixelSize + pixelSize / 8 + 64;
    pixels.resize(room);
    pixels.resize(LLVMFuzzerMutate(pixels.data(), pixelSize, room));

    uLongf codedSize = compressBound(uLong(pixels.size()));
    std::vector<uint8_t> recoded(codedSize);
    if (compress2(recoded.data(), &codedSize, pixels.data(), uLong(pixels.size()), 1) != Z_OK) return false;

    std::vector<uint8_t> out(data, data + kSignatureSize);
    out.insert(out.end(), before.begin(), before.end());
    putU32(&out, uint32_t(codedSize));
    const char type[] = "IDAT";
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), recoded.begin(), recoded.begin() + codedSize);
    putU32(&out, 0);  // the CRC, made right below
    out.insert(out.end(), after.begin(), after.end());
    if (out.size() > maxSize) return false;
    std::memcpy(data, out.data(), out.size());
    *newSize = out.size();
    return true;
}

}  // namespace pngmutator

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    size_t newSize = size;
    if (!(seed & 1) || !pngmutator::mutateImageData(data, size, maxSize, &newSize)) {
        newSize = LLVMFuzzerMutate(data, size, maxSize);
    }
    pngmutator::fixCrcs(data, newSize);
    return newSize;
}

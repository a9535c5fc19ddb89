/*
 * Encodes, wraps and decodes one-strip Group 4 TIFFs wholly in memory. libtiff does the coding and
 * reaches the bytes through callbacks that act on a MemoryTiff, passed as the client handle. Each
 * public function keeps that buffer on its own stack, so it must close the TIFF before returning.
 * When writing, the bytes are taken only after TIFFClose, which flushes the strip and the
 * directory.
 */
#include "g4_codec.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>

namespace {

// A growable byte buffer behind libtiff's client I/O.
struct MemoryTiff {
    std::vector<uint8_t> bytes;
    toff_t pos = 0;
    bool readOnly = false;
};

tmsize_t readProc(thandle_t h, void* buf, tmsize_t size) {
    auto* m = static_cast<MemoryTiff*>(h);
    // Signed arithmetic, so a position past the end gives a negative count and reads as end of
    // file. With 10 bytes, position 8 and size 4, n is 2.
    const tmsize_t n = std::min<tmsize_t>(size, tmsize_t(m->bytes.size()) - tmsize_t(m->pos));
    if (n <= 0) return 0;
    std::memcpy(buf, m->bytes.data() + m->pos, size_t(n));
    m->pos += toff_t(n);
    return n;
}

tmsize_t writeProc(thandle_t h, void* buf, tmsize_t size) {
    auto* m = static_cast<MemoryTiff*>(h);
    if (m->readOnly) return 0;
    // Grows only when the write passes the end: 4 bytes at position 8 of 10 make 12. A write
    // further back overwrites in place, as libtiff needs to patch offsets it wrote earlier.
    if (m->pos + toff_t(size) > m->bytes.size()) m->bytes.resize(size_t(m->pos + toff_t(size)));
    std::memcpy(m->bytes.data() + m->pos, buf, size_t(size));
    m->pos += toff_t(size);
    return size;
}

toff_t seekProc(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<MemoryTiff*>(h);
    toff_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? toff_t(m->bytes.size()) : 0;
    m->pos = base + off;
    return m->pos;
}

// Nothing to release: the buffer belongs to the caller, who reads it after the close.
int closeProc(thandle_t) { return 0; }
toff_t sizeProc(thandle_t h) { return static_cast<MemoryTiff*>(h)->bytes.size(); }
// Zero tells libtiff that mapping is unavailable, so it goes through readProc.
int mapProc(thandle_t, void**, toff_t*) { return 0; }
void unmapProc(thandle_t, void*, toff_t) {}

// A one-strip Group 4 TIFF being written into m, its tags set, as libtiff writes one.
TIFF* openG4Tiff(MemoryTiff* m, uint32_t width, uint32_t height) {
    TIFF* tif = TIFFClientOpen("memory", "w", m, readProc, writeProc, seekProc, closeProc, sizeProc, mapProc,
                               unmapProc);
    if (tif == nullptr) return nullptr;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    // Puts all rows in strip 0, the only strip that wrapG4Strip writes and decodeG4Tiff reads.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    return tif;
}

}  // namespace

std::vector<uint8_t> encodeG4Tiff(const uint8_t* bits, uint32_t width, uint32_t height, uint32_t stride) {
    MemoryTiff m;
    TIFF* tif = openG4Tiff(&m, width, height);
    if (tif == nullptr) return {};
    std::vector<uint8_t> row((width + 7) / 8);
    for (uint32_t y = 0; y < height; ++y) {
        // TIFFWriteScanline takes a non-const buffer, and stride may exceed the packed row: width
        // 17 copies 3 bytes and drops the rest.
        std::memcpy(row.data(), bits + size_t(y) * stride, row.size());
        if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) {
            TIFFClose(tif);
            return {};
        }
    }
    TIFFClose(tif);
    return m.bytes;
}

std::vector<uint8_t> wrapG4Strip(const std::vector<uint8_t>& strip, uint32_t width, uint32_t height) {
    MemoryTiff m;
    TIFF* tif = openG4Tiff(&m, width, height);
    if (tif == nullptr) return {};
    std::vector<uint8_t> copy = strip;  // libtiff may not be handed const data
    const bool ok = TIFFWriteRawStrip(tif, 0, copy.data(), tmsize_t(copy.size())) >= 0;
    TIFFClose(tif);
    return ok ? m.bytes : std::vector<uint8_t>{};
}

bool decodeG4Tiff(const std::vector<uint8_t>& tiff, std::vector<uint8_t>* out, uint32_t* width,
                  uint32_t* height) {
    MemoryTiff m;
    m.bytes = tiff;
    m.readOnly = true;
    TIFF* tif = TIFFClientOpen("memory", "r", &m, readProc, writeProc, seekProc, closeProc, sizeProc,
                               mapProc, unmapProc);
    if (tif == nullptr) return false;
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    const tmsize_t stripSize = TIFFStripSize(tif);
    // Sized from the file's own tags: 17 by 10 pixels in one strip give 30 bytes.
    out->resize(size_t(stripSize));
    const bool ok = TIFFReadEncodedStrip(tif, 0, out->data(), stripSize) >= 0;
    TIFFClose(tif);
    *width = w;
    *height = h;
    // A failed strip read still leaves out resized and the dimensions set; only a failed open
    // leaves them untouched.
    return ok;
}

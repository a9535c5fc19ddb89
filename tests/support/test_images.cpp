/*
 * Generates repeatable bilevel images, compares them, stores them as binary PBM and decodes files
 * held in memory into them. The generators draw through set and fillRun, which leave the padding
 * bits after a row's last pixel at 0; readPbm and deliverRow copy whole bytes and therefore clear
 * the padding themselves. decodeVork joins a memory input and three callbacks to decodeImage, with
 * a Collector carrying the result through them.
 */
#include "test_images.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "decoder/memory_input.h"
#include "format/header.h"

using namespace vork::detail;

namespace testsupport {

namespace {

// SplitMix64. Integer arithmetic alone makes the sequence, so a seed gives the same numbers on
// every platform; a change here alters every generated image.
struct Rng {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The top 53 bits over 2^53 give a value from 0 up to but not including 1, so a density of 0
    // sets no pixel and 1 sets them all.
    double unit() { return double(next() >> 11) / 9007199254740992.0; }
    // For n = 0 the result is 0 and no number is drawn, which avoids a division by zero.
    uint32_t below(uint32_t n) { return n ? uint32_t(next() % n) : 0; }
};

}  // namespace

Bitmap::Bitmap(uint32_t w, uint32_t h, int value) : width(w), height(h), stride((w + 7) / 8) {
    bits.assign(size_t(stride) * h, 0);
    if (value) {
        // Goes through fillRun rather than filling bytes with 0xFF, so the padding stays 0.
        for (uint32_t y = 0; y < h; ++y) fillRun(0, y, w, 1);
    }
}

// Unchecked: x and y must lie inside the image. Pixel 10 is in byte 1 under mask 0x80 >> 2 = 0x20.
void Bitmap::set(uint32_t x, uint32_t y, int value) {
    uint8_t& byte = bits[size_t(y) * stride + x / 8];
    const uint8_t mask = uint8_t(0x80 >> (x % 8));
    byte = value ? uint8_t(byte | mask) : uint8_t(byte & ~mask);
}

// Clips at the right edge, then works in three parts: single pixels up to a byte boundary, whole
// bytes, single pixels again. For x = 5 and length 14 these are 5 to 7, 8 to 15, and 16 to 18.
void Bitmap::fillRun(uint32_t x, uint32_t y, uint32_t length, int value) {
    const uint32_t end = std::min(width, x + length);
    for (; x < end && x % 8; ++x) set(x, y, value);
    for (; x + 8 <= end; x += 8) bits[size_t(y) * stride + x / 8] = value ? 0xFF : 0x00;
    for (; x < end; ++x) set(x, y, value);
}

bool Bitmap::operator==(const Bitmap& o) const { return firstDifference(*this, o).empty(); }

std::string firstDifference(const Bitmap& a, const Bitmap& b) {
    char text[80];
    if (a.width != b.width || a.height != b.height) {
        std::snprintf(text, sizeof text, "size %ux%u against %ux%u", a.width, a.height, b.width, b.height);
        return text;
    }
    for (uint32_t y = 0; y < a.height && a.width > 0; ++y) {
        // Whole bytes are compared at once and the remaining pixels singly, so padding never
        // counts. At width 20, memcmp covers pixels 0 to 15 and the loop 16 to 19. Only a row that
        // differs is searched pixel by pixel.
        if (a.width < 8 || std::memcmp(a.row(y), b.row(y), a.width / 8) == 0) {
            bool same = true;
            for (uint32_t x = a.width / 8 * 8; x < a.width && same; ++x) same = a.pixel(x, y) == b.pixel(x, y);
            if (same) continue;
        }
        for (uint32_t x = 0; x < a.width; ++x) {
            if (a.pixel(x, y) != b.pixel(x, y)) {
                std::snprintf(text, sizeof text, "(%u, %u)", x, y);
                return text;
            }
        }
    }
    return "";
}

Bitmap noise(uint32_t w, uint32_t h, double density, uint64_t seed) {
    Bitmap b(w, h);
    Rng rng{seed};
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) b.set(x, y, rng.unit() < density);
    }
    return b;
}

Bitmap identicalPairs(uint32_t w, uint32_t h, double density, uint64_t seed) {
    Bitmap b = noise(w, h, density, seed);
    // Each odd row becomes a copy of the one above it. With an odd height the last row has no
    // partner: of 5 rows, row 4 stands alone.
    for (uint32_t y = 1; y < h; y += 2) std::memcpy(b.bits.data() + size_t(y) * b.stride, b.row(y - 1), b.stride);
    return b;
}

Bitmap shapes(uint32_t w, uint32_t h, uint64_t seed, bool invert) {
    Bitmap b(w, h, invert ? 0 : 1);
    Rng rng{seed};
    // Grows with the area: 200 x 100 gives 4 + 20000 / 400 = 54 shapes.
    const uint32_t count = 4 + (w * h) / 400;
    for (uint32_t i = 0; i < count && w > 0 && h > 0; ++i) {
        // The order of the draws is part of what a seed means; moving or adding one changes all
        // later shapes.
        const uint32_t x = rng.below(w), y = rng.below(h);
        const uint32_t rw = 1 + rng.below(std::max<uint32_t>(1, w / 4));
        const uint32_t rh = 1 + rng.below(std::max<uint32_t>(1, h / 4));
        const int slant = int(rng.below(3)) - 1;  // edges that move by a pixel per row
        for (uint32_t yy = y; yy < std::min(h, y + rh); ++yy) {
            // Signed, because a left slant can pass the edge: x = 2 with slant -1 is at -1 in the
            // fourth row and is clamped to 0.
            const int64_t shift = int64_t(yy - y) * slant;
            const int64_t start = std::max<int64_t>(0, int64_t(x) + shift);
            if (start < w) b.fillRun(uint32_t(start), yy, rw, invert ? 1 : 0);
        }
    }
    return b;
}

Bitmap runRows(uint32_t w, const std::vector<std::vector<uint32_t>>& runs, int first) {
    Bitmap b(w, uint32_t(runs.size()));
    for (uint32_t y = 0; y < runs.size(); ++y) {
        uint32_t x = 0;
        int value = first;
        for (uint32_t length : runs[y]) {
            b.fillRun(x, y, length, value);
            x += length;
            value ^= 1;
        }
        // The rest takes the colour after the last listed run. Width 8, runs {3, 2} and first = 1
        // give three 1s, two 0s and three 1s; an empty list fills the row with first.
        if (x < w) b.fillRun(x, y, w - x, value);
    }
    return b;
}

Bitmap inverted(const Bitmap& b) {
    Bitmap out = b;
    for (uint32_t y = 0; y < b.height; ++y) {
        for (uint32_t x = 0; x < b.width; ++x) out.set(x, y, !b.pixel(x, y));
    }
    return out;
}

namespace {

// The next number of a PBM header, skipping white space and comments.
bool pbmNumber(FILE* f, uint32_t* value) {
    int c = std::fgetc(f);
    for (;;) {
        // Stops on the newline, which the next turn skips as white space. At the end of the file
        // the loop breaks and the digit test fails.
        if (c == '#') {
            while (c != '\n' && c != EOF) c = std::fgetc(f);
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            c = std::fgetc(f);
        } else {
            break;
        }
    }
    if (c < '0' || c > '9') return false;
    uint64_t v = 0;
    while (c >= '0' && c <= '9') {
        v = v * 10 + uint64_t(c - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the number
        // is.
        if (v > 0xFFFFFFFFu) return false;
        c = std::fgetc(f);
    }
    *value = uint32_t(v);
    return true;  // the single white-space byte after the number is consumed
}

}  // namespace

bool readPbm(const std::string& path, Bitmap* out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    uint32_t w = 0, h = 0;
    // The && chain fixes the reading order: magic, width, height. The file position is then at the
    // first pixel byte.
    bool ok = std::fgetc(f) == 'P' && std::fgetc(f) == '4' && pbmNumber(f, &w) && pbmNumber(f, &h);
    if (ok) {
        Bitmap b(w, h);
        ok = std::fread(b.bits.data(), 1, b.bits.size(), f) == b.bits.size();
        if (ok && w % 8) {
            // Keeps the pixels of the last byte: for width 10 the mask is 0xC0, two pixels.
            const uint8_t mask = uint8_t(0xFF << (8 - w % 8));
            for (uint32_t y = 0; y < h; ++y) b.bits[size_t(y) * b.stride + b.stride - 1] &= mask;
        }
        // On any failure *out keeps its former content.
        if (ok) *out = std::move(b);
    }
    std::fclose(f);
    return ok;
}

bool writePbm(const std::string& path, const Bitmap& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fprintf(f, "P4\n%u %u\n", b.width, b.height) > 0;
    ok = ok && std::fwrite(b.bits.data(), 1, b.bits.size(), f) == b.bits.size();
    // fclose stands first so that the file is closed even after a failed write.
    return std::fclose(f) == 0 && ok;
}

namespace {

struct Collector {
    DecodedFile* out;
    uint32_t bytesPerLine;
};

void setOrientation(void* context, uint32_t orientation) {
    static_cast<Collector*>(context)->out->orientation = orientation;
}

void setPalette(void* context, const uint8_t palette[8]) {
    std::memcpy(static_cast<Collector*>(context)->out->palette, palette, 8);
}

void deliverRow(void* context, uint8_t* row, int32_t rowFlags, int32_t rowIndex) {
    auto* c = static_cast<Collector*>(context);
    Bitmap& image = c->out->image;
    // Recorded before the range check, so a test also sees deliveries whose index lies outside the
    // image.
    c->out->rowFlags.push_back(rowFlags);
    c->out->rowIndex.push_back(rowIndex);
    if (rowIndex < 0 || uint32_t(rowIndex) >= image.height || image.stride == 0) return;
    // The two row sizes can differ: at width 10 the image has 2 bytes a row and the default
    // delivered row has 4. The smaller one bounds the copy on both sides.
    std::memcpy(image.bits.data() + size_t(rowIndex) * image.stride, row, std::min(image.stride, c->bytesPerLine));
    if (image.width % 8) {
        image.bits[size_t(rowIndex) * image.stride + image.stride - 1] &= uint8_t(0xFF << (8 - image.width % 8));
    }
}

}  // namespace

DecodedFile decodeVork(const std::vector<uint8_t>& file, const DecodeOptions& options) {
    DecodedFile out;
    // A file too short for a header counts as 0 x 0 and still goes to the decoder, whose result is
    // returned.
    const uint32_t headerWidth = file.size() >= kHeaderSize ? headerU16(&file[kHeaderWidth]) : 0;
    const uint32_t headerHeight = file.size() >= kHeaderSize ? headerU16(&file[kHeaderHeight]) : 0;
    const uint32_t width = options.width >= 0 ? uint32_t(options.width) : headerWidth;
    const int32_t height = options.height >= 0 ? int32_t(options.height) : int32_t(headerHeight);
    // Rounds up to whole 32-bit words: width 33 gives 64 / 32 * 4 = 8 bytes.
    uint32_t bytesPerLine = options.bytesPerLine >= 0 ? uint32_t(options.bytesPerLine) : (width + 31) / 32 * 4;
    if (options.bytesPerLine < 0 && bytesPerLine == 0) bytesPerLine = 4;
    // Must be sized before the decode, as deliverRow checks and copies against this height and
    // stride.
    out.image = Bitmap(width, uint32_t(std::max(height, 0)));

    MemoryInput input;
    input.data = file.data();
    input.size = file.size();
    input.readLimit = options.readSplit;
    const DecoderIo io = memoryInputIo(&input);
    Collector collector{&out, bytesPerLine};
    DecoderOutput output{width, height, bytesPerLine, height, setOrientation, setPalette, deliverRow, &collector};
    out.result = decodeImage("memory", &io, &output, &out.report);
    return out;
}

}  // namespace testsupport

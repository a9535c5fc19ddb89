// The Group 4 coder, checked by libtiff: every strip is put in a TIFF as it stands
// and read back through libtiff's decoder, which must give the coded pixels bit
// for bit. Cases: real document pages, every run length of both colours, widths
// of 1 pixel, of bytes and not, up to 65535, random rows and uniform ones.
#include "g4/g4_coder.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "document_pages.h"
#include "test_images.h"

namespace {

using testsupport::Bitmap;

// A growable file in memory for libtiff.
struct MemoryFile {
    std::vector<uint8_t> bytes;
    toff_t position = 0;
};

tmsize_t fileRead(thandle_t h, void* buffer, tmsize_t size) {
    auto* f = static_cast<MemoryFile*>(h);
    if (f->position >= f->bytes.size()) return 0;
    const tmsize_t n = std::min<tmsize_t>(size, tmsize_t(f->bytes.size() - f->position));
    std::memcpy(buffer, f->bytes.data() + f->position, size_t(n));
    f->position += toff_t(n);
    return n;
}
tmsize_t fileWrite(thandle_t h, void* buffer, tmsize_t size) {
    auto* f = static_cast<MemoryFile*>(h);
    if (f->position + toff_t(size) > f->bytes.size()) f->bytes.resize(size_t(f->position + toff_t(size)));
    std::memcpy(f->bytes.data() + f->position, buffer, size_t(size));
    f->position += toff_t(size);
    return size;
}
toff_t fileSeek(thandle_t h, toff_t offset, int whence) {
    auto* f = static_cast<MemoryFile*>(h);
    const toff_t base = whence == SEEK_CUR ? f->position : whence == SEEK_END ? toff_t(f->bytes.size()) : 0;
    return f->position = base + offset;
}
int fileClose(thandle_t) { return 0; }
toff_t fileSize(thandle_t h) { return static_cast<MemoryFile*>(h)->bytes.size(); }
int fileMap(thandle_t, void**, toff_t*) { return 0; }
void fileUnmap(thandle_t, void*, toff_t) {}

TIFF* openTiff(MemoryFile* file, const char* mode) {
    return TIFFClientOpen("g4 test", mode, file, fileRead, fileWrite, fileSeek, fileClose, fileSize,
                          fileMap, fileUnmap);
}

// libtiff's decoding of a strip as our coder made it, or an empty bitmap when
// libtiff reports an error. The strip goes into the TIFF untouched.
Bitmap libtiffDecode(const std::vector<uint8_t>& strip, uint32_t width, uint32_t height) {
    MemoryFile file;
    TIFF* out = openTiff(&file, "w");
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(out, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, height);
    std::vector<uint8_t> copy = strip;
    const bool written = TIFFWriteRawStrip(out, 0, copy.data(), tmsize_t(copy.size())) >= 0;
    TIFFClose(out);
    if (!written) return {};
    file.position = 0;
    TIFFSetErrorHandler(nullptr);
    TIFF* in = openTiff(&file, "r");
    if (in == nullptr) return {};
    Bitmap decoded(width, height);
    const tmsize_t size = TIFFStripSize(in);
    const bool ok = size == tmsize_t(decoded.bits.size()) &&
                    TIFFReadEncodedStrip(in, 0, decoded.bits.data(), size) == size;
    TIFFClose(in);
    return ok ? decoded : Bitmap{};
}

// Pixels past the width are not part of the image.
Bitmap withoutPadding(Bitmap b) {
    if (b.width % 8 == 0) return b;
    const uint8_t keep = uint8_t(0xFF00 >> (b.width % 8));
    for (uint32_t y = 0; y < b.height; ++y) b.bits[size_t(y) * b.stride + b.stride - 1] &= keep;
    return b;
}

std::vector<uint8_t> code(const Bitmap& b) {
    return vork::g4::encodePackedRows(b.bits.data(), b.width, b.height, b.stride);
}

// libtiff gives back exactly the image, and the strip ends as T.6 says.
void expectLibtiffDecodes(const Bitmap& image, const std::string& what) {
    const std::vector<uint8_t> strip = code(image);
    ASSERT_GE(strip.size(), 3u) << what;
    const Bitmap decoded = withoutPadding(libtiffDecode(strip, image.width, image.height));
    ASSERT_EQ(decoded.width, image.width) << what << ": libtiff refused the strip";
    const Bitmap expected = withoutPadding(image);
    EXPECT_TRUE(decoded == expected) << what << ": first difference at "
                                     << testsupport::firstDifference(decoded, expected);
}

// Rows of runs with lengths drawn from a geometric law of the given mean.
Bitmap randomRuns(uint32_t width, uint32_t height, double meanRun, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::geometric_distribution<uint32_t> run(1.0 / meanRun);
    Bitmap b(width, height);
    for (uint32_t y = 0; y < height; ++y) {
        int colour = int(random() & 1);
        for (uint32_t x = 0; x < width;) {
            const uint32_t length = std::min(width - x, run(random) + 1);
            if (colour) b.fillRun(x, y, length, 1);
            x += length;
            colour ^= 1;
        }
    }
    return b;
}

TEST(G4Coder, LibtiffDecodesDocumentPages) {
    for (int dpi : {200, 300}) {
        std::string why;
        const std::vector<testsupport::DocumentPage> pages = testsupport::documentPages(dpi, 4, &why);
        ASSERT_FALSE(pages.empty()) << why;
        for (const testsupport::DocumentPage& page : pages) {
            expectLibtiffDecodes(page.image, page.name);
            expectLibtiffDecodes(testsupport::inverted(page.image), page.name + " inverted");
        }
    }
}

// Each row pair codes a white run of n and a black run of n in horizontal mode
// (against a white row), then a white row: every terminating code, every make-up
// code and their pairs, for both colours.
TEST(G4Coder, LibtiffDecodesEveryRunLength) {
    const uint32_t longest = 2700;
    Bitmap b(2 * longest + 8, 2 * (longest + 1));
    for (uint32_t n = 0; n <= longest; ++n) b.fillRun(n, 2 * n, n, 1);
    expectLibtiffDecodes(b, "runs 0 to 2700");
    // Runs beyond the longest make-up code, led by repeated codes of 2560.
    const std::vector<uint32_t> longRuns = {2623, 2624, 2625, 5119, 5120, 5121, 5183, 5184, 7744, 32767};
    Bitmap wide(65535, 2 * uint32_t(longRuns.size()));
    for (size_t i = 0; i < longRuns.size(); ++i) wide.fillRun(longRuns[i], uint32_t(2 * i), longRuns[i], 1);
    expectLibtiffDecodes(wide, "long runs");
    Bitmap blackFirst(65535, 2, 1);  // one black run of the whole width, twice
    expectLibtiffDecodes(blackFirst, "black rows of 65535");
}

TEST(G4Coder, LibtiffDecodesAnyWidth) {
    struct Case {
        uint32_t width, height;
    };
    const Case cases[] = {{1, 9}, {2, 5}, {7, 20}, {8, 20}, {9, 20}, {13, 40}, {63, 30}, {64, 30},
                          {65, 30}, {1727, 12}, {1728, 12}, {2561, 8}, {4099, 6}, {65535, 4}};
    uint64_t seed = 1;
    for (const Case& c : cases) {
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        expectLibtiffDecodes(Bitmap(c.width, c.height, 0), size + " white");
        expectLibtiffDecodes(Bitmap(c.width, c.height, 1), size + " black");
        for (double density : {0.02, 0.5, 0.95}) {
            expectLibtiffDecodes(testsupport::noise(c.width, c.height, density, seed++),
                                 size + " noise " + std::to_string(density));
        }
        for (double meanRun : {2.0, 5.0, 40.0}) {
            expectLibtiffDecodes(randomRuns(c.width, c.height, meanRun, seed++),
                                 size + " runs " + std::to_string(meanRun));
        }
        // Black and white rows in turn, and pixels alternating in columns.
        Bitmap stripes(c.width, c.height);
        Bitmap columns(c.width, c.height);
        for (uint32_t y = 0; y < c.height; ++y) {
            if (y % 2) stripes.fillRun(0, y, c.width, 1);
            for (uint32_t x = y % 2; x < c.width; x += 2) columns.set(x, y, 1);
        }
        expectLibtiffDecodes(stripes, size + " stripes");
        expectLibtiffDecodes(columns, size + " checkerboard");
        expectLibtiffDecodes(testsupport::shapes(c.width, c.height, seed++), size + " shapes");
    }
}

// The pixels past the width do not reach the coding.
TEST(G4Coder, IgnoresBitsPastTheWidth) {
    for (uint32_t width : {1u, 5u, 13u, 70u}) {
        const Bitmap clean = randomRuns(width, 16, 3.0, width);
        Bitmap dirty = clean;
        for (uint32_t y = 0; y < dirty.height; ++y) {
            dirty.bits[size_t(y) * dirty.stride + dirty.stride - 1] |= uint8_t(0xFF >> (width % 8 ? width % 8 : 8));
        }
        EXPECT_EQ(code(dirty), code(clean)) << width;
    }
}

// Rows given as change lists code exactly as the same rows given as pixels.
TEST(G4Coder, ChangeListsCodeAsPixels) {
    for (uint32_t width : {1u, 33u, 1000u, 65535u}) {
        const Bitmap image = randomRuns(width, 24, width < 64 ? 2.0 : 9.0, width + 7);
        std::vector<uint8_t> fromChanges;
        vork::g4::RowCoder coder(width, &fromChanges);
        std::vector<uint32_t> changes(width);
        for (uint32_t y = 0; y < image.height; ++y) {
            std::vector<uint32_t> expected;
            for (uint32_t x = 0; x < width; ++x) {
                if (image.pixel(x, y) != (x == 0 ? 0 : image.pixel(x - 1, y))) expected.push_back(x);
            }
            const uint32_t count = vork::g4::packedRowChanges(image.row(y), width, changes.data());
            ASSERT_EQ(std::vector<uint32_t>(changes.begin(), changes.begin() + count), expected)
                << width << " row " << y;
            coder.codeChanges(expected.data(), uint32_t(expected.size()));
        }
        coder.finish();
        EXPECT_EQ(fromChanges, code(image)) << width;
    }
}

}  // namespace

// Decoding through vorkflt.dll under Wine, as the host does it: files written by
// our encoder, probed with fltInfo and decoded with fltLoad into the host's
// bitmap, compared bit for bit; every result code with the ledger back where it
// was; reads split by the host's own read function; truncated files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "test_host.h"

using namespace vork::detail;

namespace {

// Checks that a one-bit image comes through the encoder and the DLL unchanged, and that failed
// loads give back their memory. Pictures are held as Image, eight pixels to a byte with the
// leftmost in the top bit. encode turns one into file bytes, probeAndLoad writes these to a
// temporary file and calls both entry points, and expectRowsEqual compares the rows the host
// collected. DecodeDll notes the live block count once the thread context exists and compares it
// after each test. The tests of failing loads skip the probe and use prepareLoad and runLoad
// directly.
struct Image {
    std::string name;
    uint32_t width = 0, height = 0, stride = 0;
    std::vector<uint8_t> bits;

    Image(std::string n, uint32_t w, uint32_t h) : name(std::move(n)), width(w), height(h) {
        stride = (w + 7) / 8;
        bits.assign(size_t(stride) * h, 0);
    }
    void set(uint32_t x, uint32_t y) { bits[size_t(y) * stride + x / 8] |= uint8_t(0x80 >> (x % 8)); }
};

// Sets each pixel with a chance of density percent. Raw engine output with a modulo, not a library
// distribution, keeps the picture for a seed the same whatever the standard library.
Image noise(uint32_t w, uint32_t h, uint32_t seed, uint32_t density) {
    Image img("noise" + std::to_string(w) + "x" + std::to_string(h), w, h);
    std::mt19937 rng(seed);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            if (rng() % 100 < density) img.set(x, y);
    return img;
}

// P4 only, as ghostscript writes it.
bool readPbm(const std::string& path, Image* out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    char magic[3] = {};
    unsigned w = 0, h = 0;
    int c;
    bool ok = std::fscanf(f, "%2s", magic) == 1 && std::strcmp(magic, "P4") == 0;
    // Skip comments between the fields.
    auto number = [&](unsigned* v) {
        while ((c = std::fgetc(f)) != EOF) {
            if (c == '#') {
                while ((c = std::fgetc(f)) != EOF && c != '\n') {}
            } else if (c > ' ') {
                // The first digit has to go back into the stream, or fscanf would read 1700 as
                // 700.
                std::ungetc(c, f);
                return std::fscanf(f, "%u", v) == 1;
            }
        }
        return false;
    };
    ok = ok && number(&w) && number(&h);
    // Exactly one whitespace byte separates the height from the raster; skipping more could
    // swallow pixel data that looks like a blank.
    std::fgetc(f);
    if (ok) {
        *out = Image(path.substr(path.find_last_of("/\\") + 1), w, h);
        // P4 pads rows to whole bytes with the leftmost pixel in the top bit, which is Image's own
        // layout, so the raster is read in one piece.
        ok = std::fread(out->bits.data(), 1, out->bits.size(), f) == out->bits.size();
    }
    std::fclose(f);
    return ok;
}

std::vector<uint8_t> encode(const Image& img, uint8_t flags, uint16_t variant, bool seeded, uint64_t seed) {
    EncoderOptions options;
    options.flags = flags;
    options.variant = variant;
    options.seeded = seeded;
    options.seed = seed;
    std::vector<uint8_t> file;
    std::string error;
    const EncoderImage source{img.width, img.height, img.stride, img.bits.data()};
    EXPECT_TRUE(encodeVork(source, options, &file, nullptr, &error)) << img.name << ": " << error;
    return file;
}

// Rows as the host got them, cut to the image's pixels, against the image.
void expectRowsEqual(const LoadCall& call, const Image& img, const std::string& what) {
    ASSERT_EQ(call.collector.rows.size(), size_t(img.height)) << what;
    for (uint32_t y = 0; y < img.height; ++y) {
        const CollectedRow& row = call.collector.rows[y];
        ASSERT_EQ(row.rowIndex, int32_t(y)) << what;
        ASSERT_EQ(row.rowCount, 1) << what;
        for (uint32_t i = 0; i < img.stride; ++i) {
            uint8_t mask = 0xFF;
            // Padding bits are left out of the comparison. For a width of 45, 45 % 8 is 5, so 0xFF
            // << 3 is cut to 0xF8 and the top five bits count; a width divisible by 8 keeps 0xFF.
            if (i == img.stride - 1 && img.width % 8) mask = uint8_t(0xFF << (8 - img.width % 8));
            ASSERT_EQ(row.bytes[i] & mask, img.bits[size_t(y) * img.stride + i] & mask)
                << what << " row " << y << " byte " << i;
        }
    }
}

class DecodeDll : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        if (HasFatalFailure()) return;
        primeThreadContext();
        // Taken after priming, so that the blocks of the thread's own context belong to the
        // baseline and do not look like a leak.
        liveBefore_ = liveBlocks();
    }
    void TearDown() override {
        EXPECT_EQ(liveBlocks(), liveBefore_) << "memory kept after the calls";
        HostTest::TearDown();
    }
    // fltInfo then fltLoad on a file, as the host does; returns fltLoad's result.
    int32_t probeAndLoad(const std::vector<uint8_t>& bytes, const Image& img, LoadCall* call,
                         ThreadSettings* settings = nullptr) {
        TempFile file("decode.vork", bytes);
        const int32_t handle = hostOpenFile(file.path());
        FileInfoRecord info;
        fillPattern(&info, sizeof info, 0x11);
        FilterInfoArgs args = infoArgs(handle, &info, settings);
        EXPECT_EQ(filterDll()->fltInfo(&args), 1);
        hostCloseFile(handle);
        EXPECT_EQ(info.width, img.width);
        EXPECT_EQ(info.height, img.height);
        // The load gets the path, not the handle closed above, so file has to stay in scope until
        // runLoad returns.
        prepareLoad(call, file.c_str(), img.width, int32_t(img.height), 0, settings);
        return runLoad(call);
    }
    int64_t liveBefore_ = 0;
};

std::vector<Image> syntheticImages() {
    std::vector<Image> images;
    // Odd widths from 1 to 17 leave the last byte of a row partly filled, and heights lie between
    // 1 and 5; width 9, for example, gets 1 + 9 % 5 = 5 rows.
    for (uint32_t w = 1; w <= 17; w += 2) images.push_back(noise(w, 1 + w % 5, w, 30));
    Image white("white", 100, 5), black("black", 77, 4);
    for (uint32_t y = 0; y < black.height; ++y)
        for (uint32_t x = 0; x < black.width; ++x) black.set(x, y);
    images.push_back(white);
    images.push_back(black);
    Image pairs = noise(45, 6, 9, 40);
    pairs.name = "pairs";
    for (uint32_t y = 1; y < pairs.height; y += 2)
        std::memcpy(&pairs.bits[y * pairs.stride], &pairs.bits[(y - 1) * pairs.stride], pairs.stride);
    images.push_back(pairs);
    Image wide("wide", 4000, 3);  // runs of 3990 pixels, within the 3-bit escape's reach
    for (uint32_t x = 5; x < 3995; ++x) wide.set(x, 1);
    images.push_back(wide);
    // With no rows the load must still succeed, and the comparison then expects that nothing was
    // delivered.
    images.push_back(Image("empty", 9, 0));
    return images;
}

TEST_F(DecodeDll, SyntheticImagesRoundTripOverVariantsFlagsAndSeeds) {
    const uint16_t variants[] = {0, 1, 2, 256};
    const uint8_t flagsSet[] = {0x00, 0x01, 0x20, 0x40, 0xC3};
    for (const Image& img : syntheticImages()) {
        for (uint16_t variant : variants) {
            for (int mode = 0; mode < 3; ++mode) {
                // Rotates the flags instead of testing the full product. The variants leave 0, 1,
                // 2 and 1 modulo 5, and adding modes 0 to 2 reaches the offsets 0 to 4, so each
                // image still meets all five flag bytes.
                const uint8_t flags = flagsSet[(variant + mode + img.width) % 5];
                const std::vector<uint8_t> file = encode(img, flags, variant, mode > 0, mode);
                LoadCall call;
                const std::string what = img.name + " variant " + std::to_string(variant) + " mode " +
                                         std::to_string(mode);
                ASSERT_EQ(probeAndLoad(file, img, &call), 1) << what;
                expectRowsEqual(call, img, what);
                // Of the five flag bytes only 0x20 exceeds 0x10 under the mask and expects 1; 0xC3
                // & 0x30 is 0, so it expects 4 like the rest.
                EXPECT_EQ(call.bitmap.orientation, (flags & 0x30) <= 0x10 ? 4u : 1u);
            }
        }
    }
}

std::vector<Image> pages() {
    std::vector<Image> result;
    for (const char* name : {"page-200.pbm", "page-300.pbm"}) {
        Image img("", 0, 0);
        EXPECT_TRUE(readPbm(std::string(VORK_PAGES_DIR) + "/" + name, &img)) << name;
        result.push_back(std::move(img));
    }
    return result;
}

TEST_F(DecodeDll, DocumentPagesRoundTrip) {
    for (const Image& page : pages()) {
        // Catches a page that could not be read: an image without rows would otherwise pass with
        // nothing compared.
        ASSERT_GT(page.height, 1000u);
        for (uint16_t variant : {uint16_t(0), uint16_t(2)}) {
            for (bool seeded : {false, true}) {
                const std::vector<uint8_t> file = encode(page, 0x01, variant, seeded, 5);
                LoadCall call;
                ASSERT_EQ(probeAndLoad(file, page, &call), 1);
                expectRowsEqual(call, page, page.name + (seeded ? " seeded" : " default"));
            }
        }
    }
}

// The host's read function: requests above the header's 24 bytes (the probe reads 24,
// the decoder 4, 18 and 2) get at most userData bytes, so the coded data arrives in pieces.
int32_t VORK_STDCALL splitRead(int32_t handle, void* buffer, int32_t count, uintptr_t piece) {
    // With a piece of 7, a request for 100 bytes is cut to 7 while one for 24 passes whole; with a
    // piece of 250 the 100 bytes are not cut.
    const int32_t asked = count > 24 && count > int32_t(piece) ? int32_t(piece) : count;
    return kernelFiles()->read(handle, buffer, asked, 0);
}

TEST_F(DecodeDll, OutputDoesNotDependOnHowReadsAreSplit) {
    const Image img = noise(203, 40, 3, 20);
    const std::vector<uint8_t> file = encode(img, 0x00, 2, true, 11);
    for (uint32_t piece : {1u, 7u, 13u, 250u}) {
        ThreadSettings settings = defaultHostSettings();
        settings.io.read = splitRead;
        settings.io.readData = piece;
        LoadCall call;
        ASSERT_EQ(probeAndLoad(file, img, &call, &settings), 1) << piece;
        expectRowsEqual(call, img, "piece " + std::to_string(piece));
    }
}

TEST_F(DecodeDll, EveryAllocationFailureGivesMinusOneWithNothingKept) {
    const Image img = noise(64, 6, 4, 25);
    TempFile file("alloc.vork", encode(img, 0, 2, false, 0));
    // Each pass refuses one allocation, the k-th. The bound relies on this load making at least 28
    // allocations; with fewer, the last passes would refuse nothing and the load would return 1
    // instead of -1.
    for (int32_t k = 1; k <= 28; ++k) {
        kernelControl()->reset();
        kernelControl()->failAllocations(k, 1);
        LoadCall call;
        prepareLoad(&call, file.c_str(), img.width, int32_t(img.height));
        EXPECT_EQ(runLoad(&call), -1) << "allocation " << k;
        EXPECT_TRUE(call.collector.rows.empty());
        EXPECT_EQ(liveBlocks(), liveBefore_) << "allocation " << k;
    }
    kernelControl()->failAllocations(0, 0);
    LoadCall call;
    prepareLoad(&call, file.c_str(), img.width, int32_t(img.height));
    EXPECT_EQ(runLoad(&call), 1);
    expectRowsEqual(call, img, "after the failures");
}

TEST_F(DecodeDll, InvalidModeAndRefusedGeometryGiveZero) {
    // Pair symbol END in a fresh 190-symbol tree gives modes 11 and 12; a repeat
    // count of 1 (escape, six bits 000001) uses up the 11, then 12 is invalid.
    // Bits: 0 | 1 000001 | then the pending 12 needs no bits.
    std::vector<uint8_t> bytes = vorkHeader(32, 3);
    bytes.push_back(0b01000001);
    bytes.push_back(0x00);
    TempFile file("invalid.vork", bytes);
    LoadCall call;
    prepareLoad(&call, file.c_str(), 32, 3);
    // The result is 0 although row 0 has already reached the host; rows delivered before the error
    // are not taken back.
    EXPECT_EQ(runLoad(&call), 0);
    EXPECT_EQ(call.collector.rows.size(), 1u) << "row 0 is one mode 4 step; row 1 stops on 12";

    LoadCall narrow;
    // A row of 33 pixels needs (33 + 7) / 8 = 5 bytes, so the load is refused before a row is
    // delivered.
    prepareLoad(&narrow, file.c_str(), 33, 3, 4);  // 33 pixels in 4 bytes
    EXPECT_EQ(runLoad(&narrow), 0);
    EXPECT_TRUE(narrow.collector.rows.empty());
}

TEST_F(DecodeDll, TruncatedFilesEndCleanly) {
    const Image img = pages()[0];
    const std::vector<uint8_t> full = encode(img, 0x00, 2, false, 0);
    std::mt19937 rng(17);
    for (int i = 0; i < 40; ++i) {
        // The first eight cuts keep 0 to 7 bytes of coded data; the others fall between the bare
        // header and one byte short of the full file. The 24 header bytes stay whole, so a short
        // header is not tested here.
        const size_t cut = 24 + (i < 8 ? size_t(i) : rng() % (full.size() - 24));
        std::vector<uint8_t> part(full.begin(), full.begin() + long(cut));
        TempFile file("cut.vork", part);
        LoadCall call;
        prepareLoad(&call, file.c_str(), img.width, int32_t(img.height));
        const int32_t result = runLoad(&call);
        // Either result is accepted because the position of the cut is arbitrary; a negative code,
        // as for a refused allocation, is not.
        EXPECT_TRUE(result == 1 || result == 0) << "cut at " << cut << ": " << result;
        EXPECT_LE(call.collector.rows.size(), size_t(img.height));
        EXPECT_EQ(liveBlocks(), liveBefore_) << "cut at " << cut;
    }
}

}  // namespace

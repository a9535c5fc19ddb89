// The decoder driver: every exit with its result, what is given back and closed,
// refused geometry, row flags and pairing, and independence from read splits.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "memory_decode.h"
#include "reference_decoder.h"
#include "kernel/standin/kernel_control.h"

using namespace vork::detail;

namespace {

std::vector<uint8_t> header(uint8_t flags, uint16_t variant, uint16_t width = 16, uint16_t height = 4) {
    std::vector<uint8_t> h = {'V', 'O', 'R', 'K', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              uint8_t(width), uint8_t(width >> 8), uint8_t(height), uint8_t(height >> 8),
                              1, flags, uint8_t(variant), uint8_t(variant >> 8)};
    return h;
}

KernelLedger ledger() {
    KernelLedger l;
    kernelControl()->ledger(&l);
    return l;
}

class Driver : public ::testing::Test {
protected:
    void SetUp() override { kernelControl()->reset(); }
    void TearDown() override {
        const KernelLedger l = ledger();
        EXPECT_EQ(l.liveBlocks, 0) << "every block given back";
        EXPECT_EQ(l.badFrees, 0);
        kernelControl()->failAllocations(0, 0);
    }
};

// Setup makes 25 blocks (input buffer and 24 trees), the run three row buffers.
constexpr int32_t kStateBlocks = 25;
constexpr int32_t kAllBlocks = kStateBlocks + 3;

TEST_F(Driver, EachAllocationFailureGivesMinusOneAndReleasesAll) {
    const std::vector<uint8_t> file = header(0, 0);
    for (int32_t k = 1; k <= kAllBlocks; ++k) {
        kernelControl()->reset();
        kernelControl()->failAllocations(k, 1);
        const MemoryDecode d = decodeInMemory(file, 16, 4, 2);
        EXPECT_EQ(d.result, -1) << "allocation " << k;
        EXPECT_EQ(d.opens, k > kStateBlocks ? 1 : 0) << "allocation " << k;
        EXPECT_EQ(d.closes, d.opens) << "allocation " << k;
        EXPECT_TRUE(d.rows.empty());
        EXPECT_EQ(ledger().liveBlocks, 0) << "allocation " << k;
    }
    kernelControl()->failAllocations(0, 0);
    kernelControl()->reset();
    EXPECT_EQ(decodeInMemory(file, 16, 4, 2).result, 1);
    EXPECT_EQ(ledger().allocations, kAllBlocks) << "no allocation beyond those counted above";
}

TEST_F(Driver, ShortHeaderAndOpenFailure) {
    for (size_t size : {0u, 3u, 4u, 21u, 22u, 23u}) {
        std::vector<uint8_t> file = header(0, 0);
        file.resize(size);
        const MemoryDecode d = decodeInMemory(file, 16, 4, 2);
        EXPECT_EQ(d.result, -7) << size;
        EXPECT_EQ(d.closes, 1) << size;
        EXPECT_EQ(d.report.end, kEndShortHeader);
    }
    MemoryDecodeOptions failing;
    failing.failOpen = true;
    const MemoryDecode d = decodeInMemory(header(0, 0), 16, 4, 2, failing);
    EXPECT_EQ(d.result, -14);
    EXPECT_EQ(d.closes, 0);
}

TEST_F(Driver, GeometryThatBuffersCannotHoldIsRefusedBeforeAnything) {
    struct Case {
        uint32_t width;
        uint32_t bytesPerLine;
    };
    const Case cases[] = {
        {17, 2},                // one pixel beyond 8 x bytesPerLine
        {8, 0},                 // no byte for a pixel
        {8, 0x1999999A},        // 5 x bytesPerLine beyond a signed 32-bit count
        {8, 0xFFFFFFFF},        // bytesPerLine + 1 wraps to 0
    };
    for (const Case& c : cases) {
        kernelControl()->reset();
        const MemoryDecode d = decodeInMemory(header(0, 0), c.width, 4, c.bytesPerLine);
        EXPECT_EQ(d.result, 0) << c.width << "/" << c.bytesPerLine;
        EXPECT_EQ(d.report.end, kEndBadGeometry);
        EXPECT_EQ(d.opens, 0);
        EXPECT_EQ(ledger().allocations, 0);
    }
    // The largest accepted: width exactly 8 x bytesPerLine, and 0 x 0.
    EXPECT_EQ(decodeInMemory(header(0, 0), 16, 0, 2).result, 1);
    EXPECT_EQ(decodeInMemory(header(0, 0), 0, 2, 0).result, 1);
}

TEST_F(Driver, PaletteAndOrientationFromFlags) {
    struct Case {
        uint8_t flags;
        uint8_t first;  // colour byte of entry 0
        uint32_t orientation;
    };
    const Case cases[] = {{0x00, 0x00, 4}, {0x01, 0xFF, 4}, {0x0F, 0xFF, 4}, {0xF0, 0x00, 1},
                          {0x10, 0x00, 4}, {0x20, 0x00, 1}, {0x30, 0x00, 1}};
    for (const Case& c : cases) {
        const MemoryDecode d = decodeInMemory(header(c.flags, 2), 16, 0, 2);
        ASSERT_EQ(d.palette.size(), 8u);
        const uint8_t second = c.first ^ 0xFF;
        const std::vector<uint8_t> palette = {c.first, c.first, c.first, 0, second, second, second, 0};
        EXPECT_EQ(d.palette, palette) << int(c.flags);
        EXPECT_EQ(d.orientation, c.orientation) << int(c.flags);
    }
}

TEST_F(Driver, EmptyDataAndHeightsOfZeroOrLess) {
    struct Case {
        uint16_t variant;
        int32_t height;
        size_t rows;  // rows delivered
    };
    const Case cases[] = {
        {2, 4, 0},   // the flag read finds no data: nothing is coded
        {0, 3, 1},   // no flag bit: the first row runs out at its first fetch and is delivered
        {1, 1, 1},
        {2, 1, 1},   // a last half pair reads no flag bit
        {0, 0, 0},
        {0, -3, 0},
    };
    for (const Case& c : cases) {
        kernelControl()->reset();
        const MemoryDecode d = decodeInMemory(header(0, c.variant), 16, c.height, 2);
        EXPECT_EQ(d.result, 1) << c.variant << "/" << c.height;
        EXPECT_EQ(d.rows.size(), c.rows) << c.variant << "/" << c.height;
        EXPECT_EQ(d.closes, 1);
        EXPECT_EQ(ledger().allocations, kAllBlocks) << "buffers are made even when no row is";
        if (c.rows) {
            EXPECT_EQ(d.report.end, kEndDataExhausted);
        }
    }
}

TEST_F(Driver, RowFlagsFollowTheInfoHeight) {
    // Zero bytes decode as END pairs: mode 11 with a count of 64, so 64 rows of
    // mode 4 before anything else; the model checks the rows too.
    std::vector<uint8_t> file = header(0, 0);
    file.resize(24 + 4000, 0x00);
    struct Case {
        int32_t height;
        int32_t infoHeight;
    };
    for (const Case c : {Case{5, 5}, Case{5, 1}, Case{3, 7}, Case{1, 1}}) {
        MemoryDecodeOptions options;
        options.lastRowHeight = c.infoHeight;
        const MemoryDecode d = decodeInMemory(file, 16, c.height, 2, options);
        const reference::Result want = reference::decode(file, 16, c.height, 2, c.infoHeight);
        ASSERT_EQ(d.rows.size(), want.rows.size());
        for (size_t r = 0; r < d.rows.size(); ++r) {
            int32_t flags = 3 + (r == 0 ? 4 : 0) + (int32_t(r) == c.infoHeight - 1 ? 8 : 0);
            EXPECT_EQ(d.rows[r].rowFlags, flags) << c.height << "/" << c.infoHeight << " row " << r;
            EXPECT_EQ(d.rows[r].rowIndex, int32_t(r));
        }
    }
}

TEST_F(Driver, InvalidModeStopsBeforeTheRowAndKeepsEarlierRows) {
    // Search deterministic random streams for one that the model stops with an
    // invalid mode in row 3 after three rows, then check the decoder does the same.
    std::mt19937 rng(99);
    bool found = false;
    for (int attempt = 0; attempt < 200000 && !found; ++attempt) {
        std::vector<uint8_t> file = header(uint8_t(rng()), 0);
        const size_t length = 8 + rng() % 40;
        for (size_t i = 0; i < length; ++i) file.push_back(uint8_t(rng()));
        const reference::Result want = reference::decode(file, 24, 6, 3, 6);
        if (want.code != 0 || want.rows.size() != 3) continue;
        found = true;
        kernelControl()->reset();
        const MemoryDecode d = decodeInMemory(file, 24, 6, 3);
        EXPECT_EQ(d.result, 0);
        ASSERT_EQ(d.rows.size(), 3u);
        EXPECT_TRUE(d.report.end == kEndInvalidMode || d.report.end == kEndTreeOverflow);
        EXPECT_EQ(d.report.failedRow, 3);
        EXPECT_EQ(d.closes, 1);
    }
    EXPECT_TRUE(found);
}

TEST_F(Driver, EscapesBeyondWhatATreeHoldsEndTheDecodeAsInvalid) {
    // The first pair of an image is escaped in a fresh 190-symbol tree: ESCAPE "1",
    // then two halves through a fresh halfTree. Halves that make 188 or more must be
    // refused before anything is added, and the row in progress is not delivered.
    struct Case {
        const char* name;
        std::vector<uint8_t> bits;
    };
    const Case cases[] = {
        {"15 and 15", {0b11111100, 0b11110000}},  // 1 | 1 1111 | 00 1111
        {"END as the high half", {0b10100000}},   // 1 | 0 (END of halfTree) | then zeros
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> file = header(0, 0);
        file.insert(file.end(), c.bits.begin(), c.bits.end());
        file.resize(file.size() + 8, 0);
        kernelControl()->reset();
        const MemoryDecode d = decodeInMemory(file, 16, 4, 2);
        EXPECT_EQ(d.result, 0) << c.name;
        EXPECT_EQ(d.report.end, kEndTreeOverflow) << c.name;
        EXPECT_TRUE(d.rows.empty()) << c.name;
        EXPECT_EQ(d.closes, 1);
        EXPECT_EQ(reference::decode(file, 16, 4, 2, 4).code, 0) << c.name;
    }
}

}  // namespace

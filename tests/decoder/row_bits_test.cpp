// Run measuring and filling a byte at a time, against a pixel-by-pixel model.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "decoder/row_bits.h"
#include "decoder/row_coder.h"

using namespace vork::detail;

namespace {

uint32_t naiveRun(const std::vector<uint8_t>& row, uint32_t p, uint32_t width) {
    if (p >= width) return 0;
    uint32_t n = 0;
    while (p + n < width && rowPixel(row.data(), p + n) == rowPixel(row.data(), p)) ++n;
    return n;
}

TEST(RowBits, RefRunMatchesPixelModel) {
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        const uint32_t bytes = 1 + rng() % 40;
        std::vector<uint8_t> row(bytes + 1);
        // Long runs of 0x00/0xFF bytes with occasional changes, to reach the word-wise skip.
        const uint32_t flipEvery = 1 + rng() % 200;
        int value = int(rng() % 2);
        for (uint32_t x = 0; x < 8 * (bytes + 1); ++x) {
            if (rng() % flipEvery == 0) value ^= 1;
            if (value) row[x / 8] |= uint8_t(0x80 >> (x % 8));
        }
        const uint32_t width = rng() % (8 * bytes + 1);
        for (uint32_t p = 0; p <= width + 2; ++p) {
            ASSERT_EQ(refRun(row.data(), p, width), naiveRun(row, p, width)) << "p " << p << " width " << width;
        }
    }
}

TEST(RowBits, NextB1IsFirstChangeToOppositeColour) {
    // Reference 1111 0000 1100 ..., width 12.
    const std::vector<uint8_t> ref = {0xF0, 0xC0, 0x00};
    struct Case {
        uint32_t a0;
        int32_t colour;
        uint32_t b1;
    };
    const Case cases[] = {
        {0, 1, 4},    // at a 1 run, colour 1: the change to 0 at 4
        {0, 0, 8},    // colour 0: skip to the change to 1 at 8
        {4, 1, 10},   // at a 0 run: next change is to 1 at 8, which is colour 1: the next one, 10
        {4, 0, 8},
        {10, 0, 12},  // no change left: width
        {12, 1, 12},
    };
    for (const Case& c : cases) EXPECT_EQ(nextB1(ref.data(), c.a0, c.colour, 12), c.b1) << c.a0 << "/" << c.colour;
    EXPECT_EQ(firstB1(ref.data(), 12), 4u);
    const std::vector<uint8_t> startsBlack = {0x3F, 0xFF};
    EXPECT_EQ(firstB1(startsBlack.data(), 16), 0u) << "a 0 at pixel 0 is itself a change";
    EXPECT_EQ(firstB1(ref.data(), 0), 0u);
}

TEST(RowBits, FillRunSetsExactlyTheRunAndStopsAtTheBuffer) {
    std::mt19937 rng(5);
    for (int round = 0; round < 2000; ++round) {
        const uint32_t size = 1 + rng() % 9;
        std::vector<uint8_t> row(size + 4, 0);
        const uint32_t p = rng() % (8 * size + 12);
        const uint32_t q = rng() % (8 * size + 40);
        fillRun(row.data(), p, q, size);
        for (uint32_t x = 0; x < 8 * (size + 4); ++x) {
            const bool inside = x >= p && x < q && x / 8 < size && p / 8 < size;
            ASSERT_EQ(rowPixel(row.data(), x), inside ? 1 : 0) << "p " << p << " q " << q << " x " << x;
        }
    }
}

}  // namespace

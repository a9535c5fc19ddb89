// The decoder against the literal model, over streams that reach every path:
// random data (escapes, END symbols, repeat runs, carries, invalid modes, tree
// overflows, early ends) under random geometry, read splits and variants.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "decoder/row_coder.h"
#include "memory_decode.h"
#include "reference_decoder.h"
#include "kernel/standin/kernel_control.h"

using namespace vork::detail;

namespace {

std::vector<uint8_t> randomFile(std::mt19937& rng) {
    static const uint16_t variants[] = {0, 1, 2, 256, 7};
    std::vector<uint8_t> file(24, 0);
    file[0] = 'V', file[1] = 'O', file[2] = 'R', file[3] = 'K';
    file[20] = 1;
    file[21] = uint8_t(rng());
    const uint16_t variant = variants[rng() % 5];
    file[22] = uint8_t(variant), file[23] = uint8_t(variant >> 8);
    // Data with a bias towards 0 or 1 bits changes which tree paths are taken.
    const uint32_t length = rng() % 600;
    const uint32_t bias = rng() % 5;
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t byte = 0;
        for (int b = 0; b < 8; ++b) {
            const uint32_t r = rng() % 8;
            const bool one = bias == 0 ? r < 1 : bias == 1 ? r < 7 : r < 4;
            byte = uint8_t(byte << 1 | (one ? 1 : 0));
        }
        file.push_back(byte);
    }
    return file;
}

// Decodes file under the geometry and compares every result, row, flag and index
// with the model; counts the outcome in results (result 0, result 1, rows > 0).
void expectLikeTheModel(const std::vector<uint8_t>& file, uint32_t width, uint32_t bytesPerLine, int32_t height,
                        int32_t lastRowHeight, int32_t split, int round, int32_t results[3]) {
    MemoryDecodeOptions options;
    options.readSplit = split;
    options.lastRowHeight = lastRowHeight;
    const MemoryDecode got = decodeInMemory(file, width, height, bytesPerLine, options);
    const reference::Result want = reference::decode(file, width, height, bytesPerLine, lastRowHeight, split);

    ASSERT_EQ(got.result, want.code) << "round " << round;
    ASSERT_EQ(got.rows.size(), want.rows.size()) << "round " << round;
    for (size_t r = 0; r < want.rows.size(); ++r) {
        ASSERT_EQ(got.rows[r].bytes, want.rows[r].bytes) << "round " << round << " row " << r;
        ASSERT_EQ(got.rows[r].rowFlags, want.rows[r].rowFlags) << "round " << round << " row " << r;
        ASSERT_EQ(got.rows[r].rowIndex, want.rows[r].rowIndex);
    }
    ASSERT_EQ(got.opens, 1);
    ASSERT_EQ(got.closes, 1);
    ++results[got.result == 1 ? 1 : 0];
    if (!got.rows.empty()) ++results[2];
}

void expectNothingLeft() {
    KernelLedger ledger;
    kernelControl()->ledger(&ledger);
    EXPECT_EQ(ledger.liveBlocks, 0);
    EXPECT_EQ(ledger.badFrees, 0);
}

TEST(Differential, RandomStreamsDecodeLikeTheModel) {
    std::mt19937 rng(2024);
    int32_t results[3] = {0, 0, 0};  // result 0, result 1, rows delivered > 0
    for (int round = 0; round < 4000; ++round) {
        const std::vector<uint8_t> file = randomFile(rng);
        const uint32_t width = rng() % 5 == 0 ? 0 : rng() % 90;
        const uint32_t bytesPerLine = (width + 7) / 8 + rng() % 3;
        const int32_t height = int32_t(rng() % 12) - 1;
        const int32_t lastRowHeight = rng() % 4 == 0 ? int32_t(rng() % 12) : height;
        const int32_t split = rng() % 3 == 0 ? int32_t(1 + rng() % 13) : 0;
        expectLikeTheModel(file, width, bytesPerLine, height, lastRowHeight, split, round, results);
        if (HasFatalFailure()) return;
    }
    // The generator must reach both outcomes, with rows.
    EXPECT_GT(results[0], 200);
    EXPECT_GT(results[1], 200);
    EXPECT_GT(results[2], 1000);
    expectNothingLeft();
}

// Rows up to kListedWidth find b1 on change lists, wider ones by scanning the
// reference row: both sides of the limit decode like the model.
TEST(Differential, RowsAroundTheListedWidthDecodeLikeTheModel) {
    std::mt19937 rng(8192);
    const uint32_t widths[] = {kListedWidth - 1, kListedWidth, kListedWidth + 1, kListedWidth + 700};
    int32_t results[3] = {0, 0, 0};
    for (int round = 0; round < 400; ++round) {
        const std::vector<uint8_t> file = randomFile(rng);
        const uint32_t width = widths[rng() % 4];
        const uint32_t bytesPerLine = (width + 7) / 8 + rng() % 3;
        const int32_t height = int32_t(rng() % 8);
        const int32_t split = rng() % 3 == 0 ? int32_t(1 + rng() % 13) : 0;
        expectLikeTheModel(file, width, bytesPerLine, height, height, split, round, results);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(results[0], 40);
    EXPECT_GT(results[1], 40);
    expectNothingLeft();
}

}  // namespace

// The memory bound end to end: headers that claim huge images are refused before
// their size is allocated, by decode, convert (a bound for the whole batch) and
// the encoder's image readers, with the tool's own exit code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tools/harness.h"

namespace {

using namespace harness::exitcodes;

std::vector<uint8_t> hugeVorkHeader() {
    return {'V', 'O', 'R', 'K', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
            0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 2, 0};
}

uint32_t crc32(const uint8_t* data, std::size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

void putChunk(std::vector<uint8_t>* png, const char* type, const std::vector<uint8_t>& data) {
    auto be32 = [png](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) png->push_back(uint8_t(v >> shift));
    };
    be32(uint32_t(data.size()));
    const std::size_t start = png->size();
    png->insert(png->end(), type, type + 4);
    png->insert(png->end(), data.begin(), data.end());
    be32(crc32(png->data() + start, png->size() - start));
}

// A PNG that declares 65535 x 65535 grey pixels and holds none of them.
std::vector<uint8_t> hugePng() {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    putChunk(&png, "IHDR", {0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 8, 0, 0, 0, 0});
    putChunk(&png, "IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
    putChunk(&png, "IEND", {});
    return png;
}

TEST(MemoryLimit, DecodeRefusesAHugeHeaderWithItsOwnExitCode) {
    harness::Scratch dir;
    harness::writeBytes(dir / "huge.vork", hugeVorkHeader());
    const harness::Run run = harness::runTool({"decode", dir / "huge.vork", dir / "huge.png"});
    EXPECT_EQ(run.exitCode, kOverMemoryLimit) << run.err;
    EXPECT_NE(run.err.find("memory limit"), std::string::npos) << run.err;
    const harness::Run tight =
        harness::runTool({"decode", "--max-memory", "1KiB", dir / "huge.vork", dir / "huge.png"});
    EXPECT_EQ(tight.exitCode, kOverMemoryLimit) << tight.err;
}

// Eight such files with eight jobs: every one refused by its share of the batch's
// bound (256 MiB each), none allocated.
TEST(MemoryLimit, ConvertBoundsTheWholeBatch) {
    harness::Scratch dir;
    for (int i = 0; i < 8; ++i) {
        harness::writeBytes(dir / ("huge" + std::to_string(i) + ".vork"), hugeVorkHeader());
    }
    const harness::Run run = harness::runTool(
        {"convert", dir.path().string(), "--to", dir / "out", "--format", "png", "--jobs", "8",
         "--max-memory", "2GiB", "--quiet"});
    EXPECT_EQ(run.exitCode, kOverMemoryLimit) << run.out << run.err;  // the worst file's code
    EXPECT_NE(run.out.find("failed: 8"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("memory limit"), std::string::npos) << run.out;
    EXPECT_TRUE(harness::listFiles(dir.path() / "out").empty());
}

TEST(MemoryLimit, EncoderReadersCheckTheDeclaredSizeFirst) {
    harness::Scratch dir;
    harness::writeBytes(dir / "huge.png", hugePng());
    const std::string pbm = "P4\n65535 65535\n";
    harness::writeBytes(dir / "huge.pbm", std::vector<uint8_t>(pbm.begin(), pbm.end()));
    const harness::Run png = harness::runTool({"encode", dir / "huge.png", dir / "a.vork"});
    EXPECT_EQ(png.exitCode, kOverMemoryLimit) << png.err;
    // With no limit, deflate's greatest expansion still shows the pixels cannot
    // be in the file: invalid before the 4 GiB of grey would be allocated.
    const harness::Run unbounded =
        harness::runTool({"encode", "--max-memory", "0", dir / "huge.png", dir / "d.vork"});
    EXPECT_EQ(unbounded.exitCode, kInvalid) << unbounded.err;
    EXPECT_NE(unbounded.err.find("too short for the 65535 x 65535 pixels"), std::string::npos)
        << unbounded.err;
    // The PBM's pixels are not in the file: invalid before anything is allocated.
    const harness::Run short_ =
        harness::runTool({"encode", "--max-memory", "0", dir / "huge.pbm", dir / "b.vork"});
    EXPECT_EQ(short_.exitCode, kInvalid) << short_.err;
    EXPECT_NE(short_.err.find("PBM data ends"), std::string::npos) << short_.err;
    const harness::Run bounded = harness::runTool({"encode", dir / "huge.pbm", dir / "c.vork"});
    EXPECT_EQ(bounded.exitCode, kOverMemoryLimit) << bounded.err;
}

}  // namespace

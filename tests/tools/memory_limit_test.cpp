// The memory bound end to end: headers that claim huge images are refused before
// their size is allocated, by decode, convert (a bound for the whole batch) and
// the encoder's image readers, with the tool's own exit code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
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


// The encode within the bound: rows are planned and written a piece at a time, so
// a page of 4 M colour changes (alternating pixels, no two rows alike) codes in an
// address space of 64 MiB under an 8 MiB bound (the whole plan once took some
// 60 MB and ran out); a bound below the image and its copy is refused before any
// planning, with the tool's own exit code and no output.
TEST(MemoryLimit, EncodeStaysWithinTheBound) {
    harness::Scratch dir;
    vork::Bitmap image;
    ASSERT_TRUE(vork::makeBitmap(4096, 1024, 1, &image).ok());
    for (uint32_t y = 0; y < image.height; ++y) {
        std::fill_n(image.pixels.begin() + std::ptrdiff_t(y) * image.stride, image.stride,
                    uint8_t((y / 2) % 2 ? 0x55 : 0xAA));
    }
    harness::writePbm(dir / "page.pbm", image);
#ifndef VORK_SANITIZED  // address space limits and the sanitizers' shadow memory do not mix
    const harness::Run run = harness::runTool({"encode", "--max-memory", "8MiB", dir / "page.pbm", dir / "page.vork"},
                                              "ulimit -v 65536 && ");
    ASSERT_EQ(run.exitCode, kOk) << run.err;
    ASSERT_EQ(harness::runTool({"decode", dir / "page.vork", dir / "back.pbm"}).exitCode, kOk);
    EXPECT_EQ(harness::readPbm(dir / "back.pbm").pixels, image.pixels);
#endif
    const harness::Run refused =
        harness::runTool({"encode", "--max-memory", "1MiB", dir / "page.pbm", dir / "small.vork"});
    EXPECT_EQ(refused.exitCode, kOverMemoryLimit) << refused.err;
    EXPECT_NE(refused.err.find("memory limit"), std::string::npos) << refused.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "small.vork"));
}

}  // namespace

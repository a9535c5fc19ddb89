// The memory bound end to end: headers that claim huge images are refused before
// their size is allocated, by decode, convert (a bound for the whole batch) and
// the encoder's image readers, with the tool's own exit code.
#include <gtest/gtest.h>

#include <sys/resource.h>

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

// Eight such files with eight jobs: every one refused by the batch's bound (its
// 512 MiB bitmap over the 256 MiB all jobs draw from), none allocated.
TEST(MemoryLimit, ConvertBoundsTheWholeBatch) {
    harness::Scratch dir;
    for (int i = 0; i < 8; ++i) {
        harness::writeBytes(dir / ("huge" + std::to_string(i) + ".vork"), hugeVorkHeader());
    }
    const harness::Run run = harness::runTool(
        {"convert", dir.path().string(), "--to", dir / "out", "--format", "png", "--jobs", "8",
         "--max-memory", "256MiB", "--quiet"});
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

namespace {

// A page whose Group 4 coding is three times its bitmap: rows of alternating
// pixels, each shifted by one from the row above.
vork::Bitmap shiftedCheckerboard(uint32_t width, uint32_t height) {
    vork::Bitmap image;
    EXPECT_TRUE(vork::makeBitmap(width, height, 1, &image).ok());
    for (uint32_t y = 0; y < height; ++y) {
        std::fill_n(image.pixels.begin() + std::ptrdiff_t(y) * image.stride, image.stride,
                    uint8_t(y % 2 ? 0x55 : 0xAA));
    }
    return image;
}

// A VORK file of `image`, made by the tool itself.
std::string encodedPage(const harness::Scratch& dir, const std::string& name, const vork::Bitmap& image) {
    harness::writePbm(dir / (name + ".pbm"), image);
    const harness::Run run = harness::runTool({"encode", dir / (name + ".pbm"), dir / (name + ".vork")});
    EXPECT_EQ(run.exitCode, kOk) << run.err;
    return dir / (name + ".vork");
}

}  // namespace

// The bound covers writing: a 1 MiB bitmap within a 1.5 MiB bound decodes, but its
// PBM (bitmap and file) and its Group 4 strip (3 MiB) do not fit, and are
// refused with the memory limit's exit code and no output; a bound that holds
// them all writes the same page.
TEST(MemoryLimit, WritingTheOutputIsWithinTheBound) {
    harness::Scratch dir;
    const std::string page = encodedPage(dir, "chk", shiftedCheckerboard(2048, 4096));
    for (const char* format : {"pbm", "tif", "pdf"}) {
        const std::string out = dir / (std::string("tight.") + format);
        const harness::Run run = harness::runTool({"decode", "--max-memory", "1536KiB", page, out});
        EXPECT_EQ(run.exitCode, kOverMemoryLimit) << format << ": " << run.err;
        EXPECT_NE(run.err.find("memory limit"), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(out)) << format;
        const harness::Run roomy =
            harness::runTool({"decode", "--max-memory", "16MiB", page, dir / (std::string("roomy.") + format)});
        EXPECT_EQ(roomy.exitCode, kOk) << format << ": " << roomy.err;
    }
    EXPECT_EQ(harness::readTiff(dir / "roomy.tif").pixels, harness::readPbm(dir / "roomy.pbm").pixels);
}

// A document keeps its pages' strips for the file: pages that fit one by one but
// whose strips together pass the bound are refused (exit 9, no document), with
// any number of jobs.
TEST(MemoryLimit, ADocumentsStripsAreWithinTheBound) {
    harness::Scratch dir;
    const std::string page = encodedPage(dir, "chk", shiftedCheckerboard(2048, 2048));  // 1.5 MiB strip
    std::vector<std::string> args = {"merge", "--max-memory", "24MiB", dir / "doc.pdf"};
    for (int i = 0; i < 6; ++i) args.push_back(page);
    for (const char* jobs : {"1", "6"}) {
        std::vector<std::string> withJobs = args;
        withJobs.insert(withJobs.begin() + 1, {"--jobs", jobs});
        const harness::Run run = harness::runTool(withJobs);
        EXPECT_EQ(run.exitCode, kOverMemoryLimit) << jobs << ": " << run.out << run.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "doc.pdf"));
    }
    args[2] = "128MiB";
    EXPECT_EQ(harness::runTool(args).exitCode, kOk);
}

// The batch's bound is one pool: a file that fits the bound alone converts with
// any --jobs (it once got an even share, so --jobs 8 refused what --jobs 1 made).
TEST(MemoryLimit, AFilesVerdictDoesNotDependOnJobs) {
    harness::Scratch dir;
    vork::Bitmap blank;
    ASSERT_TRUE(vork::makeBitmap(8192, 4096, 1, &blank).ok());  // 4 MiB, a few bytes coded
    const std::string big = encodedPage(dir, "big", blank);
    std::filesystem::create_directories(dir.path() / "in");
    for (int i = 0; i < 7; ++i) std::filesystem::copy_file(big, dir / ("in/p" + std::to_string(i) + ".vork"));
    for (const char* jobs : {"1", "8"}) {
        const harness::Run run =
            harness::runTool({"convert", dir / "in", "--to", dir / (std::string("out") + jobs), "--format", "tiff",
                              "--max-memory", "12MiB", "--jobs", jobs, "--quiet"});
        EXPECT_EQ(run.exitCode, kOk) << jobs << ": " << run.out;
        EXPECT_NE(run.out.find("converted: 7 of 7"), std::string::npos) << run.out;
    }
}

// Sizes in messages are never rounded: a limit of 100 KB is not "1 MiB".
TEST(MemoryLimit, MessagesGiveTheLimitAsItIs) {
    harness::Scratch dir;
    harness::writeBytes(dir / "huge.vork", hugeVorkHeader());
    const std::pair<const char*, const char*> cases[] = {{"100KB", "limit of 100 KiB"},
                                                         {"100000", "limit of 100000 bytes (97.7 KiB)"},
                                                         {"64MiB", "limit of 64 MiB"}};
    for (const auto& [limit, said] : cases) {
        const harness::Run run =
            harness::runTool({"decode", "--max-memory", limit, dir / "huge.vork", dir / "huge.png"});
        EXPECT_EQ(run.exitCode, kOverMemoryLimit) << run.err;
        EXPECT_NE(run.err.find(said), std::string::npos) << limit << ": " << run.err;
    }
}

#ifndef VORK_SANITIZED  // address space limits and the sanitizers' shadow memory do not mix
// Threads that cannot be made (each wants its stack from an address space that
// has no room) mean fewer jobs, never an abort: every file is still checked.
TEST(MemoryLimit, ThreadsThatCannotBeMadeMeanFewerJobs) {
    harness::Scratch dir;
    vork::Bitmap blank;
    ASSERT_TRUE(vork::makeBitmap(64, 64, 1, &blank).ok());
    const std::string page = encodedPage(dir, "p", blank);
    std::filesystem::create_directories(dir.path() / "in");
    for (int i = 0; i < 40; ++i) std::filesystem::copy_file(page, dir / ("in/p" + std::to_string(i) + ".vork"));
    const std::string limit = "ulimit -s 8192 && ulimit -v 120000 && ";
    const harness::Run check = harness::runTool({"check", "-q", "--jobs", "40", dir / "in"}, limit);
    EXPECT_EQ(check.exitCode, kOk) << check.out << check.err;
    EXPECT_NE(check.out.find("checked: 40 files, 40 complete"), std::string::npos) << check.out;
    const harness::Run convert = harness::runTool(
        {"convert", "-q", "--jobs", "40", dir / "in", "--to", dir / "out", "--format", "pbm"}, limit);
    EXPECT_EQ(convert.exitCode, kOk) << convert.out << convert.err;
    EXPECT_NE(convert.out.find("converted: 40 of 40"), std::string::npos) << convert.out;
}
#endif

#ifndef VORK_SANITIZED  // the sanitizers keep freed memory aside on purpose
// What the jobs free stays within the bound too: each thread keeps the blocks it
// freed for its next file, and once kept its largest page's bitmap and output
// whatever the bound, so 8 jobs of 15 MB pages under 64 MiB peaked at 239 MB.
// The pages are made in this process, so the tool is the only child whose peak
// the test reads.
TEST(MemoryLimit, MemoryTheJobsFreeIsKeptWithinTheBound) {
    harness::Scratch dir;
    vork::Bitmap page;
    ASSERT_TRUE(vork::makeBitmap(12000, 10000, 1, &page).ok());  // 15 MB
    for (uint32_t y = 0; y < page.height; y += 50) page.pixels[std::size_t(y) * page.stride] = 0xF0;
    const std::vector<uint8_t> file = harness::vorkFile(page);
    std::filesystem::create_directories(dir.path() / "in");
    for (int i = 0; i < 24; ++i) harness::writeBytes(dir / ("in/p" + std::to_string(i) + ".vork"), file);
    const harness::Run run = harness::runTool({"convert", "-q", "--jobs", "8", "--max-memory", "64MiB", "--format",
                                               "pbm", dir / "in", "--to", dir / "out"});
    ASSERT_EQ(run.exitCode, kOk) << run.out << run.err;
    rusage children{};
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &children), 0);
    EXPECT_LT(children.ru_maxrss, 128 * 1024) << "peak KiB of the run";  // the bound and the program itself
}
#endif

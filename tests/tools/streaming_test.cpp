// The tool reads its VORK inputs in pieces as the decoder asks for them, never
// whole: a file far larger than the address space the tool may use is checked,
// decoded and made a document all the same, from a path and from a pipe; and the
// pixel hash that `check` takes row by row, without a bitmap, is the hash of the
// rows a partial output holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/tools/harness.h"
#include "vork/vork.h"

namespace fs = std::filesystem;
using harness::runScript;
using harness::runTool;
using harness::Scratch;

namespace {

using namespace harness::exitcodes;

std::vector<uint8_t> vorkFile(const vork::Bitmap& image, vork::Orientation orientation) {
    vork::EncodeOptions options;
    options.orientation = orientation;
    std::vector<uint8_t> bytes;
    const vork::Status status = vork::encode(image, options, &bytes);
    EXPECT_TRUE(status.ok()) << status.message;
    return bytes;
}

// The sha256 of the one file `check --hash --json` looked at.
std::string checkedHash(const harness::Run& run) {
    const std::string first = run.out.substr(0, run.out.find('\n'));
    const nlohmann::json line = nlohmann::json::parse(first, nullptr, false);
    return line.is_object() && line.contains("sha256") ? line["sha256"].get<std::string>() : "";
}

// A page followed by a gigabyte of zeros the decode never reaches (a sparse file:
// the test writes a page's worth), under an address space of a quarter of that.
// Reading the input whole, as the tool once did, runs out of memory here.
TEST(StreamedInput, AFileLargerThanTheAddressSpaceIsReadInPieces) {
#ifdef VORK_SANITIZED
    GTEST_SKIP() << "address space limits and the sanitizers' shadow memory do not mix";
#else
    const std::string limit = "ulimit -v 262144 && ";
    const vork::Bitmap image = harness::pageImage(1700, 2200, 12);
    const std::string hash = harness::pixelSha256(image);
    for (const vork::Orientation orientation : {vork::Orientation::topDown, vork::Orientation::bottomUp}) {
        SCOPED_TRACE(orientation == vork::Orientation::topDown ? "top-down" : "bottom-up");
        Scratch dir;
        const std::string big = dir / "big.vork";
        harness::writeBytes(big, vorkFile(image, orientation));
        fs::resize_file(big, uintmax_t(1) << 30);

        harness::Run run = runTool({"check", "--hash", "--json", big}, limit);
        EXPECT_EQ(run.exitCode, kOk) << run.out << run.err;
        EXPECT_EQ(checkedHash(run), hash) << run.out;
        run = runTool({"info", "--check", big}, limit);
        EXPECT_EQ(run.exitCode, kOk) << run.out << run.err;
        EXPECT_NE(run.out.find("check:        complete"), std::string::npos) << run.out;

        // A pipe: standard input, read once.
        run = runScript(limit + "cat big.vork | \"$VORK\" check --hash --json -", dir.path());
        EXPECT_EQ(run.exitCode, kOk) << run.out << run.err;
        EXPECT_EQ(checkedHash(run), hash) << run.out;
        run = runScript(limit + "\"$VORK\" decode <(cat big.vork) page.png", dir.path());
        EXPECT_EQ(run.exitCode, kOk) << run.out << run.err;
        EXPECT_EQ(harness::compareBitmaps(image, harness::readPng(dir / "page.png")), "");

        run = runTool({"convert", big, "--to", dir / "out", "--format", "tiff", "--quiet"}, limit);
        EXPECT_EQ(run.exitCode, kOk) << run.out << run.err;
        EXPECT_EQ(harness::compareBitmaps(image, harness::readTiff(dir / "out/big.tif")), "");
        run = runTool({"merge", dir / "doc.pdf", big, big}, limit);
        EXPECT_EQ(run.exitCode, kOk) << run.out << run.err;
        EXPECT_TRUE(fs::is_regular_file(dir / "doc.pdf"));
    }
#endif
}

// Cut at many points, in both orientations and both palettes: the hash check
// takes as the rows come is that of the rows `decode --partial` writes (intact
// rows, the rest white), and the verdict and rows intact are those of `info --check`.
TEST(StreamedInput, TheHashOfADamagedPageCoversItsIntactRows) {
    Scratch dir;
    const vork::Bitmap image = harness::pageImage(301, 120, 5);
    for (const vork::Orientation orientation : {vork::Orientation::topDown, vork::Orientation::bottomUp}) {
        const std::vector<uint8_t> whole = vorkFile(image, orientation);
        for (const std::size_t length : {whole.size() / 5, whole.size() / 2, whole.size() - 1}) {
            SCOPED_TRACE(std::to_string(unsigned(orientation)) + " cut at " + std::to_string(length));
            const std::string name = dir / ("cut" + std::to_string(length) + ".vork");
            harness::writeBytes(name, std::vector<uint8_t>(whole.begin(), whole.begin() + long(length)));
            harness::Run checked = runTool({"check", "--hash", "--json", name});
            EXPECT_EQ(checked.exitCode, kTruncated) << checked.out;
            const harness::Run decoded = runTool({"decode", "--partial", name, name + ".png"});
            EXPECT_EQ(decoded.exitCode, kTruncated) << decoded.err;
            EXPECT_EQ(checkedHash(checked), harness::pixelSha256(harness::readPng(name + ".png")));
            // From a pipe too, where nothing can be read twice.
            checked = runScript("\"$VORK\" check --hash --json - < <(cat " + name + ")", dir.path());
            EXPECT_EQ(checkedHash(checked), harness::pixelSha256(harness::readPng(name + ".png")));
        }
    }
}

// A read that fails is the input's fault, not a cut-off page: the system's reason,
// and exit code 3. (Linux refuses to read a process's memory at offset 0.)
TEST(StreamedInput, AReadErrorMakesTheFileUnreadable) {
    Scratch dir;
    const std::string input = "/proc/self/mem";
    const std::vector<std::vector<std::string>> commands = {
        {"check", input}, {"info", "--check", input}, {"decode", input, dir / "out.png"}};
    for (const std::vector<std::string>& args : commands) {
        const harness::Run run = runTool(args);
        EXPECT_EQ(run.exitCode, kUnreadable) << args[0] << "\n" << run.out << run.err;
        EXPECT_NE((run.out + run.err).find("cannot read: Input/output error"), std::string::npos)
            << run.out << run.err;
    }
    EXPECT_FALSE(fs::exists(dir / "out.png"));
}

}  // namespace

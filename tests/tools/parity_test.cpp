// One verdict per file, whoever asks: the tool's JSON lines (check --json,
// convert --report) against the archive layer's calls (checkFile, convertFile)
// over one table of files, field for field, and the outputs byte for byte. The
// verdict names and exit codes are written out here, as the README gives them.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/tools/harness.h"
#include "vork/archive.h"

namespace fs = std::filesystem;
using harness::jsonLines;
using harness::runTool;
using harness::Scratch;

namespace {

using namespace harness::exitcodes;

// A 24-byte header: magic, 12 bytes, width, height, version 1, flags 0, variant 2.
std::vector<uint8_t> header(uint16_t width, uint16_t height) {
    std::vector<uint8_t> bytes = {'V', 'O', 'R', 'K', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (const uint16_t side : {width, height}) {
        bytes.push_back(uint8_t(side));
        bytes.push_back(uint8_t(side >> 8));
    }
    bytes.insert(bytes.end(), {1, 0, 2, 0});
    return bytes;
}

struct FileCase {
    std::string name;
    std::vector<uint8_t> bytes;
    const char* checkVerdict;  // vork check's
    int checkExit;
    const char* convertVerdict;  // convert --partial --max-memory 1MiB's
    const char* outcome;
    int convertExit;
};

std::vector<FileCase> fileTable() {
    std::vector<uint8_t> page;
    EXPECT_TRUE(vork::encode(harness::pageImage(200, 120, 7), {}, &page).ok());
    auto cut = [&](std::size_t length) { return std::vector<uint8_t>(page.begin(), page.begin() + long(length)); };
    return {
        {"complete.vork", page, "complete", kOk, "complete", "converted", kOk},
        {"cut4.vork", cut(4), "truncated", kTruncated, "truncated", "failed", kTruncated},
        {"cut13.vork", cut(13), "truncated", kTruncated, "truncated", "failed", kTruncated},
        {"cut23.vork", cut(23), "truncated", kTruncated, "truncated", "failed", kTruncated},
        {"cut-data.vork", cut(page.size() / 2), "truncated", kTruncated, "truncated", "partial", kTruncated},
        {"invalid.vork", harness::invalidVorkFile(), "invalid", kInvalid, "invalid", "partial", kInvalid},
        {"zero.vork", {}, "empty", kInvalid, "empty", "failed", kInvalid},
        {"13x0.vork", header(13, 0), "no-image", kInvalid, "no-image", "failed", kInvalid},
        {"0x3.vork", header(0, 3), "no-image", kInvalid, "no-image", "failed", kInvalid},
        {"foreign.vork", {'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "not-vork", kInvalid, "not-vork", "failed", kInvalid},
        // Over the library's pixel limit (2^31): refused before anything, by every front end.
        {"huge.vork", header(65535, 65535), "over-memory-limit", kOverMemoryLimit, "over-memory-limit",
         "failed", kOverMemoryLimit},
        // Under it: decoded in fixed memory by a check; a whole bitmap of 256 MiB for a convert.
        {"tall.vork", header(65535, 32767), "truncated", kTruncated, "over-memory-limit", "failed",
         kOverMemoryLimit},
        {"caf\xe9.vork", page, "complete", kOk, "complete", "converted", kOk},
        {"new\nline.vork", page, "complete", kOk, "complete", "converted", kOk},
    };
}

constexpr uint64_t kBound = uint64_t(1) << 20;

std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char byte : bytes) {
        hex += digits[static_cast<unsigned char>(byte) >> 4];
        hex += digits[static_cast<unsigned char>(byte) & 0x0F];
    }
    return hex;
}

TEST(Parity, TheToolsJsonIsTheArchiveLayersRecord) {
    Scratch dir;
    fs::create_directories(dir.path() / "in");
    for (const FileCase& c : fileTable()) {
        SCOPED_TRACE(c.name);
        const std::string input = dir / ("in/" + c.name);
        harness::writeBytes(input, c.bytes);

        const harness::Run check = runTool({"check", "--json", "-q", input});
        EXPECT_EQ(check.exitCode, c.checkExit) << check.out << check.err;
        const std::vector<nlohmann::json> checked = jsonLines(check.out);
        ASSERT_FALSE(checked.empty()) << check.out;
        EXPECT_EQ(checked.front()["verdict"], c.checkVerdict) << checked.front();
        EXPECT_EQ(checked.front(), nlohmann::json::parse(vork::reportJson(vork::checkFile(input, false))));
        EXPECT_EQ(vork::exitCodeFor(vork::checkFile(input, false).verdict), c.checkExit);

        // The tool converts into out/, the archive layer into mine/.
        const std::string report = dir / "report.jsonl";
        fs::remove(report);
        const harness::Run convert = runTool({"convert", input, "--to", dir / "out", "--format", "tiff",
                                              "--partial", "--jobs", "1", "--max-memory", "1MiB",
                                              "--report", report, "-q"});
        EXPECT_EQ(convert.exitCode, c.convertExit) << convert.out << convert.err;
        const std::vector<uint8_t> reported = harness::readBytes(report);
        const std::vector<nlohmann::json> lines =
            harness::pageRecords(jsonLines(std::string(reported.begin(), reported.end())));
        ASSERT_EQ(lines.size(), 1u);
        nlohmann::json tool = lines.front();
        EXPECT_EQ(tool["verdict"], c.convertVerdict) << tool;
        EXPECT_EQ(tool["outcome"], c.outcome) << tool;
        EXPECT_EQ(tool["exit_code"], c.convertExit) << tool;

        fs::create_directories(dir.path() / "mine");
        vork::ConvertOptions options;
        options.output.format = vork::ImageFormat::tiff;
        options.output.partial = true;
        options.maxMemory = kBound;
        const vork::OutputName output = vork::outputFor(dir / "mine", c.name, vork::ImageFormat::tiff);
        ASSERT_TRUE(output.status.ok()) << output.status.message;
        nlohmann::json mine = nlohmann::json::parse(vork::reportJson(vork::convertFile(input, output.path, options)));
        for (nlohmann::json* line : {&tool, &mine}) line->erase("ms");
        const std::string expected = dir / ("out/" + fs::path(output.path).filename().string());
        if (tool.contains("output_bytes")) {
            EXPECT_EQ(tool["output_bytes"], hexOf(expected));
        } else {
            EXPECT_EQ(tool["output"], expected);
        }
        tool.erase("output");
        tool.erase("output_bytes");
        mine.erase("output");
        mine.erase("output_bytes");
        EXPECT_EQ(tool, mine);
        if (tool["outcome"] == "converted" || tool["outcome"] == "partial") {
            EXPECT_EQ(harness::readBytes(dir / ("out/" + fs::path(output.path).filename().string())),
                      harness::readBytes(output.path));
        }
    }
}

// An output's name: the format's extension in place of .vork (any case) or after
// any other name, below the folder, and never outside it.
TEST(Names, OutputsGoBelowTheirFolderAndNeverOutside) {
    struct Case {
        const char* folder;
        const char* relative;
        vork::ImageFormat format;
        const char* path;  // nullptr: refused
    };
    const Case cases[] = {
        {"out", "a.vork", vork::ImageFormat::tiff, "out/a.tif"},
        {"out", "sub/b.VORK", vork::ImageFormat::png, "out/sub/b.png"},
        {"out", "c", vork::ImageFormat::pbm, "out/c.pbm"},
        {"out", "x.txt", vork::ImageFormat::pdf, "out/x.txt.pdf"},
        {"./out/", "a.vork", vork::ImageFormat::tiff, "out/a.tif"},
        {"out", "d/../e.vork", vork::ImageFormat::tiff, "out/e.tif"},
        {"out", "../x.vork", vork::ImageFormat::tiff, nullptr},
        {"out", "a/../../x.vork", vork::ImageFormat::tiff, nullptr},
        {"out", "/etc/x.vork", vork::ImageFormat::tiff, nullptr},
        {"out/sub", "../x.vork", vork::ImageFormat::tiff, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " + " + c.relative);
        const vork::OutputName name = vork::outputFor(c.folder, c.relative, c.format);
        if (c.path == nullptr) {
            EXPECT_EQ(name.status.code, vork::StatusCode::cannotWrite) << name.path;
        } else {
            EXPECT_TRUE(name.status.ok()) << name.status.message;
            EXPECT_EQ(name.path, c.path);
        }
    }
}

// A name that is not UTF-8 is shown with U+FFFD and given exactly in "_bytes",
// in the tool's lines as in the archive layer's record.
TEST(Parity, NamesThatAreNotUtf8KeepTheirBytes) {
    Scratch dir;
    const std::string input = dir / "caf\xe9.vork";
    harness::writeBytes(input, fileTable().front().bytes);
    const nlohmann::json line = nlohmann::json::parse(vork::reportJson(vork::checkFile(input, false)));
    EXPECT_EQ(line["path_bytes"], hexOf(input)) << line;
}

}  // namespace

// Helpers for driving the built `vork` binary: running it, a scratch folder per
// test, test images, and reading PNG, TIFF and PBM back with their own libraries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vork/vork.h"

namespace harness {

// The tool's exit codes as the README documents them, written out here rather
// than taken from vork/archive/exit_codes.h: scripts rely on the numbers, so a changed
// one must fail the tests.
namespace exitcodes {
inline constexpr int kOk = 0, kUsage = 2, kUnreadable = 3, kInvalid = 4, kCannotWrite = 5, kCannotEncode = 6,
                     kTruncated = 7, kNoMemory = 8, kOverMemoryLimit = 9;
}  // namespace exitcodes

struct Run {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the tool with these arguments (no shell word splitting: each is quoted),
// after the shell commands in `setup` (for example limits), run in the same shell.
Run runTool(const std::vector<std::string>& args, const std::string& setup = "");

// Runs a bash script in `folder` with $VORK set to the tool; for pipes, FIFOs,
// process substitution and signals. Its standard output and error are captured.
Run runScript(const std::string& script, const std::filesystem::path& folder);

// A fresh folder, removed when the object goes.
class Scratch {
public:
    Scratch();
    ~Scratch();
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// The image as a VORK file, coded with the encoder's defaults (a failure fails
// the test).
std::vector<uint8_t> vorkFile(const vork::Bitmap& image);

// A VORK file whose coded data the decoder finds invalid after row 0 (the same
// bytes every time).
std::vector<uint8_t> invalidVorkFile();

// A page-like image: text-ish blocks, rules, blank bands (repeated rows), noise.
vork::Bitmap pageImage(uint32_t width, uint32_t height, uint32_t seed);

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> readBytes(const std::string& path);

// Bit 1 = black throughout.
void writePbm(const std::string& path, const vork::Bitmap& bitmap);
vork::Bitmap readPbm(const std::string& path);
vork::Bitmap readPng(const std::string& path);  // any PNG, black = grey below 128
struct TiffFacts {
    uint16_t compression = 0;
    uint16_t photometric = 0;
    uint16_t bitsPerSample = 0;
    bool hasResolution = false;
    float xResolution = 0;
    float yResolution = 0;
    uint16_t resolutionUnit = 0;
    std::string description;  // ImageDescription
};
vork::Bitmap readTiff(const std::string& path, TiffFacts* facts = nullptr);
// A PNG's pHYs and tEXt chunks, read with libpng.
struct PngFacts {
    bool hasPhys = false;
    uint32_t xPerMetre = 0;
    uint32_t yPerMetre = 0;
    int unit = -1;
    std::map<std::string, std::string> text;
};
PngFacts readPngFacts(const std::string& path);

// SHA-256 (OpenSSL) of the pixels as a PBM raster: rows of ceil(width/8) bytes, 1 = black.
std::string pixelSha256(const vork::Bitmap& bitmap);

// True when this process is root; tests of permissions then run the tool as nobody.
bool runningAsRoot();
// A shell prefix that runs the tool as an unprivileged user when the tests run as root.
std::string asUnprivileged();

// 8-bit grey PNG with the given pixels, width x height bytes.
void writeGreyPng(const std::string& path, uint32_t width, uint32_t height,
                  const std::vector<uint8_t>& grey);

// A TIFF of bitmap in one of several layouts, written with libtiff itself.
struct TiffLayout {
    uint16_t bitsPerSample;  // 1 or 8
    uint16_t photometric;    // PHOTOMETRIC_MINISWHITE or PHOTOMETRIC_MINISBLACK
    uint16_t compression;
    uint16_t orientation;    // ORIENTATION_TOPLEFT or ORIENTATION_BOTLEFT
    uint32_t rowsPerStrip = 8;
};
void writeTiff(const std::string& path, const vork::Bitmap& bitmap, const TiffLayout& layout);

// The JSON objects of JSON lines (check --json, a report), empty lines skipped.
std::vector<nlohmann::json> jsonLines(const std::string& text);
// The records of a report's lines that are a file's own ("record": "page"): not
// the entries left alone, not the summaries.
std::vector<nlohmann::json> pageRecords(const std::vector<nlohmann::json>& lines);

// Files in a folder (recursively), relative names, sorted.
std::vector<std::string> listFiles(const std::filesystem::path& folder);

// Pixel-compares; on a difference, says where.
std::string compareBitmaps(const vork::Bitmap& expected, const vork::Bitmap& actual);

}  // namespace harness

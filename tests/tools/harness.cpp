/*
 * Drives the built tool through a shell and moves test images in and out of PBM, PNG and TIFF
 * files. The image readers all end in a one-bit `vork::Bitmap` where a set pixel is black, so the
 * comparison and the hash work on an image whatever format it came from. Each tool or script run
 * gets a scratch folder of its own for captured output, read back before the folder goes. File
 * readers that detect a failure throw, while a failure inside the vork library is recorded as a
 * gtest failure and the helper carries on.
 */
#include "tests/tools/harness.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <png.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace harness {

namespace {

// Single quotes turn off all shell expansion but cannot contain a single quote, so one in the
// argument closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. An
// empty argument becomes '' and still counts as an argument.
std::string quote(const std::string& arg) {
    std::string quoted = "'";
    for (char c : arg) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a shell command with its output and errors captured in `capture`.
Run runCaptured(const std::string& command, const Scratch& capture) {
    // The redirections stand at the end, so they bind to the last command only: output of earlier
    // setup commands is not captured. Input comes from /dev/null so that a tool reading standard
    // input sees its end at once instead of waiting.
    const std::string redirected = command + " >" + quote(capture / "out") + " 2>" +
                                   quote(capture / "err") + " </dev/null";
    const int status = std::system(redirected.c_str());
    Run run;
    // A shell reports a child killed by a signal as 128 plus its number; the second branch gives
    // the same number when the shell process itself dies that way. Signal 11 reads as 139 in both
    // cases.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = slurp(capture / "out");
    run.err = slurp(capture / "err");
    return run;
}

}  // namespace

Run runTool(const std::vector<std::string>& args, const std::string& setup) {
    Scratch capture;
    // `setup` is pasted in unquoted and with no separator, so it must bring its own: "ulimit -v
    // 100000; " or a command prefix ending in a space.
    std::string command = setup + quote(VORK_TOOL);
    for (const std::string& arg : args) command += " " + quote(arg);
    return runCaptured(command, capture);
}

Run runScript(const std::string& script, const fs::path& folder) {
    // The script and its captured output live here and not in `folder`, so a listing of `folder`
    // shows only what the test put there.
    Scratch capture;
    {
        // The inner block closes the stream, which flushes the script to disk before bash opens
        // it.
        std::ofstream file(capture.path() / "script.sh");
        // Exit code 99 marks a failed cd, apart from the tool's documented codes. There is no `set
        // -e`, so a script runs on after a failing command and its last command decides the exit
        // code. VORK is not exported: programs the script starts do not see it.
        file << "set -u\ncd " << quote(folder.string()) << " || exit 99\nVORK=" << quote(VORK_TOOL)
             << "\n" << script << "\n";
    }
    return runCaptured("bash " + quote(capture / "script.sh"), capture);
}

Scratch::Scratch() {
    // mkdtemp overwrites the X's in place, hence the mutable string, and creates the folder with
    // access for its owner only.
    std::string pattern = (fs::temp_directory_path() / "vork-tool-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

Scratch::~Scratch() {
    // The error_code overload keeps the destructor from throwing when something cannot be removed.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

vork::Bitmap pageImage(uint32_t width, uint32_t height, uint32_t seed) {
    vork::Bitmap bitmap;
    EXPECT_TRUE(vork::makeBitmap(width, height, 1, &bitmap).ok());
    // The same seed gives the same image everywhere: the mt19937 sequence is fixed by the
    // standard, and plain remainders avoid the library-dependent distributions. Adding, dropping
    // or reordering a draw changes every pixel after it.
    std::mt19937 random(seed);
    // Lines of "words" separated by blank bands.
    for (uint32_t top = 2; top + 6 < height; top += 9 + random() % 5) {
        uint32_t x = 1 + random() % 6;
        while (x + 3 < width) {
            const uint32_t word = 2 + random() % 14;
            // The height is drawn anew at each test of the condition; only the draw at `top + 5`
            // decides whether a sixth row appears.
            for (uint32_t y = top; y < top + 5 + random() % 2 && y < height; ++y) {
                for (uint32_t dx = 0; dx < word && x + dx < width; ++dx) {
                    // About one pixel in seven stays white, which breaks the words into short,
                    // irregular runs.
                    if ((random() % 7) != 0) bitmap.setPixel(x + dx, y, true);
                }
            }
            x += word + 2 + random() % 6;
        }
    }
    // A full-width rule, a vertical rule and a solid block: long runs.
    if (height > 4) {
        for (uint32_t x = 0; x < width; ++x) bitmap.setPixel(x, height - 3, true);
    }
    // Needs a width of at least 1, since the subtraction is unsigned.
    for (uint32_t y = 0; y < height; ++y) bitmap.setPixel(width - 1, y, true);
    // For 64x40 the block covers rows 13 to 17 and columns 16 to 31; below a height of 8 it is
    // empty.
    for (uint32_t y = height / 3; y < height / 3 + height / 8; ++y) {
        for (uint32_t x = width / 4; x < width / 2; ++x) bitmap.setPixel(x, y, true);
    }
    return bitmap;
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> readBytes(const std::string& path) {
    const std::string text = slurp(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

void writePbm(const std::string& path, const vork::Bitmap& bitmap) {
    std::ofstream out(path, std::ios::binary);
    out << "P4\n# test image\n" << bitmap.width << " " << bitmap.height << "\n";
    // PBM rows are padded only to a whole byte, so 10 pixels take 2 bytes, whatever the bitmap's
    // stride.
    const std::size_t tight = (bitmap.width + 7) / 8;
    for (uint32_t y = 0; y < bitmap.height; ++y) {
        out.write(reinterpret_cast<const char*>(bitmap.row(y)), std::streamsize(tight));
    }
}

vork::Bitmap readPbm(const std::string& path) {
    const std::vector<uint8_t> bytes = readBytes(path);
    // The header's tokens, with netpbm's comments (from '#' to the end of a line) between them.
    std::size_t at = 0;
    // Loops because a comment may be followed by more blanks or another comment. It stops on the
    // whitespace after the token without consuming it, and returns an empty string at the end of
    // the data, on which stoul throws.
    auto token = [&]() {
        for (;;) {
            while (at < bytes.size() && std::isspace(bytes[at])) ++at;
            if (at >= bytes.size() || bytes[at] != '#') break;
            while (at < bytes.size() && bytes[at] != '\n') ++at;
        }
        std::string text;
        while (at < bytes.size() && !std::isspace(bytes[at])) text += char(bytes[at++]);
        return text;
    };
    const std::string magic = token();
    if (magic != "P4") throw std::runtime_error(path + ": not a P4 PBM");
    // Each declarator is evaluated in full before the next, so the first token is the width and
    // the second the height.
    const uint32_t width = uint32_t(std::stoul(token())), height = uint32_t(std::stoul(token()));
    // Exactly one whitespace byte separates the height from the raster. Skipping more would eat
    // pixels, since a raster byte may itself be 0x20 or 0x0A.
    const std::size_t start = at + 1;
    vork::Bitmap bitmap;
    EXPECT_TRUE(vork::makeBitmap(width, height, 1, &bitmap).ok());
    // The raster is copied as one block, so this relies on makeBitmap, called with 1, leaving no
    // padding beyond PBM's own. Bytes after the raster are ignored.
    if (bytes.size() < start + bitmap.pixels.size()) throw std::runtime_error(path + ": short PBM");
    std::copy(bytes.begin() + long(start), bytes.begin() + long(start + bitmap.pixels.size()),
              bitmap.pixels.begin());
    return bitmap;
}

vork::Bitmap readPng(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        throw std::runtime_error(path + ": " + image.message);
    }
    // Asking for 8-bit grey makes libpng convert palette, colour and 16-bit images, so one
    // threshold serves them all: 127 is black, 128 white.
    image.format = PNG_FORMAT_GRAY;
    std::vector<uint8_t> grey(std::size_t(image.width) * image.height);
    if (!png_image_finish_read(&image, nullptr, grey.data(), 0, nullptr)) {
        throw std::runtime_error(path + ": " + image.message);
    }
    vork::Bitmap bitmap;
    EXPECT_TRUE(vork::makeBitmap(image.width, image.height, 1, &bitmap).ok());
    for (uint32_t y = 0; y < image.height; ++y) {
        for (uint32_t x = 0; x < image.width; ++x) {
            if (grey[std::size_t(y) * image.width + x] < 128) bitmap.setPixel(x, y, true);
        }
    }
    return bitmap;
}

vork::Bitmap readTiff(const std::string& path, TiffFacts* facts) {
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr) throw std::runtime_error(path + ": TIFFOpen failed");
    uint32_t width = 0, height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TiffFacts local;
    // Lets the code below fill in the facts unconditionally when the caller wants none.
    TiffFacts& f = facts != nullptr ? *facts : local;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &f.compression);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PHOTOMETRIC, &f.photometric);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &f.bitsPerSample);
    // Counts as present only when both tags are there; without the first, the second is not read.
    f.hasResolution = TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &f.xResolution) == 1 &&
                      TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &f.yResolution) == 1;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &f.resolutionUnit);
    const char* description = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_IMAGEDESCRIPTION, &description) == 1 && description != nullptr) {
        // The text belongs to libtiff and goes with TIFFClose, so it is copied here.
        f.description = description;
    }
    // The RGBA reader interprets photometric and orientation independently of the tool.
    std::vector<uint32_t> raster(std::size_t(width) * height);
    if (!TIFFReadRGBAImageOriented(tiff, width, height, raster.data(), ORIENTATION_TOPLEFT, 0)) {
        TIFFClose(tiff);
        throw std::runtime_error(path + ": TIFFReadRGBAImage failed");
    }
    TIFFClose(tiff);
    vork::Bitmap bitmap;
    EXPECT_TRUE(vork::makeBitmap(width, height, 1, &bitmap).ok());
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // The raster was requested top-left first, so row y starts at y * width. Black, white
            // and grey have equal channels, so green alone is enough.
            if (TIFFGetG(raster[std::size_t(y) * width + x]) < 128) bitmap.setPixel(x, y, true);
        }
    }
    return bitmap;
}

namespace {

// Kept free of objects with destructors: libpng reports errors by longjmp.
bool readPngChunks(std::FILE* file, PngFacts* facts, std::vector<std::pair<std::string, std::string>>* text) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Must come before the first call that reads the file: an error in any later libpng call lands
    // here.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    // Reads up to the first image data chunk, so text stored after the pixels is not collected.
    png_read_info(png, info);
    png_uint_32 x = 0, y = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &x, &y, &unit) != 0) {
        facts->hasPhys = true;
        facts->xPerMetre = x;
        facts->yPerMetre = y;
        facts->unit = unit;
    }
    png_textp chunks = nullptr;
    int count = 0;
    png_get_text(png, info, &chunks, &count);
    // The strings belong to `info`, so they are copied before it is destroyed.
    for (int i = 0; i < count; ++i) text->emplace_back(chunks[i].key, chunks[i].text);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

}  // namespace

PngFacts readPngFacts(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) throw std::runtime_error(path + ": cannot open");
    PngFacts facts;
    std::vector<std::pair<std::string, std::string>> text;
    const bool read = readPngChunks(file, &facts, &text);
    std::fclose(file);
    if (!read) throw std::runtime_error(path + ": not a PNG");
    // When a key occurs more than once, the last chunk wins.
    for (auto& [key, value] : text) facts.text[key] = value;
    return facts;
}

std::string pixelSha256(const vork::Bitmap& bitmap) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    const std::size_t tight = (std::size_t(bitmap.width) + 7) / 8;
    // Hashing row by row keeps stride padding out of the digest. The spare bits in a row's last
    // byte do count: for a width of 10, six bits of every second byte.
    for (uint32_t y = 0; y < bitmap.height; ++y) EVP_DigestUpdate(context, bitmap.row(y), tight);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

bool runningAsRoot() { return geteuid() == 0; }

// Root passes permission checks, so a test expecting "permission denied" needs this as the `setup`
// of runTool; hence the trailing space. The shell opens the capture files before setpriv drops
// privileges, so output is still captured, but a Scratch folder is closed to the new user until
// the test changes its mode.
std::string asUnprivileged() {
    return runningAsRoot() ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
}

void writeTiff(const std::string& path, const vork::Bitmap& bitmap, const TiffLayout& layout) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr) throw std::runtime_error(path + ": TIFFOpen failed");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, bitmap.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, bitmap.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, layout.bitsPerSample);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, layout.photometric);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, layout.compression);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, layout.orientation);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, layout.rowsPerStrip);
    const bool whiteIsZero = layout.photometric == PHOTOMETRIC_MINISWHITE;
    std::vector<uint8_t> line(layout.bitsPerSample == 8 ? bitmap.width : bitmap.stride);
    for (uint32_t row = 0; row < bitmap.height; ++row) {
        // With a bottom-left origin the file's first row is the image's last: of 40 rows, file row
        // 0 holds y = 39.
        const uint32_t y = layout.orientation == ORIENTATION_BOTLEFT ? bitmap.height - 1 - row : row;
        for (uint32_t x = 0; x < bitmap.width; ++x) {
            const bool black = bitmap.pixel(x, y);
            // The sample is 1 for black when white is zero, and for white when black is zero.
            const bool one = black == whiteIsZero;
            if (layout.bitsPerSample == 8) {
                line[x] = one ? 255 : 0;
            } else if (x % 8 == 0) {
                // The first pixel of each byte assigns instead of OR-ing, which clears what the
                // previous row left in the reused buffer. Pixel 9 then sets 0x40 in byte 1.
                line[x / 8] = uint8_t(one ? 0x80 : 0);
            } else if (one) {
                line[x / 8] |= uint8_t(0x80 >> (x % 8));
            }
        }
        TIFFWriteScanline(tiff, line.data(), row, 0);
    }
    // Writes out the last strip and the directory; the file is incomplete before this.
    TIFFClose(tiff);
}

void writeGreyPng(const std::string& path, uint32_t width, uint32_t height,
                  const std::vector<uint8_t>& grey) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_GRAY;
    // libpng reads width * height bytes from `grey` without knowing its size, so the vector must
    // hold at least that many.
    if (!png_image_write_to_file(&image, path.c_str(), 0, grey.data(), 0, nullptr)) {
        throw std::runtime_error(path + ": " + image.message);
    }
}

std::vector<nlohmann::json> jsonLines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // A malformed line throws, so a broken report cannot pass as a shorter one.
        if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

std::vector<nlohmann::json> pageRecords(const std::vector<nlohmann::json>& lines) {
    std::vector<nlohmann::json> pages;
    for (const nlohmann::json& line : lines) {
        // The default covers objects with no "record" key; a line that is not an object throws.
        if (line.value("record", "") == "page") pages.push_back(line);
    }
    return pages;
}

std::vector<std::string> listFiles(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) names.push_back(entry.path().lexically_relative(folder).string());
    }
    // Directory iteration has no specified order, so sorting makes lists comparable.
    std::sort(names.begin(), names.end());
    return names;
}

std::string compareBitmaps(const vork::Bitmap& expected, const vork::Bitmap& actual) {
    // Different sizes return early, because the loop below reads both images with the expected
    // image's bounds.
    if (expected.width != actual.width || expected.height != actual.height) {
        return "size " + std::to_string(actual.width) + "x" + std::to_string(actual.height) +
               ", expected " + std::to_string(expected.width) + "x" +
               std::to_string(expected.height);
    }
    std::size_t differences = 0;
    std::string first;
    for (uint32_t y = 0; y < expected.height; ++y) {
        for (uint32_t x = 0; x < expected.width; ++x) {
            if (expected.pixel(x, y) != actual.pixel(x, y)) {
                if (differences++ == 0) {
                    first = "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
                }
            }
        }
    }
    // An empty string means equal, so a test can compare the result with "" and have the
    // difference printed on failure.
    if (differences == 0) return "";
    return std::to_string(differences) + " pixels differ, first at " + first;
}

std::vector<uint8_t> vorkFile(const vork::Bitmap& image) {
    std::vector<uint8_t> bytes;
    const vork::Status status = vork::encode(image, {}, &bytes);
    // EXPECT and not ASSERT, which only works in functions returning void; after a failure the
    // bytes are still returned.
    EXPECT_TRUE(status.ok()) << status.message;
    return bytes;
}

// Coded data that the decoder rejects as invalid, found among random bodies behind
// a valid header (the search is deterministic).
std::vector<uint8_t> invalidVorkFile() {
    // Seeded once, outside the loop, so each attempt gets a new body while the whole search
    // repeats exactly.
    std::mt19937 random(1234);
    for (int attempt = 0; attempt < 5000; ++attempt) {
        std::vector<uint8_t> bytes = {'V', 'O', 'R', 'K', 0, 0, 0, 0, 0, 0, 0, 0,
                                      0,   0,   0,   0,   64, 0, 40, 0, 1, 0, 0, 0};
        for (int i = 0; i < 200; ++i) bytes.push_back(uint8_t(random()));
        vork::Bitmap bitmap;
        vork::DecodeResult result;
        // Other errors, successes and failures in row 0 are passed over, so callers get a file
        // that fails only after some rows. A change to the decoder can change which attempt is
        // returned.
        if (vork::decodeBuffer(bytes.data(), bytes.size(), {}, &bitmap, &result).code ==
            vork::StatusCode::invalidData &&
            result.failedStoredRow > 0) {
            return bytes;
        }
    }
    ADD_FAILURE() << "no invalid coded data found";
    return {};
}


}  // namespace harness

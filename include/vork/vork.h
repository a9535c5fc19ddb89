// Reading and writing VORK bilevel images from ordinary C++ programs.
//
// probe:  the 24-byte header's fields, as the toolkit's probe reports them.
// decode: the whole image into a Bitmap, with the result code the toolkit's
//         loader would give and, when the data ended early or went invalid, the
//         row where that happened.
// encode: a Bitmap into the bytes of a VORK file.
//
// Every function reports failure as a Status value with a message; none throws
// or aborts on bad input. Functions may be called from several threads at once,
// each call working on its own data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vork {

// ---------------------------------------------------------------- status

enum class StatusCode {
    ok = 0,
    unreadable,     // the file could not be opened or read
    notVork,        // the header lacks the magic "VORK" or version 1
    invalidData,    // the coded data is invalid, or the header describes no image
    noMemory,       // the image does not fit in memory
    unsupported,    // the encoder cannot code this image with these options
    invalidArgument,
    cannotWrite,    // an output file could not be written
};

struct Status {
    StatusCode code = StatusCode::ok;
    std::string message;  // empty when ok

    bool ok() const { return code == StatusCode::ok; }
    explicit operator bool() const { return ok(); }
    static Status success() { return Status{}; }
    static Status failure(StatusCode code, std::string message) {
        return Status{code, std::move(message)};
    }
};

// A short name for the code: "ok", "unreadable", "not-vork", ...
const char* statusCodeName(StatusCode code);

// ---------------------------------------------------------------- header

constexpr std::size_t kHeaderSize = 24;
constexpr uint32_t kFormatNumber = 31;  // the toolkit's number for this format

enum class Orientation : uint32_t {
    topDown = 4,   // rows are stored top row first
    bottomUp = 1,  // rows are stored bottom row first: flip vertically for display
};

// Which pixel value is black. A pixel's bit is an index into a two-entry palette.
enum class PaletteOrder {
    blackIsOne,  // entry 0 white, entry 1 black (any of flags bits 0-3 set)
    blackIsZero, // entry 0 black, entry 1 white (flags bits 0-3 clear)
};

struct HeaderInfo {
    bool isVork = false;   // magic "VORK" and version 1: the probe accepts the file
    uint32_t format = 0;   // kFormatNumber when isVork, else 0
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t version = 0;
    uint32_t flags = 0;
    uint32_t variant = 0;
    uint32_t imageSize = 0;          // height x width/8 with rows padded to 4 bytes
    Orientation orientation = Orientation::topDown;
    PaletteOrder palette = PaletteOrder::blackIsZero;
    uint8_t paletteEntries[8] = {};  // the two 4-byte entries handed to the host
    uint32_t escapeWidth = 3;        // 3 or 6 bits
    bool pairFlags = false;          // the variant puts a flag bit ahead of every row pair
    std::string compression;         // "VORK Proprietary" when isVork
    std::string refusal;             // why the probe refuses the file; empty when isVork
    uint8_t raw[kHeaderSize] = {};
};

// Parses a header in memory; fields are filled even when isVork is false.
// Fails only when fewer than kHeaderSize bytes are given.
Status probeBuffer(const uint8_t* data, std::size_t size, HeaderInfo* info);
Status probeFile(const std::string& path, HeaderInfo* info);

// ---------------------------------------------------------------- bitmaps

// Rows top to bottom as stored in `pixels`, `stride` bytes apart; pixel x of a row
// is bit 7 - (x mod 8) of byte x / 8 (the most significant bit is the leftmost
// pixel). Bits past `width` in a row are 0.
struct Bitmap {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;
    std::vector<uint8_t> pixels;  // stride x height bytes

    bool pixel(uint32_t x, uint32_t y) const {
        return (pixels[std::size_t(y) * stride + x / 8] >> (7 - x % 8)) & 1;
    }
    void setPixel(uint32_t x, uint32_t y, bool value) {
        uint8_t& byte = pixels[std::size_t(y) * stride + x / 8];
        const uint8_t bit = uint8_t(0x80 >> (x % 8));
        byte = value ? uint8_t(byte | bit) : uint8_t(byte & ~bit);
    }
    uint8_t* row(uint32_t y) { return pixels.data() + std::size_t(y) * stride; }
    const uint8_t* row(uint32_t y) const { return pixels.data() + std::size_t(y) * stride; }
};

// A blank bitmap (all bits 0); stride is ceil(width / 8) rounded up to rowAlignment.
Status makeBitmap(uint32_t width, uint32_t height, uint32_t rowAlignment, Bitmap* bitmap);

// ---------------------------------------------------------------- decoding

enum class PixelValues {
    paletteIndex,  // bits as stored: each is an index into the file's palette
    blackIsOne,    // the palette applied: 1 is black, 0 white (as in PBM and fax TIFF)
};

struct DecodeOptions {
    PixelValues values = PixelValues::blackIsOne;
    // Flip a bottom-up image so that row 0 is the top row for display.
    bool applyOrientation = true;
    uint32_t rowAlignment = 1;  // stride multiple: 1, 2, 4 or 8
};

enum class DecodeEnd {
    complete,       // every row was decoded
    dataEnded,      // the coded data ended before the last row: the rest is blank (also
                    // when the zero bits read past the end then tripped a refusal, for
                    // which loadResult is 0)
    invalidData,    // an invalid mode or escape: the rows from failedRow on are blank
    notDecoded,     // the decode did not start (header, file, memory)
};

struct DecodeResult {
    // What the toolkit's loader returns for this file: 1 (also when the data ends
    // early), 0 invalid data, -1 no memory, -7 header shorter than 24 bytes, -14 the
    // file does not open. A file whose magic or version the probe refuses is not
    // decoded (the toolkit never loads it) and gives 0 here.
    int32_t loadResult = 0;
    DecodeEnd end = DecodeEnd::notDecoded;
    uint32_t rowsDecoded = 0; // rows delivered by the decoder
    uint32_t rowsCoded = 0;   // rows taken from the coded data (a repeated pair counts once)
    // The row being coded when the decoder found the data ended or invalid, -1 if
    // neither; rows are counted as stored (bottom row first in a bottom-up file).
    int32_t failedRow = -1;
    // Rows decoded wholly from the file's data: all rows of a complete decode; after
    // an early end, the rows before the one in which the data ran out. Rows from
    // here to rowsDecoded were finished with zero bits; the rest are blank.
    uint32_t rowsIntact = 0;
    uint64_t fileSize = 0;    // bytes of input decoded, header included
    HeaderInfo header;
    bool truncated() const { return end == DecodeEnd::dataEnded; }
};

// Decodes a whole file. Rows the data never reached are filled with palette index 1,
// the colour every row starts with. The Status is ok also when the data ended early
// (result->end tells); it fails with notVork when the probe would refuse the file,
// invalidData when the coded data is invalid (bitmap holds the rows before it),
// unreadable when the file cannot be read.
Status decodeFile(const std::string& path, const DecodeOptions& options, Bitmap* bitmap,
                  DecodeResult* result);
Status decodeBuffer(const uint8_t* data, std::size_t size, const DecodeOptions& options,
                    Bitmap* bitmap, DecodeResult* result);

// ---------------------------------------------------------------- encoding

struct EncodeOptions {
    uint32_t variant = 2;        // 0, 1, or 2 and up: flag bits ahead of row pairs
    PaletteOrder palette = PaletteOrder::blackIsZero;
    Orientation orientation = Orientation::topDown;
    uint32_t escapeWidth = 3;    // 3 or 6
};

struct EncodeStats {
    uint64_t bytes = 0;        // file size, header included
    uint32_t rowsCoded = 0;
    uint32_t repeatedPairs = 0;
};

// Encodes a bitmap whose rows are top to bottom for display and whose bits are
// 1 for black. The palette and orientation options decide how the rows and bits
// are stored; a decode with the default DecodeOptions gives the bitmap back.
Status encode(const Bitmap& bitmap, const EncodeOptions& options, std::vector<uint8_t>* out,
              EncodeStats* stats = nullptr);

// The version of this library, "major.minor.patch".
const char* versionString();

}  // namespace vork

// Reading and writing VORK bilevel images from ordinary C++ programs (C programs
// and other languages: <vork/vork_c.h>, the same library behind a C API).
//
// Every decode answers one question first: what is this file? DecodeResult::verdict
// names it in the vocabulary every front end uses (complete, truncated, invalid,
// not-vork, ...), the Status says what went wrong in words, and the rows recovered
// from a damaged file are there to show (hasRecoveredRows).
//
// probe:  the 24-byte header's fields, as the toolkit's probe reports them.
// decode: the whole image into a Bitmap (decodeFile, decodeBuffer) or into the
//         caller's memory (decodeInto), with the verdict and, when the data ended
//         early or went invalid, the row where that happened.
// encode: a Bitmap into the bytes of a VORK file.
//
// Decoder: the streaming decoder under decode: open a path, bytes in memory or
//         a reader of your own, read the header, then take the rows one at a
//         time or through a callback that can cancel. Memory per decode is a few
//         rows whatever the height, and the input is read once, front to back.
// PushDecoder: the same decode for bytes that arrive when they do (a network
//         stream, an image loader fed in pieces): push them in, take the rows the
//         bytes so far make, and hear "needs more input" when they make no more.
//
// Every function reports failure as a Status value with a message; none throws
// or aborts on bad input, null output pointers included (invalidArgument), unless
// a pointer is documented as optional. Functions may be called from several
// threads at once, each call working on its own data; one Decoder is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// What a shared libvork exports; everything else in it is hidden.
#if defined(__GNUC__) && !defined(_WIN32)
#define VORK_API __attribute__((visibility("default")))
#else
#define VORK_API
#endif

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
    overMemoryLimit,  // the image needs more memory than DecodeOptions::maxMemory (or EncodeOptions') allows
    cancelled,      // a row callback asked to stop
    truncated,      // the input ends inside the header, after the magic: a VORK file cut off
};

// [[nodiscard]]: a Status left unread is a failure nobody hears of.
struct [[nodiscard]] Status {
    StatusCode code = StatusCode::ok;
    std::string message;  // empty when ok

    bool ok() const noexcept { return code == StatusCode::ok; }
    explicit operator bool() const noexcept { return ok(); }
    static Status success() { return Status{}; }
    static Status failure(StatusCode code, std::string message) {
        return Status{code, std::move(message)};
    }
};

// A short name for the code: "ok", "unreadable", "not-vork", ...
VORK_API const char* statusCodeName(StatusCode code) noexcept;

// ---------------------------------------------------------------- verdict

// What a file is, in the one vocabulary every front end uses (the tool, Python,
// the viewers, the browser). Every decode settles it (DecodeResult::verdict).
enum class Verdict {
    complete,         // every row decoded from the file's data
    truncated,        // the data ends early: in the coded rows, or inside the header after the magic
    invalid,          // the coded data is invalid from some row on
    notVork,          // no VORK header (no magic "VORK", another version, a short foreign file)
    empty,            // the input holds no byte at all
    noImage,          // a VORK header whose image is 0 pixels wide or high: nothing to show
    unreadable,       // the input could not be opened or read
    noMemory,         // the image does not fit in memory
    overMemoryLimit,  // the image needs more memory than DecodeOptions::maxMemory allows
    cancelled,        // not a file's state: the caller stopped the decode first
};

// "complete", "truncated", "invalid", "not-vork", "empty", "no-image",
// "unreadable", "no-memory", "over-memory-limit", "cancelled".
VORK_API const char* verdictName(Verdict verdict) noexcept;

// Some rows of the page were decoded from the file's data and can be shown: the
// page is damaged, not lost (truncated in the coded rows, or invalid).
inline bool hasRecoveredRows(Verdict verdict) noexcept {
    return verdict == Verdict::truncated || verdict == Verdict::invalid;
}

// ---------------------------------------------------------------- header

constexpr std::size_t kHeaderSize = 24;
constexpr uint32_t kFormatNumber = 31;  // the toolkit's number for this format

enum class Orientation : uint32_t {
    topDown = 4,   // rows are stored top row first
    bottomUp = 1,  // rows are stored bottom row first: flip vertically for display
};

// Where black is in the file's two-entry palette; a stored bit is an index into it.
enum class PaletteOrder {
    blackAtIndex1,  // entry 0 white, entry 1 black (any of flags bits 0-3 set)
    blackAtIndex0,  // entry 0 black, entry 1 white (flags bits 0-3 clear)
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
    PaletteOrder palette = PaletteOrder::blackAtIndex0;
    uint8_t paletteEntries[8] = {};  // the two 4-byte entries handed to the host
    uint32_t escapeWidth = 3;        // 3 or 6 bits
    bool pairFlags = false;          // the variant puts a flag bit ahead of every row pair
    std::string compression;         // "VORK Proprietary" when isVork
    std::string refusal;             // why the probe refuses the file; empty when isVork
    uint8_t raw[kHeaderSize] = {};
};

// Parses a header in memory; fields are filled even when isVork is false.
// Fewer than kHeaderSize bytes fail: with truncated when they begin as a VORK
// header does (the magic, and version 1 if they reach it), else with notVork.
// invalidArgument when info is null, or data is null with a size.
VORK_API Status probeBuffer(const uint8_t* data, std::size_t size, HeaderInfo* info);
VORK_API Status probeFile(const std::string& path, HeaderInfo* info);

// ---------------------------------------------------------------- bitmaps

// Rows top to bottom as stored in `pixels`, `stride` bytes apart; pixel x of a row
// is bit 7 - (x mod 8) of byte x / 8 (the most significant bit is the leftmost
// pixel). Bits past `width` in a row are 0.
struct Bitmap {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;
    std::vector<uint8_t> pixels;  // stride x height bytes

    bool pixel(uint32_t x, uint32_t y) const noexcept {
        return (pixels[std::size_t(y) * stride + x / 8] >> (7 - x % 8)) & 1;
    }
    void setPixel(uint32_t x, uint32_t y, bool value) noexcept {
        uint8_t& byte = pixels[std::size_t(y) * stride + x / 8];
        const uint8_t bit = uint8_t(0x80 >> (x % 8));
        byte = value ? uint8_t(byte | bit) : uint8_t(byte & ~bit);
    }
    uint8_t* row(uint32_t y) noexcept { return pixels.data() + std::size_t(y) * stride; }
    const uint8_t* row(uint32_t y) const noexcept { return pixels.data() + std::size_t(y) * stride; }
};

// A blank bitmap (all bits 0); stride is ceil(width / 8) rounded up to rowAlignment.
VORK_API Status makeBitmap(uint32_t width, uint32_t height, uint32_t rowAlignment, Bitmap* bitmap);

// ---------------------------------------------------------------- decoding

enum class PixelValues {
    paletteIndex,  // bits as stored: each is an index into the file's palette
    blackIsOne,    // the palette applied: 1 is black, 0 white (as in PBM and fax TIFF)
};

// The default memory bound of a decode: 256 MiB, room for a 600 dpi A0 page
// (70 MB); the largest header the format can hold, 65535 x 65535, needs 537 MB.
constexpr uint64_t kDefaultMaxMemory = uint64_t(256) << 20;

// The default pixel limit of a decode: 2^31 pixels (2 Gpx), room for a 600 dpi A0
// page (19866 x 28087, 558 Mpx) four times over. The format's largest header,
// 65535 x 65535, claims 4.3 Gpx: a few KB of data can make a decoder fill every
// row of it, which takes time whatever memory it is given, so it is refused first.
constexpr uint64_t kDefaultMaxPixels = uint64_t(1) << 31;

struct DecodeOptions {
    PixelValues values = PixelValues::blackIsOne;
    // Place a bottom-up image's rows so that row 0 is the top row for display.
    bool applyOrientation = true;
    uint32_t rowAlignment = 1;  // stride multiple: 1, 2, 4 or 8
    // Bytes a decode may allocate: the bitmap of a whole-image decode, the row
    // buffers of a streaming one. A header needing more fails with overMemoryLimit
    // before anything is allocated or read past the header. 0 means no bound.
    uint64_t maxMemory = kDefaultMaxMemory;
    // Pixels (width x height) a decode may take on: the bound of time, for every
    // decode, streaming and push ones included, whose memory does not grow with the
    // height. A header claiming more fails as over the memory bound does
    // (overMemoryLimit, verdict overMemoryLimit: a bound the caller set, not a fault
    // of the file), before anything is allocated or read past the header; a
    // whole-image decode whose bitmap is over maxMemory is refused by that first.
    // 0 means no limit.
    uint64_t maxPixels = kDefaultMaxPixels;
    // Whole-image decodes: rows from DecodeResult::rowsIntact on (as stored) come
    // back white, so that a damaged page shows only what was recovered. Without
    // it they hold what the decoder gave: the row the data ran out in finished
    // with zero bits, later rows palette index 1 (black in some files).
    bool whitenUnrecovered = false;
};

enum class DecodeEnd {
    complete,       // every row was decoded
    dataEnded,      // the coded data ended before the last row (what the rest holds: whitenUnrecovered)
    invalidData,    // an invalid mode or escape in failedStoredRow (the rows from there: likewise)
    notDecoded,     // the decode did not start (header, file, memory), or was cancelled first
    cancelled,      // a row callback stopped the decode
};

// What a decode found. verdict is the answer to read first; rowsIntact says how
// much of a damaged page (hasRecoveredRows) came from the file's data.
struct DecodeResult {
    // What the file is: set by every open and decode, and final at the end of the
    // decode. The Status says what went wrong in words; this names it.
    Verdict verdict = Verdict::unreadable;
    // For callers that compare with the toolkit only: what the toolkit's loader
    // (fltLoad) returns for this file. verdict and the Status say everything else
    // this does, and more. They go
    // together as: 1 with ok (end complete or dataEnded); 0 with invalidData, or
    // with notVork for a file the probe refuses (the toolkit never loads it), or
    // with ok and end dataEnded for a cut-off file whose zero bits past the end
    // read as an invalid mode (the toolkit calls it invalid, the data ran out
    // first); -1 with noMemory; -7 with notVork (header shorter than 24 bytes);
    // -14 with unreadable. overMemoryLimit and cancelled have no toolkit value: 0.
    int32_t toolkitResult = 0;
    DecodeEnd end = DecodeEnd::notDecoded;
    uint32_t rowsDecoded = 0; // rows delivered by the decoder
    uint32_t rowsCoded = 0;   // rows taken from the coded data (a repeated pair counts once)
    // The row in which the data ran out (rowsIntact) or which was found invalid, -1
    // if neither, counted as the file stores rows: in a bottom-up file stored row r is
    // bitmap row height - 1 - r when the orientation is applied.
    int32_t failedStoredRow = -1;
    // Rows decoded wholly from the file's data: all rows of a complete decode; after
    // an early end, the rows before the one in which the data ran out. Rows from
    // here to rowsDecoded were finished with zero bits; the rest are blank. Stored order.
    uint32_t rowsIntact = 0;
    uint64_t fileSize = 0;    // the input's size: the file's or the buffer's; from a reader, the bytes read
    HeaderInfo header;
    bool truncated() const noexcept { return end == DecodeEnd::dataEnded; }
};

// Decodes a whole file through a Decoder. Rows the data never reached are filled
// with palette index 1, the colour every row starts with. The Status is ok also
// when the data ended early (result->end tells); it fails with notVork when the
// probe would refuse the file, invalidData when the coded data is invalid (bitmap
// holds the rows before it), unreadable when the file cannot be read,
// overMemoryLimit when the bitmap would exceed options.maxMemory. bitmap may not
// be null; result may be.
VORK_API Status decodeFile(const std::string& path, const DecodeOptions& options, Bitmap* bitmap,
                  DecodeResult* result = nullptr);
VORK_API Status decodeBuffer(const uint8_t* data, std::size_t size, const DecodeOptions& options,
                    Bitmap* bitmap, DecodeResult* result = nullptr);

// Decodes a file in memory into the caller's pixels: row y of the image at
// pixels + y * stride, ceil(width / 8) bytes of it written (the bytes past them
// are left alone), rows the data never reached blank as in decodeBuffer (white
// with whitenUnrecovered). Learn the size first with probeBuffer; stride must be
// at least ceil(width / 8) and pixelsSize at least stride * (height - 1) +
// ceil(width / 8), else invalidArgument (verdict cancelled: the file was not
// judged) before anything is written. The same Status and result as
// decodeBuffer; maxMemory does not count the caller's pixels, maxPixels applies.
// pixels may not be null; result may be.
VORK_API Status decodeInto(const uint8_t* data, std::size_t size, const DecodeOptions& options,
                           uint8_t* pixels, std::size_t stride, std::size_t pixelsSize,
                           DecodeResult* result = nullptr);

// ---------------------------------------------------------------- streaming

// A caller's input: fills up to `count` bytes of `buffer` and returns how many it
// filled (fewer is fine, the decoder asks again), 0 at the end of the input, or a
// negative number for a read error. Called from the thread that drives the decode.
using ReadFunction = int64_t (*)(void* userData, uint8_t* buffer, std::size_t count);

// A row as the decoder hands it out. The pixels are valid until the next row.
struct Row {
    const uint8_t* pixels = nullptr;  // Decoder::rowBytes() bytes, in DecodeOptions::values
    uint32_t y = 0;            // the row's place in the bitmap (DecodeOptions::applyOrientation)
    uint32_t storedIndex = 0;  // its place in the file: rows come out in this order
    uint32_t height = 0;       // rows in the image: (storedIndex + 1) / height is the progress
};

// Return false to stop the decode (it ends with cancelled).
using RowCallback = std::function<bool(const Row& row)>;

// One decode, a row at a time: open, read header(), then call nextRow() until it
// returns false (or decodeRows() once), then read status() and result(). Rows come
// in the order the file stores them (bottom row first in a bottom-up file; Row::y
// says where each goes). The rows the decoder delivers are all it has: after an
// early end of the data or invalid data no further rows come; the bitmap's other
// rows are blank (blankByte()). Memory is fixed per decode: the decoder's trees
// and five rows of input plus three of output, whatever the height.
class VORK_API Decoder {
public:
    Decoder();
    ~Decoder();
    Decoder(Decoder&&) noexcept;
    Decoder& operator=(Decoder&&) noexcept;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Each reads the header and stops before the coded data; the input stays open
    // (a file, or the caller's memory, which must outlive the decode) until the
    // decode ends or the Decoder is closed or destroyed. Fails as decodeFile does
    // for the header: notVork, unreadable, overMemoryLimit, invalidArgument.
    Status openFile(const std::string& path, const DecodeOptions& options = {});
    Status openMemory(const uint8_t* data, std::size_t size, const DecodeOptions& options = {});
    Status openReader(ReadFunction read, void* userData, const DecodeOptions& options = {});

    bool isOpen() const noexcept;
    const HeaderInfo& header() const noexcept;  // valid after an open that read 24 bytes
    uint32_t rowBytes() const noexcept;  // ceil(width / 8): the bytes of every Row
    // The byte a row the data never reached holds, in DecodeOptions::values.
    uint8_t blankByte() const noexcept;

    // The next row; false at the end of the decode (status() and result() tell why).
    // A null row fails the decode with invalidArgument.
    bool nextRow(Row* row);
    // Every row left, through the callback; returns status(), cancelled when the
    // callback returned false.
    Status decodeRows(const RowCallback& onRow);
    // Every row left into the caller's memory, as decodeInto places them: rows
    // `stride` bytes apart from `pixels` (pixelsSize bytes, at least stride x
    // (height - 1) + rowBytes()), each at Row::y; rows the data never reached
    // blank (blankByte()), and with the open's DecodeOptions::whitenUnrecovered
    // those not decoded wholly from the data white. Returns status(); a buffer too
    // small fails with invalidArgument before any row, and ends the decode.
    Status decodeInto(uint8_t* pixels, std::size_t stride, std::size_t pixelsSize);
    // Rows delivered so far over the height, 0 to 1.
    double progress() const noexcept;
    // Rows known so far to be decoded wholly from the file's data, in stored order:
    // a row handed out is intact when its storedIndex is below this (the rows
    // finished with zero bits after the data ran out are not). At the end of the
    // decode it is result().rowsIntact.
    uint32_t rowsIntact() const noexcept;

    // The verdict so far: ok while rows come and after a complete or cut-off decode.
    Status status() const;
    // Valid at the end of the decode; rowsDecoded etc. count as it goes.
    const DecodeResult& result() const noexcept;
    // Ends the decode early: gives back the decoder's memory and closes the input.
    void close();

private:
    friend class PushDecoder;
    friend struct WholeImage;
    struct State;
    // The rest of the decode into the caller's rows (decodeInto and the
    // whole-image functions, through WholeImage).
    Status collectInto(uint8_t* pixels, std::size_t stride, DecodeResult* result);
    std::unique_ptr<State> state_;
};

// The whole image, as decodeFile gives it, from a reader of your own: the input
// is read once, front to back, and never held whole.
VORK_API Status decodeReader(ReadFunction read, void* userData, const DecodeOptions& options,
                             Bitmap* bitmap, DecodeResult* result = nullptr);

// A delivered row's colour changes, as the decoder found them while it rebuilt
// the row: the ascending positions x below the width where pixel x differs from
// pixel x - 1, a pixel of value valueBefore (in the decode's pixel values)
// standing before the row. A coder that works from changes (Group 4) takes them
// as they are instead of scanning the row's bits again.
struct RowChanges {
    uint32_t storedIndex = 0;             // the row, as stored
    const uint16_t* positions = nullptr;  // valid during the call only
    uint32_t count = 0;
    // 0 or 1: the colour the decoder starts each row from (palette index 1), so
    // that the lists are handed over as it keeps them, without a copy.
    uint8_t valueBefore = 0;
};
using RowChangesFunction = void (*)(void* userData, const RowChanges& changes);

// Rows up to this width have their changes listed; the decoder finds wider rows'
// changes on their bits, and lists none.
constexpr uint32_t kMaxListedWidth = 8192;

// decodeReader, and with every delivered row `onRowChanges` called right after
// the row with its changes (a row the data gives twice, twice), when the image is
// at most kMaxListedWidth wide and not 0; never for wider ones. Rows the decode
// blanks or whitens afterwards are not called again: their changes are none.
VORK_API Status decodeReader(ReadFunction read, void* userData, const DecodeOptions& options,
                             RowChangesFunction onRowChanges, void* changesData, Bitmap* bitmap,
                             DecodeResult* result = nullptr);

// ---------------------------------------------------------------- push decoding

// What PushDecoder::next has for the caller.
enum class PushEvent {
    needsInput,  // the bytes pushed so far make nothing more: push more, or finish()
    header,      // the header has been read and accepted (header(), rowBytes()): once, first
    row,         // a row, in the Row given; its pixels are valid until the next call
    end,         // the decode has ended: status() and result() say how, as for a Decoder
};

// A decode fed by the caller: bytes go in with push() as they arrive, in pieces of
// any size, and next() gives what they make, with no thread and no read function.
// The rows, verdict and result are those of a Decoder reading the same bytes,
// however they are split. Memory is bounded as a Decoder's (twice its fixed part,
// since the decoder's state is kept to go back to when a row pair needs more bytes
// than have come) plus the bytes pushed and not yet decoded; a row pair is only
// decoded when enough bytes for it are in, so a stream that holds back bytes keeps
// them until then. One thread at a time.
//
//     PushDecoder decoder;
//     Status opened = decoder.open(options);
//     while (more input) {
//         decoder.push(bytes, count);
//         Row row;
//         for (PushEvent e; (e = decoder.next(&row)) != PushEvent::needsInput && e != PushEvent::end;)
//             if (e == PushEvent::row) use(row);
//     }
//     decoder.finish();   // then next() until end, as above
class VORK_API PushDecoder {
public:
    PushDecoder();
    ~PushDecoder();
    PushDecoder(PushDecoder&&) noexcept;
    PushDecoder& operator=(PushDecoder&&) noexcept;
    PushDecoder(const PushDecoder&) = delete;
    PushDecoder& operator=(const PushDecoder&) = delete;

    // Starts a decode (a decode already open is closed first): invalidArgument for
    // options a Decoder refuses, noMemory.
    Status open(const DecodeOptions& options = {});
    // Takes a copy of the next size bytes of the file. invalidArgument when no
    // decode is open, data is null with a size, or after finish(). Bytes after
    // the end of the decode are counted (result().fileSize) and dropped.
    Status push(const uint8_t* data, std::size_t size);
    // No more input: the bytes pushed are the whole file.
    void finish() noexcept;
    // The next event; needsInput only before finish().
    PushEvent next(Row* row);

    bool isOpen() const noexcept;                 // open and not yet at its end
    bool headerKnown() const noexcept;            // the header event has come
    const HeaderInfo& header() const noexcept;    // valid once headerKnown()
    uint32_t rowBytes() const noexcept;
    uint8_t blankByte() const noexcept;
    uint32_t rowsIntact() const noexcept;         // as Decoder::rowsIntact
    std::size_t bufferedBytes() const noexcept;   // pushed bytes held now
    Status status() const;
    const DecodeResult& result() const noexcept;
    // Ends the decode early (cancelled, as Decoder::close) and gives back its memory.
    void close();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// ---------------------------------------------------------------- damaged pages

// The one way every front end shows a damaged page (hasRecoveredRows), and the
// one way it words the damage. A page shows the rows decoded wholly from the
// file's data as decoded and every other row white: the rows the data ran out in
// or went invalid in, finished with zero bits, and the rows never reached. A
// whole-image decode does it with DecodeOptions::whitenUnrecovered; a consumer
// that takes the rows one at a time (Decoder::nextRow, PushDecoder::next) does it
// with these.

// Rows [top, top + count) of the page as displayed (Row::y).
struct RowBand {
    uint32_t top = 0;
    uint32_t count = 0;
    bool contains(uint32_t y) const noexcept { return y >= top && y - top < count; }
};

// Whether a row as it is handed out shows as decoded: it came wholly from the
// file's data. rowsIntact is the decoder's rowsIntact() just after the row came,
// which is final for every row handed out so far, so a consumer that paints each
// row once paints it white or as decoded right then.
inline bool isRecovered(const Row& row, uint32_t rowsIntact) noexcept {
    return row.storedIndex < rowsIntact;
}

// The streaming form of DecodeOptions::whitenUnrecovered: at the end of a decode,
// the rows a consumer that painted the first `rowsReceived` rows as they came (in
// stored order, each at Row::y) must paint white so that its page is the one a
// whole-image decode with whitenUnrecovered gives. They are the stored rows from
// result.rowsIntact up to rowsReceived, one band in display order: at the bottom
// of a top-down page, at the top of a bottom-up one whose rows were flipped
// (applyOrientation as the decode's DecodeOptions had it). The rows it never
// received are not in the band (a consumer that starts from a white page has
// them); rowsReceived = header.height gives every row whitenUnrecovered makes
// white. An empty band for a complete page.
VORK_API RowBand unrecoveredRows(const DecodeResult& result, uint32_t rowsReceived,
                                 bool applyOrientation = true) noexcept;

// The words for a page whose data ends early in the coded rows (verdict
// truncated with an ok Status, end dataEnded), which every front end uses:
// "data ends early in row 812 of 2200: 812 rows complete, 1 partly decoded, the
// rest left blank"; a bottom-up file's row is counted as stored, which the text
// says ("... of 2200 (rows counted as stored, bottom row first): ..."). Any other
// result's damage is the Status's message.
VORK_API std::string truncationText(const DecodeResult& result);

// ---------------------------------------------------------------- encoding

struct EncodeOptions {
    uint32_t variant = 2;        // 0, 1, or 2 and up: flag bits ahead of row pairs
    PaletteOrder palette = PaletteOrder::blackAtIndex0;
    Orientation orientation = Orientation::topDown;
    // Bits of the escape of the third run-length digit: 3 or 6, or 0 to choose: 3,
    // unless a run of the image is longer than 3 bits can spell (a run over 4128
    // pixels, such as a blank row of a 600 dpi page), then 6.
    uint32_t escapeWidth = 0;
    // Bytes the encode may allocate (0: no bound): the bitmap's copy in storage
    // order, the plan of the rows not yet written (rows are planned and written a
    // piece at a time), the coder's trees and the coded file itself. An encode that
    // would need more stops with StatusCode::overMemoryLimit.
    uint64_t maxMemory = 0;
    // Called as rows are coded with the rows done so far (of height); returning
    // false stops the encode with StatusCode::cancelled. May be empty.
    std::function<bool(uint32_t rowsDone, uint32_t height)> progress;
};

struct EncodeStats {
    uint64_t bytes = 0;        // file size, header included
    uint32_t rowsCoded = 0;
    uint32_t repeatedPairs = 0;
    uint32_t escapeWidth = 0;  // the escape width written: 3 or 6
};

// Encodes a bitmap whose rows are top to bottom for display and whose bits are
// 1 for black. The palette and orientation options decide how the rows and bits
// are stored; a decode with the default DecodeOptions gives the bitmap back.
// Options outside their enums fail with invalidArgument. out may not be null;
// stats may be.
VORK_API Status encode(const Bitmap& bitmap, const EncodeOptions& options, std::vector<uint8_t>* out,
              EncodeStats* stats = nullptr);

// The version of this library, "major.minor.patch".
VORK_API const char* versionString() noexcept;

}  // namespace vork

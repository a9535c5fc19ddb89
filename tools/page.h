// One VORK page, from the input, streamed through the decoder, to a verdict (and a
// bitmap, or only a pixel hash), and from there to an output: the steps `info
// --check`, `check`, `decode`, `convert` and the documents share, so that they all
// judge a file the same way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/image_io.h"
#include "tools/input_file.h"
#include "tools/output_file.h"
#include "tools/resolution.h"
#include "vork/vork.h"

namespace tool {

// What a file is, for every subcommand alike.
enum class Verdict {
    complete,    // every row decoded from the file's data
    truncated,   // the data ends early
    // The file ends inside its header, after the magic: cut off before its size is
    // known, so no row can be shown. Named and counted as truncated.
    truncatedInHeader,
    invalid,     // the coded data is invalid
    notVork,     // no VORK header, or a header that gives no image (0 wide or high)
    unreadable,  // the file could not be opened or read
    noMemory,
    overMemoryLimit,  // the image needs more than the memory limit allows
};

const char* verdictName(Verdict verdict);  // "complete", "truncated", "invalid", "not-vork", ...
int exitCodeFor(Verdict verdict);
// Decoded in part: a damaged page has rows recovered to show and a size to show them in.
inline bool isDamaged(Verdict verdict) {
    return verdict == Verdict::truncated || verdict == Verdict::invalid;
}

struct DecodedPage {
    Verdict verdict = Verdict::unreadable;
    std::string detail;         // why it is not complete; empty when complete
    vork::DecodeResult result;  // the decode's outcome (header, rows, result code)
    // Top row first, 1 = black. A damaged page holds its intact rows, the rest white:
    // the rows a partial output shows and its pixel hash covers. Empty from checkPage.
    vork::Bitmap bitmap;
};

// True when the input ends inside its header and what is there begins as a VORK
// header does: the magic, and version 1 if the cut comes after it. The library calls
// every header under 24 bytes not VORK (as the toolkit does); for an archive's keeper
// such a file is a VORK file cut off, and the tool says truncated (truncatedInHeader).
// Peeks at the header, takes nothing from the stream.
bool endsInVorkHeader(InputStream& stream);
// The page of such a file: truncatedInHeader, no size, no rows, the bytes there.
DecodedPage pageCutInHeader(InputStream& stream);

// Reads `input` once ("-" is standard input), streaming it through the decoder,
// and decodes it into a bitmap, allocating at most maxMemory bytes for it (0: no
// bound).
DecodedPage decodePage(const std::string& input, uint64_t maxMemory = vork::kDefaultMaxMemory);

// The verdict without a bitmap, and with `hash` the pixel hash (empty when the
// page was not decoded), taken as the rows come: memory stays fixed whatever the
// height. A bottom-up page's hash begins with its last stored row, so for that
// one alone the rows are kept (in a bitmap bounded by maxMemory).
DecodedPage checkPage(const std::string& input, std::string* hash = nullptr,
                      uint64_t maxMemory = vork::kDefaultMaxMemory);

// The rest of a decode opened on `stream`, checked as checkPage does (no hash):
// for a caller that shows the header first (info).
DecodedPage checkOpenedPage(vork::Decoder& decoder, const vork::Status& opened,
                            const InputStream& stream);

// How a page becomes an output.
struct OutputOptions {
    ImageFormat format = ImageFormat::png;
    DpiSetting dpi;
    bool partial = false;  // write damaged pages too, marked as partial
    ExistingOutput existing = ExistingOutput::refuse;
    PdfOptions pdf;  // a PDF output's title, date and PDF/A, defaults filled (pdfDefaults)
};

struct WrittenPage {
    vork::Status status;  // failed: nothing was written
    PageResolution resolution;
    uint64_t bytes = 0;
    bool written = false;
};

// The note an output of a damaged page carries: "partial page (truncated): ...".
std::string partialNote(const DecodedPage& page);

// Writes a decoded page to a planned output. A damaged page is refused unless
// options.partial, and then carries a note that it is partial.
WrittenPage writePage(const DecodedPage& page, const OutputPlan& plan, const OutputOptions& options);

// "data ends early in row 812 of 2200: 812 rows complete, 1 partly decoded, the rest left blank"
std::string describeTruncation(const vork::DecodeResult& result);

}  // namespace tool

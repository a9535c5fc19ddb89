// One VORK page, from the input, streamed through the decoder, to a verdict (and a
// bitmap, or only a pixel hash), and from there to an output: the steps every
// front end shares (the tool's info --check, check, decode, convert and documents),
// so that they all judge a file the same way. The verdict is the library's
// (vork::Verdict); what only a reader of paths knows (an input that cannot be read
// on its way) is unreadable here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vork/archive/g4.h"
#include "vork/archive/image_io.h"
#include "vork/archive/input_file.h"
#include "vork/archive/output_file.h"
#include "vork/archive/pdf_writer.h"
#include "vork/archive/resolution.h"
#include "vork/vork.h"

namespace vork {

// The stored rows' colour changes as the decoder found them (1 = black, white
// before each row), kept beside the bitmap of a page to be coded in Group 4, so
// that its strip is coded from them instead of from the bitmap's bits. Empty when
// they were not kept (rows wider than vork::kMaxListedWidth, more changes than
// changesBound, or an output of another format).
struct PageChanges {
    std::vector<uint16_t> positions;  // the rows' lists one after the other
    std::vector<uint32_t> rowEnds;    // stored row s ends at rowEnds[s], starts at rowEnds[s - 1] (or 0)
};

struct DecodedPage {
    Verdict verdict = Verdict::unreadable;
    std::string detail;         // why it is not complete; empty when complete
    vork::DecodeResult result;  // the decode's outcome (header, rows, result code)
    // Top row first, 1 = black. A damaged page holds its intact rows, the rest white:
    // the rows a partial output shows and its pixel hash covers. Empty from checkPage.
    vork::Bitmap bitmap;
    PageChanges changes;  // from decodePage for a TIFF or PDF output only

    // Rows to show: complete, or damaged with its size known (not a header cut off).
    bool hasRows() const {
        return verdict == Verdict::complete ||
               (hasRecoveredRows(verdict) && result.header.isVork && result.header.width != 0 &&
                result.header.height != 0);
    }
    // Damaged with rows recovered: a partial output can show them.
    bool damaged() const { return verdict != Verdict::complete && hasRows(); }
};

// Reads `input` once ("-" is standard input), streaming it through the decoder,
// and decodes it into a bitmap, allocating at most maxMemory bytes for it (0: no
// bound).
DecodedPage decodePage(const std::string& input, uint64_t maxMemory = vork::kDefaultMaxMemory);
// The same for an output in `format`: a TIFF or PDF page keeps its rows' changes
// too, within changesBound, for its coding (codePage).
DecodedPage decodePage(const std::string& input, uint64_t maxMemory, ImageFormat format);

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

// The page as a document holds it (vork/archive/g4.h): its Group 4 strip, coded
// once, and its metadata: size, `dpi`, `source`, and for a damaged page the
// partial note (partialNote) and what happened ("truncated: ..."). A page with no
// rows to show (neither complete nor damaged) fails with invalidArgument; a strip
// that would hold more than maxStrip bytes (0: no bound) fails with overMemoryLimit
// before it does, its memory given back.
vork::Status codePage(const DecodedPage& page, unsigned dpi, const std::string& source, G4Page* out,
                      uint64_t maxStrip = 0);

// What a file costs, so that a memory bound can cover all of it: the bitmap (rows
// padded to 4 bytes, as the decoder makes them), and for writing it the output in
// memory (a PBM or PNG about the bitmap's size; a TIFF or PDF its Group 4 strip
// and the file around it, up to three strips' worth). A Group 4 strip takes at
// most some 6 bits a pixel (two runs of one pixel each in horizontal mode), so a
// strip is allowed what the bound leaves after the bitmap, a third of it (for the
// strip, the file and its growth), and never more than 6 bits a pixel.
uint64_t bitmapBytes(uint32_t width, uint32_t height);
uint64_t stripBound(uint32_t width, uint32_t height, uint64_t maxMemory);
uint64_t writeCost(uint32_t width, uint32_t height, ImageFormat format, uint64_t maxMemory);
// The changes a page to be coded in Group 4 may keep (PageChanges, both lists):
// its bitmap's bytes and a word a row, and no more than maxMemory leaves beside
// the bitmap and writeCost; 0 for rows too wide to list.
uint64_t changesBound(uint32_t width, uint32_t height, uint64_t maxMemory);

// What converting `input` to `format` under maxMemory costs (bitmapBytes plus
// writeCost, and for a TIFF or PDF changesBound), from its header peeked; a file
// that cannot be read or is no VORK page costs nothing beyond reading. For a
// batch's memory pool (vork/archive/job_pool.h).
uint64_t convertCost(const std::string& input, ImageFormat format, uint64_t maxMemory);
// What checking it costs: the rows as they come, or with `hash` for a bottom-up
// page the bitmap (checkPage); with `ocr` the bitmap of every page (recognition
// reads the page whole).
uint64_t checkCost(const std::string& input, bool hash, bool ocr = false);

// How a page becomes an output.
struct OutputOptions {
    ImageFormat format = ImageFormat::png;
    DpiSetting dpi;
    bool partial = false;  // write damaged pages too, marked as partial
    ExistingOutput existing = ExistingOutput::refuse;
    PdfOptions pdf;  // a PDF output's title, date and PDF/A, defaults filled (pdfDefaults)
    // A PDF's text layer: the page's recognised text, drawn invisibly over its image (none: null).
    const ocr::PageText* text = nullptr;
    std::string ocrDataPath;  // where the text layer's font is; empty: the engine's default
    // Bytes the page's bitmap and its writing may take together (0: no bound): a
    // page whose output would pass it is refused with overMemoryLimit (writeCost).
    uint64_t maxMemory = 0;
    // The source the output is made from: written into it (vork/archive/provenance.h);
    // pixelSha256 is filled from the page written.
    Provenance provenance;
};

struct WrittenPage {
    vork::Status status;  // failed: nothing was written
    PageResolution resolution;
    uint64_t bytes = 0;
    bool written = false;
};

// The note an output of a damaged page carries, the one wording every output and
// document uses: "partial page (truncated): <detail>; rows from row N on (as
// stored) are blank".
std::string partialNote(const DecodedPage& page);

// Writes a decoded page to a planned output. A damaged page is refused unless
// options.partial, and then carries a note that it is partial. A file output goes
// into `held` unnamed when given (writeOutput).
WrittenPage writePage(const DecodedPage& page, const OutputPlan& plan, const OutputOptions& options,
                      PendingOutputs* held = nullptr);

// "data ends early in row 812 of 2200: 812 rows complete, 1 partly decoded, the rest left blank"
std::string describeTruncation(const vork::DecodeResult& result);

}  // namespace vork

// Documents of several VORK pages: one multi-page PDF or TIFF (Group 4) made
// from a list of page files, each page with its own size and resolution. Pages
// are decoded (as every front end judges them, vork/archive/page.h) and coded in
// parallel; the document is written only when every page is sound, or, when
// damaged pages are accepted, with the rows they hold and the damage noted in
// the document's metadata.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vork/archive/image_io.h"
#include "vork/archive/output_file.h"
#include "vork/archive/page.h"
#include "vork/archive/pdf_writer.h"
#include "vork/archive/provenance.h"
#include "vork/archive/resolution.h"

namespace vork {

struct PageOutcome;

struct DocumentOptions {
    ImageFormat format = ImageFormat::pdf;  // pdf or tiff
    bool partial = false;  // keep damaged pages (recovered rows) instead of stopping
    PdfOptions pdf;        // title and date default to the output's name and the pages' dates
    DpiSetting dpi;        // each page's resolution: none, a number, or the guess
    ExistingOutput existing = ExistingOutput::refuse;
    // An existing document whose provenance names exactly these sources, in this
    // order, with the same sizes and SHA-256, and whose pages read back to the pixel
    // hashes it holds, is left as it is (skipped); any other file there is a
    // conflict (exit code 5), left as it is too.
    bool skipExisting = false;
    // Each page's name in its provenance: its path below the run's root, in page
    // order; empty: each page as given (vork/archive/provenance.h).
    std::vector<std::string> names;
    unsigned jobs = 0;  // pages decoded at once; 0: one per core
    // Bytes the document may take (0: no bound): the pages decoded at once draw
    // their bitmaps and strips from it as one pool, and the strips kept for the
    // document with the file made of them must fit in it too.
    uint64_t maxMemory = uint64_t(1) << 30;
    ocr::OcrRequest ocr;  // recognised pages: a PDF's text layer, a sidecar (ocr_pages.h)
    // Called on the page's worker as each page is done (decoded, coded, recognised),
    // for a progress display; may be empty.
    std::function<void(const PageOutcome&)> pageDone;
    // Where the document's file and its sidecar go once written: null, each named
    // before makeDocument returns; else added to it unnamed (writeOutput), the
    // result saying written for the part done, and the caller finishes them
    // (documentNamed then says whether the document got its name).
    PendingOutputs* held = nullptr;
};

struct PageOutcome {
    std::string source;
    bool decoded = false;  // read and judged: verdict is set (not for a skipped or refused document)
    Verdict verdict = Verdict::unreadable;
    std::string detail;  // why it is not complete
    bool hasRows = false;  // complete, or damaged with rows recovered (DecodedPage::hasRows)
    PageResolution resolution;
    ocr::PageOcr ocr;  // what recognition made of it, when asked for
    // What the document says of the page's source: its name, size and SHA-256, and
    // the pixel hash of the page written (or, skipped, found); hashes empty when unknown.
    Provenance provenance;

    bool damaged() const { return verdict != Verdict::complete && hasRows; }
};

struct DocumentResult {
    vork::Status status;              // ok when the document was written
    std::vector<PageOutcome> pages;   // in document order
    bool written = false;
    uint64_t bytes = 0;
    int exitCode = 0;  // 0, or why the document failed or is damaged (vork/archive/exit_codes.h)
    std::size_t decoded = 0;  // pages decoded; fewer than all when a signal stopped the document
    bool skipped = false;   // skipExisting found this document whole: nothing decoded or written
    bool conflict = false;  // skipExisting found another file there: left as it is
};

// At a stop (SIGINT or SIGTERM: vork/archive/stop.h) no further page is started and no
// document is written: the result is cancelled with the signal's exit code.
DocumentResult makeDocument(const std::vector<std::string>& pages, const std::string& output,
                            const DocumentOptions& options);

// The PDF settings with what was not given filled in as every document has it:
// the title is the output's name without its extension, the date the newest
// page's modification time, so that the same pages give the same bytes. A page
// read from a stream has no such time: the date is then the time of writing.
PdfOptions pdfDefaults(PdfOptions given, const std::vector<std::string>& pages,
                       const std::string& output);

// How many threads to use: the number asked for, else one per core, at most one a file.
unsigned threadCount(unsigned asked, std::size_t files);

// Names compared with runs of digits as numbers: page2 before page10.
bool naturalLess(const std::string& a, const std::string& b);

// Lines for a report: one per page that failed or is damaged, naming it.
std::vector<std::string> describeDocumentPages(const DocumentResult& result);

// "converted", "partial", "skipped", "failed" or "conflict", as a file's outcome.
const char* documentOutcome(const DocumentResult& result);

// The document's record as one JSON line: document and output (its path), outcome,
// exit code, bytes, the number of pages, and "sources": for every page, in order,
// its input, its name in the provenance, its verdict, the source's SHA-256 and the
// pixel hash written (vork verify proves a document against these).
std::string documentRecordJson(const std::string& output, const DocumentResult& result);

}  // namespace vork

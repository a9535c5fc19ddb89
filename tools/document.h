// Documents of several VORK pages: one multi-page PDF or TIFF (Group 4) made
// from a list of page files, each page with its own size and resolution. Pages
// are decoded and coded in parallel; the document is written only when every
// page is sound, or, when damaged pages are accepted, with the rows they hold
// and the damage noted in the document's metadata.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/image_io.h"
#include "tools/pdf_writer.h"
#include "vork/page.h"

namespace tool {

struct DocumentOptions {
    ImageFormat format = ImageFormat::pdf;  // pdf or tiff
    bool partial = false;  // keep damaged pages (recovered rows) instead of stopping
    PdfOptions pdf;        // title and date default to the output's name and the pages' dates
    // The resolution of a page of this size, 0 when unknown.
    std::function<double(uint32_t width, uint32_t height)> dpiFor;
    unsigned jobs = 0;  // pages decoded at once; 0: one per core
};

struct PageOutcome {
    std::string source;
    vork::Status status;      // why the page failed (it then stopped the document)
    vork::DecodeResult result;
    bool damaged = false;     // data ended early or went invalid
    std::string damage;       // what happened, when damaged
    double dpi = 0;
};

struct DocumentResult {
    vork::Status status;              // ok when the document was written
    std::vector<PageOutcome> pages;   // in document order
    bool written = false;
    int exitCode = 0;                 // for the tool: 0, or why the document failed or is damaged
};

DocumentResult makeDocument(const std::vector<std::string>& pages, const std::string& output,
                            const DocumentOptions& options);

// Names compared with runs of digits as numbers: page2 before page10.
bool naturalLess(const std::string& a, const std::string& b);

// Lines for a report: one per page that failed or is damaged, naming it.
std::vector<std::string> describeDocumentPages(const DocumentResult& result);

}  // namespace tool

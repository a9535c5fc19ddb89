// `vork merge OUT PAGES...`: one PDF or multi-page TIFF (Group 4) from VORK pages.
// The document options are shared with `convert --document-per-folder`.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "vork/archive.h"

namespace vork::cli {

// What a user sets for a document on the command line.
struct DocumentFlags {
    bool partial = false;
    bool overwrite = false;
    bool pdfa = false;
    std::string title;
    std::string created;  // YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS, UTC
    std::string dpi;      // a number, "auto", or empty for none (vork/archive/resolution.h)
    unsigned jobs = 0;
    uint64_t maxMemory = uint64_t(1) << 30;  // bytes all page decodes together may allocate
    bool ocr = false;            // recognise the pages' text
    std::string ocrLang = "eng"; // languages, joined by '+'
    std::string ocrSidecar;      // alto, hocr, txt or empty for none
    std::string report;          // merge's JSON lines, a page a line; empty: none
};
// merge's options. convert has --partial, --overwrite, --dpi and --jobs of its
// own and no --title (it would name every output alike): it takes only the PDF
// ones, for its documents and its one-page PDFs alike.
void addDocumentFlags(CLI::App* command, DocumentFlags* flags);
void addPdfFlags(CLI::App* command, DocumentFlags* flags);
// --ocr, --ocr-lang and --ocr-sidecar, for merge and convert alike.
void addOcrFlags(CLI::App* command, DocumentFlags* flags);
// --ocr-lang, as every command that recognises text takes it.
void addOcrLanguageOption(CLI::App* command, std::string* languages);
// What the OCR flags ask for outputs of `format`, checked before any page is
// decoded: the sidecar's name, a PDF or a sidecar to keep the text in, and the
// recognition module, languages and font there. The message says what is wrong.
vork::Status ocrRequest(const DocumentFlags& flags, ImageFormat format, ocr::OcrRequest* request);
// The note for a run that recognises pages with no resolution, or empty.
std::string ocrDpiNote(const DocumentFlags& flags, const DpiSetting& dpi);
// The PDF ones alone (--pdfa, --title, --created), for a PDF of one page too;
// fails for a date it cannot read.
vork::Status pdfOptions(const DocumentFlags& flags, PdfOptions* pdf);
// makeDocument with a progress bar over the pages when `shown` (recognition is
// seconds a page): on a terminal a bar, elsewhere a line a page on standard error.
DocumentResult makeDocumentWithProgress(const std::vector<std::string>& pages, const std::string& output,
                                        DocumentOptions options, bool shown);
// The options for makeDocument; fails for a date it cannot read.
vork::Status documentOptions(const DocumentFlags& flags, ImageFormat format, DocumentOptions* options);

struct MergeArgs {
    std::string output;
    std::vector<std::string> pages;
    std::string filesFrom;       // more pages, one a line, after PAGES
    bool nullSeparated = false;  // --files-from's names end in NUL
    std::string shard;           // K/N: make the document only in its share (by OUT's name)
    bool skipExisting = false;   // leave OUT when it is this document, whole
    std::string format;  // empty: from OUT's extension
    DocumentFlags document;
};
CLI::App* addMergeCommand(CLI::App& app, MergeArgs* args);
int runMerge(const MergeArgs& args);

}  // namespace vork::cli

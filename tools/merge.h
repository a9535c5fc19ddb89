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
};
// merge's options. convert has --partial, --overwrite, --dpi and --jobs of its
// own and no --title (it would name every output alike): it takes only the PDF
// ones, for its documents and its one-page PDFs alike.
void addDocumentFlags(CLI::App* command, DocumentFlags* flags);
void addPdfFlags(CLI::App* command, DocumentFlags* flags);
// The PDF ones alone (--pdfa, --title, --created), for a PDF of one page too;
// fails for a date it cannot read.
vork::Status pdfOptions(const DocumentFlags& flags, PdfOptions* pdf);
// The options for makeDocument; fails for a date it cannot read.
vork::Status documentOptions(const DocumentFlags& flags, ImageFormat format, DocumentOptions* options);

struct MergeArgs {
    std::string output;
    std::vector<std::string> pages;
    std::string format;  // empty: from OUT's extension
    DocumentFlags document;
};
CLI::App* addMergeCommand(CLI::App& app, MergeArgs* args);
int runMerge(const MergeArgs& args);

}  // namespace vork::cli

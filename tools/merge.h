// `vork merge OUT PAGES...`: one PDF or multi-page TIFF (Group 4) from VORK pages.
// The document options are shared with `convert --document-per-folder`.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "tools/document.h"

namespace tool {

// What a user sets for a document on the command line.
struct DocumentFlags {
    bool partial = false;
    bool pdfa = false;
    std::string title;
    std::string created;  // YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS, UTC
    double dpi = 0;
    unsigned jobs = 0;
};
// For a batch of documents (convert) without --title, which would name them all
// alike, and --jobs, which convert has already.
void addDocumentFlags(CLI::App* command, DocumentFlags* flags, bool batch = false);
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

}  // namespace tool

// `vork convert --document-per-folder`: one document (PDF, or multi-page TIFF
// with --format tiff) per folder of VORK pages.
#pragma once

#include <CLI/CLI.hpp>

#include "commands.h"
#include "merge.h"

namespace vork::cli {

struct ConvertDocumentArgs {
    bool documentPerFolder = false;
    DocumentFlags document;  // --pdfa, --created; the rest comes from convert's own options
};
// The options convert gains for documents.
void addConvertDocumentOptions(CLI::App* convert, ConvertDocumentArgs* args);

// Documents named by folder: a folder below a SRC folder that holds VORK files
// gives DIR/<its path below SRC>.<ext>; the SRC folder's own pages give
// DIR/<SRC's name>.<ext>; a file named as SRC is a document of one page. Pages
// are in natural order of their names (page2 before page10). Names from
// --files-from keep their whole path below DIR and make their folders' documents
// together; --shard keeps the documents whose output name falls in the share;
// --skip-existing and --report work on whole documents (vork/archive/document.h).
int runConvertDocuments(const ConvertArgs& convert, const ConvertDocumentArgs& args);

}  // namespace vork::cli

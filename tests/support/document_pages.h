// Real document pages for round trips: pages of PDF manuals shipped with the
// system's packages, rendered once with ghostscript into a cache folder of the build
// tree and reused by later tests. Without a PDF, a PostScript page of our own text
// is rendered instead, so tests never lack pages. POSIX only (it runs gs).
#pragma once

#include <string>
#include <vector>

#include "test_images.h"

namespace testsupport {

struct DocumentPage {
    std::string name;  // e.g. "libtasn1-p3-300dpi"
    Bitmap image;      // PBM bits as they stand: 1 = black ink, 0 = paper
};

// A handful of pages at dpi (200 or 300 are the ones tests use). Fails (empty) only
// when ghostscript itself cannot render; *why then says what went wrong.
std::vector<DocumentPage> documentPages(int dpi, size_t maxPages, std::string* why = nullptr);

// The cache folder (the build tree's, passed in by the build), made if missing.
std::string pageCacheFolder();

// The PDF that a package's documentation folder holds (the first .pdf, else the
// first .pdf.gz, unpacked as name.pdf into cacheFolder), or "" when there is none.
std::string packagePdf(const std::string& folder, const std::string& name, const std::string& cacheFolder);

// The PDF and page number a page of documentPages was rendered from; false for our
// own text page, which has no PDF.
bool pageSource(const std::string& pageName, std::string* pdf, int* page);

// Renders page (every page when 0) of input at dpi into the PBM file output, under
// a private name first, then renamed: processes running at once never read a
// half-written page. *why (may be null) says what went wrong.
bool renderPage(const std::string& input, int page, int dpi, const std::string& output, std::string* why);

}  // namespace testsupport

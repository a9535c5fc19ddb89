// Recognition of the pages a run writes: each page's text found right after its
// decode, drawn invisibly over its image in the PDF (pdf_writer.h) and kept in a sidecar
// beside the output (ALTO, hOCR or plain text) under the rules of every output:
// never over an existing file unless asked, written whole or not at all. A page
// whose recognition fails keeps its image; the failure is in its report.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vork/archive/document.h"
#include "vork/archive/ocr.h"
#include "vork/archive/output_file.h"

namespace vork::ocr {

// "alto", "hocr", "txt"; false for anything else.
bool parseSidecarFormat(const std::string& name, SidecarFormat* format);
// "xml", "hocr", "txt"; empty for none.
const char* sidecarExtension(SidecarFormat format);
// The sidecar of `output`: its name with the extension replaced ("scan/page.pdf"
// -> "scan/page.xml"); empty for none.
std::string sidecarPath(const std::string& output, SidecarFormat format);

// What a run checks before it decodes anything: the recognition module, every
// language asked for, and the font of the text layer (for PDF outputs) are there.
// Fails with unsupported, saying what is missing and what is installed.
Status checkOcrRequest(const OcrRequest& request, bool pdf);

// Recognises one decoded page at its resolution (0: none, kDefaultOcrDpi then);
// `text` gets the words, the result what the report says of them.
PageOcr recognisePage(const Bitmap& bitmap, unsigned dpi, const OcrOptions& options, PageText* text);

// The sidecar of `output` cannot be written (it exists and may not be replaced,
// its place is no file, or the output is a stream): the reason, checked before
// the page is decoded. Success when no sidecar is asked for.
Status sidecarRefused(const OcrRequest& request, const std::string& output, ExistingOutput existing);

// A sidecar is asked for and no file is at its place: --skip-existing then makes
// again an output that exists (its sidecar's write failed after it was named).
bool sidecarMissing(const OcrRequest& request, const std::string& output);

// Writes the sidecar of `output` for its pages' texts (atomically, as every
// output; into `held` unnamed when given, as writeOutput); nothing when none is
// asked for.
Status writeSidecar(const OcrRequest& request, const std::string& output,
                    const std::vector<PageText>& texts, ExistingOutput existing,
                    PendingOutputs* held = nullptr);

// The report's "ocr" member of a page: null when recognition was not asked for,
// else ran, ok, language, words, mean_confidence, dpi, dpi_assumed (and detail).
nlohmann::json ocrJson(const PageOcr& page);

}  // namespace vork::ocr

namespace vork {

// A document's report, a JSON line a page: record ("document_page"), document, page (1-based), source,
// verdict, dpi, ocr; then the document's own record (documentRecordJson: record ("document"),
// document, output, outcome, pages, written, bytes, exit_code, sources, detail).
std::vector<std::string> documentReportLines(const std::string& output, const DocumentResult& result);

// Lines for a report: one per page whose recognition failed, naming it.
std::vector<std::string> describeRecognition(const DocumentResult& result);
// "N words recognised on M pages", for a summary.
std::string describeWords(const DocumentResult& result);

}  // namespace vork

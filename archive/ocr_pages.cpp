// Recognition of the pages a run writes, and the sidecars and report of it
// (vork/archive/ocr_pages.h).
#include "vork/archive/ocr_pages.h"

#include <algorithm>

#include "vork/archive/json_line.h"

namespace vork::ocr {

namespace {

// Splits at each plus sign and keeps empty parts: "eng+deu" gives eng and deu, "eng+" gives eng
// and an empty name, and an empty list gives one empty name. checkOcrRequest looks each of them
// up, the empty ones too.
std::vector<std::string> languagesOf(const std::string& list) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= list.size()) {
        // Without a further plus, find gives npos; min brings it down to the list's size, so that
        // start then passes the size and ends the loop instead of wrapping round to 0.
        const std::size_t plus = std::min(list.find('+', start), list.size());
        names.push_back(list.substr(start, plus - start));
        start = plus + 1;
    }
    return names;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text.empty() ? "none" : text;
}

std::string fileName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Names match exactly, case included. For an unknown name *format is left as it was; "none" is not
// accepted as a name.
bool parseSidecarFormat(const std::string& name, SidecarFormat* format) {
    if (name == "alto") *format = SidecarFormat::alto;
    else if (name == "hocr") *format = SidecarFormat::hocr;
    else if (name == "txt") *format = SidecarFormat::txt;
    else return false;
    return true;
}

const char* sidecarExtension(SidecarFormat format) {
    switch (format) {
        case SidecarFormat::alto: return "xml";
        case SidecarFormat::hocr: return "hocr";
        case SidecarFormat::txt: return "txt";
        case SidecarFormat::none: break;
    }
    return "";
}

// The last extension gives way to the sidecar's: "scans/a.pdf" with alto becomes "scans/a.xml". A
// dot in a folder's name does not count, so "v1.2/page" becomes "v1.2/page.xml", and neither does
// one right after the slash: "out/.page" becomes "out/.page.xml".
std::string sidecarPath(const std::string& output, SidecarFormat format) {
    if (format == SidecarFormat::none) return {};
    const std::size_t slash = output.find_last_of('/');
    const std::size_t dot = output.find_last_of('.');
    const bool hasExtension =
        dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (hasExtension ? output.substr(0, dot) : output) + "." + sidecarExtension(format);
}

// Tells whether recognition can run before any page is tried: the module and its languages first,
// then the font if the output is a PDF. A request that is not enabled returns at once and so never
// loads the module.
Status checkOcrRequest(const OcrRequest& request, bool pdf) {
    if (!request.enabled) return Status::success();
    const std::vector<std::string> installed = availableLanguages(request.options.dataPath);
    if (installed.empty()) {
        // The module's own message says what could not be loaded.
        PageText text;
        Bitmap probe;
        // availableLanguages gives only an empty list when the module is not loaded, with no
        // reason. Recognising a bitmap of one pixel brings the reason out as a status; should that
        // succeed, the message goes without one.
        Status status = makeBitmap(1, 1, 1, &probe);
        if (status) status = recognise(probe, 0, request.options, &text);
        return Status::failure(StatusCode::unsupported,
                               "text recognition is not available" +
                                   (status ? std::string() : ": " + status.message));
    }
    // Every language of the list must be installed; the first that is not ends the check, and the
    // message lists those that are.
    for (const std::string& language : languagesOf(request.options.language)) {
        if (std::find(installed.begin(), installed.end(), language) == installed.end()) {
            return Status::failure(StatusCode::unsupported,
                                   "no recognition data for the language \"" + language +
                                       "\"; installed: " + joined(installed));
        }
    }
    if (pdf) {
        // The font itself is dropped here; only whether it can be had matters.
        GlyphlessFont font;
        const Status status = glyphlessFont(request.options.dataPath, &font);
        if (!status) return status;
    }
    return Status::success();
}

// A failed recognition is no error to the caller: it is told in the result's ok and detail, and
// *text is replaced either way.
PageOcr recognisePage(const Bitmap& bitmap, unsigned dpi, const OcrOptions& options, PageText* text) {
    PageOcr page;
    page.ran = true;
    page.language = options.language;
    page.dpiAssumed = dpi == 0;
    page.dpi = dpi != 0 ? dpi : kDefaultOcrDpi;
    *text = PageText{};
    // Passes the dpi as given, 0 included, while page.dpi holds the default that stands for it in
    // the report.
    const Status status = recognise(bitmap, dpi, options, text);
    if (!status) {
        // The page keeps its image; it is searchable nowhere, and the report says so.
        *text = PageText{};
        // The text has no words but still carries the page's size, resolution and language.
        text->width = bitmap.width;
        text->height = bitmap.height;
        text->dpi = page.dpi;
        text->language = options.language;
        page.detail = status.message;
        return page;
    }
    page.ok = true;
    page.words = text->wordCount();
    page.meanConfidence = text->meanConfidence();
    return page;
}

// Success means that nothing stands in the way; nothing is written here. The path comes from
// sidecarPath, as in writeSidecar, so both speak of the same file.
Status sidecarRefused(const OcrRequest& request, const std::string& output, ExistingOutput existing) {
    if (!request.enabled || request.sidecar == SidecarFormat::none) return Status::success();
    if (planOutput(output).kind != OutputPlan::Kind::file) {
        return Status::failure(StatusCode::cannotWrite,
                               "a sidecar goes beside an output file; " + output + " is a stream");
    }
    const std::string path = sidecarPath(output, request.sidecar);
    const OutputPlan plan = planOutput(path);
    // Holds success until something refuses. A failure of the plan itself goes before the message
    // about an existing file.
    Status refused = plan.status;
    if (refused && plan.exists && existing != ExistingOutput::overwrite) {
        refused = Status::failure(StatusCode::cannotWrite, existsMessage());
    }
    if (refused) return refused;
    return Status::failure(refused.code, "cannot write " + path + ": " + refused.message);
}

bool sidecarMissing(const OcrRequest& request, const std::string& output) {
    if (!request.enabled || request.sidecar == SidecarFormat::none) return false;
    return !planOutput(sidecarPath(output, request.sidecar)).exists;
}

// Takes the texts of all pages of the output into one file. A failure keeps its code and gains the
// sidecar's path.
Status writeSidecar(const OcrRequest& request, const std::string& output,
                    const std::vector<PageText>& texts, ExistingOutput existing, PendingOutputs* held) {
    if (!request.enabled || request.sidecar == SidecarFormat::none) return Status::success();
    const std::string path = sidecarPath(output, request.sidecar);
    // Only the output's file name goes in, without its folder.
    const SidecarSource source{fileName(output), std::string("vork ") + versionString(), 1};
    std::string text;
    switch (request.sidecar) {
        case SidecarFormat::alto: text = altoXml(texts, source); break;
        case SidecarFormat::hocr: text = hocr(texts, source); break;
        case SidecarFormat::txt: text = plainText(texts); break;
        case SidecarFormat::none: break;
    }
    const Status status = writeOutput(planOutput(path), std::vector<uint8_t>(text.begin(), text.end()),
                                      existing, 0, held);
    if (status) return status;
    return Status::failure(status.code, "cannot write " + path + ": " + status.message);
}

// A page on which recognition never ran gives a JSON null, which sets it apart from one that ran
// and failed, an object with ok false.
nlohmann::json ocrJson(const PageOcr& page) {
    if (!page.ran) return nullptr;
    nlohmann::json json = {{"ran", true},
                           {"ok", page.ok},
                           {"language", page.language},
                           {"words", page.words},
                           {"mean_confidence", page.meanConfidence},
                           {"dpi", page.dpi},
                           {"dpi_assumed", page.dpiAssumed}};
    if (!page.detail.empty()) json["detail"] = page.detail;
    return json;
}

}  // namespace vork::ocr

namespace vork {

// One JSON line for each page that was started, then the document's own record, which comes last
// even when there are no pages.
std::vector<std::string> documentReportLines(const std::string& output, const DocumentResult& result) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < result.pages.size(); ++i) {
        const PageOutcome& page = result.pages[i];
        if (page.source.empty()) continue;  // never started: a signal stopped the document
        // The number is the page's place in the document, so skipped pages leave gaps: with the
        // second never started, the third is still 3.
        nlohmann::json line = {{"record", "document_page"}, {"document", output}, {"page", i + 1}, {"source", page.source}};
        line["verdict"] = page.decoded ? nlohmann::json(verdictName(page.verdict)) : nlohmann::json(nullptr);
        // An unknown resolution is written as null, not as 0.
        line["dpi"] = page.resolution.dpi != 0 ? nlohmann::json(page.resolution.dpi) : nlohmann::json(nullptr);
        line["ocr"] = ocr::ocrJson(page.ocr);
        if (!page.detail.empty()) line["detail"] = page.detail;
        lines.push_back(jsonLine(line));
    }
    lines.push_back(documentRecordJson(output, result));
    return lines;
}

std::vector<std::string> describeRecognition(const DocumentResult& result) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < result.pages.size(); ++i) {
        const ocr::PageOcr& ocr = result.pages[i].ocr;
        // Only pages where recognition ran and failed give a line.
        if (!ocr.ran || ocr.ok) continue;
        lines.push_back("page " + std::to_string(i + 1) + " " + result.pages[i].source +
                        ": text recognition failed: " + ocr.detail + " (the page is kept, without text)");
    }
    return lines;
}

// Pages whose recognition succeeded count even without words: 120 words, 0 words and a failed page
// give "120 words recognised on 2 pages".
std::string describeWords(const DocumentResult& result) {
    uint64_t words = 0;
    std::size_t pages = 0;
    for (const PageOutcome& page : result.pages) {
        if (!page.ocr.ok) continue;
        words += page.ocr.words;
        ++pages;
    }
    return std::to_string(words) + " words recognised on " + std::to_string(pages) +
           (pages == 1 ? " page" : " pages");
}

}  // namespace vork

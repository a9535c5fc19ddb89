#include "vork/archive/document.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include "vork/archive/exit_codes.h"
#include "vork/archive/job_pool.h"
#include "vork/archive/json_line.h"
#include "vork/archive/ocr_pages.h"
#include "vork/archive/pixel_hash.h"
#include "vork/archive/stop.h"
#include "vork/archive/verify.h"

namespace vork {

bool naturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digitA = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        const bool digitB = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (!digitA || !digitB) {
            if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i, ++j;
            continue;
        }
        // Numbers of any length: skip leading zeros, then the longer is larger.
        std::size_t startA = i, startB = j;
        while (startA < a.size() && a[startA] == '0') ++startA;
        while (startB < b.size() && b[startB] == '0') ++startB;
        std::size_t endA = startA, endB = startB;
        while (endA < a.size() && std::isdigit(static_cast<unsigned char>(a[endA]))) ++endA;
        while (endB < b.size() && std::isdigit(static_cast<unsigned char>(b[endB]))) ++endB;
        if (endA - startA != endB - startB) return endA - startA < endB - startB;
        const int order = a.compare(startA, endA - startA, b, startB, endB - startB);
        if (order != 0) return order < 0;
        // Equal values: fewer leading zeros first, so the order stays total.
        if (startA - i != startB - j) return startA - i < startB - j;
        i = endA, j = endB;
    }
    return a.size() - i < b.size() - j;
}

unsigned threadCount(unsigned asked, std::size_t files) {
    const unsigned count = asked != 0 ? asked : std::max(1u, std::thread::hardware_concurrency());
    return unsigned(std::min<std::size_t>(count, std::max<std::size_t>(files, 1)));
}

namespace {

std::time_t newestModification(const std::vector<std::string>& pages) {
    std::time_t newest = 0;
    for (const std::string& page : pages) {
        struct stat facts;
        if (stat(page.c_str(), &facts) == 0) newest = std::max(newest, facts.st_mtime);
    }
    return newest;
}

std::string stemOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

}  // namespace

PdfOptions pdfDefaults(PdfOptions given, const std::vector<std::string>& pages,
                       const std::string& output) {
    if (given.title.empty()) given.title = stemOf(output);
    if (given.created == 0) given.created = newestModification(pages);
    return given;
}

DocumentResult makeDocument(const std::vector<std::string>& sources, const std::string& output,
                            const DocumentOptions& options) {
    DocumentResult document;
    if (sources.empty()) {
        document.status = vork::Status::failure(vork::StatusCode::invalidArgument,
                                                output + ": a document needs at least one page");
        document.exitCode = kExitUsage;
        return document;
    }
    if (!options.names.empty() && options.names.size() != sources.size()) {
        document.status = vork::Status::failure(vork::StatusCode::invalidArgument,
                                                output + ": a name for each page, or none");
        document.exitCode = kExitUsage;
        return document;
    }
    auto nameOf = [&](std::size_t i) { return options.names.empty() ? sources[i] : options.names[i]; };
    // Before any page is decoded: a refused output costs no decode.
    const OutputPlan plan = planOutput(output);
    // This whole document, without the sidecar asked for (its write failed after
    // the document was named): made again, over itself.
    bool remake = false;
    if (plan.status.ok() && plan.exists && options.skipExisting) {
        std::vector<Provenance> expected;
        for (std::size_t i = 0; i < sources.size(); ++i) expected.push_back(fileProvenance(sources[i], nameOf(i)));
        const DocumentReading found = readDocumentBack(plan.path, options.maxMemory);
        const std::string why = notThisDocument(found, expected);
        document.pages.resize(sources.size());
        for (std::size_t i = 0; i < sources.size(); ++i) {
            document.pages[i].source = sources[i];
            document.pages[i].provenance = expected[i];
        }
        if (why.empty() && !ocr::sidecarMissing(options.ocr, output)) {
            document.skipped = true;
            for (std::size_t i = 0; i < sources.size(); ++i) {
                document.pages[i].provenance.pixelSha256 = found.pages[i].pixelSha256;
            }
            return document;
        }
        if (!why.empty()) {
            document.conflict = true;
            document.status = vork::Status::failure(
                vork::StatusCode::cannotWrite,
                "a file at the document's name " + output + " is not this document: " + why +
                    " (left as it is; --overwrite replaces it)");
            document.exitCode = kExitCannotWrite;
            return document;
        }
        remake = true;
        document.pages.clear();
    }
    vork::Status refused = plan.status;
    if (refused.ok() && plan.exists && !remake && options.existing == ExistingOutput::refuse) {
        refused = vork::Status::failure(vork::StatusCode::cannotWrite, existsMessage());
    }
    if (refused.ok()) refused = ocr::sidecarRefused(options.ocr, output, options.existing);
    if (!refused.ok()) {
        document.status = vork::Status::failure(refused.code, "cannot write " + output + ": " +
                                                                  refused.message);
        document.exitCode = kExitCannotWrite;
        return document;
    }

    std::vector<vork::G4Page> pages(sources.size());
    std::vector<vork::Status> coding(sources.size());
    std::vector<ocr::PageText> texts(sources.size());
    document.pages.resize(sources.size());
    const unsigned jobs = threadCount(options.jobs, sources.size());
    // The strips kept for the document, and the file made of them (the PDF writer
    // holds some six copies of the strips at its peak), must fit in the bound: an
    // eighth of it is theirs. Past that they are given up (and the document refused
    // below), counted still, so that the verdict is the same in any order.
    const uint64_t keptBound = options.maxMemory / 8;
    // The rest is one pool for the pages decoded at once: each takes its bitmap and
    // its strip's bound while it is decoded and coded, and may take all of it alone.
    const uint64_t pageMemory = options.maxMemory - keptBound;
    MemoryPool pool(pageMemory);
    std::atomic<uint64_t> keptBytes{0};
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> decodedPages{0};
    auto work = [&] {
        // A signal stops the taking of pages; the ones being decoded finish.
        for (std::size_t i = next++; i < sources.size() && interruptSignal() == 0; i = next++) {
            PageOutcome& outcome = document.pages[i];
            outcome.source = sources[i];
            outcome.provenance = fileProvenance(sources[i], nameOf(i));
            const MemoryLease lease(&pool, convertCost(sources[i], options.format, pageMemory));
            // Damaged pages are always decoded as far as they go, so that the
            // report can say what happened even when the document stops.
            const DecodedPage decoded = decodePage(sources[i], pageMemory, options.format);
            ++decodedPages;
            outcome.decoded = true;
            outcome.verdict = decoded.verdict;
            outcome.detail = decoded.detail;
            outcome.hasRows = decoded.hasRows();
            if (!decoded.hasRows()) {
                if (options.pageDone) options.pageDone(outcome);
                continue;
            }
            const uint32_t width = decoded.bitmap.width, height = decoded.bitmap.height;
            outcome.resolution = resolutionFor(options.dpi, width, height);
            coding[i] = codePage(decoded, outcome.resolution.dpi, sources[i], &pages[i],
                                 pageMemory != 0 ? stripBound(width, height, pageMemory) : 0);
            // The page's record, in its TIFF page or the PDF's XMP; none for a source
            // that could not be hashed (nothing to vouch for).
            if (!outcome.provenance.sourceSha256.empty()) {
                outcome.provenance.pixelSha256 = pixelHash(decoded.bitmap);
                pages[i].metadata.provenance = outcome.provenance;
            }
            pages[i].strip.data.shrink_to_fit();  // kept until the end: its size, not its growth
            const uint64_t kept = keptBytes += pages[i].strip.data.capacity();
            if (options.maxMemory != 0 && kept > keptBound) pages[i].strip.data = {};
            // Recognition reads the bitmap while it and its lease are still held.
            if (options.ocr.enabled && coding[i].ok()) {
                outcome.ocr = ocr::recognisePage(decoded.bitmap, outcome.resolution.dpi, options.ocr.options, &texts[i]);
            }
            if (options.pageDone) options.pageDone(outcome);
        }
    };
    std::vector<std::thread> workers = startThreads(jobs - 1, work);
    work();
    for (std::thread& worker : workers) worker.join();
    document.decoded = decodedPages;

    // A signal, even one after the last page, means no document: the user asked
    // the run to stop, and a document that appears afterwards would not be expected.
    if (interruptSignal() != 0) {
        document.status = vork::Status::failure(
            vork::StatusCode::cancelled, "interrupted after " + std::to_string(document.decoded) +
                                             " of " + std::to_string(sources.size()) +
                                             " pages were decoded");
        document.exitCode = interruptExitCode();
        return document;
    }

    // Every page that stops the document is named, in document order, and the
    // worst of them (exit_codes.h severity) decides the code, so that a damaged page
    // never hides an unreadable one wherever it is. A document written with damaged
    // pages has the worst one's code.
    int stopCode = 0, damagedCode = 0;
    vork::StatusCode stopStatus = vork::StatusCode::invalidData;
    std::string stopped;
    for (std::size_t i = 0; i < document.pages.size(); ++i) {
        const PageOutcome& page = document.pages[i];
        const std::string named = "page " + std::to_string(i + 1) + " (" + page.source + ")";
        std::string why;
        int code = 0;
        vork::StatusCode status = vork::StatusCode::invalidData;
        if (!coding[i].ok()) {
            why = named + ": " + coding[i].message;
            code = failureExitCode(coding[i]);
            status = coding[i].code;
        } else if (!page.hasRows) {
            why = named + " failed: " + verdictName(page.verdict) + ": " + page.detail;
            code = exitCodeFor(page.verdict);
        } else if (page.damaged() && !options.partial) {
            why = named + " is damaged: " + verdictName(page.verdict) + ": " + page.detail;
            code = exitCodeFor(page.verdict);
        } else if (page.damaged()) {
            damagedCode = worseOf(damagedCode, exitCodeFor(page.verdict));
        }
        if (why.empty()) continue;
        stopped += (stopped.empty() ? "" : "; ") + why;
        if (stopCode == 0 || severity(code) > severity(stopCode)) stopStatus = status;
        stopCode = worseOf(stopCode, code);
    }
    if (!stopped.empty()) {
        const bool anyDamaged = std::any_of(document.pages.begin(), document.pages.end(),
                                            [](const PageOutcome& page) { return page.damaged(); });
        if (anyDamaged && !options.partial) stopped += "; --partial keeps a damaged page";
        document.status = vork::Status::failure(stopStatus, stopped);
        document.exitCode = stopCode;
    }
    if (document.status && options.maxMemory != 0 && keptBytes > keptBound) {
        document.status = vork::Status::failure(
            vork::StatusCode::overMemoryLimit,
            "the document's " + std::to_string(sources.size()) + " pages take " + std::to_string(keptBytes) +
                " bytes coded, over the " + std::to_string(keptBound) +
                " bytes (an eighth) the memory limit of " + std::to_string(options.maxMemory) +
                " bytes leaves them and the file made of them");
        document.exitCode = kExitOverMemoryLimit;
    }
    if (!document.status) return document;

    const PdfOptions pdf = pdfDefaults(options.pdf, sources, output);
    std::vector<uint8_t> bytes;
    vork::Status status = options.format == ImageFormat::tiff ? vork::encodeG4Tiff(pages, &bytes)
                                                               : encodePdfDocument(pages, pdf, &bytes, options.ocr.enabled ? &texts : nullptr,
                                                                                   options.ocr.options.dataPath);
    if (status) status = writeOutput(plan, bytes, remake ? ExistingOutput::overwrite : options.existing, 0, options.held);
    if (!status) {
        document.status = vork::Status::failure(status.code, "cannot write " + output + ": " + status.message);
        document.exitCode = failureExitCode(status);
        return document;
    }
    document.written = true;
    document.bytes = bytes.size();
    document.exitCode = damagedCode;
    const vork::Status sidecar = ocr::writeSidecar(options.ocr, output, texts, options.existing, options.held);
    if (!sidecar) {
        document.status = sidecar;
        document.exitCode = worseOf(damagedCode, failureExitCode(sidecar));
    }
    return document;
}

const char* documentOutcome(const DocumentResult& result) {
    if (result.skipped) return "skipped";
    if (result.conflict) return "conflict";
    if (!result.written) return "failed";
    const bool damaged = std::any_of(result.pages.begin(), result.pages.end(),
                                     [](const PageOutcome& page) { return page.damaged(); });
    return damaged ? "partial" : "converted";
}

std::string documentRecordJson(const std::string& output, const DocumentResult& result) {
    auto orNull = [](const std::string& text) { return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text); };
    nlohmann::json sources = nlohmann::json::array();
    for (std::size_t i = 0; i < result.pages.size(); ++i) {
        const PageOutcome& page = result.pages[i];
        if (page.source.empty()) continue;  // never started: a signal stopped the document
        nlohmann::json entry = {{"page", i + 1}, {"input", page.source}, {"source", page.provenance.source}};
        entry["verdict"] = page.decoded ? nlohmann::json(verdictName(page.verdict)) : nlohmann::json(nullptr);
        entry["source_sha256"] = orNull(page.provenance.sourceSha256);
        entry["sha256"] = orNull(result.written || result.skipped ? page.provenance.pixelSha256 : "");
        sources.push_back(std::move(entry));
    }
    nlohmann::json line = {{"record", "document"},
                           {"document", output},
                           {"output", output},
                           {"outcome", documentOutcome(result)},
                           {"pages", result.pages.size()},
                           {"written", result.written},
                           {"bytes", result.bytes},
                           {"exit_code", result.exitCode}};
    line["sources"] = std::move(sources);
    if (!result.status.ok()) line["detail"] = result.status.message;
    return jsonLine(line);
}

std::vector<std::string> describeDocumentPages(const DocumentResult& result) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < result.pages.size(); ++i) {
        const PageOutcome& page = result.pages[i];
        if (!page.decoded || page.verdict == Verdict::complete) continue;
        lines.push_back("page " + std::to_string(i + 1) + " " + page.source + ": " +
                        verdictName(page.verdict) + ": " + page.detail +
                        (result.written ? " (kept, partial)" : ""));
    }
    return lines;
}

}  // namespace vork

/*
 * Builds one multi-page PDF or TIFF from a list of page files. makeDocument decodes the pages on
 * several threads into slots fixed by page number, joins the threads, then walks the slots in
 * order to decide whether the document may be written. Only after that does it open the output,
 * write through a temporary file and commit. The page outcomes stay in the DocumentResult on
 * failure too, and describeDocumentPages turns them into report lines. naturalLess is a separate
 * ordering for names; makeDocument keeps the order it is given.
 */
#include "tools/document.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include "tools/exit_codes.h"
#include "tools/output_file.h"

namespace tool {

// Walks both names together, comparing single characters until both sides stand on a digit, then
// whole runs of digits. It is a strict order, false for equal names, as std::sort requires.
// "page2" against "page10" compares runs of length 1 and 2, so page2 comes first.
bool naturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        // The cast is needed because std::isdigit is undefined for negative values, which a plain
        // char can hold for non-ASCII bytes.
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
        // Runs of equal length sort as text just as they do as numbers, so nothing is converted
        // and no run is long enough to overflow.
        const int order = a.compare(startA, endA - startA, b, startB, endB - startB);
        if (order != 0) return order < 0;
        // Equal values: fewer leading zeros first, so the order stays total.
        if (startA - i != startB - j) return startA - i < startB - j;
        i = endA, j = endB;
    }
    // At least one name is used up here, so the one with less left comes first: "page" before
    // "page2".
    return a.size() - i < b.size() - j;
}

namespace {

// Pages that cannot be statted are passed over; if none can, the result is 0, the value
// makeDocument treats as unset.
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
    // A leading dot is not taken for an extension, so ".scan" stays whole; "out/box.12.pdf" gives
    // "box.12".
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

// Meant for damaged pages whose status is still ok; a page that failed outright gets its code from
// exitCodeFor.
int damageExitCode(const PageOutcome& page) {
    return page.result.end == vork::DecodeEnd::dataEnded ? kExitTruncated : kExitInvalidData;
}

}  // namespace

DocumentResult makeDocument(const std::vector<std::string>& sources, const std::string& output,
                            const DocumentOptions& options) {
    DocumentResult document;
    if (sources.empty()) {
        document.status = vork::Status::failure(vork::StatusCode::invalidArgument,
                                                output + ": a document needs at least one page");
        document.exitCode = kExitUsage;
        return document;
    }
    std::vector<vork::G4Page> pages(sources.size());
    // Both vectors get their full size before any thread starts. Each thread then writes only to
    // the slots of its own index, which needs no lock, and no slot moves.
    document.pages.resize(sources.size());
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. The next
    // line caps the threads at one per page.
    unsigned jobs = options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
    jobs = unsigned(std::min<std::size_t>(jobs, sources.size()));
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        // The atomic increment gives each index to exactly one thread, and a slow page holds up
        // only the thread that has it.
        for (std::size_t i = next++; i < sources.size(); i = next++) {
            PageOutcome& outcome = document.pages[i];
            outcome.source = sources[i];
            // Damaged pages are always decoded as far as they go, so that the
            // report can say what happened even when the document stops.
            outcome.status = vork::decodePage(sources[i], 0, true, &pages[i], &outcome.result);
            const vork::PageMetadata& metadata = pages[i].metadata;
            outcome.damaged = metadata.partial;
            outcome.damage = metadata.damage;
            // An empty dpiFor would throw if called. A set one is called from several threads at
            // once, so it must be safe for concurrent use.
            if (outcome.status && options.dpiFor) {
                outcome.dpi = options.dpiFor(metadata.width, metadata.height);
                pages[i].metadata.dpi = outcome.dpi;
            }
            if (!outcome.status) pages[i] = vork::G4Page{};  // the document will not be written
        }
    };
    std::vector<std::thread> workers;
    // Starts at 1 because the calling thread runs work() as well: 4 jobs mean 3 extra threads.
    for (unsigned i = 1; i < jobs; ++i) workers.emplace_back(work);
    work();
    // All joins must come before the loop below, which reads what the threads wrote.
    for (std::thread& worker : workers) worker.join();

    // The first page in document order that stops the document decides the
    // outcome; a document written with damaged pages has the first one's code.
    int damagedCode = 0;
    // Judging in page order, not in order of completion, gives the same verdict on each run. If
    // page 2 is damaged and page 5 failed, page 2 stops the document; with partial set, page 5
    // does.
    for (std::size_t i = 0; i < document.pages.size() && document.status.ok(); ++i) {
        const PageOutcome& page = document.pages[i];
        if (!page.status) {
            document.status = vork::Status::failure(
                page.status.code,
                "page " + std::to_string(i + 1) + " (" + page.source + ") failed: " + page.status.message);
            document.exitCode = exitCodeFor(page.status);
        } else if (page.damaged && !options.partial) {
            document.status = vork::Status::failure(
                vork::StatusCode::invalidData, "page " + std::to_string(i + 1) + " (" + page.source +
                                                   ") is damaged: " + page.damage +
                                                   "; --partial keeps it");
            document.exitCode = damageExitCode(page);
        } else if (page.damaged && damagedCode == 0) {
            damagedCode = damageExitCode(page);
        }
    }
    if (!document.status) return document;

    PdfOptions pdf = options.pdf;
    if (pdf.title.empty()) pdf.title = stemOf(output);
    // Taking the date from the pages rather than the clock keeps it the same when unchanged files
    // are converted again.
    if (pdf.created == 0) pdf.created = newestModification(sources);
    OutputFile file;
    vork::Status status = file.open(output);
    if (status) {
        status = options.format == ImageFormat::tiff ? vork::writeG4Tiff(file.tempPath(), pages)
                                                     : writePdfDocument(file.tempPath(), pages, pdf);
        // The writers name the temporary file; the user knows only the final one.
        const std::string prefix = "cannot write " + file.tempPath();
        if (!status && status.message.compare(0, prefix.size(), prefix) == 0) {
            status.message = "cannot write " + output + status.message.substr(prefix.size());
        }
    }
    // Each step runs only if the one before succeeded, so a half-written file is never committed.
    if (status) status = file.commit();
    if (!status) {
        document.status = status;
        document.exitCode = exitCodeFor(status);
        return document;
    }
    document.written = true;
    // A written document can still carry a nonzero code, that of its first damaged page, while its
    // status is ok.
    document.exitCode = damagedCode;
    return document;
}

std::vector<std::string> describeDocumentPages(const DocumentResult& result) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < result.pages.size(); ++i) {
        const PageOutcome& page = result.pages[i];
        if (page.source.empty()) continue;
        if (!page.status) {
            lines.push_back("page " + std::to_string(i + 1) + " " + page.source + ": FAILED: " +
                            page.status.message);
        } else if (page.damaged) {
            // "(kept, partial)" depends on the whole document: a damaged page that was acceptable
            // is listed without it when another page or the write failed.
            lines.push_back("page " + std::to_string(i + 1) + " " + page.source + ": damaged: " +
                            page.damage + (result.written ? " (kept, partial)" : ""));
        }
    }
    return lines;
}

}  // namespace tool

#include "convert_documents.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>

#include "support/sources.h"
#include "vork/archive.h"

namespace fs = std::filesystem;

namespace vork::cli {

void addConvertDocumentOptions(CLI::App* convert, ConvertDocumentArgs* args) {
    convert->add_flag(
        "--document-per-folder", args->documentPerFolder,
        "one document per folder of pages: a PDF, or a multi-page TIFF with --format tiff; pages "
        "in natural order of their names (page2 before page10), titled with the folder's name. "
        "One document at a time; its pages are decoded --jobs at once, sharing --max-memory as "
        "files do");
    addPdfFlags(convert, &args->document);
    addOcrFlags(convert, &args->document);
}

namespace {

struct Document {
    std::string output;
    std::vector<std::string> pages;
};

struct Collected {
    Sources walked;  // what the walk left alone, for the summary
    std::vector<Document> documents;
    std::vector<std::string> problems;  // what could not be read, or would clash
    int exitCode = 0;                   // the worst of the problems'
};

// The folder's name even when it is given as "." or "archive/".
fs::path folderName(const std::string& folder) {
    const fs::path normal = fs::absolute(folder).lexically_normal();
    return normal.has_filename() ? normal.filename() : normal.parent_path().filename();
}

Collected collectDocuments(const std::vector<std::string>& names, const fs::path& toDir,
                           const std::string& extension) {
    Collected collected;
    std::map<std::string, std::string> taken;  // output -> the folder or file it is made from
    for (const std::string& name : names) {
        Sources sources;
        SourceOptions options;
        options.exclude = toDir;
        collectSources(name, options, &sources);
        Sources& walked = collected.walked;
        walked.skipped.insert(walked.skipped.end(), sources.skipped.begin(), sources.skipped.end());
        walked.notWalked.insert(walked.notWalked.end(), sources.notWalked.begin(), sources.notWalked.end());
        for (const SourceFailure& failure : sources.failures) {
            collected.problems.push_back(failure.path + ": " + failure.why);
            collected.exitCode = worseOf(collected.exitCode, failure.exitCode);
        }
        std::error_code error;
        const bool folder = fs::is_directory(name, error);
        // Below the output folder -> its pages.
        std::map<fs::path, std::vector<std::string>> folders;
        for (const SourceFile& file : sources.files) {
            fs::path document = file.relative.parent_path();
            if (document.empty()) document = folder ? folderName(name) : file.relative.stem();
            folders[document].push_back(file.path);
        }
        for (auto& [document, pages] : folders) {
            std::sort(pages.begin(), pages.end(), [](const std::string& a, const std::string& b) {
                return naturalLess(fs::path(a).filename().string(), fs::path(b).filename().string());
            });
            fs::path output = toDir / document;
            output += extension;
            const auto [where, fresh] = taken.emplace(output.lexically_normal().string(), pages.front());
            if (!fresh) {
                // A SRC folder's own pages and a folder of its name below it, say.
                collected.problems.push_back(pages.front() + ": its document " + where->first +
                                             " is already made from the folder of " + where->second);
                collected.exitCode = worseOf(collected.exitCode, kExitCannotWrite);
                continue;
            }
            collected.documents.push_back({where->first, std::move(pages)});
        }
    }
    return collected;
}

}  // namespace

int runConvertDocuments(const ConvertArgs& convert, const ConvertDocumentArgs& args) {
    const ImageFormat format = formatFromName(convert.format);
    if (format != ImageFormat::pdf && format != ImageFormat::tiff) {
        std::fprintf(stderr, "vork convert: --document-per-folder makes pdf or tiff documents\n");
        return kExitUsage;
    }
    if (!convert.filesFrom.empty() || !convert.shard.empty() || !convert.report.empty() ||
        convert.skipExisting) {
        std::fprintf(stderr,
                     "vork convert: --document-per-folder takes folders on the command line; "
                     "--files-from, --shard, --report and --skip-existing are for files\n");
        return kExitUsage;
    }
    DocumentFlags flags = args.document;
    flags.partial = convert.partial;
    flags.overwrite = convert.overwrite;
    flags.dpi = convert.dpi;
    flags.jobs = convert.jobs;
    // convert's bound holds for a document's pages as for a batch's files: one
    // document is made at a time, its page decodes sharing the bound.
    flags.maxMemory = convert.maxMemory;
    DocumentOptions options;
    const vork::Status parsed = documentOptions(flags, format, &options);
    if (!parsed) {
        std::fprintf(stderr, "vork convert: %s\n", parsed.message.c_str());
        return kExitUsage;
    }
    if (const std::string note = ocrDpiNote(flags, options.dpi); !note.empty()) {
        std::fprintf(stderr, "vork convert: %s\n", note.c_str());
    }
    const fs::path toDir(convert.to);
    const Collected collected =
        collectDocuments(convert.sources, toDir, std::string(".") + formatExtension(format));

    const auto start = std::chrono::steady_clock::now();
    std::size_t written = 0, pages = 0, partial = 0, started = 0;
    std::size_t failed = collected.problems.size();
    int exitCode = collected.exitCode;
    std::vector<std::string> report = collected.problems;
    for (const Document& document : collected.documents) {
        // A signal: no further document is started; one stopped part way is not written.
        if (interruptSignal() != 0) break;
        ++started;
        std::error_code error;
        if (!toDir.empty()) fs::create_directories(toDir, error);
        // No link in it carries a document out, nor makes its folder outside. Failed:
        // the document's write fails on its own and says why.
        static_cast<void>(keepOutputsInside(toDir.string()));
        static_cast<void>(makeOutputFolder(fs::path(document.output).parent_path().string()));
        const DocumentResult result = makeDocumentWithProgress(document.pages, document.output, options,
                                                               options.ocr.enabled && !convert.quiet);
        if (result.status.code == vork::StatusCode::cancelled) {
            report.push_back(document.output + ": not written: " + result.status.message);
            if (!convert.quiet) std::fprintf(stderr, "interrupted %s\n", document.output.c_str());
            continue;
        }
        exitCode = worseOf(exitCode, result.exitCode);
        if (result.written) {
            ++written;
            pages += document.pages.size();
            const std::vector<std::string> lines = describeDocumentPages(result);
            if (!lines.empty()) ++partial;
            for (const std::string& line : lines) report.push_back(document.output + ": " + line);
        } else {
            ++failed;
            // The reason names the page that stopped the document.
            report.push_back(document.output + ": not written: " + result.status.message);
        }
        if (!convert.quiet) {
            std::fprintf(stderr, "%s %s (%zu %s)\n", result.written ? "ok" : "FAILED",
                         document.output.c_str(), document.pages.size(),
                         document.pages.size() == 1 ? "page" : "pages");
        }
    }
    syncOutputs();  // the documents' names durable before the summary counts them
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("documents: %zu of %zu written, %zu pages in %.2f s (%.1f pages/s)\n", written,
                collected.documents.size() + collected.problems.size(), pages, seconds,
                seconds > 0 ? double(pages) / seconds : 0.0);
    if (partial != 0) std::printf("partial: %zu (damaged pages kept with the rows they hold)\n", partial);
    if (failed != 0) std::printf("failed: %zu\n", failed);
    for (const std::string& line : report) std::printf("  %s\n", line.c_str());
    printLeftAlone(collected.walked);
    if (interruptSignal() != 0) {
        const std::size_t left = collected.documents.size() - started;
        std::printf("interrupted: %zu %s not started\n", left, left == 1 ? "document" : "documents");
        std::fflush(stdout);
        return interruptExitCode();
    }
    std::fflush(stdout);
    return exitCode;
}

}  // namespace vork::cli

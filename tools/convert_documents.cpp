#include "convert_documents.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <map>

#include "document_inventory.h"
#include "support/inventory.h"
#include "support/sources.h"
#include "vork/archive.h"
#include "vork/archive/json_line.h"

namespace fs = std::filesystem;

namespace vork::cli {

void addConvertDocumentOptions(CLI::App* convert, ConvertDocumentArgs* args) {
    convert->add_flag(
        "--document-per-folder", args->documentPerFolder,
        "one document per folder of pages: a PDF, or a multi-page TIFF with --format tiff; pages "
        "in natural order of their names (page2 before page10), titled with the folder's name. "
        "One document at a time; its pages are decoded --jobs at once, sharing --max-memory as "
        "files do. --skip-existing, --report, --files-from and --shard work on documents: a "
        "document is left only when its provenance names exactly its pages, the report has a "
        "record per document, a share is a set of documents");
    addPdfFlags(convert, &args->document);
    addOcrFlags(convert, &args->document);
}

namespace {

struct Document {
    std::string output;
    std::vector<std::string> pages;
    std::vector<std::string> names;  // each page's path below the run's root, for its provenance
};

struct Collected {
    Sources walked;  // what the walk left alone, for the summary
    std::vector<Document> documents;
    std::vector<std::string> problems;  // what could not be read, or would clash
    std::vector<FileReport> refused;    // the same, as the report records them
    std::vector<std::size_t> refusedPages;  // the pages each of those held back (1 for a name)
    std::size_t outsideShard = 0;       // documents of the other shards
    int exitCode = 0;                   // the worst of the problems'
};

// The folder's name even when it is given as "." or "archive/".
fs::path folderName(const std::string& folder) {
    const fs::path normal = fs::absolute(folder).lexically_normal();
    return normal.has_filename() ? normal.filename() : normal.parent_path().filename();
}

// The documents of the names on the command line and, keeping their whole paths
// below the output folder, of those listed (--files-from); those of the shard
// only, by each document's output name below the output folder.
Collected collectDocuments(const std::vector<std::string>& names, const std::vector<std::string>& listed,
                           const fs::path& toDir, const std::string& extension, const ShardChoice& shard) {
    Collected collected;
    std::map<std::string, std::string> taken;  // output -> the folder or file it is made from
    // Each name on the command line on its own; the listed ones together, so that
    // pages listed one by one make their folder's document.
    std::vector<std::vector<std::string>> batches;
    for (const std::string& name : names) batches.push_back({name});
    if (!listed.empty()) batches.push_back(listed);
    for (const std::vector<std::string>& batch : batches) {
        const bool fromList = !listed.empty() && &batch == &batches.back();
        const std::string& name = batch.front();
        Sources sources;
        SourceOptions options;
        options.exclude = toDir;
        options.keepPaths = fromList;
        for (const std::string& each : batch) collectSources(each, options, &sources);
        Sources& walked = collected.walked;
        walked.skipped.insert(walked.skipped.end(), sources.skipped.begin(), sources.skipped.end());
        walked.notWalked.insert(walked.notWalked.end(), sources.notWalked.begin(), sources.notWalked.end());
        for (const SourceFailure& failure : sources.failures) {
            collected.problems.push_back(failure.path + ": " + failure.why);
            collected.refused.push_back(refusedFile(failure.path, "", failure.exitCode, failure.why));
            collected.refusedPages.push_back(1);
            collected.exitCode = worseOf(collected.exitCode, failure.exitCode);
        }
        std::error_code error;
        const bool folder = !fromList && fs::is_directory(name, error);
        // (Below the output folder, from the SRC folder's own pages) -> its pages: the
        // pages of box/ itself and those of box/box/ are two documents of one name, a
        // clash told below, never one document of both.
        std::map<std::pair<fs::path, bool>, std::vector<const SourceFile*>> folders;
        for (const SourceFile& file : sources.files) {
            fs::path document = file.relative.parent_path();
            const bool own = document.empty();
            if (own) document = folder ? folderName(name) : file.relative.stem();
            folders[{document, own}].push_back(&file);
        }
        for (auto& [key, files] : folders) {
            const fs::path& document = key.first;
            std::sort(files.begin(), files.end(), [](const SourceFile* a, const SourceFile* b) {
                return naturalLess(fs::path(a->path).filename().string(), fs::path(b->path).filename().string());
            });
            fs::path below = document;
            below += extension;
            // Two folders that would make one document meet in one shard, where the clash is told.
            if (!inShard(shard, below.lexically_normal().generic_string())) {
                ++collected.outsideShard;
                continue;
            }
            std::vector<std::string> pages, pageNames;
            for (const SourceFile* file : files) {
                pages.push_back(file->path);
                pageNames.push_back(file->relative.generic_string());
            }
            fs::path output = toDir / document;
            output += extension;
            const auto [where, fresh] = taken.emplace(output.lexically_normal().string(), pages.front());
            if (!fresh) {
                // A SRC folder's own pages and a folder of its name below it, say.
                const std::string why = "its document " + where->first + " is already made from the folder of " +
                                        where->second;
                collected.problems.push_back(pages.front() + ": " + why);
                collected.refused.push_back(refusedFile(pages.front(), output.lexically_normal().string(),
                                                        kExitCannotWrite, why));
                collected.refusedPages.push_back(pages.size());
                collected.exitCode = worseOf(collected.exitCode, kExitCannotWrite);
                continue;
            }
            collected.documents.push_back({where->first, std::move(pages), std::move(pageNames)});
        }
    }
    return collected;
}

// What the run was asked, for its summary: convert's arguments, as its summary
// names them, and document_per_folder.
nlohmann::json documentArguments(const ConvertArgs& convert, unsigned jobs) {
    nlohmann::json arguments = convertArguments(convert, jobs);
    arguments["document_per_folder"] = true;
    return arguments;
}

}  // namespace

int runConvertDocuments(const ConvertArgs& convert, const ConvertDocumentArgs& args) {
    const auto startedAt = std::chrono::system_clock::now();
    const ImageFormat format = formatFromName(convert.format);
    if (format != ImageFormat::pdf && format != ImageFormat::tiff) {
        std::fprintf(stderr, "vork convert: --document-per-folder makes pdf or tiff documents\n");
        return kExitUsage;
    }
    if (convert.overwrite && convert.skipExisting) {
        std::fprintf(stderr, "vork convert: --overwrite and --skip-existing exclude each other\n");
        return kExitUsage;
    }
    if (convert.sources.empty() && convert.filesFrom.empty()) {
        std::fprintf(stderr, "vork convert: name files or folders, or give --files-from LIST\n");
        return kExitUsage;
    }
    std::string why;
    ShardChoice shard;
    if (!convert.shard.empty() && !parseShardChoice(convert.shard, &shard, &why)) {
        std::fprintf(stderr, "vork convert: %s\n", why.c_str());
        return kExitUsage;
    }
    std::vector<std::string> listed;
    if (!convert.filesFrom.empty() &&
        !readNameList(convert.filesFrom, convert.nullSeparated ? '\0' : '\n', &listed, &why)) {
        std::fprintf(stderr, "vork convert: %s\n", why.c_str());
        return kExitUnreadable;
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
    options.skipExisting = convert.skipExisting;
    ReportFile reportFile;
    if (!convert.report.empty()) {
        // Appended to, so that a resumed run adds its records to the first run's.
        if (const vork::Status opened = reportFile.open(convert.report); !opened) {
            std::fprintf(stderr, "vork convert: cannot open the report %s: %s\n", convert.report.c_str(),
                         opened.message.c_str());
            return kExitCannotWrite;
        }
        if (!reportFile.repaired().empty()) {
            std::fprintf(stderr, "vork convert: the report %s: %s\n", convert.report.c_str(),
                         reportFile.repaired().c_str());
        }
    }
    if (const std::string note = ocrDpiNote(flags, options.dpi); !note.empty()) {
        std::fprintf(stderr, "vork convert: %s\n", note.c_str());
    }
    const fs::path toDir(convert.to);
    const Collected collected =
        collectDocuments(convert.sources, listed, toDir, std::string(".") + formatExtension(format), shard);

    DocumentTally tally;
    if (reportFile.isOpen()) {
        // What the walk left alone first, as convert writes it: a run stopped early still lists it.
        for (const std::string& line : leftAloneLines(collected.walked)) reportFile.append(line);
        for (const FileReport& refused : collected.refused) reportFile.append(reportJson(refused));
    }
    for (const std::size_t held : collected.refusedPages) tally.addRefused(held);
    const auto start = std::chrono::steady_clock::now();
    std::size_t written = 0, pages = 0, partial = 0, started = 0, skipped = 0, conflicts = 0;
    std::size_t failed = collected.problems.size();
    int exitCode = collected.exitCode;
    std::vector<std::string> report = collected.problems;
    std::vector<const Document*> notWritten;  // the documents a signal kept from being written
    // What a document's end adds to the run, once its file has its name (or failed to).
    auto account = [&](const Document& document, const DocumentResult& result) {
        tally.add(result);
        if (reportFile.isOpen()) {
            for (const std::string& line : documentReportLines(document.output, result)) reportFile.append(line);
        }
        exitCode = worseOf(exitCode, result.exitCode);
        if (result.skipped) {
            ++skipped;
        } else if (result.conflict) {
            ++conflicts;
            report.push_back(document.output + ": " + result.status.message);
        } else if (result.written) {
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
            const char* what = result.skipped ? "skipped" : result.conflict ? "CONFLICT" : result.written ? "ok" : "FAILED";
            std::fprintf(stderr, "%s %s (%zu %s)\n", what,
                         document.output.c_str(), document.pages.size(),
                         document.pages.size() == 1 ? "page" : "pages");
        }
    };
    // One document's sync and rename wait on a thread of their own while the next
    // one's pages are decoded; one thread, so that documents are told in order. A
    // document shown page by page (its bar on standard error) is finished at once.
    const bool shownByPage = options.ocr.enabled && !convert.quiet;
    OutputFinisher finisher(shownByPage ? 0 : 1, 2);
    for (const Document& document : collected.documents) {
        // A signal: no further document is started; one stopped part way is not written.
        if (interruptSignal() != 0) {
            notWritten.push_back(&document);
            continue;
        }
        ++started;
        std::error_code error;
        if (!toDir.empty()) fs::create_directories(toDir, error);
        // No link in it carries a document out, nor makes its folder outside. Failed:
        // the document's write fails on its own and says why.
        static_cast<void>(keepOutputsInside(toDir.string()));
        static_cast<void>(makeOutputFolder(fs::path(document.output).parent_path().string()));
        options.names = document.names;
        PendingOutputs held;
        options.held = &held;
        DocumentResult result = makeDocumentWithProgress(document.pages, document.output, options,
                                                         options.ocr.enabled && !convert.quiet);
        options.held = nullptr;
        if (result.status.code == vork::StatusCode::cancelled) {
            finisher.drain();  // the documents before it told first
            report.push_back(document.output + ": not written: " + result.status.message);
            if (!convert.quiet) std::fprintf(stderr, "interrupted %s\n", document.output.c_str());
            notWritten.push_back(&document);
            continue;
        }
        finisher.submit(std::move(held), [&account, &document, result, output = document.output](
                                             const vork::Status& named) mutable {
            documentNamed(output, named, &result);
            account(document, result);
        });
    }
    finisher.drain();
    syncOutputs();  // the documents' names durable before the summary counts them
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("documents: %zu of %zu written, %zu pages in %.2f s (%.1f pages/s)\n", written,
                collected.documents.size() + collected.problems.size(), pages, seconds,
                seconds > 0 ? double(pages) / seconds : 0.0);
    if (partial != 0) std::printf("partial: %zu (damaged pages kept with the rows they hold)\n", partial);
    if (failed != 0) std::printf("failed: %zu\n", failed);
    if (conflicts != 0) {
        std::printf("conflict: %zu whose document's name holds another file, left as it is (--overwrite replaces)\n",
                    conflicts);
    }
    if (skipped != 0) {
        std::printf("skipped: %zu whose document exists, made from the same pages (--skip-existing)\n", skipped);
    }
    for (const std::string& line : report) std::printf("  %s\n", line.c_str());
    printLeftAlone(collected.walked);
    if (reportFile.isOpen()) {
        for (const Document* document : notWritten) {
            for (const std::string& line : notStartedLines(document->pages, document->output)) {
                reportFile.append(line);
            }
        }
        std::size_t largest = 0;  // the most pages decoded at once: one document's
        for (const Document& document : collected.documents) largest = std::max(largest, document.pages.size());
        DocumentRunFacts run;
        run.started = startedAt;
        run.leftAlone = collected.walked.skipped.size() + collected.walked.notWalked.size();
        run.outsideShard = collected.outsideShard;
        run.notStarted = notWritten.size();
        run.jobs = threadCount(convert.jobs, largest);
        run.reportWhole = reportFile.error() == 0;
        run.interrupted = interruptSignal() != 0;
        run.exitCode = run.interrupted    ? interruptExitCode()
                       : run.reportWhole ? exitCode
                                         : worseOf(exitCode, kExitCannotWrite);
        reportFile.append(jsonLine(documentSummary("convert", run, tally, documentArguments(convert, run.jobs))));
    }
    if (reportFile.isOpen() && reportFile.close() != 0) {
        std::fprintf(stderr, "vork convert: cannot write the report %s: %s\n", convert.report.c_str(),
                     std::strerror(reportFile.error()));
        exitCode = worseOf(exitCode, kExitCannotWrite);
    }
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

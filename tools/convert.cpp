// `vork convert SRC... --to DIR --format F`: many VORK files to one open format,
// in parallel. One file's failure never stops the batch; the summary lists it.
//
// Output names: a file named on the command line goes to DIR/<name>; a file found
// in a folder named on the command line goes to DIR/<the folder's name>/<its path
// below the folder>, or DIR/<its path below the folder> for `folder/`;
// a name from --files-from keeps its whole path below DIR (support/sources.h). The
// archive layer makes the name and converts each file (vork/archive.h convertFile).
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "commands.h"
#include "merge.h"
#include "support/inventory.h"
#include "support/progress.h"
#include "support/shown_name.h"
#include "support/sources.h"
#include "vork/archive.h"
#include "vork/archive/job_pool.h"
#include "vork/archive/json_line.h"
#include "vork/archive/page.h"

namespace fs = std::filesystem;

namespace vork::cli {

namespace {

struct Job {
    std::string source;
    std::string name;  // the source below the run's root: its outputs' provenance names it
    std::string output;
    std::string refused;  // set when the job fails before any decoding
    int refusedCode = kExitCannotWrite;
};

// The output of a file below `folder`: its name with the format's extension in place
// of .vork, or, keeping the extension, after the whole name, so that P, P.vork and
// P.VORK make three outputs.
OutputName outputOf(const std::string& folder, const SourceFile& file, ImageFormat format, bool keepExtension) {
    if (!keepExtension) return outputFor(folder, file.relative.string(), format);
    const fs::path output = fs::path(folder) / (file.relative.string() + "." + formatExtension(format));
    OutputName result;
    result.path = output.lexically_normal().string();
    if (!staysInside(folder, output.string())) {
        result.status = Status::failure(StatusCode::cannotWrite, "its output name would leave the output folder");
    }
    return result;
}

std::vector<Job> makeJobs(const Sources& sources, const fs::path& toDir, ImageFormat format, bool keepExtension) {
    std::vector<Job> jobs;
    for (const SourceFailure& failure : sources.failures) {
        jobs.push_back(Job{failure.path, "", "", failure.why, failure.exitCode});
    }
    std::map<std::string, std::string> taken;  // output -> source
    for (const SourceFile& file : sources.files) {
        Job job;
        job.source = file.path;
        job.name = file.relative.string();
        const OutputName output = outputOf(toDir.string(), file, format, keepExtension);
        job.output = output.path;
        if (file.path == "-") {
            job.refused = "standard input has no name to give its output; use vork decode";
            job.refusedCode = kExitUsage;
        } else if (!output.status.ok()) {
            job.refused = output.status.message;
        } else {
            const auto [where, fresh] = taken.emplace(job.output, job.source);
            if (!fresh) job.refused = "output " + job.output + " is already made from " + where->second;
        }
        jobs.push_back(std::move(job));
    }
    return jobs;
}

// Makes the output folder, or says why it cannot be made.
bool makeFolder(const fs::path& folder, std::string* why) {
    if (folder.empty()) return true;  // the current folder: an output of `--to .`
    std::error_code error;
    fs::create_directories(folder, error);
    if (fs::is_directory(folder)) return true;
    if (error) {
        *why = error.message();
    } else {
        *why = "a file of that name is in the way";
    }
    // create_directories names no culprit when a file stands where a folder should be.
    for (fs::path part = folder; !part.empty() && part != part.parent_path(); part = part.parent_path()) {
        std::error_code ignored;
        if (fs::exists(part, ignored) && !fs::is_directory(part, ignored)) {
            *why = part.string() + " is a file, not a folder";
            break;
        }
    }
    return false;
}

// Why an output would land outside the output folder through a link, empty when it
// would not: a folder on its way, or the output itself, that is a link is followed
// only when it leads to a place inside the output folder (as a link planted there,
// out/sub -> ../elsewhere, would carry every write below it out).
std::string leavesThroughLink(const fs::path& toDir, const fs::path& output) {
    std::error_code error;
    const fs::path root = fs::canonical(toDir, error);
    if (error) return "";  // no output folder yet: nothing below it is a link
    fs::path walked = toDir;
    for (const fs::path& part : output.lexically_relative(toDir)) {
        walked /= part;
        struct stat info;
        if (lstat(walked.c_str(), &info) != 0) break;  // made by this run, as a folder
        if (!S_ISLNK(info.st_mode)) continue;
        const fs::path target = fs::weakly_canonical(walked, error);
        if (error) continue;  // a link to nothing: the write says so
        const fs::path inside = target.lexically_relative(root);
        if (inside.empty() || *inside.begin() == "..") {
            return walked.string() + " is a link out of the output folder (to " + target.string() +
                   "): not followed";
        }
    }
    return "";
}

// The report of a file that ran out of memory around its conversion (its address
// space is bounded, other jobs hold it): it failed for want of memory, and the
// batch goes on to its summary.
FileReport noMemoryLeft(const Job& job) {
    FileReport result = refusedFile(job.source, job.output, kExitNoMemory, "no memory left for the file");
    result.verdict = Verdict::noMemory;
    return result;
}

// Converts the job's file. Its report's line is written, then `done` called, once
// its output has its name: on a finisher thread, or on this one.
void runJob(const Job& job, const ConvertOptions& options, MemoryPool* pool, ReportFile* report,
            OutputFinisher& finisher, std::function<void(const FileReport&)> done) {
    auto record = [&job, report, done](const FileReport& result) {
        try {
            report->append(reportJson(result));
            done(result);
        } catch (const std::bad_alloc&) {
            done(noMemoryLeft(job));
        }
    };
    try {
        if (job.refused.empty()) {
            // What the file costs, decode and writing, drawn from the batch's pool for
            // as long as it is made (its bytes are written when it is handed on).
            const MemoryLease lease(pool, convertCost(job.source, options.output.format, pool->bound()));
            convertFile(job.source, job.output, options, job.name, finisher, record);
        } else {
            record(refusedFile(job.source, job.output, job.refusedCode, job.refused));
        }
    } catch (const std::bad_alloc&) {
        done(noMemoryLeft(job));
    }
}

std::string logLine(const Job& job, const FileReport& result) {
    if (result.ocr.ran && !result.ocr.ok && result.outcome != Outcome::failed) {
        return "NO TEXT " + job.source + " -> " + job.output + ": text recognition failed: " +
               result.ocr.detail + " (the page is kept, without text)";
    }
    switch (result.outcome) {
        case Outcome::converted:
            return "ok " + shownName(job.source) + " -> " + shownName(job.output) +
                   (result.resolution.paper.empty() ? "" : ", " + describeResolution(result.resolution));
        case Outcome::partial:
            return "PARTIAL " + shownName(job.source) + " -> " + shownName(job.output) + ": " + result.detail;
        case Outcome::skipped: return "skipped " + shownName(job.source) + ": " + shownName(job.output) + " exists";
        case Outcome::conflict:
            return "CONFLICT " + shownName(job.source) + ": " + shownName(job.output) + ": " + result.detail;
        default: return "FAILED " + shownName(job.source) + ": " + result.detail;
    }
}

// What a run did besides its files' records, for its summary.
struct RunFacts {
    std::chrono::system_clock::time_point started;
    std::size_t filesStarted = 0;  // the first ones: files are started in order
    std::size_t leftAlone = 0;
    std::size_t outsideShard = 0;
    unsigned jobs = 1;
    bool reportWhole = true;  // false: a line of this run could not be written
    int exitCode = kExitOk;
};

// The run's summary record: its counts, its exit code and what it was asked.
std::string summaryLine(const ConvertArgs& args, const RunFacts& run, const std::vector<FileReport>& results) {
    std::map<std::string, std::size_t> outcomes, verdicts;
    for (const Outcome o : {Outcome::converted, Outcome::partial, Outcome::skipped, Outcome::failed,
                            Outcome::conflict}) {
        outcomes[outcomeName(o)] = 0;
    }
    for (const Verdict v : kFileVerdicts) verdicts[verdictName(v)] = 0;
    const std::size_t started = std::min(run.filesStarted, results.size());
    for (std::size_t i = 0; i < started; ++i) {
        ++outcomes[outcomeName(results[i].outcome)];
        if (results[i].decoded) ++verdicts[verdictName(results[i].verdict)];  // the files read and judged
    }
    nlohmann::json summary = summaryRecord("convert", run.started);
    summary["exit_code"] = run.exitCode;
    summary["files"] = results.size();
    summary["outcomes"] = outcomes;
    summary["verdicts"] = verdicts;
    summary["left_alone"] = run.leftAlone;
    summary["outside_shard"] = run.outsideShard;
    summary["not_started"] = results.size() - started;
    summary["interrupted"] = interruptSignal() != 0;
    summary["report_whole"] = run.reportWhole;
    summary["arguments"] = convertArguments(args, run.jobs);
    return jsonLine(summary);
}

// A batch of files keeps the memory each file frees for the next one, each of
// its threads up to its share of the batch's bound; called before the threads start.
void keepFreedMemory(uint64_t maxMemory, unsigned threads) {
    // Each file's bitmap and output (a megabyte or more) would otherwise be handed
    // back to the system when freed and faulted in again, zeroed, for the next file:
    // measured, a fifth of the CPU time of a PBM batch, and at many jobs each return
    // interrupts every core the batch runs on to flush its address mappings. Kept,
    // the next file reuses them. Each thread keeps what it freed in its own arena,
    // so a thread keeps at most its share of the batch's memory bound: what all of
    // them keep stays within about the bound the run was given. Blocks larger than
    // that are mapped and returned as before.
    const uint64_t share = std::clamp<uint64_t>(maxMemory / std::max(threads, 1u), uint64_t(128) << 10,
                                                uint64_t(256) << 20);
    mallopt(M_TRIM_THRESHOLD, int(share));
    mallopt(M_MMAP_THRESHOLD, int(std::min<uint64_t>(share, uint64_t(32) << 20)));
}

}  // namespace

nlohmann::json convertArguments(const ConvertArgs& args, unsigned jobs) {
    auto orNull = [](const std::string& value) { return value.empty() ? nlohmann::json() : nlohmann::json(value); };
    return {{"sources", args.sources},
            {"files_from", orNull(args.filesFrom)},
            {"to", args.to},
            {"format", args.format},
            {"shard", orNull(args.shard)},
            {"dpi", orNull(args.dpi)},
            {"partial", args.partial},
            {"overwrite", args.overwrite},
            {"skip_existing", args.skipExisting},
            {"keep_extension", args.keepExtension},
            {"pdfa", args.pdfa},
            {"ocr", args.ocr},
            {"max_memory", args.maxMemory},
            {"jobs", jobs}};
}

int runConvert(const ConvertArgs& args) {
    const auto startedAt = std::chrono::system_clock::now();
    ConvertOptions settings;
    settings.output.format = formatFromName(args.format);
    settings.output.partial = args.partial;
    settings.output.existing = args.overwrite ? ExistingOutput::overwrite : ExistingOutput::refuse;
    settings.skipExisting = args.skipExisting;
    settings.hash = !args.report.empty();  // the hash is the report's; without one it costs for nothing
    std::string why;
    if (!args.dpi.empty() && !parseDpiSetting(args.dpi, &settings.output.dpi, &why)) {
        std::fprintf(stderr, "vork convert: %s\n", why.c_str());
        return kExitUsage;
    }
    DocumentFlags pdfFlags;
    pdfFlags.pdfa = args.pdfa;
    pdfFlags.created = args.created;
    if (const vork::Status parsed = pdfOptions(pdfFlags, &settings.pdf); !parsed) {
        std::fprintf(stderr, "vork convert: %s\n", parsed.message.c_str());
        return kExitUsage;
    }
    pdfFlags.ocr = args.ocr;
    pdfFlags.ocrLang = args.ocrLang;
    pdfFlags.ocrSidecar = args.ocrSidecar;
    if (const vork::Status asked = ocrRequest(pdfFlags, settings.output.format, &settings.ocr); !asked) {
        std::fprintf(stderr, "vork convert: %s\n", asked.message.c_str());
        return kExitUsage;
    }
    if (const std::string note = ocrDpiNote(pdfFlags, settings.output.dpi); !note.empty()) {
        std::fprintf(stderr, "vork convert: %s\n", note.c_str());
    }
    ShardChoice shard;
    if (!args.shard.empty() && !parseShardChoice(args.shard, &shard, &why)) {
        std::fprintf(stderr, "vork convert: %s\n", why.c_str());
        return kExitUsage;
    }
    if (args.overwrite && args.skipExisting) {
        std::fprintf(stderr, "vork convert: --overwrite and --skip-existing exclude each other\n");
        return kExitUsage;
    }
    if (args.sources.empty() && args.filesFrom.empty()) {
        std::fprintf(stderr, "vork convert: name files or folders, or give --files-from LIST\n");
        return kExitUsage;
    }

    const fs::path toDir(args.to);
    Sources sources;
    SourceOptions options;
    options.exclude = toDir;
    for (const std::string& name : args.sources) collectSources(name, options, &sources);
    if (!args.filesFrom.empty()) {
        std::vector<std::string> listed;
        if (!readNameList(args.filesFrom, args.nullSeparated ? '\0' : '\n', &listed, &why)) {
            std::fprintf(stderr, "vork convert: %s\n", why.c_str());
            return kExitUnreadable;
        }
        options.keepPaths = true;
        for (const std::string& name : listed) collectSources(name, options, &sources);
    }
    // By the output's name below the folder: two inputs that would make one output
    // meet in one shard, where the clash is reported.
    const std::size_t walked = sources.files.size();
    keepShard(
        shard,
        [&](const SourceFile& file) { return outputOf("", file, settings.output.format, args.keepExtension).path; },
        &sources);
    const std::size_t outsideShard = walked - sources.files.size();
    std::vector<Job> jobs = makeJobs(sources, toDir, settings.output.format, args.keepExtension);

    // The output folder is made only when there is something to put in it.
    const bool anyToRun = std::any_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.refused.empty(); });
    if (anyToRun && !makeFolder(toDir, &why)) {
        std::fprintf(stderr, "vork convert: cannot make the output folder %s: %s\n", args.to.c_str(),
                     why.c_str());
        return kExitCannotWrite;
    }
    // Every write below resolved from the folder's descriptor: no link planted there
    // during the run carries one out.
    if (const Status kept = anyToRun ? keepOutputsInside(toDir.string()) : Status::success(); !kept) {
        std::fprintf(stderr, "vork convert: %s\n", kept.message.c_str());
        return kExitCannotWrite;
    }
    // Folders first, on this thread: the workers then only make files.
    for (Job& job : jobs) {
        if (!job.refused.empty()) continue;
        const fs::path folder = fs::path(job.output).parent_path();
        job.refused = leavesThroughLink(toDir, job.output);
        if (!job.refused.empty()) continue;
        if (const Status made = makeOutputFolder(folder.string()); !made) {
            job.refused = "cannot make the folder " + folder.string() + ": " + made.message;
        }
    }

    ReportFile report;
    if (!args.report.empty()) {
        // Appended to, so that a resumed run adds its lines to the first run's.
        if (const Status opened = report.open(args.report); !opened) {
            std::fprintf(stderr, "vork convert: cannot open the report %s: %s\n", args.report.c_str(),
                         opened.message.c_str());
            return kExitCannotWrite;
        }
        if (!report.repaired().empty()) {
            std::fprintf(stderr, "vork convert: the report %s: %s\n", args.report.c_str(),
                         report.repaired().c_str());
        }
        // What the walk left alone is known now: a run stopped early still lists it.
        for (const std::string& line : leftAloneLines(sources)) report.append(line);
    }

    const unsigned threads = threadCount(args.jobs, jobs.size());
    keepFreedMemory(args.maxMemory, threads);
    // The batch's bound is a pool the jobs draw from: each file may take all of it
    // when alone, so that its verdict does not depend on --jobs.
    MemoryPool pool(args.maxMemory);
    settings.maxMemory = args.maxMemory;
    settings.output.maxMemory = args.maxMemory;
    std::vector<FileReport> results(jobs.size());
    Progress progress(jobs.size(), !args.quiet);
    const auto start = std::chrono::steady_clock::now();
    // The outputs' data syncs and renames wait here, off the workers: a few per job
    // in flight, so that the disk always has the next ones while the CPUs decode.
    OutputFinisher finisher(threads, 4 * std::size_t(threads));
    const std::size_t started = progress.run(threads, [&](std::size_t index) {
        runJob(jobs[index], settings, &pool, &report, finisher, [&, index](const FileReport& r) {
            results[index] = r;
            progress.finished(r.outcome == Outcome::failed || r.outcome == Outcome::partial ||
                                  r.outcome == Outcome::conflict,
                              logLine(jobs[index], r));
        });
    }, [&finisher] { finisher.drain(); });  // an interrupted batch too: every file started is named or failed
    syncOutputs();  // the outputs' names durable before the summary counts them
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::size_t converted = 0, partial = 0, skipped = 0, failed = 0, conflicts = 0;
    int worst = kExitOk;
    for (const FileReport& result : results) {
        converted += result.outcome == Outcome::converted;
        partial += result.outcome == Outcome::partial;
        skipped += result.outcome == Outcome::skipped;
        failed += result.outcome == Outcome::failed;
        conflicts += result.outcome == Outcome::conflict;
        worst = worseOf(worst, result.exitCode);
    }
    const bool interrupted = interruptSignal() != 0;
    if (report.isOpen()) {
        for (std::size_t i = started; i < jobs.size(); ++i) {
            report.append(leftAloneJson(jobs[i].source, "not_started", "not started: the run was interrupted"));
        }
        RunFacts run;
        run.started = startedAt;
        run.filesStarted = started;
        run.leftAlone = sources.skipped.size() + sources.notWalked.size();
        run.outsideShard = outsideShard;
        run.jobs = progress.jobs();
        run.reportWhole = report.error() == 0;
        run.exitCode = interrupted        ? interruptExitCode()
                       : run.reportWhole ? worst
                                         : worseOf(worst, kExitCannotWrite);
        report.append(summaryLine(args, run, results));
    }
    const int reportError = report.close();
    if (reportError != 0) {
        // A report with lines missing is an output not made, as a file would be.
        std::fprintf(stderr, "vork convert: cannot write the report %s: %s\n", args.report.c_str(),
                     std::strerror(reportError));
        worst = worseOf(worst, kExitCannotWrite);
    }
    std::printf("converted: %zu of %zu %s in %.2f s", converted, jobs.size(),
                jobs.size() == 1 ? "file" : "files", seconds);
    if (converted != 0 && seconds >= 0.01) std::printf(", %.1f files/s", double(converted) / seconds);
    const unsigned ran = progress.jobs();  // fewer than asked when threads could not be made
    std::printf(", %u %s\n", ran, ran == 1 ? "job" : "jobs");
    auto list = [&](Outcome outcome) {
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            if (results[i].outcome == outcome) {
                std::printf("  %s: %s\n", shownName(jobs[i].source).c_str(), results[i].detail.c_str());
            }
        }
    };
    if (partial != 0) {
        std::printf("partial: %zu (damaged; the rows recovered written, the rest blank, marked partial)\n",
                    partial);
        list(Outcome::partial);
    }
    if (failed != 0) {
        std::printf("failed: %zu\n", failed);
        list(Outcome::failed);
    }
    if (conflicts != 0) {
        std::printf("conflict: %zu whose output's name holds another file, left as it is (--overwrite replaces)\n",
                    conflicts);
        list(Outcome::conflict);
    }
    if (skipped != 0) {
        std::printf("skipped: %zu whose output exists, made from the same source (--skip-existing)\n", skipped);
    }
    if (settings.output.dpi.automatic) {
        // What the guess matched, so that a wrong paper size shows at a glance.
        std::map<std::string, std::size_t> matched;
        std::vector<std::string> unmatched;
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            const FileReport& r = results[i];
            if (r.outcome != Outcome::converted && r.outcome != Outcome::partial) continue;
            if (r.resolution.dpi == 0) {
                unmatched.push_back(jobs[i].source);
            } else {
                ++matched[r.resolution.paper + " at " + std::to_string(r.resolution.dpi) + " dpi"];
            }
        }
        if (!matched.empty()) {
            std::string line;
            for (const auto& [what, count] : matched) {
                line += (line.empty() ? "" : ", ") + std::to_string(count) + " " + what;
            }
            std::printf("resolution (--dpi auto): %s\n", line.c_str());
        }
        if (!unmatched.empty()) {
            std::printf("no resolution: %zu matched no paper size (--dpi auto) and carry none\n",
                        unmatched.size());
            for (const std::string& path : unmatched) std::printf("  %s\n", path.c_str());
        }
    }
    printLeftAlone(sources);
    if (interrupted) {
        std::printf("interrupted: %zu files not started\n", jobs.size() - started);
        std::fflush(stdout);
        return interruptExitCode();
    }
    std::fflush(stdout);
    return worst;
}

}  // namespace vork::cli

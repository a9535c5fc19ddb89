// `vork check SRC...`: decode every VORK file in files and folders and say what each
// is, for an audit before and after a migration. One line per file in the order of
// the inputs, a summary with a count per verdict; --json gives JSON lines (a record
// per file, one per entry left alone) and a final summary record; --hash adds the
// SHA-256 of each page's pixels; --ocr what recognition finds on each page (words,
// mean confidence), nothing written.
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "support/inventory.h"
#include "merge.h"
#include "support/progress.h"
#include "support/shown_name.h"
#include "support/sources.h"
#include "vork/archive.h"
#include "vork/archive/job_pool.h"
#include "vork/archive/page.h"
#include "vork/archive/json_line.h"

namespace vork::cli {

namespace {

std::string textLine(const CheckReport& c) {
    std::string line = shownName(c.path) + ": " + verdictName(c.verdict);
    if (c.hasRows) {
        line += ", " + std::to_string(c.width) + " x " + std::to_string(c.height) + ", " +
                std::to_string(c.rowsIntact) + " of " + std::to_string(c.height) + " rows intact";
    }
    if (!c.detail.empty()) line += ": " + c.detail;
    if (!c.sha256.empty()) line += (c.hasRows && c.verdict != Verdict::complete ? "; sha256 (intact rows) " : ", sha256 ") + c.sha256;
    if (c.ocr.ran && !c.ocr.ok) line += "; text recognition failed: " + c.ocr.detail;
    if (c.ocr.ok) {
        char text[200];
        std::snprintf(text, sizeof text, "; text: %u %s, mean confidence %.1f (%s at %g dpi%s)", c.ocr.words,
                      c.ocr.words == 1 ? "word" : "words", c.ocr.meanConfidence, c.ocr.language.c_str(),
                      c.ocr.dpi, c.ocr.dpiAssumed ? " assumed" : "");
        line += text;
    }
    return line;
}

// What --ocr, --ocr-lang and --dpi ask for, checked before any file is read: the
// resolution setting, the recognition module and every language. Prints why and
// gives the usage exit code when they cannot be had.
int recognitionOptions(const CheckArgs& args, CheckOptions* options) {
    auto refuse = [](const std::string& why) {
        std::fprintf(stderr, "vork check: %s\n", why.c_str());
        return kExitUsage;
    };
    if (!args.ocr) {
        if (args.ocrLang == "eng" && args.dpi.empty()) return kExitOk;
        return refuse("--ocr-lang and --dpi go with --ocr");
    }
    std::string why;
    if (!args.dpi.empty() && !parseDpiSetting(args.dpi, &options->dpi, &why)) return refuse(why);
    options->ocr = true;
    options->ocrOptions.language = args.ocrLang;
    ocr::OcrRequest request;
    request.enabled = true;
    request.options = options->ocrOptions;
    if (const vork::Status usable = ocr::checkOcrRequest(request, false); !usable) return refuse(usable.message);
    DocumentFlags flags;
    flags.ocr = true;
    if (const std::string note = ocrDpiNote(flags, options->dpi); !note.empty()) {
        std::fprintf(stderr, "vork check: %s\n", note.c_str());
    }
    return kExitOk;
}

}  // namespace

int runCheck(const CheckArgs& args) {
    const auto startedAt = std::chrono::system_clock::now();
    CheckOptions options;
    options.hash = args.hash;
    if (const int refused = recognitionOptions(args, &options); refused != kExitOk) return refused;
    Sources sources;
    for (const std::string& name : args.sources) collectSources(name, SourceOptions{}, &sources);

    const std::size_t total = sources.files.size();
    std::vector<std::optional<CheckReport>> results(total);
    std::size_t printed = 0;
    std::mutex printing;
    auto lineOf = [&](const CheckReport& c) { return (args.json ? reportJson(c) : textLine(c)) + "\n"; };
    auto print = [&](const CheckReport& c) { std::fputs(lineOf(c).c_str(), stdout); };
    // Folders that could not be listed come first: they are known before any decode.
    std::map<std::string, std::size_t> counts;
    int worst = kExitOk;
    for (const SourceFailure& failure : sources.failures) {
        const CheckReport c = unreadableFile(failure.path, failure.why);
        print(c);
        ++counts[verdictName(c.verdict)];
        worst = worseOf(worst, failure.exitCode);
    }
    std::fflush(stdout);

    const auto start = std::chrono::steady_clock::now();
    Progress progress(total, !args.quiet);
    const unsigned threads = threadCount(args.jobs, total);
    // One pool for all jobs: a bottom-up page hashed holds its bitmap, and may take
    // the whole bound when alone, whatever --jobs.
    MemoryPool pool(vork::kDefaultMaxMemory);
    const std::size_t started = progress.run(threads, [&](std::size_t index) {
        CheckReport c;
        try {
            const MemoryLease lease(&pool, checkCost(sources.files[index].path, args.hash, options.ocr));
            CheckOptions within = options;
            within.maxMemory = pool.bound();
            c = checkFile(sources.files[index].path, within);
        } catch (const std::bad_alloc&) {
            // The process's memory ran out around the file: it is not judged, and
            // the walk goes on to its summary.
            c = CheckReport{};
            c.path = sources.files[index].path;
            c.verdict = Verdict::noMemory;
            c.detail = "no memory left to check the file";
        }
        // Counted first, so that the bar drawn again below the line counts it.
        // With recognition (seconds a page) a log gets a line a page, its words.
        progress.finished(c.verdict != Verdict::complete || (c.ocr.ran && !c.ocr.ok),
                          c.ocr.ran ? shownName(c.path) + ": " + (c.ocr.ok ? std::to_string(c.ocr.words) + " words"
                                                                           : std::string("text recognition failed"))
                                    : std::string());
        {
            // Lines come out in the inputs' order, each as soon as those before it are done.
            std::lock_guard<std::mutex> lock(printing);
            results[index] = std::move(c);
            std::string lines;
            while (printed < total && results[printed].has_value()) lines += lineOf(*results[printed++]);
            if (!lines.empty()) progress.print(lines);
        }
    });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::size_t checkedFiles = 0;
    uint64_t words = 0;
    std::size_t recognised = 0, unrecognised = 0;  // pages recognition succeeded and failed on
    for (const std::optional<CheckReport>& c : results) {
        if (!c) continue;
        ++checkedFiles;
        words += c->ocr.words;
        if (c->ocr.ran) ++(c->ocr.ok ? recognised : unrecognised);
        ++counts[verdictName(c->verdict)];
        worst = worseOf(worst, exitCodeFor(c->verdict));
    }
    // Results after a gap left by an interrupt were held back; they are printed now.
    for (std::size_t i = printed; i < total; ++i) {
        if (results[i]) print(*results[i]);
    }
    const bool interrupted = interruptSignal() != 0;
    const int exitCode = interrupted ? interruptExitCode() : worst;
    if (args.json) {
        // The listing is the audit's inventory: what the walk left alone, each with
        // why, before the summary (which lists them too, as it always has).
        for (const std::string& line : leftAloneLines(sources)) std::printf("%s\n", line.c_str());
        nlohmann::json summary = {{"files", checkedFiles}, {"seconds", seconds}, {"exit_code", exitCode}};
        for (const Verdict v : kFileVerdicts) summary[verdictName(v)] = counts[verdictName(v)];
        summary["skipped"] = sources.skipped;
        nlohmann::json notWalked = nlohmann::json::array();
        for (const NotWalked& entry : sources.notWalked) {
            notWalked.push_back({{"path", entry.path}, {"why", entry.why}});
        }
        summary["not_walked"] = notWalked;
        if (interrupted) summary["not_started"] = total - started;
        if (options.ocr) summary["ocr"] = {{"pages", recognised}, {"words", words}, {"failed", unrecognised}};
        nlohmann::json record = summaryRecord("check", startedAt);
        record["summary"] = summary;
        std::printf("%s\n", jsonLine(record).c_str());
    } else {
        std::string line = "checked: " + std::to_string(checkedFiles) + (checkedFiles == 1 ? " file" : " files");
        for (const Verdict v : kFileVerdicts) {
            if (counts[verdictName(v)] != 0 || v == Verdict::complete) {
                line += ", " + std::to_string(counts[verdictName(v)]) + " " + verdictName(v);
            }
        }
        std::printf("%s (exit code %d)\n", line.c_str(), exitCode);
        if (options.ocr) {
            std::string text = "text: " + std::to_string(words) + " words recognised on " +
                               std::to_string(recognised) + (recognised == 1 ? " page" : " pages");
            if (unrecognised != 0) text += ", recognition failed on " + std::to_string(unrecognised);
            std::printf("%s\n", text.c_str());
        }
        if (interrupted) {
            std::printf("interrupted: %zu files not checked\n", total - started);
        }
        if (!sources.skipped.empty()) {
            std::printf("skipped: %zu files in folders that are not VORK files\n", sources.skipped.size());
            for (const std::string& path : sources.skipped) std::printf("  %s\n", shownName(path).c_str());
        }
        printNotWalked(sources);
    }
    std::fflush(stdout);
    return exitCode;
}

}  // namespace vork::cli

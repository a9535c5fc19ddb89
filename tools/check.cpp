// `vork check SRC...`: decode every VORK file in files and folders and say what each
// is, for an audit before and after a migration. One line per file in the order of
// the inputs, a summary with a count per verdict; --json gives JSON lines (a record
// per file, one per entry left alone) and a final summary record; --hash adds the
// SHA-256 of each page's pixels.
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
    return line;
}

}  // namespace

int runCheck(const CheckArgs& args) {
    const auto startedAt = std::chrono::system_clock::now();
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
            const MemoryLease lease(&pool, checkCost(sources.files[index].path, args.hash));
            c = checkFile(sources.files[index].path, args.hash, pool.bound());
        } catch (const std::bad_alloc&) {
            // The process's memory ran out around the file: it is not judged, and
            // the walk goes on to its summary.
            c = CheckReport{};
            c.path = sources.files[index].path;
            c.verdict = Verdict::noMemory;
            c.detail = "no memory left to check the file";
        }
        // Counted first, so that the bar drawn again below the line counts it.
        progress.finished(c.verdict != Verdict::complete, "");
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
    for (const std::optional<CheckReport>& c : results) {
        if (!c) continue;
        ++checkedFiles;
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

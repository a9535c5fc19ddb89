// `vork check SRC...`: decode every VORK file in files and folders and say what each
// is, for an audit before and after a migration. One line per file in the order of
// the inputs, a summary with a count per verdict; --json gives JSON lines and a
// final summary object; --hash adds the SHA-256 of each page's pixels.
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "vork/archive/exit_codes.h"
#include "vork/archive/input_file.h"
#include "vork/archive/stop.h"
#include "vork/archive/json_line.h"
#include "vork/archive/page.h"
#include "support/progress.h"
#include "vork/archive/document.h"
#include "support/sources.h"

namespace vork::cli {

namespace {

struct Checked {
    std::string path;
    Verdict verdict = Verdict::unreadable;
    std::string detail;
    uint32_t width = 0, height = 0, rowsIntact = 0;
    int32_t failedRow = -1;
    std::string hash;
    bool decoded = false;  // rows to show: its size and rows are known
};

Checked checkOne(const std::string& path, bool hash) {
    Checked checked;
    const DecodedPage page = checkPage(path, hash ? &checked.hash : nullptr);
    checked.path = displayName(path);
    checked.verdict = page.verdict;
    checked.detail = page.detail;
    checked.width = page.result.header.width;
    checked.height = page.result.header.height;
    checked.rowsIntact = page.result.rowsIntact;
    checked.failedRow = page.result.failedStoredRow;
    checked.decoded = page.hasRows();
    return checked;
}

bool decoded(const Checked& c) { return c.decoded; }

std::string textLine(const Checked& c) {
    std::string line = c.path + ": " + verdictName(c.verdict);
    if (decoded(c)) {
        line += ", " + std::to_string(c.width) + " x " + std::to_string(c.height) + ", " +
                std::to_string(c.rowsIntact) + " of " + std::to_string(c.height) + " rows intact";
    }
    if (!c.detail.empty()) line += ": " + c.detail;
    if (!c.hash.empty()) line += (decoded(c) && c.verdict != Verdict::complete ? "; sha256 (intact rows) " : ", sha256 ") + c.hash;
    return line;
}

nlohmann::json jsonOf(const Checked& c) {
    nlohmann::json json = {{"path", c.path}, {"verdict", verdictName(c.verdict)}};
    if (decoded(c)) {
        json["width"] = c.width;
        json["height"] = c.height;
        json["rows_intact"] = c.rowsIntact;
        json["failed_row"] = c.failedRow < 0 ? nlohmann::json(nullptr) : nlohmann::json(c.failedRow);
    }
    json["detail"] = c.detail;
    if (!c.hash.empty()) json["sha256"] = c.hash;
    return json;
}

}  // namespace

int runCheck(const CheckArgs& args) {
    Sources sources;
    for (const std::string& name : args.sources) collectSources(name, SourceOptions{}, &sources);

    const std::size_t total = sources.files.size();
    std::vector<std::optional<Checked>> results(total);
    std::size_t printed = 0;
    std::mutex printing;
    auto lineOf = [&](const Checked& c) { return (args.json ? jsonLine(jsonOf(c)) : textLine(c)) + "\n"; };
    auto print = [&](const Checked& c) { std::fputs(lineOf(c).c_str(), stdout); };
    // Folders that could not be listed come first: they are known before any decode.
    std::map<std::string, std::size_t> counts;
    int worst = kExitOk;
    for (const SourceFailure& failure : sources.failures) {
        Checked c;
        c.path = failure.path;
        c.verdict = Verdict::unreadable;
        c.detail = failure.why;
        print(c);
        ++counts[verdictName(c.verdict)];
        worst = worseOf(worst, failure.exitCode);
    }
    std::fflush(stdout);

    const auto start = std::chrono::steady_clock::now();
    Progress progress(total, !args.quiet);
    const unsigned threads = threadCount(args.jobs, total);
    const std::size_t started = progress.run(threads, [&](std::size_t index) {
        Checked c = checkOne(sources.files[index].path, args.hash);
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
    for (const std::optional<Checked>& c : results) {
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
    const Verdict order[] = {Verdict::complete, Verdict::truncated, Verdict::invalid,
                             Verdict::notVork, Verdict::unreadable, Verdict::noMemory,
                             Verdict::overMemoryLimit};
    if (args.json) {
        nlohmann::json summary = {{"files", checkedFiles}, {"seconds", seconds}, {"exit_code", exitCode}};
        for (const Verdict v : order) summary[verdictName(v)] = counts[verdictName(v)];
        summary["skipped"] = sources.skipped;
        nlohmann::json notWalked = nlohmann::json::array();
        for (const NotWalked& entry : sources.notWalked) {
            notWalked.push_back({{"path", entry.path}, {"why", entry.why}});
        }
        summary["not_walked"] = notWalked;
        if (interrupted) summary["not_started"] = total - started;
        std::printf("%s\n", jsonLine({{"summary", summary}}).c_str());
    } else {
        std::string line = "checked: " + std::to_string(checkedFiles) + (checkedFiles == 1 ? " file" : " files");
        for (const Verdict v : order) {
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
            for (const std::string& path : sources.skipped) std::printf("  %s\n", path.c_str());
        }
        printNotWalked(sources);
    }
    std::fflush(stdout);
    return exitCode;
}

}  // namespace vork::cli

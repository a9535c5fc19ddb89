/*
 * Builds the closing records of a run's report: lines for entries the walk left alone, skipped
 * files first, and the base of the summary, with times in UTC. Nothing is written here; the
 * callers get strings and JSON back.
 */
#include "support/inventory.h"

#include <ctime>

#include "vork/archive.h"

namespace vork::cli {

std::vector<std::string> leftAloneLines(const Sources& sources) {
    std::vector<std::string> lines;
    for (const std::string& path : sources.skipped) {
        lines.push_back(
            leftAloneJson(path, "not_vork", "not a VORK file: neither named *.vork nor beginning with its magic"));
    }
    for (const NotWalked& entry : sources.notWalked) {
        lines.push_back(leftAloneJson(entry.path, leftAloneName(entry.reason), entry.why));
    }
    return lines;
}

std::string utcTime(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts {};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// The end time is taken during this call, so call it after the work is done. The braced pairs
// become a JSON object because each begins with a string.
nlohmann::json summaryRecord(const std::string& command, std::chrono::system_clock::time_point started) {
    return {{"record", "summary"},
            {"command", command},
            {"tool", toolName()},
            {"started", utcTime(started)},
            {"ended", utcTime(std::chrono::system_clock::now())}};
}

}  // namespace vork::cli

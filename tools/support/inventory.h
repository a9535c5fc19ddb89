// A run's report as its complete inventory: besides a record per file taken (the
// archive layer's page records, vork/archive.h reportJson), a record per entry the
// walk met and left alone, with why, and a summary record last: what the run was
// asked, what it found and its exit code, so that a report filed with an archive
// says on its own what was done and what was not.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/sources.h"

namespace vork::cli {

// The left_alone records of a walk (vork/archive.h leftAloneJson): the files that
// are not VORK, then the entries not walked, in the order the walk met them.
std::vector<std::string> leftAloneLines(const Sources& sources);

// A time as a summary gives it: UTC, ISO 8601, to the second ("2026-12-26T12:42:07Z").
std::string utcTime(std::chrono::system_clock::time_point time);

// The common part of a summary record: record "summary", command, tool (the
// version outputs name), started and ended (utcTime: `started`, and now). The
// command adds its counts, exit code and arguments, then writes it with jsonLine.
nlohmann::json summaryRecord(const std::string& command, std::chrono::system_clock::time_point started);

}  // namespace vork::cli

// The inventory of a run that makes documents (merge, convert --document-per-folder):
// what its summary record counts, documents and their pages by outcome, and the
// records of the pages a signal kept from their document.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vork/archive.h"

namespace vork::cli {

// Documents and pages by outcome, as a summary gives them.
struct DocumentTally {
    std::map<std::string, std::size_t> documents;  // per document outcome (documentOutcome)
    std::map<std::string, std::size_t> pages;      // per page outcome: see add()
    std::map<std::string, std::size_t> verdicts;   // per verdict of the pages read and judged

    DocumentTally();
    // A document made, skipped or refused by the archive layer. Its pages take its
    // outcome, except that a damaged page of a document written is partial and a
    // sound one converted.
    void add(const DocumentResult& result);
    // A document that failed before any page was read (a name that cannot be read,
    // a clash of outputs), with its pages.
    void addRefused(std::size_t pages);
    std::size_t documentCount() const;
    std::size_t pageCount() const;
};

// What a run did besides its documents, for its summary.
struct DocumentRunFacts {
    std::chrono::system_clock::time_point started;
    std::size_t leftAlone = 0;
    std::size_t outsideShard = 0;  // documents of the other shards
    std::size_t notStarted = 0;    // documents a signal kept from being written
    bool interrupted = false;      // a signal stopped the run
    unsigned jobs = 1;
    bool reportWhole = true;  // false: a line of this run could not be written
    int exitCode = 0;         // the process's: a report not whole makes it 5 at least
};

// The summary record of a run of `command`: tool and times (summaryRecord), its
// exit code, the counts (documents, outcomes, pages, page_outcomes, verdicts,
// left_alone, outside_shard, not_started, interrupted, report_whole) and
// `arguments`, what the run was asked; written last with jsonLine.
nlohmann::json documentSummary(const std::string& command, const DocumentRunFacts& run,
                               const DocumentTally& tally, nlohmann::json arguments);

// The left_alone records ("not_started") of the pages of a document a signal kept
// from being written, named in the detail: their document record is never written.
std::vector<std::string> notStartedLines(const std::vector<std::string>& pages, const std::string& document);

}  // namespace vork::cli

/*
 * Counts documents and their pages for the summary of a run and shapes the JSON that reports them.
 * A DocumentTally starts with its known keys at 0, takes each finished document through add or
 * addRefused, and is read once by documentSummary together with the facts of the run. The totals
 * are summed from the outcome maps rather than kept apart, so they cannot disagree with them.
 */
#include "document_inventory.h"

#include <numeric>

#include "support/inventory.h"

namespace vork::cli {

namespace {

std::size_t total(const std::map<std::string, std::size_t>& counts) {
    // The start value's type sets the type of the sum; a plain 0 would add up in int.
    return std::accumulate(counts.begin(), counts.end(), std::size_t(0),
                           [](std::size_t sum, const auto& count) { return sum + count.second; });
}

}  // namespace

DocumentTally::DocumentTally() {
    // Every outcome and verdict present, at 0 when none: a reader of many
    // summaries finds the same keys in each.
    for (const Outcome o :
         {Outcome::converted, Outcome::partial, Outcome::skipped, Outcome::failed, Outcome::conflict}) {
        documents[outcomeName(o)] = 0;
        pages[outcomeName(o)] = 0;
    }
    for (const Verdict v : kFileVerdicts) verdicts[verdictName(v)] = 0;
}

void DocumentTally::add(const DocumentResult& result) {
    const std::string outcome = documentOutcome(result);
    ++documents[outcome];
    for (const PageOutcome& page : result.pages) {
        // Pages of an unwritten document all share its fate: if one bad page fails a document of
        // ten, ten pages count as failed.
        if (!result.written) {
            ++pages[outcome];
        } else {
            ++pages[outcomeName(page.damaged() ? Outcome::partial : Outcome::converted)];
        }
        // Pages that were not decoded have no verdict, so the verdicts may add up to less than
        // pageCount().
        if (page.decoded) ++verdicts[verdictName(page.verdict)];
    }
}

// Leaves the verdicts alone, as no page was read.
void DocumentTally::addRefused(std::size_t pageCount) {
    ++documents[outcomeName(Outcome::failed)];
    pages[outcomeName(Outcome::failed)] += pageCount;
}

std::size_t DocumentTally::documentCount() const { return total(documents); }

std::size_t DocumentTally::pageCount() const { return total(pages); }

nlohmann::json documentSummary(const std::string& command, const DocumentRunFacts& run,
                               const DocumentTally& tally, nlohmann::json arguments) {
    nlohmann::json summary = summaryRecord(command, run.started);
    summary["exit_code"] = run.exitCode;
    summary["documents"] = tally.documentCount();
    summary["outcomes"] = tally.documents;
    summary["pages"] = tally.pageCount();
    summary["page_outcomes"] = tally.pages;
    summary["verdicts"] = tally.verdicts;
    summary["left_alone"] = run.leftAlone;
    summary["outside_shard"] = run.outsideShard;
    summary["not_started"] = run.notStarted;
    summary["interrupted"] = run.interrupted;
    summary["report_whole"] = run.reportWhole;
    summary["arguments"] = std::move(arguments);
    return summary;
}

// Gives one record per page in the order passed in, and none for an empty list.
std::vector<std::string> notStartedLines(const std::vector<std::string>& pages, const std::string& document) {
    std::vector<std::string> lines;
    for (const std::string& page : pages) {
        lines.push_back(leftAloneJson(
            page, "not_started",
            "not started: the run was interrupted before its document " + document + " was written"));
    }
    return lines;
}

}  // namespace vork::cli

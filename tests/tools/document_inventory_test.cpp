// The reports of runs that make documents (convert --document-per-folder, merge)
// as their complete inventory, as convert's are: the entries the walk left alone,
// the document records, and a summary last whose exit code is the process's, also
// after a signal; and a torn last line cut away before a run appends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/tools/harness.h"
#include "vork/vork.h"

namespace fs = std::filesystem;
using harness::jsonLines;
using harness::runTool;
using harness::Scratch;

namespace {

using namespace harness::exitcodes;

void writePage(const std::string& path, uint32_t seed, bool cut = false) {
    std::vector<uint8_t> bytes;
    const vork::Status status = vork::encode(harness::pageImage(64, cut ? 400 : 40, seed), {}, &bytes);
    ASSERT_TRUE(status.ok()) << status.message;
    if (cut) bytes.resize(bytes.size() / 2);
    fs::create_directories(fs::path(path).parent_path());
    harness::writeBytes(path, bytes);
}

std::vector<nlohmann::json> reportLines(const std::string& path) {
    const std::vector<uint8_t> bytes = harness::readBytes(path);
    return jsonLines(std::string(bytes.begin(), bytes.end()));
}

std::size_t countRecords(const std::vector<nlohmann::json>& lines, const std::string& record) {
    return std::size_t(std::count_if(lines.begin(), lines.end(),
                                     [&](const nlohmann::json& line) { return line["record"] == record; }));
}

// The left_alone records: path -> reason.
std::map<std::string, std::string> leftAlone(const std::vector<nlohmann::json>& lines) {
    std::map<std::string, std::string> entries;
    for (const nlohmann::json& line : lines) {
        if (line["record"] == "left_alone") entries[line["path"]] = line["reason"];
    }
    return entries;
}

}  // namespace

// Folders of pages with a file that is not VORK, a FIFO, a link to a folder walked
// already and a temporary: each has its left_alone record as convert writes it,
// each document its records, and the summary counts documents and pages by outcome.
// A resume in one shard of two appends its own records and summary.
TEST(DocumentInventory, DocumentPerFolderReportHoldsTheWalkAndASummary) {
    Scratch dir;
    writePage(dir / "src/box1/p1.vork", 1);
    writePage(dir / "src/box1/p2.vork", 2);
    writePage(dir / "src/box2/p1.vork", 3);
    writePage(dir / "src/box2/p2.vork", 4, true);
    harness::writeBytes(dir / "src/notes.txt", {'h', 'i', '\n'});
    harness::writeBytes(dir / "src/.vork-tmp-999999-abc123", {'x'});
    ASSERT_EQ(mkfifo((dir / "src/pipe").c_str(), 0600), 0);
    fs::create_directory_symlink("box1", dir.path() / "src/again");
    const std::string report = dir / "report.jsonl";
    const std::vector<std::string> args = {
        "convert",  dir / "src", "--to", dir / "out", "--format", "pdf", "--document-per-folder",
        "--report", report,      "-q",   "--jobs",    "2"};

    const harness::Run run = runTool(args);
    EXPECT_EQ(run.exitCode, kTruncated) << run.out << run.err;
    std::vector<nlohmann::json> lines = reportLines(report);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(leftAlone(lines),
              (std::map<std::string, std::string>{{dir / "src/notes.txt", "not_vork"},
                                                  {dir / "src/pipe", "not_a_file"},
                                                  {dir / "src/again", "walked_already"},
                                                  {dir / "src/.vork-tmp-999999-abc123", "temporary"}}));
    EXPECT_EQ(lines.front()["record"], "left_alone") << "the walk's records come first";
    EXPECT_EQ(countRecords(lines, "document"), 2u);
    EXPECT_EQ(countRecords(lines, "summary"), 1u);

    const nlohmann::json& summary = lines.back();
    ASSERT_EQ(summary["record"], "summary") << summary;
    EXPECT_EQ(summary["command"], "convert");
    EXPECT_EQ(summary["tool"], std::string("vork ") + vork::versionString());
    EXPECT_LE(summary["started"].get<std::string>(), summary["ended"].get<std::string>());
    EXPECT_EQ(summary["exit_code"], run.exitCode);
    EXPECT_EQ(summary["documents"], 2);
    EXPECT_EQ(
        summary["outcomes"],
        (nlohmann::json{{"converted", 1}, {"partial", 0}, {"skipped", 0}, {"failed", 1}, {"conflict", 0}}));
    EXPECT_EQ(summary["pages"], 4);
    EXPECT_EQ(
        summary["page_outcomes"],
        (nlohmann::json{{"converted", 2}, {"partial", 0}, {"skipped", 0}, {"failed", 2}, {"conflict", 0}}));
    EXPECT_EQ(summary["verdicts"]["truncated"], 1);
    EXPECT_EQ(summary["left_alone"], 4);
    EXPECT_EQ(summary["outside_shard"], 0);
    EXPECT_EQ(summary["not_started"], 0);
    EXPECT_EQ(summary["interrupted"], false);
    EXPECT_EQ(summary["report_whole"], true);
    EXPECT_EQ(summary["arguments"]["document_per_folder"], true);
    EXPECT_EQ(summary["arguments"]["format"], "pdf");
    EXPECT_EQ(summary["arguments"]["jobs"], 2);

    // The resume, one shard of two, damaged pages kept: its share and the other's
    // make the two documents.
    std::vector<std::string> resume = args;
    resume.insert(resume.end(), {"--skip-existing", "--shard", "1/2", "--partial"});
    const harness::Run resumed = runTool(resume);
    const std::size_t first = lines.size();
    lines = reportLines(report);
    ASSERT_GT(lines.size(), first + 4);
    const std::vector<nlohmann::json> added(lines.begin() + std::ptrdiff_t(first), lines.end());
    EXPECT_EQ(leftAlone(added).size(), 4u);
    const nlohmann::json& again = added.back();
    ASSERT_EQ(again["record"], "summary") << again;
    EXPECT_EQ(again["exit_code"], resumed.exitCode);
    EXPECT_EQ(again["arguments"]["shard"], "1/2");
    EXPECT_EQ(again["arguments"]["skip_existing"], true);
    EXPECT_EQ(again["documents"].get<int>() + again["outside_shard"].get<int>(), 2) << again;
    EXPECT_EQ(std::size_t(again["documents"].get<int>()), countRecords(added, "document"));
}

// merge's summary: the document and its pages by outcome (a damaged page kept is
// partial, the sound one converted), and the exit code the process's; a run whose
// document belongs to another shard has its summary too, counting it there.
TEST(DocumentInventory, MergeReportEndsInASummary) {
    Scratch dir;
    writePage(dir / "a.vork", 1);
    writePage(dir / "cut.vork", 2, true);
    const std::string report = dir / "report.jsonl";
    const harness::Run run = runTool({"merge", dir / "doc.pdf", dir / "a.vork", dir / "cut.vork", "--partial",
                                      "--report", report, "--title", "Box 7"});
    EXPECT_EQ(run.exitCode, kTruncated) << run.out << run.err;
    std::vector<nlohmann::json> lines = reportLines(report);
    ASSERT_EQ(lines.size(), 4u) << "two pages, the document, the summary";
    EXPECT_EQ(lines[2]["record"], "document");
    const nlohmann::json& summary = lines.back();
    ASSERT_EQ(summary["record"], "summary") << summary;
    EXPECT_EQ(summary["command"], "merge");
    EXPECT_EQ(summary["exit_code"], run.exitCode);
    EXPECT_EQ(summary["documents"], 1);
    EXPECT_EQ(summary["outcomes"]["partial"], 1);
    EXPECT_EQ(summary["pages"], 2);
    EXPECT_EQ(summary["page_outcomes"]["converted"], 1);
    EXPECT_EQ(summary["page_outcomes"]["partial"], 1);
    EXPECT_EQ(summary["verdicts"]["complete"], 1);
    EXPECT_EQ(summary["verdicts"]["truncated"], 1);
    EXPECT_EQ(summary["outside_shard"], 0);
    EXPECT_EQ(summary["interrupted"], false);
    EXPECT_EQ(summary["report_whole"], true);
    EXPECT_EQ(summary["arguments"]["output"], dir / "doc.pdf");
    EXPECT_EQ(summary["arguments"]["pages"], (nlohmann::json{dir / "a.vork", dir / "cut.vork"}));
    EXPECT_EQ(summary["arguments"]["title"], "Box 7");
    EXPECT_EQ(summary["arguments"]["format"], "pdf");

    // Of the two shards one makes the document, the other says it is outside.
    int outside = 0;
    for (const char* shard : {"1/2", "2/2"}) {
        const std::string shardReport = dir / ("shard-" + std::string(1, shard[0]) + ".jsonl");
        const harness::Run ran =
            runTool({"merge", dir / "other.tif", dir / "a.vork", "--shard", shard, "--report", shardReport});
        EXPECT_EQ(ran.exitCode, kOk) << ran.out << ran.err;
        const std::vector<nlohmann::json> own = reportLines(shardReport);
        ASSERT_FALSE(own.empty()) << shard;
        EXPECT_EQ(own.back()["record"], "summary");
        EXPECT_EQ(own.back()["documents"].get<int>() + own.back()["outside_shard"].get<int>(), 1);
        outside += own.back()["outside_shard"].get<int>();
    }
    EXPECT_EQ(outside, 1);
}

// A report whose last line was torn is cut back to its last whole line before
// merge or a document convert appends, and the user is told.
TEST(DocumentInventory, ATornLastLineIsCutAwayAndSaid) {
    Scratch dir;
    writePage(dir / "pages/p1.vork", 5);
    const std::string whole = "{\"record\":\"document\",\"output\":\"old.pdf\"}\n";
    const std::vector<std::vector<std::string>> commands = {
        {"merge", dir / "doc.pdf", dir / "pages/p1.vork", "--overwrite"},
        {"convert", dir / "pages", "--to", dir / "out", "--format", "pdf", "--document-per-folder",
         "--overwrite", "-q"},
    };
    for (std::vector<std::string> args : commands) {
        SCOPED_TRACE(args[0]);
        const std::string report = dir / "report.jsonl";
        const std::string before = whole + "{\"record\":\"page\",\"inp";
        harness::writeBytes(report, std::vector<uint8_t>(before.begin(), before.end()));
        args.insert(args.end(), {"--report", report});
        const harness::Run run = runTool(args);
        EXPECT_EQ(run.exitCode, kOk) << run.out << run.err;
        EXPECT_NE(run.err.find("its last line was torn"), std::string::npos) << run.err;
        const std::vector<uint8_t> after = harness::readBytes(report);
        const std::string text(after.begin(), after.end());
        ASSERT_EQ(text.compare(0, whole.size(), whole), 0) << text;
        const std::vector<nlohmann::json> lines = jsonLines(text);  // every line parses
        ASSERT_GE(lines.size(), 3u) << text;
        EXPECT_EQ(lines.back()["record"], "summary");
        EXPECT_EQ(lines.back()["exit_code"], run.exitCode);
    }
}

// A signal while a document is made (its first page a FIFO whose data comes only
// after the signal): no document record for it, every page of the documents not
// written listed as not_started, and a summary saying so with the process's exit
// code, 130.
TEST(DocumentInventory, AnInterruptedRunListsWhatItDidNotWriteAndSummarises) {
    struct Case {
        const char* command;  // $VORK's arguments; the FIFO page is a.vork
        std::vector<std::string> notStarted;
        int documentsNotStarted;
    };
    const Case cases[] = {
        {"merge doc.pdf a.vork b.vork c.vork --jobs 1", {"a.vork", "b.vork", "c.vork"}, 1},
        {"convert a.vork pages --to out --format pdf --document-per-folder --jobs 1",
         {"a.vork", "pages/p1.vork", "pages/p2.vork"},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Scratch dir;
        writePage(dir / "page.vork", 6);
        for (const char* name : {"b.vork", "c.vork", "pages/p1.vork", "pages/p2.vork"}) {
            fs::create_directories(fs::path(dir / name).parent_path());
            fs::copy_file(dir / "page.vork", dir / name);
        }
        // Job control on (set -m): without it bash starts background jobs with SIGINT ignored.
        const harness::Run run = harness::runScript(std::string(R"(
            set -m
            mkfifo a.vork
            "$VORK" )") + c.command + R"( --report report.jsonl > summary 2> log &
            pid=$!
            ( exec 3> a.vork; touch opened
              for i in $(seq 1000); do [ -e signalled ] && break; sleep 0.01; done
              cat page.vork >&3 ) &
            for i in $(seq 1000); do [ -e opened ] && break; sleep 0.01; done
            kill -INT $pid
            touch signalled
            wait $pid
            echo "exit $?"
        )",
                                                    dir.path());
        ASSERT_NE(run.out.find("exit 130\n"), std::string::npos) << run.out << run.err;
        const std::vector<nlohmann::json> lines = reportLines(dir / "report.jsonl");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(countRecords(lines, "document"), 0u);
        std::vector<std::string> listed;
        for (const auto& [path, reason] : leftAlone(lines)) {
            EXPECT_EQ(reason, "not_started") << path;
            listed.push_back(path);  // as the command named them: below the folder it ran in
        }
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, c.notStarted);
        const nlohmann::json& summary = lines.back();
        ASSERT_EQ(summary["record"], "summary") << summary;
        EXPECT_EQ(summary["exit_code"], 130);
        EXPECT_EQ(summary["interrupted"], true);
        EXPECT_EQ(summary["not_started"], c.documentsNotStarted);
        EXPECT_EQ(summary["documents"], 0);
    }
}

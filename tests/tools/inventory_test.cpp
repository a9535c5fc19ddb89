// The report as a run's inventory: a record for every entry the walk met, each
// saying what kind of record it is, and a summary at the end of each run; and a
// report that holds whole lines only, whatever a full disk or a killed run did.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/tools/harness.h"
#include "vork/vork.h"

namespace fs = std::filesystem;
using harness::jsonLines;
using harness::runScript;
using harness::runTool;
using harness::Scratch;

namespace {

using namespace harness::exitcodes;

using harness::vorkFile;

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Every line of a report parses and ends in a newline: what a reader of lines needs.
void expectWholeLines(const std::string& report) {
    EXPECT_TRUE(report.empty() || report.back() == '\n') << "a torn last line: " << report;
    std::size_t begin = 0;
    for (std::size_t end; (end = report.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const nlohmann::json line = nlohmann::json::parse(report.substr(begin, end - begin), nullptr, false);
        EXPECT_TRUE(line.is_object() && line.contains("record")) << report.substr(begin, end - begin);
    }
}

// A tree with a bit of everything a walk meets: pages, a damaged page, a file that
// is not VORK, a FIFO, a link to a folder walked already and a temporary of a run.
struct Tree {
    Scratch dir;
    Tree() {
        fs::create_directories(dir.path() / "src/sub");
        harness::writeBytes(dir / "src/a.vork", vorkFile(harness::pageImage(64, 40, 1)));
        harness::writeBytes(dir / "src/sub/b.vork", vorkFile(harness::pageImage(64, 40, 2)));
        std::vector<uint8_t> cut = vorkFile(harness::pageImage(64, 400, 3));
        cut.resize(cut.size() / 2);
        harness::writeBytes(dir / "src/cut.vork", cut);
        harness::writeBytes(dir / "src/notes.txt", {'h', 'i', '\n'});
        harness::writeBytes(dir / "src/.vork-tmp-999999-abc123", {'x'});
        EXPECT_EQ(mkfifo((dir / "src/pipe").c_str(), 0600), 0);
        fs::create_directory_symlink("sub", dir.path() / "src/again");
    }
};

}  // namespace

// One record per entry walked, each saying what it is; the summary last, its counts
// and exit code the run's; a resume appends its records and its own summary, and
// verify reads the pages among them.
TEST(Inventory, EveryEntryTheWalkMetHasARecordAndEachRunASummary) {
    Tree tree;
    const Scratch& dir = tree.dir;
    const harness::Run run = runTool({"convert", dir / "src", "--to", dir / "out", "--format", "tiff", "--report",
                                      dir / "report.jsonl", "-q", "--jobs", "2"});
    EXPECT_EQ(run.exitCode, kTruncated) << run.out << run.err;
    std::vector<nlohmann::json> lines = jsonLines(text(harness::readBytes(dir / "report.jsonl")));
    ASSERT_FALSE(lines.empty());

    std::map<std::string, std::string> leftAlone;  // path -> reason
    std::map<std::string, std::string> pages;      // input -> outcome
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const nlohmann::json& line = lines[i];
        if (line["record"] == "left_alone") {
            leftAlone[line["path"]] = line["reason"];
            EXPECT_FALSE(line["detail"].get<std::string>().empty()) << line;
        } else {
            ASSERT_EQ(line["record"], "page") << line;
            pages[line["input"]] = line["outcome"];
        }
    }
    EXPECT_EQ(leftAlone, (std::map<std::string, std::string>{{dir / "src/notes.txt", "not_vork"},
                                                             {dir / "src/pipe", "not_a_file"},
                                                             {dir / "src/again", "walked_already"},
                                                             {dir / "src/.vork-tmp-999999-abc123", "temporary"}}));
    EXPECT_EQ(pages, (std::map<std::string, std::string>{{dir / "src/a.vork", "converted"},
                                                         {dir / "src/sub/b.vork", "converted"},
                                                         {dir / "src/cut.vork", "failed"}}));

    const nlohmann::json& summary = lines.back();
    ASSERT_EQ(summary["record"], "summary") << summary;
    EXPECT_EQ(summary["command"], "convert");
    EXPECT_EQ(summary["tool"], std::string("vork ") + vork::versionString());
    const std::regex utc("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z");
    EXPECT_TRUE(std::regex_match(summary["started"].get<std::string>(), utc)) << summary;
    EXPECT_TRUE(std::regex_match(summary["ended"].get<std::string>(), utc)) << summary;
    EXPECT_LE(summary["started"].get<std::string>(), summary["ended"].get<std::string>());
    EXPECT_EQ(summary["exit_code"], run.exitCode);
    EXPECT_EQ(summary["files"], 3);
    EXPECT_EQ(summary["outcomes"], (nlohmann::json{{"converted", 2}, {"partial", 0}, {"skipped", 0},
                                                   {"failed", 1}, {"conflict", 0}}));
    EXPECT_EQ(summary["verdicts"]["complete"], 2);
    EXPECT_EQ(summary["verdicts"]["truncated"], 1);
    EXPECT_EQ(summary["left_alone"], 4);
    EXPECT_EQ(summary["outside_shard"], 0);
    EXPECT_EQ(summary["report_whole"], true);
    EXPECT_EQ(summary["arguments"]["format"], "tiff");
    EXPECT_EQ(summary["arguments"]["shard"], nullptr);

    // check --json lists the same entries left alone and ends in its own summary.
    const harness::Run check = runTool({"check", "--json", "-q", dir / "src"});
    std::map<std::string, std::string> checkedAlone;
    const std::vector<nlohmann::json> checked = jsonLines(check.out);
    for (const nlohmann::json& line : checked) {
        if (line["record"] == "left_alone") checkedAlone[line["path"]] = line["reason"];
    }
    EXPECT_EQ(checkedAlone, leftAlone);
    EXPECT_EQ(harness::pageRecords(checked).size(), 3u);
    ASSERT_FALSE(checked.empty());
    EXPECT_EQ(checked.back()["record"], "summary");
    EXPECT_EQ(checked.back()["command"], "check");
    EXPECT_EQ(checked.back()["summary"]["exit_code"], check.exitCode);

    // The resume, one shard of two: its own records after the first run's, and
    // its summary; what it keeps and what it leaves to the other shard make the three.
    const harness::Run resumed = runTool({"convert", dir / "src", "--to", dir / "out", "--format", "tiff",
                                          "--report", dir / "report.jsonl", "-q", "--skip-existing", "--shard",
                                          "1/2"});
    const std::size_t first = lines.size();
    lines = jsonLines(text(harness::readBytes(dir / "report.jsonl")));
    ASSERT_GT(lines.size(), first + 4);
    EXPECT_EQ(std::count_if(lines.begin() + first, lines.end(),
                            [](const nlohmann::json& l) { return l["record"] == "left_alone"; }),
              4);
    const nlohmann::json& again = lines.back();
    ASSERT_EQ(again["record"], "summary") << again;
    EXPECT_EQ(again["exit_code"], resumed.exitCode);
    EXPECT_EQ(again["arguments"]["shard"], "1/2");
    EXPECT_EQ(again["arguments"]["skip_existing"], true);
    EXPECT_EQ(again["files"].get<int>() + again["outside_shard"].get<int>(), 3) << again;
    EXPECT_EQ(std::size_t(again["files"].get<int>()), lines.size() - first - 4 - 1);
    for (auto line = lines.begin() + first; line != lines.end(); ++line) {
        if ((*line)["record"] == "page" && (*line)["outcome"] == "skipped") {
            EXPECT_EQ((*line)["sha256"].get<std::string>().size(), 64u) << *line;
            EXPECT_EQ((*line)["source_sha256"].get<std::string>().size(), 64u) << *line;
        }
    }

    // verify takes the page records and passes over the rest.
    const harness::Run verified = runTool({"verify", dir / "report.jsonl", "--to", dir / "out", "-q"});
    EXPECT_EQ(verified.exitCode, kOk) << verified.out << verified.err;
}

// A report whose last line was torn (a run killed, a disk full before lines were
// written whole) is cut back to its last whole line before a run appends to it, and
// the user is told; a whole report is left as it is.
TEST(Inventory, ATornLastLineIsCutAwayBeforeARunAppends) {
    Scratch dir;
    harness::writeBytes(dir / "p.vork", vorkFile(harness::pageImage(48, 32, 4)));
    const std::string whole = "{\"record\":\"page\",\"input\":\"old.vork\"}\n{\"record\":\"summary\"}\n";
    struct Case {
        const char* name;
        std::string before;
        std::string kept;  // what of it stays
        bool said;
    };
    for (const Case& c : {Case{"torn after whole lines", whole + "{\"record\":\"page\",\"inp", whole, true},
                          Case{"only a torn line", "{\"record\":\"pa", "", true},
                          Case{"whole", whole, whole, false}, Case{"empty", "", "", false}}) {
        SCOPED_TRACE(c.name);
        const std::string report = dir / "report.jsonl";
        harness::writeBytes(report, std::vector<uint8_t>(c.before.begin(), c.before.end()));
        fs::remove_all(dir.path() / "out");
        const harness::Run run =
            runTool({"convert", dir / "p.vork", "--to", dir / "out", "--format", "pbm", "--report", report, "-q"});
        EXPECT_EQ(run.exitCode, kOk) << run.err;
        EXPECT_EQ(run.err.find("its last line was torn") != std::string::npos, c.said) << run.err;
        const std::string after = text(harness::readBytes(report));
        ASSERT_EQ(after.compare(0, c.kept.size(), c.kept), 0) << after;
        expectWholeLines(after);
        const std::vector<nlohmann::json> added = jsonLines(after.substr(c.kept.size()));
        ASSERT_EQ(added.size(), 2u) << after;
        EXPECT_EQ(added[0]["record"], "page");
        EXPECT_EQ(added[1]["record"], "summary");
    }
}

// A write that fails part-way (here the file size limit, as a full disk would) takes
// its line back out: the report keeps whole lines only, the run says the report is
// incomplete and exits 5, and a resume appends after a whole last line.
TEST(Inventory, AWriteThatFailsPartWayLeavesNoHalfLine) {
    Scratch dir;
    fs::create_directories(dir.path() / "src");
    for (int i = 0; i < 24; ++i) {
        const std::string name = dir / ("src/p" + std::to_string(i) + ".vork");
        harness::writeBytes(name, vorkFile(harness::pageImage(40, 24, uint32_t(i))));
    }
    // 4 KiB: room for every small output, not for the report's 24 lines; with
    // SIGXFSZ ignored the write past the limit fails (EFBIG) after a part is written.
    const harness::Run run = runScript(
        "trap '' XFSZ; ulimit -f 4\n"
        "\"$VORK\" convert src --to out --format pbm --report report.jsonl -q --jobs 2",
        dir.path());
    EXPECT_EQ(run.exitCode, kCannotWrite) << run.out << run.err;
    EXPECT_NE(run.err.find("cannot write the report report.jsonl: File too large"), std::string::npos) << run.err;
    EXPECT_EQ(harness::listFiles(dir / "out/src").size(), 24u) << "every page was converted";
    const std::string cut = text(harness::readBytes(dir / "report.jsonl"));
    EXPECT_LE(cut.size(), 4096u);
    EXPECT_GT(cut.size(), 0u);
    expectWholeLines(cut);

    const harness::Run resumed =
        runTool({"convert", dir / "src", "--to", dir / "out", "--format", "pbm", "--report", dir / "report.jsonl",
                 "-q", "--skip-existing"});
    EXPECT_EQ(resumed.exitCode, kOk) << resumed.out << resumed.err;
    EXPECT_EQ(resumed.err.find("torn"), std::string::npos) << resumed.err;
    const std::string after = text(harness::readBytes(dir / "report.jsonl"));
    expectWholeLines(after);
    const std::vector<nlohmann::json> lines = jsonLines(after);
    EXPECT_EQ(lines.back()["record"], "summary");
    EXPECT_EQ(lines.back()["outcomes"]["skipped"], 24);
}

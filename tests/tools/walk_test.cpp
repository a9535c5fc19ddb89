// What a batch finds and what it calls it: folder walks through links, FIFOs and
// files that cannot be opened, with every entry either taken, failed or listed;
// headers cut off after the magic; result lines beside the progress bar on a
// terminal; JSON lines for names that are not UTF-8.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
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

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A walk is bounded: a tool that opened a FIFO in a folder would wait for ever.
const std::string kBounded = "timeout 60 ";

// ---------------------------------------------------------------- walks

// A link to a folder outside is walked under the link's name; a link back up, a
// second name for a folder and a FIFO are listed with the reason; a link to nothing,
// a circle of links and a FIFO named *.vork are unreadable. No entry goes unsaid.
TEST(Walk, LinksAreFollowedOnceAndNoEntryIsDroppedSilently) {
    Scratch dir;
    const std::vector<uint8_t> page = vorkFile(harness::pageImage(48, 32, 3));
    fs::create_directories(dir.path() / "src/real");
    fs::create_directories(dir.path() / "other");
    harness::writeBytes(dir / "src/real/p1.vork", page);
    harness::writeBytes(dir / "other/x.vork", page);
    fs::create_directory_symlink("../other", dir.path() / "src/linked");
    fs::create_symlink("/nonexistent", dir.path() / "src/dangling.vork");
    fs::create_symlink("circle", dir.path() / "src/circle");
    fs::create_directory_symlink("..", dir.path() / "src/real/up");
    fs::create_directory_symlink("real", dir.path() / "src/again");
    ASSERT_EQ(mkfifo((dir / "src/pipe").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((dir / "src/pipe.vork").c_str(), 0644), 0);
    const std::string src = dir / "src";

    const harness::Run check = runTool({"check", src}, kBounded);
    EXPECT_EQ(check.exitCode, kUnreadable) << check.out << check.err;
    for (const std::string& line : std::vector<std::string>{
             src + "/circle: unreadable: a link to circle that leads round in a circle of links\n",
             src + "/dangling.vork: unreadable: a link to /nonexistent, which does not exist\n",
             src + "/pipe.vork: unreadable: a FIFO, not a file: not read in a folder",
             src + "/real/p1.vork: complete, 48 x 32",
             src + "/linked/x.vork: complete, 48 x 32",
             "checked: 2 files, 2 complete, 3 unreadable (exit code 3)\n",
             "not walked: 3 entries in folders\n",
             "  " + src + "/pipe: a FIFO, not a file: not read in a folder (name it to read it)\n",
             "  " + src + "/again: a link to a folder walked as " + src + "/real\n",
             "  " + src + "/real/up: a link to a folder walked as " + src + "\n",
         }) {
        EXPECT_TRUE(has(check.out, line)) << line << "\n" << check.out;
    }
    const harness::Run json = runTool({"check", "--json", src}, kBounded);
    const std::vector<nlohmann::json> lines = jsonLines(json.out);
    ASSERT_FALSE(lines.empty()) << json.out;
    const nlohmann::json& summary = lines.back()["summary"];
    EXPECT_EQ(summary["unreadable"], 3) << summary;
    EXPECT_EQ(summary["not_walked"].size(), 3u) << summary;
    EXPECT_EQ(summary["not_walked"][0]["path"], src + "/pipe") << summary;

    const harness::Run convert = runTool({"convert", src + "/", "--to", dir / "out", "--format", "pbm", "-q"}, kBounded);
    EXPECT_EQ(convert.exitCode, kUnreadable) << convert.out << convert.err;
    EXPECT_TRUE(has(convert.out, "converted: 2 of 5 files")) << convert.out;
    EXPECT_TRUE(has(convert.out, "  " + src + "/dangling.vork: a link to /nonexistent, which does not exist\n"))
        << convert.out;
    EXPECT_TRUE(has(convert.out, "not walked: 3 entries in folders\n  " + src + "/pipe: ")) << convert.out;
    EXPECT_EQ(harness::listFiles(dir / "out"), (std::vector<std::string>{"linked/x.pbm", "real/p1.pbm"}));
}

// A file that cannot be opened may be a VORK file whatever its name: unreadable,
// never "not VORK". Root opens a mode-000 file, so the tool runs as nobody then.
TEST(Walk, AFileThatCannotBeOpenedIsUnreadableNotForeign) {
    Scratch dir;
    fs::create_directories(dir.path() / "src");
    harness::writeBytes(dir / "src/scan7", vorkFile(harness::pageImage(40, 20, 5)));
    harness::writeBytes(dir / "src/notes.txt", {'h', 'i', '\n'});
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
    }
    fs::permissions(dir.path(), fs::perms(0777));  // nobody writes out/
    fs::permissions(dir / "src/scan7", fs::perms::none);
    const std::string src = dir / "src";

    const harness::Run check = runTool({"check", src}, harness::asUnprivileged());
    EXPECT_EQ(check.exitCode, kUnreadable) << check.out << check.err;
    EXPECT_TRUE(has(check.out, src + "/scan7: unreadable: cannot open: Permission denied\n")) << check.out;
    EXPECT_TRUE(has(check.out, "skipped: 1 files in folders that are not VORK files\n  " + src + "/notes.txt\n"))
        << check.out;
    const harness::Run convert =
        runTool({"convert", src, "--to", dir / "out", "--format", "png", "-q"}, harness::asUnprivileged());
    EXPECT_EQ(convert.exitCode, kUnreadable) << convert.out << convert.err;
    EXPECT_TRUE(has(convert.out, "failed: 1\n  " + src + "/scan7: cannot open: Permission denied\n")) << convert.out;
}

// ---------------------------------------------------------------- verdicts

// With the magic there, a file that ends inside its 24-byte header is a VORK file
// cut off: truncated, in every subcommand that judges it, and nothing is written
// even with --partial (there is no size to write). Without the magic, or with a
// version that is not 1, it is no VORK file.
TEST(Verdicts, AHeaderCutOffAfterTheMagicIsTruncated) {
    Scratch dir;
    const std::vector<uint8_t> sample = harness::readBytes(VORK_SAMPLE);
    struct Case {
        std::size_t length;
        uint8_t version;  // byte 20, where the cut leaves it
        int exitCode;
        std::string says;
    };
    const Case cases[] = {
        {4, 1, kTruncated, "truncated: data ends early in the header: 4 of 24 bytes"},
        {20, 1, kTruncated, "truncated: data ends early in the header: 20 of 24 bytes"},
        {23, 1, kTruncated, "truncated: data ends early in the header: 23 of 24 bytes"},
        {23, 2, kInvalid, "not-vork: too short for a header: 23 of 24 bytes"},
        {3, 1, kInvalid, "not-vork: too short for a header: 3 of 24 bytes"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes(sample.begin(), sample.begin() + long(c.length));
        if (c.length > 20) bytes[20] = c.version;
        const std::string name = "cut" + std::to_string(c.length) + "v" + std::to_string(c.version);
        const std::string input = dir / (name + ".vork");
        harness::writeBytes(input, bytes);
        SCOPED_TRACE(name);

        const harness::Run check = runTool({"check", input});
        EXPECT_EQ(check.exitCode, c.exitCode) << check.out;
        EXPECT_TRUE(has(check.out, input + ": " + c.says + "\n")) << check.out;
        const nlohmann::json line = jsonLines(runTool({"check", "--json", input}).out).at(0);
        EXPECT_FALSE(line.contains("width")) << line << ": no size is known";
        for (const bool partial : {false, true}) {
            std::vector<std::string> args = {"decode", input, dir / (name + ".png")};
            if (partial) args.push_back("--partial");
            const harness::Run decode = runTool(args);
            EXPECT_EQ(decode.exitCode, c.exitCode) << decode.err;
            EXPECT_TRUE(has(decode.err, c.says.substr(c.says.find(':')))) << decode.err;
            args = {"convert", input, "--to", dir / "out", "--format", "tiff", "-q"};
            if (partial) args.push_back("--partial");
            EXPECT_EQ(runTool(args).exitCode, c.exitCode);
        }
        EXPECT_FALSE(fs::exists(dir / (name + ".png")));
        EXPECT_FALSE(fs::exists(dir / ("out/" + name + ".tif")));
    }
}

// One walk and one summary for convert, with or without a document per folder:
// what the walk left alone (a text file, a FIFO, a link back up) is listed by
// both, and neither fails for it.
TEST(Walk, ConvertListsWhatItLeftWithOrWithoutDocuments) {
    Scratch dir;
    fs::create_directories(dir.path() / "r/b");
    harness::writeBytes(dir / "r/b/p1.vork", vorkFile(harness::pageImage(48, 32, 3)));
    harness::writeBytes(dir / "r/b/notes.txt", {'h', 'i', '\n'});
    ASSERT_EQ(mkfifo((dir / "r/b/fifo").c_str(), 0644), 0);
    fs::create_directory_symlink("..", dir.path() / "r/b/up");
    const std::string src = dir / "r";
    for (const bool documents : {false, true}) {
        SCOPED_TRACE(documents ? "--document-per-folder" : "files");
        std::vector<std::string> args = {"convert", src, "--to", dir / (documents ? "docs" : "files"),
                                         "--format", "pdf", "-q"};
        if (documents) args.push_back("--document-per-folder");
        const harness::Run run = runTool(args, kBounded);
        EXPECT_EQ(run.exitCode, kOk) << run.out << run.err;
        EXPECT_TRUE(has(run.out, "not VORK, left alone: 1\n  " + src + "/b/notes.txt\n")) << run.out;
        EXPECT_TRUE(has(run.out, "not walked: 2 entries in folders\n")) << run.out;
        EXPECT_TRUE(has(run.out, "  " + src + "/b/fifo: ")) << run.out;
        EXPECT_TRUE(has(run.out, "  " + src + "/b/up: ")) << run.out;
    }
}

// ---------------------------------------------------------------- terminal

// On a terminal, where the bar and the result lines share the screen, every result
// line starts on a line of its own: the bar is cleared before it and drawn after.
// The FIFO holds the check back until the bar is on the screen, below b.vork's line.
TEST(Progress, ResultLinesNeverStartInsideTheBar) {
    Scratch dir;
    const std::vector<uint8_t> page = vorkFile(harness::pageImage(300, 200, 8));
    for (const char* name : {"a.vork", "b.vork", "d.vork", "page"}) harness::writeBytes(dir / name, page);
    const harness::Run run = runScript(R"(
        mkfifo c.vork
        ( for i in $(seq 600); do grep -qa "2/4" screen 2>/dev/null && break; sleep 0.05; done
          cat page > c.vork ) &
        timeout 60 script -qfc "\"$VORK\" check --jobs 1 a.vork b.vork c.vork d.vork" /dev/null > screen
        echo "exit $?"
        wait
    )", dir.path());
    EXPECT_EQ(run.out, "exit 0\n") << run.err;
    const std::vector<uint8_t> bytes = harness::readBytes(dir / "screen");
    const std::string screen(bytes.begin(), bytes.end());
    ASSERT_TRUE(has(screen, "] 2/4 50%")) << "the bar was never drawn while c.vork waited\n" << screen;
    std::size_t results = 0;
    std::string piece;
    for (const char c : screen + "\n") {
        if (c != '\r' && c != '\n') {
            piece += c;
            continue;
        }
        if (has(piece, ".vork: complete")) {
            ++results;
            // What is left of a cleared line is the clearing itself.
            if (piece.rfind("\033[K", 0) == 0) piece.erase(0, 3);
            EXPECT_EQ(piece.find(".vork: complete"), 1u) << "a result glued to the bar: " << piece;
        }
        piece.clear();
    }
    EXPECT_EQ(results, 4u) << screen;
}

// ---------------------------------------------------------------- JSON

// Names that differ only in bytes that are not UTF-8 look alike in "path" (U+FFFD)
// and stay apart in "path_bytes", which gives their bytes in hex; a name in UTF-8
// has no such field. The same holds in check, info and convert's report.
TEST(Json, NamesThatAreNotUtf8KeepTheirBytes) {
    Scratch dir;
    fs::create_directories(dir.path() / "src");
    const std::vector<uint8_t> page = vorkFile(harness::pageImage(40, 30, 2));
    const std::string e9 = dir / "src/caf\xe9.vork", e8 = dir / "src/caf\xe8.vork";
    const std::string utf8 = dir / "src/caf\xc3\xa9.vork";
    for (const std::string& name : {e9, e8, utf8}) harness::writeBytes(name, page);
    harness::writeBytes(dir / "src/n\xff.txt", {'x'});
    auto hex = [](const std::string& bytes) {
        std::string text;
        char two[3];
        for (const char b : bytes) {
            std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(b));
            text += two;
        }
        return text;
    };
    auto bytesOf = [](const nlohmann::json& line, const std::string& field) {
        return line.contains(field + "_bytes") ? line[field + "_bytes"].get<std::string>() : std::string();
    };

    const std::vector<nlohmann::json> check = jsonLines(runTool({"check", "--json", dir / "src"}).out);
    ASSERT_EQ(check.size(), 5u);
    EXPECT_EQ(check[3]["record"], "left_alone");
    EXPECT_EQ(check[3]["path_bytes"], hex(dir / "src/n\xff.txt")) << check[3];
    std::vector<std::string> shown, exact;
    for (std::size_t i = 0; i < 3; ++i) {
        shown.push_back(check[i]["path"]);
        exact.push_back(bytesOf(check[i], "path"));
    }
    EXPECT_EQ(shown[0], dir / "src/caf\xc3\xa9.vork") << "UTF-8 is shown as it is";
    EXPECT_EQ(exact[0], "") << check[0];
    EXPECT_EQ(shown[1], dir / "src/caf\xef\xbf\xbd.vork");
    EXPECT_EQ(shown[2], shown[1]);
    EXPECT_EQ(exact[1], hex(e8));
    EXPECT_EQ(exact[2], hex(e9));
    const nlohmann::json& summary = check[4]["summary"];
    EXPECT_EQ(summary["skipped_bytes"], nlohmann::json::array({hex(dir / "src/n\xff.txt")})) << summary;

    const nlohmann::json info = jsonLines(runTool({"info", "--json", e9}).out).at(0);
    EXPECT_EQ(bytesOf(info, "path"), hex(e9)) << info;

    runTool({"convert", dir / "src/", "--to", dir / "out", "--format", "png", "-q", "--report", dir / "report.jsonl"});
    const std::vector<uint8_t> report = harness::readBytes(dir / "report.jsonl");
    std::vector<std::string> inputs, outputs;
    for (const nlohmann::json& line : harness::pageRecords(jsonLines(std::string(report.begin(), report.end())))) {
        inputs.push_back(bytesOf(line, "input"));
        outputs.push_back(bytesOf(line, "output"));
    }
    std::sort(inputs.begin(), inputs.end());
    std::sort(outputs.begin(), outputs.end());
    EXPECT_EQ(inputs, (std::vector<std::string>{"", hex(e8), hex(e9)}));
    EXPECT_EQ(outputs, (std::vector<std::string>{"", hex(dir / "out/caf\xe8.png"), hex(dir / "out/caf\xe9.png")}));
}

}  // namespace

// The output folder and the names in it: the temporaries of runs killed while
// writing (removed when their writer is gone, kept while it runs, never read as
// pages), shards split by the output's name, `--to .` and its spellings, names as
// long as the system allows.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/tools/harness.h"
#include "vork/vork.h"

namespace fs = std::filesystem;
using harness::runScript;
using harness::runTool;
using harness::Scratch;

namespace {

using namespace harness::exitcodes;

std::vector<uint8_t> vorkFile(uint32_t seed) {
    std::vector<uint8_t> bytes;
    const vork::Status status = vork::encode(harness::pageImage(48, 32, seed), {}, &bytes);
    EXPECT_TRUE(status.ok()) << status.message;
    return bytes;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The PID of a process that has ended.
pid_t endedProcess() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A killed run's temporary is removed by the next run writing into its folder, by
// every command that writes files; that of a live writer stays. In a folder walked
// for sources, temporaries of either pattern are listed, never converted.
TEST(Temporaries, ThoseOfEndedRunsAreRemovedAndNoneIsReadAsAPage) {
    Scratch dir;
    const std::string dead = ".vork-tmp-" + std::to_string(endedProcess()) + "-a1b2c3";
    const std::string alive = ".vork-tmp-" + std::to_string(getpid()) + "-d4e5f6";
    const std::vector<uint8_t> page = vorkFile(1);
    fs::create_directories(dir.path() / "src");
    harness::writeBytes(dir / "src/p.vork", page);
    harness::writeBytes(dir / ("src/" + dead), page);
    harness::writeBytes(dir / "src/.q.vork.tmp-x1y2z3", page);
    struct Case {
        const char* what;
        std::vector<std::string> args;  // writing into out/
    };
    const std::vector<Case> cases = {
        {"convert", {"convert", dir / "src/p.vork", "--to", dir / "out", "--format", "png", "-q"}},
        {"decode", {"decode", dir / "src/p.vork", dir / "out/p.pbm"}},
        {"encode", {"encode", dir / "out/p.pbm", dir / "out/p.vork"}},
        {"merge", {"merge", dir / "out/m.pdf", dir / "src/p.vork"}},
    };
    fs::create_directories(dir.path() / "out");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        harness::writeBytes(dir / ("out/" + dead), page);
        harness::writeBytes(dir / ("out/" + alive), page);
        const harness::Run run = runTool(c.args);
        EXPECT_EQ(run.exitCode, kOk) << run.out << run.err;
        EXPECT_FALSE(fs::exists(dir.path() / "out" / dead)) << run.err;
        EXPECT_TRUE(fs::exists(dir.path() / "out" / alive));
        EXPECT_TRUE(has(run.err, "removed " + dir / ("out/" + dead))) << run.err;
    }
    fs::remove(dir.path() / "out" / alive);

    const harness::Run walk = runTool({"convert", dir / "src", "--to", dir / "walked", "--format", "png"});
    EXPECT_EQ(walk.exitCode, kOk) << walk.out << walk.err;
    EXPECT_EQ(namesIn(dir.path() / "walked/src"), (std::vector<std::string>{"p.png"}));
    EXPECT_TRUE(has(walk.out, dir / ("src/" + dead) + ": a temporary file of vork")) << walk.out;
    EXPECT_TRUE(has(walk.out, dir / "src/.q.vork.tmp-x1y2z3: a temporary file of vork")) << walk.out;
    const harness::Run check = runTool({"check", dir / "src"});
    EXPECT_EQ(check.exitCode, kOk) << check.out << check.err;
    EXPECT_TRUE(has(check.out, "1 file")) << check.out;
}

// The temporary fits wherever the output fits: an input named with 255 bytes.
TEST(Temporaries, AnOutputOfTheLongestNameIsWritten) {
    Scratch dir;
    const std::string stem(250, 'n');
    harness::writeBytes(dir / (stem + ".vork"), vorkFile(2));
    for (const char* format : {"tiff", "png", "pbm", "pdf"}) {
        SCOPED_TRACE(format);
        const harness::Run run =
            runTool({"convert", dir / (stem + ".vork"), "--to", dir / format, "--format", format, "-q"});
        EXPECT_EQ(run.exitCode, kOk) << run.out << run.err;
        EXPECT_EQ(namesIn(dir.path() / format).size(), 1u);
    }
}

// Two inputs that make one output land in the same shard, whatever N: there the
// clash is reported (exit 5), where a split by the input's name let each shard
// convert one and a resume skip the other for good.
TEST(Shards, InputsMakingOneOutputMeetInOneShard) {
    Scratch dir;
    fs::create_directories(dir.path() / "a");
    harness::writeBytes(dir / "a/scan7", vorkFile(3));
    harness::writeBytes(dir / "a/scan7.vork", vorkFile(4));
    for (const int count : {2, 3, 5}) {
        int clashes = 0, quiet = 0;
        for (int k = 1; k <= count; ++k) {
            const std::string shard = std::to_string(k) + "/" + std::to_string(count);
            SCOPED_TRACE(shard);
            const harness::Run run = runTool({"convert", dir / "a", "--to", dir / ("out" + std::to_string(count)),
                                              "--format", "tiff", "--shard", shard, "-q"});
            if (run.exitCode == kCannotWrite && has(run.err + run.out, "is already made from")) {
                ++clashes;
            } else {
                EXPECT_EQ(run.exitCode, kOk) << run.out << run.err;
                ++quiet;
            }
        }
        EXPECT_EQ(clashes, 1) << count << " shards";
    }
}

// `--to .` and its spellings put the output in the current folder.
TEST(OutputFolder, TheCurrentFolderUnderAnyName) {
    Scratch dir;
    harness::writeBytes(dir / "a.vork", vorkFile(5));
    fs::create_directories(dir.path() / "x");
    for (const char* to : {".", "./", "x/.."}) {
        SCOPED_TRACE(to);
        fs::remove(dir.path() / "a.tif");
        const harness::Run run =
            runScript(std::string("\"$VORK\" convert a.vork --to ") + to + " --format tiff -q", dir.path());
        EXPECT_EQ(run.exitCode, kOk) << run.out << run.err;
        EXPECT_TRUE(fs::is_regular_file(dir.path() / "a.tif"));
    }
}

}  // namespace

namespace {

// A file whose name begins with a dash reads as an option: the message says how to
// name it, and both ways work.
TEST(Names, AFileNamedLikeAnOptionIsExplained) {
    Scratch dir;
    harness::writeBytes(dir / "-n.vork", vorkFile(6));
    const harness::Run refused = runScript("\"$VORK\" check -n.vork", dir.path());
    EXPECT_EQ(refused.exitCode, kUsage);
    EXPECT_TRUE(has(refused.err, "-n.vork is taken for an option; to name the file, write ./-n.vork or put -- before it"))
        << refused.err;
    for (const char* named : {"./-n.vork", "-- -n.vork"}) {
        SCOPED_TRACE(named);
        const harness::Run run = runScript(std::string("\"$VORK\" check ") + named, dir.path());
        EXPECT_EQ(run.exitCode, kOk) << run.out << run.err;
    }
}

// A document of one page says so in the singular.
TEST(Names, ADocumentOfOnePageCountsItInTheSingular) {
    Scratch dir;
    fs::create_directories(dir.path() / "box/one");
    harness::writeBytes(dir / "box/one/p.vork", vorkFile(7));
    const harness::Run run =
        runTool({"convert", dir / "box", "--to", dir / "docs", "--format", "pdf", "--document-per-folder"});
    EXPECT_EQ(run.exitCode, kOk) << run.out << run.err;
    EXPECT_TRUE(has(run.err, "(1 page)\n")) << run.err;
}

}  // namespace

namespace {

// `-0` reads the list as find -print0 writes it: a name holding a newline is one name.
TEST(Names, AListOfNulSeparatedNamesKeepsNewlinesInNames) {
    Scratch dir;
    fs::create_directories(dir.path() / "in");
    harness::writeBytes(dir / "in/two\nlines.vork", vorkFile(8));
    harness::writeBytes(dir / "in/plain.vork", vorkFile(9));
    const harness::Run run = runScript(
        "find in -name '*.vork' -print0 | \"$VORK\" convert --files-from - -0 --to out --format png -q", dir.path());
    EXPECT_EQ(run.exitCode, kOk) << run.out << run.err;
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "out/in/two\nlines.png"));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "out/in/plain.png"));
}

}  // namespace

namespace {

// A folder keeps its own name below --to, as cp -r and rsync keep it, so two boxes
// converted one after the other into one folder never meet; a trailing slash, `.`
// or `..` means the folder's contents, as rsync takes it.
TEST(OutputFolder, AFolderKeepsItsNameUnlessItEndsInASlash) {
    Scratch dir;
    for (const char* box : {"archive/box 02", "archive/box 06"}) {
        fs::create_directories(dir.path() / box);
        harness::writeBytes(dir / (std::string(box) + "/p1.vork"), vorkFile(10));
    }
    struct Case {
        std::string source, to, made;
    };
    const std::vector<Case> cases = {
        {"archive/box 02", "m", "m/box 02/p1.png"},
        {"archive/box 06", "m", "m/box 06/p1.png"},
        {"archive/box 02/", "c", "c/p1.png"},
        {"archive", "r", "r/archive/box 02/p1.png"},
        {"archive/box 06/.", "d", "d/p1.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const harness::Run run =
            runScript("\"$VORK\" convert '" + c.source + "' --to " + c.to + " --format png --skip-existing -q", dir.path());
        EXPECT_EQ(run.exitCode, kOk) << run.out << run.err;
        EXPECT_TRUE(fs::is_regular_file(dir.path() / c.made)) << c.made;
    }
    const harness::Run pdfs = runScript("\"$VORK\" convert archive --to docs --format pdf --document-per-folder -q", dir.path());
    EXPECT_EQ(pdfs.exitCode, kOk) << pdfs.out << pdfs.err;
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "docs/archive/box 02.pdf")) << pdfs.err;
}

}  // namespace

namespace {

// --keep-extension keeps apart what would make one output: three inputs, three pages.
TEST(Names, KeepingTheExtensionKeepsSameNamedInputsApart) {
    Scratch dir;
    fs::create_directories(dir.path() / "a");
    for (const char* name : {"P", "P.vork", "P.VORK"}) harness::writeBytes(dir / ("a/" + std::string(name)), vorkFile(11));
    const harness::Run clash = runTool({"convert", dir / "a/", "--to", dir / "one", "--format", "tiff", "-q"});
    EXPECT_EQ(clash.exitCode, kCannotWrite) << clash.out << clash.err;
    const harness::Run kept =
        runTool({"convert", dir / "a/", "--to", dir / "three", "--format", "tiff", "--keep-extension", "-q"});
    EXPECT_EQ(kept.exitCode, kOk) << kept.out << kept.err;
    EXPECT_EQ(namesIn(dir.path() / "three"), (std::vector<std::string>{"P.VORK.tif", "P.tif", "P.vork.tif"}));
}

}  // namespace

namespace {

// A link in the output folder that leads out of it carries no write out: a folder
// on the way and the output itself are refused (exit 5); a link staying inside is
// followed.
TEST(OutputFolder, NoWriteLeavesItThroughALink) {
    Scratch dir;
    fs::create_directories(dir.path() / "in/sub");
    fs::create_directories(dir.path() / "in/kept");
    harness::writeBytes(dir / "in/sub/a.vork", vorkFile(12));
    harness::writeBytes(dir / "in/b.vork", vorkFile(13));
    harness::writeBytes(dir / "in/kept/c.vork", vorkFile(14));
    fs::create_directories(dir.path() / "outside");
    fs::create_directories(dir.path() / "out/real");
    harness::writeBytes(dir / "outside/victim.txt", {'k', 'e', 'e', 'p'});
    fs::create_directory_symlink("../outside", dir.path() / "out/sub");
    fs::create_symlink("../outside/victim.txt", dir.path() / "out/b.png");
    fs::create_directory_symlink("real", dir.path() / "out/kept");
    const harness::Run run =
        runTool({"convert", dir / "in/", "--to", dir / "out", "--format", "png", "--overwrite", "-q"});
    EXPECT_EQ(run.exitCode, kCannotWrite) << run.out << run.err;
    EXPECT_TRUE(has(run.out, "is a link out of the output folder")) << run.out;
    EXPECT_EQ(namesIn(dir.path() / "outside"), (std::vector<std::string>{"victim.txt"}));
    EXPECT_EQ(harness::readBytes(dir / "outside/victim.txt"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "out/real/c.png"));
}

}  // namespace

namespace {

// A name holding a newline or bytes that are not UTF-8 is quoted in text output as
// GNU ls quotes it, so every result stays on one line; other names stay as they are.
TEST(Names, TextOutputQuotesNamesThatWouldBreakALine) {
    Scratch dir;
    fs::create_directories(dir.path() / "in");
    harness::writeBytes(dir / "in/two\nlines.vork", vorkFile(15));
    harness::writeBytes(dir / "in/caf\xe9 it's.vork", vorkFile(16));
    harness::writeBytes(dir / "in/plain name.vork", vorkFile(17));
    harness::writeBytes(dir / "in/bad\tcut.vork", {'V', 'O', 'R', 'K'});
    const harness::Run check = runScript("\"$VORK\" check in", dir.path());
    EXPECT_EQ(check.exitCode, kTruncated) << check.out << check.err;
    EXPECT_TRUE(has(check.out, "'in/two'$'\\n''lines.vork': complete")) << check.out;
    EXPECT_TRUE(has(check.out, "'in/caf'$'\\351'' it'\\''s.vork': complete")) << check.out;
    EXPECT_TRUE(has(check.out, "\nin/plain name.vork: complete")) << check.out;
    const harness::Run convert = runScript("\"$VORK\" convert in --to out --format png -q", dir.path());
    EXPECT_EQ(convert.exitCode, kTruncated) << convert.out << convert.err;
    EXPECT_TRUE(has(convert.out, "  'in/bad'$'\\t''cut.vork': ")) << convert.out;
}

}  // namespace

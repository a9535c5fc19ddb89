// The tool as an archive's keeper uses it, end to end through the built binary:
// outputs that are pipes, links or standard output; inputs from pipes; damaged
// files of both kinds; signals sent to a running convert; re-runs; folders that
// cannot be listed; resolution tags; `check`; lists, shards and reports; and a
// whole migration, checked before, interrupted, resumed and proven lossless.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/harness.h"
#include "vork/vork.h"

namespace fs = std::filesystem;
using harness::compareBitmaps;
using harness::jsonLines;
using harness::runScript;
using harness::runTool;
using harness::Scratch;

namespace {

using namespace harness::exitcodes;

std::vector<uint8_t> vorkFile(const vork::Bitmap& image, const vork::EncodeOptions& options = {}) {
    std::vector<uint8_t> bytes;
    const vork::Status status = vork::encode(image, options, &bytes);
    EXPECT_TRUE(status.ok()) << status.message;
    return bytes;
}

// A page whose coded data turns invalid some rows in, after good rows: a good file
// with random bytes past a point, searched for deterministically.
std::vector<uint8_t> invalidAfterGoodRows(const vork::Bitmap& image, uint32_t* rowsBefore) {
    const std::vector<uint8_t> good = vorkFile(image);
    std::mt19937 random(77);
    for (int attempt = 0; attempt < 2000; ++attempt) {
        std::vector<uint8_t> bytes = good;
        for (std::size_t i = bytes.size() / 3; i < bytes.size(); ++i) bytes[i] = uint8_t(random());
        vork::Bitmap bitmap;
        vork::DecodeResult result;
        if (vork::decodeBuffer(bytes.data(), bytes.size(), {}, &bitmap, &result).code ==
                vork::StatusCode::invalidData &&
            result.rowsIntact > 5) {
            *rowsBefore = result.rowsIntact;
            return bytes;
        }
    }
    ADD_FAILURE() << "no invalid data found";
    return good;
}

std::vector<std::string> temporaries(const fs::path& folder) {
    std::vector<std::string> found;
    for (const std::string& name : harness::listFiles(folder)) {
        if (name.find("tmp-") != std::string::npos) found.push_back(name);
    }
    return found;
}

class Files : public testing::Test {
protected:
    void SetUp() override {
        image = harness::pageImage(160, 120, 21);
        harness::writeBytes(dir / "a.vork", vorkFile(image));
        harness::writePbm(dir / "expected.pbm", image);
    }
    Scratch dir;
    vork::Bitmap image;
};

// ---------------------------------------------------------------- outputs

// What is not a regular file is never replaced by one: a FIFO (named or through a
// symlink) and a character device are written straight through, "-" is standard
// output, and the link stays a link.
TEST_F(Files, OutputsThatAreNotFilesAreWrittenThrough) {
    const harness::Run run = runScript(R"(
        mkfifo pipe.pbm
        ln -s pipe.pbm link-to-pipe.pbm
        ln -s /dev/null null.png
        # Bounded waits: a tool that replaced the FIFO would leave these readers blocked.
        timeout 10 cat pipe.pbm > from-pipe &
        "$VORK" decode a.vork pipe.pbm || echo "fifo: $?"
        wait
        timeout 10 cat link-to-pipe.pbm > from-link &
        "$VORK" decode a.vork link-to-pipe.pbm || echo "link: $?"
        wait
        "$VORK" decode a.vork - --format pbm > from-stdout || echo "stdout: $?"
        "$VORK" decode a.vork null.png || echo "null: $?"
        "$VORK" decode a.vork - | cat > piped.png || echo "pipe: $?"
        [ -p pipe.pbm ] || echo "pipe.pbm is no longer a FIFO"
        [ -L link-to-pipe.pbm ] || echo "link-to-pipe.pbm is no longer a link"
        [ -L null.png ] && [ -c /dev/null ] || echo "null.png or /dev/null changed"
    )", dir.path());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "") << run.err;
    for (const char* name : {"from-pipe", "from-link", "from-stdout"}) {
        EXPECT_EQ(compareBitmaps(image, harness::readPbm(dir / name)), "") << name;
    }
    EXPECT_EQ(compareBitmaps(image, harness::readPng(dir / "piped.png")), "");
    EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
}

// A symlink to a file is followed: the target gets the new content and the link stays.
// A dangling link, a folder or an existing file (without --overwrite) is refused.
TEST_F(Files, SymlinksAreFollowedAndExistingFilesKept) {
    fs::create_directory(dir / "real");
    harness::writeBytes(dir / "real/target.png", {'o', 'l', 'd'});
    fs::create_symlink("real/target.png", dir / "link.png");
    fs::create_symlink("real/nothing.png", dir / "dangling.png");
    harness::Run run = runTool({"decode", dir / "a.vork", dir / "link.png"});
    EXPECT_EQ(run.exitCode, kCannotWrite) << run.err;
    EXPECT_NE(run.err.find("exists; --overwrite replaces it"), std::string::npos) << run.err;
    EXPECT_EQ(harness::readBytes(dir / "real/target.png"), (std::vector<uint8_t>{'o', 'l', 'd'}));

    run = runTool({"decode", "--overwrite", dir / "a.vork", dir / "link.png"});
    EXPECT_EQ(run.exitCode, kOk) << run.err;
    EXPECT_TRUE(fs::is_symlink(dir / "link.png"));
    EXPECT_EQ(compareBitmaps(image, harness::readPng(dir / "real/target.png")), "");

    run = runTool({"decode", dir / "a.vork", dir / "dangling.png"});
    EXPECT_EQ(run.exitCode, kCannotWrite) << run.err;
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.png"));
    EXPECT_FALSE(fs::exists(dir / "real/nothing.png"));
    EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
}

// `decode IN` writes IN's name with .png beside it, once: never over an existing file.
TEST_F(Files, DecodeWithoutOutputNamesItBesideTheInput) {
    harness::Run run = runTool({"decode", dir / "a.vork"});
    EXPECT_EQ(run.exitCode, kOk) << run.err;
    EXPECT_EQ(compareBitmaps(image, harness::readPng(dir / "a.png")), "");
    const auto before = fs::last_write_time(dir / "a.png");
    run = runTool({"decode", dir / "a.vork"});
    EXPECT_EQ(run.exitCode, kCannotWrite) << run.err;
    EXPECT_EQ(fs::last_write_time(dir / "a.png"), before);
    fs::copy_file(dir / "a.vork", dir / "scan-7");
    EXPECT_EQ(runTool({"decode", dir / "scan-7"}).exitCode, kOk);
    EXPECT_TRUE(fs::exists(dir / "scan-7.png"));
}

// ---------------------------------------------------------------- inputs

// Standard input and pipes are read once: "-", /dev/stdin and process substitution.
TEST_F(Files, PipedInputIsReadOnce) {
    const harness::Run run = runScript(R"(
        cat a.vork | "$VORK" decode /dev/stdin via-dev-stdin.png || echo "dev-stdin: $?"
        "$VORK" decode <(cat a.vork) via-substitution.png || echo "substitution: $?"
        cat a.vork | "$VORK" decode - via-dash.png || echo "dash: $?"
        cat a.vork | "$VORK" info --check - | grep -q "check:        complete" || echo "info: $?"
        cat expected.pbm | "$VORK" encode - - > encoded.vork || echo "encode: $?"
    )", dir.path());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "") << run.err;
    for (const char* name : {"via-dev-stdin.png", "via-substitution.png", "via-dash.png"}) {
        EXPECT_EQ(compareBitmaps(image, harness::readPng(dir / name)), "") << name;
    }
    vork::Bitmap decoded;
    ASSERT_TRUE(vork::decodeFile(dir / "encoded.vork", {}, &decoded, nullptr).ok());
    EXPECT_EQ(compareBitmaps(image, decoded), "");
}

// ---------------------------------------------------------------- damaged files

// Both kinds of damage have their own exit code in every subcommand; nothing is
// written unless --partial, which writes the rows recovered, the rest white, and
// says so in the file's metadata.
TEST_F(Files, DamagedFilesAreNeverOk) {
    std::vector<uint8_t> cut = vorkFile(image);
    cut.resize(cut.size() / 2);
    harness::writeBytes(dir / "cut.vork", cut);
    uint32_t invalidRows = 0;
    harness::writeBytes(dir / "invalid.vork", invalidAfterGoodRows(image, &invalidRows));
    struct Case {
        const char* file;
        int exitCode;
        const char* verdict;
    };
    for (const Case& c : {Case{"cut", kTruncated, "truncated"}, Case{"invalid", kInvalid, "invalid"}}) {
        const std::string input = dir / (std::string(c.file) + ".vork");
        // The rows the library decodes before the damage (from garbage too, for invalid data).
        vork::Bitmap decoded;
        vork::DecodeResult result;
        const vork::Status status = vork::decodeFile(input, {}, &decoded, &result);
        EXPECT_EQ(status.ok(), c.exitCode == kTruncated) << status.message;
        ASSERT_GT(result.rowsIntact, 5u) << c.file;
        ASSERT_LT(result.rowsIntact, image.height) << c.file;

        for (const char* format : {"png", "tif"}) {
            const std::string output = dir / (std::string(c.file) + "." + format);
            harness::Run run = runTool({"decode", input, output});
            EXPECT_EQ(run.exitCode, c.exitCode) << c.file << run.err;
            EXPECT_NE(run.err.find("--partial"), std::string::npos) << run.err;
            EXPECT_FALSE(fs::exists(output)) << output;

            run = runTool({"decode", "--partial", input, output});
            EXPECT_EQ(run.exitCode, c.exitCode) << c.file << run.err;
            std::string description;
            vork::Bitmap written;
            if (std::string(format) == "png") {
                description = harness::readPngFacts(output).text["Description"];
                written = harness::readPng(output);
            } else {
                harness::TiffFacts facts;
                written = harness::readTiff(output, &facts);
                description = facts.description;
            }
            EXPECT_EQ(description.rfind(std::string("partial page (") + c.verdict + ")", 0), 0u)
                << description;
            for (uint32_t y = 0; y < image.height; ++y) {
                for (uint32_t x = 0; x < image.width; ++x) {
                    ASSERT_EQ(written.pixel(x, y), y < result.rowsIntact && decoded.pixel(x, y))
                        << c.file << " " << format << " " << x << ", " << y;
                }
            }
        }
        const harness::Run check = runTool({"check", input});
        EXPECT_EQ(check.exitCode, c.exitCode) << check.out;
        EXPECT_NE(check.out.find(input + ": " + c.verdict + ", 160 x 120, " +
                                 std::to_string(result.rowsIntact) + " of 120 rows intact"),
                  std::string::npos)
            << check.out;
        const harness::Run convert = runTool({"convert", input, "--to", dir / "out", "--format", "png", "-q"});
        EXPECT_EQ(convert.exitCode, c.exitCode) << convert.out;
        EXPECT_FALSE(fs::exists(dir / ("out/" + std::string(c.file) + ".png")));
    }
}

// A file cut off anywhere is "truncated", also where the zero bits past its end trip
// a refusal (these lengths of the bundled sample do).
TEST(CutOff, SampleCutShortIsTruncatedNotInvalid) {
    Scratch dir;
    const std::vector<uint8_t> sample = harness::readBytes(VORK_SAMPLE);
    for (const std::size_t length : {50, 54, 57, 90, 104}) {
        const std::string name = dir / ("cut" + std::to_string(length) + ".vork");
        harness::writeBytes(name, std::vector<uint8_t>(sample.begin(), sample.begin() + long(length)));
        const harness::Run run = runTool({"info", "--check", name});
        EXPECT_EQ(run.exitCode, kTruncated) << length << "\n" << run.out;
        EXPECT_NE(run.out.find("check:        truncated"), std::string::npos) << run.out;
        EXPECT_EQ(runTool({"decode", "--partial", name, name + ".png"}).exitCode, kTruncated);
    }
}

// An empty (0 x 0) image is refused alike by check and decode; a batch exits with
// its worst file's code.
TEST_F(Files, AnEmptyImageIsNoPageAndBatchesExitWithTheWorst) {
    std::vector<uint8_t> cut = vorkFile(image);
    cut.resize(cut.size() / 2);
    harness::writeBytes(dir / "cut.vork", cut);
    std::vector<uint8_t> empty = {'V', 'O', 'R', 'K', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0};
    harness::writeBytes(dir / "empty.vork", empty);
    EXPECT_EQ(runTool({"info", "--check", dir / "empty.vork"}).exitCode, kInvalid);
    EXPECT_EQ(runTool({"check", dir / "empty.vork"}).exitCode, kInvalid);
    EXPECT_EQ(runTool({"decode", dir / "empty.vork", dir / "empty.png"}).exitCode, kInvalid);
    EXPECT_EQ(runTool({"check", dir / "cut.vork", dir / "empty.vork"}).exitCode, kInvalid);
    EXPECT_EQ(runTool({"check", dir / "cut.vork", dir / "nothing.vork"}).exitCode, kUnreadable);
}

// "Worst" is defined: out of memory outranks a cut-off file, whichever comes first.
// A conversion needs the page's bitmap, a check does not: under the same limit the
// check gives that file's own verdict, cut off (it holds a header and nothing more).
TEST_F(Files, OutOfMemoryOutranksACutOffFile) {
#ifdef VORK_SANITIZED
    GTEST_SKIP() << "address space limits and the sanitizers' shadow memory do not mix";
#else
    std::vector<uint8_t> cut = vorkFile(image);
    cut.resize(cut.size() / 2);
    harness::writeBytes(dir / "cut.vork", cut);
    // 60000 x 34000 needs 243 MiB: within the default memory limit (256 MiB), so the
    // allocation is tried, and more than the address space leaves beside the program.
    std::vector<uint8_t> huge = {'V', 'O', 'R', 'K', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x60, 0xEA, 0xD0, 0x84, 1, 0, 2, 0};
    harness::writeBytes(dir / "huge.vork", huge);
    for (const auto& order : {std::vector<std::string>{dir / "huge.vork", dir / "cut.vork"},
                              std::vector<std::string>{dir / "cut.vork", dir / "huge.vork"}}) {
        std::vector<std::string> args = {"convert", "--jobs", "1", "--max-memory", "256MiB",
                                         "--format", "png", "--to", dir / "out", "--quiet"};
        args.insert(args.end(), order.begin(), order.end());
        harness::Run run = runTool(args, "ulimit -v 262144 && ");
        EXPECT_EQ(run.exitCode, kNoMemory) << run.out << run.err;
        for (const char* command : {"info", "check"}) {
            args = {command, "--check"};
            if (std::string(command) == "check") args.pop_back();
            args.insert(args.end(), order.begin(), order.end());
            run = runTool(args, "ulimit -v 262144 && ");
            EXPECT_EQ(run.exitCode, kTruncated) << command << "\n" << run.out << run.err;
        }
    }
#endif
}

// ---------------------------------------------------------------- signals

struct SignalCase {
    std::string signal;
    int exitCode;
    unsigned jobs;
};
void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.signal << ", " << c.jobs << " jobs"; }

class Signals : public testing::TestWithParam<SignalCase> {};

// A convert of files on disk and one FIFO gets the signal while it waits for the
// FIFO's data: it gives that file up at once (its writer might never come), finishes
// the files from disk it had started, starts no other, prints the summary so far,
// leaves no temporary file and exits 128 + the signal's number. With one job the
// files after the FIFO are never started; with four they all were.
TEST_P(Signals, StopTakingFilesGiveUpTheOneWaitingOnAPipeAndSayWhatWasDone) {
    const SignalCase& param = GetParam();
    Scratch dir;
    const vork::Bitmap image = harness::pageImage(200, 150, 4);
    harness::writeBytes(dir / "page.vork", vorkFile(image));
    for (const char* name : {"a.vork", "c.vork", "d.vork"}) fs::copy_file(dir / "page.vork", dir / name);
    // The writer tells when the tool has opened the FIFO (with four jobs: and has
    // written the other three), and sends the page only once the signal is sent: the
    // tool is then surely waiting in that file.
    // Job control on (set -m): without it bash starts background jobs with SIGINT ignored.
    const std::string othersDone =
        param.jobs == 1 ? ""
                        : "for i in $(seq 1000); do [ -e out/a.tif ] && [ -e out/c.tif ] && "
                          "[ -e out/d.tif ] && break; sleep 0.01; done";
    const harness::Run run = runScript(R"(
        set -m
        mkfifo b.vork
        "$VORK" convert a.vork b.vork c.vork d.vork --to out --format tiff --jobs )" +
                                           std::to_string(param.jobs) + R"( > summary 2> log &
        pid=$!
        ( exec 3> b.vork; )" + othersDone + R"(
          touch opened
          for i in $(seq 1000); do [ -e signalled ] && break; sleep 0.01; done
          cat page.vork >&3 ) 2> /dev/null &
        for i in $(seq 1000); do [ -e opened ] && break; sleep 0.01; done
        kill -)" + param.signal + R"( $pid
        touch signalled
        wait $pid
        echo "exit $?"
        cat summary
    )", dir.path());
    EXPECT_NE(run.out.find("exit " + std::to_string(param.exitCode) + "\n"), std::string::npos)
        << run.out << run.err;
    EXPECT_NE(run.out.find("  b.vork: "), std::string::npos) << run.out;
    const std::vector<std::string> outputs = harness::listFiles(dir / "out");
    if (param.jobs == 1) {
        EXPECT_NE(run.out.find("converted: 1 of 4 files"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("interrupted: 2 files not started"), std::string::npos) << run.out;
        EXPECT_EQ(outputs, (std::vector<std::string>{"a.tif"}));
    } else {
        EXPECT_NE(run.out.find("converted: 3 of 4 files"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("interrupted: 0 files not started"), std::string::npos) << run.out;
        EXPECT_EQ(outputs, (std::vector<std::string>{"a.tif", "c.tif", "d.tif"}));
    }
    // Whatever was written is whole: no temporary, no file for the FIFO.
    for (const std::string& name : outputs) {
        EXPECT_EQ(compareBitmaps(image, harness::readTiff(dir / ("out/" + name))), "") << name;
    }
}

INSTANTIATE_TEST_SUITE_P(IntAndTerm, Signals,
                         testing::Values(SignalCase{"INT", 130, 1}, SignalCase{"TERM", 143, 1},
                                         SignalCase{"INT", 130, 4}),
                         [](const auto& info) {
                             return info.param.signal + "_" + std::to_string(info.param.jobs) + "jobs";
                         });

// A batch interrupted while outputs wait for their syncs and renames (four jobs,
// hundreds of files): every file reported converted is there, whole, under its
// name; every output there was reported; the files started and not reported are
// none; no temporary is left.
TEST(SignalsInFlight, InterruptedWithOutputsInFlightReportsOnlyNamedFiles) {
    Scratch dir;
    const vork::Bitmap image = harness::pageImage(800, 1000, 7);
    harness::writeBytes(dir / "page.vork", vorkFile(image));
    fs::create_directories(dir.path() / "in");
    constexpr int kFiles = 600;
    for (int i = 0; i < kFiles; ++i) {
        fs::create_symlink(dir.path() / "page.vork", dir.path() / ("in/f" + std::to_string(i) + ".vork"));
    }
    const harness::Run run = runScript(R"sh(
        set -m
        "$VORK" convert in/ --to out --format pbm --jobs 4 --report report.jsonl > summary 2> log &
        pid=$!
        for i in $(seq 2000); do [ "$(ls out 2>/dev/null | wc -l)" -ge 20 ] && break; sleep 0.005; done
        kill -INT $pid
        wait $pid
        echo "exit $?"
    )sh", dir.path());
    ASSERT_NE(run.out.find("exit 130\n"), std::string::npos) << run.out << run.err;
    const std::vector<uint8_t> bytes = harness::readBytes(dir / "report.jsonl");
    const std::vector<nlohmann::json> lines = jsonLines(std::string(bytes.begin(), bytes.end()));
    const std::vector<nlohmann::json> records = harness::pageRecords(lines);
    std::set<std::string> reported;
    for (const nlohmann::json& record : records) {
        EXPECT_EQ(record["outcome"], "converted") << record.dump();
        reported.insert(fs::path(record["output"].get<std::string>()).filename().string());
    }
    std::set<std::string> there;
    for (const auto& entry : fs::directory_iterator(dir.path() / "out")) {
        const std::string name = entry.path().filename().string();
        EXPECT_NE(name.rfind(".vork-tmp-", 0), 0u) << name;  // no temporary left
        there.insert(name);
    }
    EXPECT_EQ(reported, there);
    EXPECT_LT(there.size(), std::size_t(kFiles));
    for (const std::string& name : there) {
        EXPECT_EQ(compareBitmaps(image, harness::readPbm(dir / ("out/" + name))), "") << name;
    }
    const nlohmann::json& summary = lines.back();
    EXPECT_EQ(summary["outcomes"]["converted"], there.size());
    EXPECT_EQ(summary["not_started"].get<std::size_t>() + there.size(), std::size_t(kFiles));
}

// ---------------------------------------------------------------- re-runs

// An existing output is never replaced unless --overwrite; --skip-existing resumes.
TEST(Reruns, ExistingOutputsAreKeptSkippedOrReplacedOnRequest) {
    Scratch dir;
    fs::create_directories(dir / "src/sub");
    const vork::Bitmap first = harness::pageImage(100, 60, 1), second = harness::pageImage(100, 60, 2);
    harness::writeBytes(dir / "src/one.vork", vorkFile(first));
    harness::writeBytes(dir / "src/sub/two.vork", vorkFile(first));
    const std::vector<std::string> convert = {"convert", dir / "src/", "--to", dir / "out", "--format", "png", "-q"};
    ASSERT_EQ(runTool(convert).exitCode, kOk);
    harness::writeBytes(dir / "src/one.vork", vorkFile(second));

    harness::Run run = runTool(convert);
    EXPECT_EQ(run.exitCode, kCannotWrite) << run.out;
    EXPECT_NE(run.out.find("failed: 2\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("the output exists; --overwrite replaces it"), std::string::npos) << run.out;
    EXPECT_EQ(compareBitmaps(first, harness::readPng(dir / "out/one.png")), "");

    // A resume skips only the output of this same source: one.vork changed since,
    // so its old output is a conflict, left as it is.
    std::vector<std::string> skip = convert;
    skip.push_back("--skip-existing");
    run = runTool(skip);
    EXPECT_EQ(run.exitCode, kCannotWrite) << run.out;
    EXPECT_NE(run.out.find("converted: 0 of 2 files"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("skipped: 1 whose output exists"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("conflict: 1 "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("made from another version of the source"), std::string::npos) << run.out;
    EXPECT_EQ(compareBitmaps(first, harness::readPng(dir / "out/one.png")), "");

    std::vector<std::string> overwrite = convert;
    overwrite.push_back("--overwrite");
    run = runTool(overwrite);
    EXPECT_EQ(run.exitCode, kOk) << run.out;
    EXPECT_EQ(compareBitmaps(second, harness::readPng(dir / "out/one.png")), "");
    EXPECT_EQ(temporaries(dir / "out"), std::vector<std::string>{});

    harness::writeBytes(dir / "x.pbm", {});
    harness::writePbm(dir / "x.pbm", first);
    harness::writeBytes(dir / "x.vork", {'o', 'l', 'd'});
    EXPECT_EQ(runTool({"encode", dir / "x.pbm", dir / "x.vork"}).exitCode, kCannotWrite);
    EXPECT_EQ(harness::readBytes(dir / "x.vork"), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(runTool({"encode", "--overwrite", dir / "x.pbm", dir / "x.vork"}).exitCode, kOk);
}

// ---------------------------------------------------------------- folders

// A folder that cannot be listed is one failure, named; every other file is tried.
TEST(Folders, AnUnreadableSubfolderIsRecordedAndTheWalkGoesOn) {
    Scratch dir;
    fs::permissions(dir.path(), fs::perms::all);  // the unprivileged user gets in, and writes out/
    const vork::Bitmap image = harness::pageImage(64, 40, 9);
    for (const char* name : {"a/1.vork", "b-locked/2.vork", "c/3.vork", "c/d/4.vork", "z.vork"}) {
        fs::create_directories((dir.path() / "src" / name).parent_path());
        harness::writeBytes((dir.path() / "src" / name).string(), vorkFile(image));
    }
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
    }
    fs::permissions(dir / "src/b-locked", fs::perms::none);
    const std::string locked = dir / "src/b-locked";
    harness::Run run = runTool({"convert", dir / "src/", "--to", dir / "out", "--format", "pbm", "-q"},
                               harness::asUnprivileged());
    harness::Run check = runTool({"check", dir / "src"}, harness::asUnprivileged());
    fs::permissions(dir / "src/b-locked", fs::perms(0755));
    EXPECT_EQ(run.exitCode, kUnreadable) << run.out << run.err;
    EXPECT_NE(run.out.find("converted: 4 of 5 files"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("failed: 1\n  " + locked + ": cannot list the folder: Permission denied"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(harness::listFiles(dir / "out"),
              (std::vector<std::string>{"a/1.pbm", "c/3.pbm", "c/d/4.pbm", "z.pbm"}));
    EXPECT_EQ(check.exitCode, kUnreadable) << check.out;
    EXPECT_NE(check.out.find(locked + ": unreadable: cannot list the folder"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("checked: 4 files, 4 complete, 1 unreadable"), std::string::npos) << check.out;
}

// Messages name a path once, give reasons, and a failed start makes nothing.
TEST(Messages, SayWhatAndWhyOnce) {
    Scratch dir;
    harness::writeBytes(dir / "a.vork", vorkFile(harness::pageImage(30, 20, 1)));
    harness::writeBytes(dir / "notes.txt", {'h', 'i'});
    harness::writeBytes(dir / "in-the-way", {'x'});

    harness::Run run = runTool({"convrt", dir / "a.vork"});
    EXPECT_EQ(run.exitCode, kUsage);
    EXPECT_NE(run.err.find("unknown subcommand \"convrt\""), std::string::npos) << run.err;

    run = runTool({"info", "--check", dir.path().string()});
    EXPECT_EQ(run.exitCode, kUnreadable);
    EXPECT_NE(run.err.find("is a folder (vork check reads folders)"), std::string::npos) << run.err;

    run = runTool({"decode", dir / "nonexist.vork", dir / "n.png"});
    EXPECT_EQ(run.exitCode, kUnreadable);
    EXPECT_EQ(run.err, "vork decode: " + dir / "nonexist.vork" + ": unreadable: cannot open: No such file or directory\n");

    run = runTool({"convert", dir / "nope", "--to", dir / "x", "--format", "png"});
    EXPECT_EQ(run.exitCode, kUnreadable);
    EXPECT_FALSE(fs::exists(dir / "x"));

    run = runTool({"convert", dir / "a.vork", "--to", dir / "in-the-way/out", "--format", "png"});
    EXPECT_EQ(run.exitCode, kCannotWrite);
    EXPECT_NE(run.err.find("cannot make the output folder " + dir / "in-the-way/out" + ": " +
                           dir / "in-the-way is a file, not a folder"),
              std::string::npos)
        << run.err;

    run = runTool({"convert", dir.path().string(), "--to", dir / "out", "--format", "png", "--jobs", "1"});
    EXPECT_EQ(run.exitCode, kOk) << run.out;
    EXPECT_NE(run.out.find(", 1 job\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(" 0.0 files/s"), std::string::npos) << run.out;  // a rate, never a zero one
    EXPECT_NE(run.out.find("not VORK, left alone: 2\n  " + dir / "in-the-way"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("  " + dir / "notes.txt\n"), std::string::npos) << run.out;
}

// ---------------------------------------------------------------- resolution

TEST(Resolution, GivenOrGuessedFromThePaperSize) {
    Scratch dir;
    struct Page {
        const char* name;
        uint32_t width, height;
        unsigned guessed;  // 0: no paper size fits
        const char* paper;
    };
    const Page pages[] = {
        {"a4-200", 1654, 2339, 200, "A4"},       {"letter-300", 2550, 3300, 300, "Letter"},
        {"a4-300-cropped", 2460, 3490, 300, "A4"}, {"legal-landscape-200", 2800, 1700, 200, "Legal landscape"},
        {"a3-150", 1754, 2480, 150, "A3"},        {"odd", 1000, 1000, 0, ""},
    };
    for (const Page& page : pages) {
        vork::Bitmap blank;
        ASSERT_TRUE(vork::makeBitmap(page.width, page.height, 1, &blank).ok());
        harness::writeBytes(dir / (std::string(page.name) + ".vork"), vorkFile(blank));
        const harness::Run info = runTool({"info", dir / (std::string(page.name) + ".vork")});
        const std::string says = page.guessed == 0 ? "resolution:   none"
                                                   : "resolution:   " + std::to_string(page.guessed) +
                                                         " dpi if " + page.paper + " (a guess";
        EXPECT_NE(info.out.find(says), std::string::npos) << info.out;
    }
    harness::Run run = runTool({"convert", dir.path().string() + "/", "--to", dir / "tif", "--format", "tiff", "--dpi", "auto", "-q"});
    EXPECT_EQ(run.exitCode, kOk) << run.out;
    EXPECT_NE(run.out.find("resolution (--dpi auto): 1 A3 at 150 dpi, 1 A4 at 200 dpi, 1 A4 at 300 dpi, "
                           "1 Legal landscape at 200 dpi, 1 Letter at 300 dpi\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("no resolution: 1 matched no paper size (--dpi auto) and carry none\n  " + dir / "odd.vork"),
              std::string::npos)
        << run.out;
    run = runTool({"convert", dir.path().string() + "/", "--to", dir / "png", "--format", "png", "--dpi", "auto", "-q"});
    EXPECT_EQ(run.exitCode, kOk) << run.out;
    for (const Page& page : pages) {
        harness::TiffFacts tiff;
        harness::readTiff(dir / ("tif/" + std::string(page.name) + ".tif"), &tiff);
        const harness::PngFacts png = harness::readPngFacts(dir / ("png/" + std::string(page.name) + ".png"));
        EXPECT_EQ(tiff.hasResolution, page.guessed != 0) << page.name;
        EXPECT_EQ(png.hasPhys, page.guessed != 0) << page.name;
        if (page.guessed == 0) continue;
        EXPECT_EQ(tiff.xResolution, float(page.guessed)) << page.name;
        EXPECT_EQ(tiff.yResolution, float(page.guessed)) << page.name;
        EXPECT_EQ(tiff.resolutionUnit, RESUNIT_INCH) << page.name;
        EXPECT_EQ(png.unit, 1) << page.name;  // metres
        EXPECT_EQ(png.xPerMetre, uint32_t(page.guessed / 0.0254 + 0.5)) << page.name;
    }
    // A number given is written as it is, whatever the size.
    run = runTool({"decode", "--dpi", "240", dir / "odd.vork", dir / "odd.tif"});
    EXPECT_EQ(run.exitCode, kOk) << run.err;
    harness::TiffFacts tiff;
    harness::readTiff(dir / "odd.tif", &tiff);
    EXPECT_EQ(tiff.xResolution, 240.0f);
    run = runTool({"decode", "--dpi", "auto", dir / "a4-200.vork", dir / "a4.png"});
    EXPECT_NE(run.err.find("1654 x 2339 is A4 at 200 dpi"), std::string::npos) << run.err;
    EXPECT_EQ(harness::readPngFacts(dir / "a4.png").xPerMetre, 7874u);
}

// ---------------------------------------------------------------- scripts and schedulers

// Names from a list keep their paths; shards split the inputs into disjoint shares
// that cover all; the report has a line per file with the pixel hash.
TEST(Batches, ListsShardsAndReports) {
    Scratch dir;
    std::vector<vork::Bitmap> images;
    std::string list;
    for (int i = 0; i < 12; ++i) {
        images.push_back(harness::pageImage(40 + i, 30, 50 + uint32_t(i)));
        const std::string name = "box" + std::to_string(i % 3) + "/page" + std::to_string(i) + ".vork";
        fs::create_directories((dir.path() / name).parent_path());
        harness::writeBytes(dir / name, vorkFile(images.back()));
        list += name + "\n";
    }
    harness::writeBytes(dir / "list", std::vector<uint8_t>(list.begin(), list.end()));
    std::set<std::string> made;
    std::size_t total = 0;
    for (int k = 1; k <= 3; ++k) {
        const harness::Run run = runScript(
            "\"$VORK\" convert --files-from - --to out --format png -q --shard " + std::to_string(k) +
                "/3 --report report.jsonl < list",
            dir.path());
        EXPECT_EQ(run.exitCode, kOk) << run.out << run.err;
        std::vector<std::string> now = harness::listFiles(dir / "out");
        total = now.size();
        made.insert(now.begin(), now.end());
    }
    EXPECT_EQ(total, 12u);
    EXPECT_EQ(made.size(), 12u);
    EXPECT_TRUE(made.count("box1/page4.png"));

    const std::vector<nlohmann::json> lines = jsonLines(std::string(
        [&] { auto b = harness::readBytes(dir / "report.jsonl"); return std::string(b.begin(), b.end()); }()));
    const std::vector<nlohmann::json> report = harness::pageRecords(lines);
    ASSERT_EQ(report.size(), 12u);
    // Each shard's run ends in its summary: its share, and the files of the others
    // counted as outside it.
    std::size_t shares = 0;
    int k = 0;
    for (const nlohmann::json& line : lines) {
        if (line["record"] != "summary") continue;
        ++k;
        EXPECT_EQ(line["arguments"]["shard"], std::to_string(k) + "/3") << line;
        EXPECT_EQ(line["files"].get<std::size_t>() + line["outside_shard"].get<std::size_t>(), 12u) << line;
        EXPECT_EQ(line["outcomes"]["converted"], line["files"]) << line;
        EXPECT_EQ(line["exit_code"], kOk) << line;
        shares += line["files"].get<std::size_t>();
    }
    EXPECT_EQ(k, 3);
    EXPECT_EQ(shares, 12u);
    std::set<std::string> inputs;
    for (const nlohmann::json& line : report) {
        inputs.insert(line["input"].get<std::string>());
        EXPECT_EQ(line["outcome"], "converted");
        EXPECT_EQ(line["verdict"], "complete");
        EXPECT_EQ(line["rows_intact"], 30);
        EXPECT_GT(line["bytes"].get<int>(), 0);
        EXPECT_TRUE(line["ms"].is_number());
        const std::string output = line["output"].get<std::string>();
        EXPECT_EQ(line["sha256"], harness::pixelSha256(harness::readPng(dir / output))) << output;
    }
    EXPECT_EQ(inputs.size(), 12u);
    // Each shard's share is some of the files, not all or none.
    const harness::Run one = runScript("\"$VORK\" convert --files-from list --to one --format png -q --shard 1/3", dir.path());
    const std::size_t share = harness::listFiles(dir / "one").size();
    EXPECT_GT(share, 0u) << one.out;
    EXPECT_LT(share, 12u) << one.out;
}

// On a terminal the progress line fits 40 columns and shows the time left.
TEST(Progress, OneLineOnANarrowTerminalWithTimeLeft) {
    Scratch dir;
    fs::create_directory(dir / "src");
    for (int i = 0; i < 30; ++i) {
        harness::writeBytes(dir / ("src/p" + std::to_string(i) + ".vork"), vorkFile(harness::pageImage(400, 300, uint32_t(i))));
    }
    const harness::Run run = runScript(
        R"(script -qec "stty cols 40; \"$VORK\" convert src --to out --format tiff --jobs 1 2>&1 >/dev/null" /dev/null > screen)",
        dir.path());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<uint8_t> bytes = harness::readBytes(dir / "screen");
    std::string screen(bytes.begin(), bytes.end());
    std::vector<std::string> frames;
    std::string frame;
    for (char c : screen) {
        if (c == '\r' || c == '\n') {
            if (!frame.empty()) frames.push_back(frame);
            frame.clear();
        } else {
            frame += c;
        }
    }
    ASSERT_FALSE(frames.empty()) << screen;
    bool eta = false;
    for (std::string f : frames) {
        const std::size_t clear = f.find("\033[K");
        if (clear != std::string::npos) f.erase(clear);
        EXPECT_LE(f.size(), 39u) << f;
        eta = eta || f.find("ETA") != std::string::npos;
    }
    EXPECT_TRUE(eta) << screen;
    EXPECT_NE(frames.back().find("30/30 100%"), std::string::npos) << frames.back();
}

// ---------------------------------------------------------------- a migration

// A full-size page that is mostly paper: a block of busy content in a blank sheet,
// quick to code at 300 dpi.
vork::Bitmap sparsePage(uint32_t width, uint32_t height, uint32_t seed) {
    vork::Bitmap page;
    EXPECT_TRUE(vork::makeBitmap(width, height, 1, &page).ok());
    const vork::Bitmap block = harness::pageImage(width / 3, height / 8, seed);
    const uint32_t top = seed % (height / 2);
    for (uint32_t y = 0; y < block.height; ++y) {
        for (uint32_t x = 0; x < block.width; ++x) page.setPixel(x + width / 5, y + top, block.pixel(x, y));
    }
    return page;
}

// A small archive with folders, several resolutions and damaged files: audited with
// check --json, converted with --skip-existing, interrupted and resumed, and proven
// lossless: check --hash equals the hash of every output read back with libtiff.
TEST(Migration, CheckConvertInterruptResumeAndProve) {
    Scratch dir;
    struct Page {
        std::string name;
        uint32_t width, height;
        unsigned dpi;
    };
    std::vector<Page> pages;
    for (int i = 0; i < 8; ++i) {
        pages.push_back({"1998/box" + std::to_string(i % 2) + "/a4-" + std::to_string(i) + ".vork", 1654, 2339, 200});
    }
    for (int i = 0; i < 8; ++i) {
        pages.push_back({"2003/letter-" + std::to_string(i) + ".vork", 2550, 3300, 300});
    }
    pages.push_back({"2003/odd.vork", 900, 700, 0});
    std::map<std::string, vork::Bitmap> images;
    for (const Page& page : pages) {
        vork::Bitmap image = sparsePage(page.width, page.height, page.width + 97 * uint32_t(images.size()));
        fs::create_directories((dir.path() / "archive" / page.name).parent_path());
        harness::writeBytes(dir / ("archive/" + page.name), vorkFile(image));
        images[page.name] = std::move(image);
    }
    std::vector<uint8_t> cut = vorkFile(sparsePage(1654, 2339, 3));
    cut.resize(cut.size() / 3);
    harness::writeBytes(dir / "archive/1998/cut.vork", cut);
    harness::writeBytes(dir / "archive/1998/garbage.vork", std::vector<uint8_t>(300, 0x41));

    // The audit before.
    harness::Run before = runTool({"check", "--json", "--jobs", "4", dir / "archive"});
    EXPECT_EQ(before.exitCode, kInvalid) << before.out;
    std::vector<nlohmann::json> lines = jsonLines(before.out);
    ASSERT_EQ(lines.size(), pages.size() + 3);
    const nlohmann::json summary = lines.back()["summary"];
    EXPECT_EQ(summary["files"], pages.size() + 2);
    EXPECT_EQ(summary["complete"], pages.size());
    EXPECT_EQ(summary["truncated"], 1);
    EXPECT_EQ(summary["not-vork"], 1);
    EXPECT_EQ(summary["exit_code"], kInvalid);

    // The migration, stopped after its first file and resumed.
    const std::string convert =
        "\"$VORK\" convert archive/ --to migrated --format tiff --dpi auto --skip-existing --jobs 1 "
        "--report report.jsonl";
    const harness::Run first = runScript("set -m\n" + convert + R"sh( > first.txt 2>/dev/null &
        pid=$!
        for i in $(seq 1000); do [ -n "$(find migrated -name '*.tif' 2>/dev/null)" ] && break; sleep 0.005; done
        kill -STOP $pid; kill -INT $pid; kill -CONT $pid
        # With job control, wait also returns when the job stops (128 + SIGSTOP);
        # the exit comes after the CONT.
        wait $pid; status=$?
        for i in 1 2 3; do
            [ "$status" -eq $((128 + $(kill -l STOP))) ] || break
            wait $pid; status=$?
        done
        echo "exit $status"; cat first.txt)sh", dir.path());
    EXPECT_NE(first.out.find("exit 130"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("interrupted: "), std::string::npos) << first.out;
    const std::size_t afterFirst = harness::listFiles(dir / "migrated").size();
    EXPECT_GE(afterFirst, 1u);
    EXPECT_LT(afterFirst, pages.size());
    EXPECT_EQ(temporaries(dir / "migrated"), std::vector<std::string>{});
    // The interrupted run's report still accounts for every file: a record for each
    // one done, one for each not started, and a summary that says it was stopped.
    {
        const std::vector<uint8_t> bytes = harness::readBytes(dir / "report.jsonl");
        const std::vector<nlohmann::json> lines = jsonLines(std::string(bytes.begin(), bytes.end()));
        ASSERT_FALSE(lines.empty());
        const nlohmann::json& summary = lines.back();
        EXPECT_EQ(summary["record"], "summary") << summary;
        EXPECT_EQ(summary["interrupted"], true) << summary;
        EXPECT_EQ(summary["exit_code"], 130) << summary;
        std::size_t notStarted = 0;
        for (const nlohmann::json& line : lines) notStarted += line.value("reason", "") == "not_started";
        EXPECT_EQ(summary["not_started"], notStarted) << summary;
        EXPECT_EQ(harness::pageRecords(lines).size() + notStarted, pages.size() + 2) << summary;
        EXPECT_EQ(summary["files"], pages.size() + 2) << summary;
    }

    const harness::Run resumed = runScript(convert, dir.path());
    EXPECT_EQ(resumed.exitCode, kInvalid) << resumed.out;
    EXPECT_NE(resumed.out.find("skipped: " + std::to_string(afterFirst) + " whose output exists"),
              std::string::npos)
        << resumed.out;
    EXPECT_NE(resumed.out.find("converted: " + std::to_string(pages.size() - afterFirst) + " of "),
              std::string::npos)
        << resumed.out;

    // The proof after: the pixel hashes of the archive equal those of the outputs as
    // libtiff reads them, and each output carries its page's resolution.
    harness::Run after = runTool({"check", "--hash", "--json", dir / "archive"});
    std::map<std::string, std::string> hashes;
    for (const nlohmann::json& line : jsonLines(after.out)) {
        if (line.contains("sha256") && line["verdict"] == "complete") {
            hashes[line["path"].get<std::string>()] = line["sha256"].get<std::string>();
        }
    }
    ASSERT_EQ(hashes.size(), pages.size());
    for (const Page& page : pages) {
        const std::string output = dir / ("migrated/" + page.name.substr(0, page.name.size() - 5) + ".tif");
        harness::TiffFacts facts;
        const vork::Bitmap read = harness::readTiff(output, &facts);
        EXPECT_EQ(harness::pixelSha256(read), hashes[dir / ("archive/" + page.name)]) << page.name;
        EXPECT_EQ(compareBitmaps(images[page.name], read), "") << page.name;
        EXPECT_EQ(facts.hasResolution, page.dpi != 0) << page.name;
        if (page.dpi != 0) {
            EXPECT_EQ(facts.xResolution, float(page.dpi)) << page.name;
        }
    }
    EXPECT_FALSE(fs::exists(dir / "migrated/1998/cut.tif"));
    // The same proof through libpng, for a PNG migration of one folder.
    ASSERT_EQ(runTool({"convert", dir / "archive/2003/", "--to", dir / "png", "--format", "png", "-q"}).exitCode, kOk);
    for (const Page& page : pages) {
        if (page.name.rfind("2003/", 0) != 0) continue;
        const std::string output = dir / ("png/" + page.name.substr(5, page.name.size() - 10) + ".png");
        EXPECT_EQ(harness::pixelSha256(harness::readPng(output)), hashes[dir / ("archive/" + page.name)]) << output;
    }
    // Every file has a line in the report, over both runs, and none is converted twice.
    std::map<std::string, int> converted;
    for (const nlohmann::json& line : harness::pageRecords(jsonLines([&] {
             auto b = harness::readBytes(dir / "report.jsonl");
             return std::string(b.begin(), b.end());
         }()))) {
        if (line["outcome"] == "converted") ++converted[line["input"].get<std::string>()];
    }
    EXPECT_EQ(converted.size(), pages.size());
    for (const auto& [input, times] : converted) EXPECT_EQ(times, 1) << input;
}

}  // namespace

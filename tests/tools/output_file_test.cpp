// The archive layer's writes into a target folder, called directly so that the
// folder can change between an output's plan and its write, as another process
// could change it during a run: no link planted there carries a write out, a link
// at an output's own name is replaced (never its target), links that stay inside
// are followed. And the inputs a folder walk found, swapped for a FIFO. And the
// writes held back for a finisher: nothing is named before its sync and rename,
// a name taken meanwhile fails that file (reported with its exit code), and no
// temporary outlives the batch.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "tests/tools/harness.h"
#include "vork/archive.h"
#include "vork/archive/input_file.h"
#include "vork/archive/output_file.h"

namespace fs = std::filesystem;
using harness::Scratch;

namespace {

const std::vector<uint8_t> kOutput = {'n', 'e', 'w'};
const std::vector<uint8_t> kVictim = {'k', 'e', 'e', 'p'};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Planted {
    const char* name;
    const char* output;  // below out/
    std::function<void(const fs::path& dir)> plant;  // between the plan and the write
    bool written;        // the write succeeds
    const char* lands;   // below the scratch folder: where the bytes are, when written
    const char* message;  // part of the failure's message, when not written
};

TEST(TargetFolder, ALinkPlantedAfterThePlanCarriesNoWriteOut) {
    const Planted cases[] = {
        {"a folder on the way becomes a link out", "sub/a.png",
         [](const fs::path& dir) {
             fs::remove(dir / "out/sub");
             fs::create_directory_symlink("../outside", dir / "out/sub");
         },
         false, "", "out/sub is a link out of the output folder"},
        {"a folder not made yet appears as a link out", "new/deeper/a.png",
         [](const fs::path& dir) { fs::create_directory_symlink(dir / "outside", dir / "out/new"); }, false, "",
         "is a link out of the output folder"},
        {"the output's name becomes a link to a file outside", "b.png",
         [](const fs::path& dir) { fs::create_symlink("../outside/victim.txt", dir / "out/b.png"); }, true,
         "out/b.png", ""},
        {"a link that stays inside is followed", "kept/c.png",
         [](const fs::path& dir) {
             fs::remove(dir / "out/kept");
             fs::create_directory_symlink("real", dir / "out/kept");
         },
         true, "out/real/c.png", ""},
    };
    for (const Planted& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        fs::create_directories(dir.path() / "outside");
        fs::create_directories(dir.path() / "out/sub");
        fs::create_directories(dir.path() / "out/kept");
        fs::create_directories(dir.path() / "out/real");
        harness::writeBytes(dir / "outside/victim.txt", kVictim);
        ASSERT_TRUE(vork::keepOutputsInside(dir / "out").ok());

        const vork::OutputPlan plan = vork::planOutput(dir / ("out/" + std::string(c.output)));
        ASSERT_TRUE(plan.status.ok()) << plan.status.message;
        c.plant(dir.path());
        const vork::Status status = vork::writeOutput(plan, kOutput, vork::ExistingOutput::overwrite);

        EXPECT_EQ(status.ok(), c.written) << status.message;
        if (c.written) {
            EXPECT_FALSE(fs::is_symlink(dir / c.lands));
            EXPECT_EQ(harness::readBytes(dir / c.lands), kOutput);
        } else {
            EXPECT_TRUE(has(status.message, c.message)) << status.message;
        }
        EXPECT_EQ(harness::listFiles(dir.path() / "outside"), (std::vector<std::string>{"victim.txt"}));
        EXPECT_EQ(harness::readBytes(dir / "outside/victim.txt"), kVictim);
        // No temporary left behind, whatever happened.
        for (const std::string& name : harness::listFiles(dir.path() / "out")) {
            EXPECT_FALSE(vork::isTemporaryName(fs::path(name).filename().string())) << name;
        }
    }
}

// The folders a batch makes before its writes are made beneath the target too: a
// link planted on their way leaves nothing made outside.
TEST(TargetFolder, FoldersAreMadeBeneathTheTarget) {
    Scratch dir;
    fs::create_directories(dir.path() / "outside");
    fs::create_directories(dir.path() / "out/real");
    ASSERT_TRUE(vork::keepOutputsInside(dir / "out").ok());
    fs::create_directory_symlink("../outside", dir.path() / "out/sub");
    fs::create_directory_symlink("real", dir.path() / "out/kept");
    const vork::Status out = vork::makeOutputFolder(dir / "out/sub/a/b");
    EXPECT_TRUE(has(out.message, "out/sub is a link out of the output folder")) << out.message;
    EXPECT_TRUE(vork::makeOutputFolder(dir / "out/kept/c/d").ok());
    EXPECT_TRUE(vork::makeOutputFolder(dir / "out/new/e").ok());
    EXPECT_TRUE(fs::is_empty(dir.path() / "outside"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "out/real/c/d"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "out/new/e"));
}

// A document named by a link to a file outside the output folder: --overwrite
// replaces the link, the file it pointed to stays as it was.
TEST(TargetFolder, ADocumentReplacesALinkAtItsName) {
    Scratch dir;
    fs::create_directories(dir.path() / "in/a");
    fs::create_directories(dir.path() / "outside");
    fs::create_directories(dir.path() / "out");
    std::vector<uint8_t> page;
    ASSERT_TRUE(vork::encode(harness::pageImage(48, 32, 3), {}, &page).ok());
    harness::writeBytes(dir / "in/a/p1.vork", page);
    harness::writeBytes(dir / "outside/victim.txt", kVictim);
    fs::create_symlink("../outside/victim.txt", dir.path() / "out/a.pdf");
    const harness::Run run = harness::runTool(
        {"convert", dir / "in/", "--to", dir / "out", "--document-per-folder", "--format", "pdf", "--overwrite", "-q"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_FALSE(fs::is_symlink(dir.path() / "out/a.pdf"));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "out/a.pdf"));
    EXPECT_EQ(harness::readBytes(dir / "outside/victim.txt"), kVictim);
}

// Without --overwrite a link at the output's name is an output that exists: refused,
// the link and its target left as they were.
TEST(TargetFolder, ALinkAtTheOutputsNameIsAnExistingOutput) {
    Scratch dir;
    fs::create_directories(dir.path() / "outside");
    fs::create_directories(dir.path() / "out");
    harness::writeBytes(dir / "outside/victim.txt", kVictim);
    fs::create_symlink("../outside/victim.txt", dir.path() / "out/b.png");
    ASSERT_TRUE(vork::keepOutputsInside(dir / "out").ok());
    const vork::OutputPlan plan = vork::planOutput(dir / "out/b.png");
    EXPECT_TRUE(plan.exists);
    EXPECT_FALSE(vork::writeOutput(plan, kOutput, vork::ExistingOutput::refuse).ok());
    EXPECT_TRUE(fs::is_symlink(dir.path() / "out/b.png"));
    EXPECT_EQ(harness::readBytes(dir / "outside/victim.txt"), kVictim);
}

// A file a walk found, swapped for a FIFO before it is read, is refused as the walk
// refuses a FIFO in a folder; the same FIFO named on its own is read when written
// to. The alarm ends the test should the open or the first read wait.
TEST(WalkedInput, AFileSwappedForAFifoIsRefusedNotWaitedOn) {
    Scratch dir;
    fs::create_directories(dir.path() / "in");
    ASSERT_EQ(mkfifo((dir / "in/a.vork").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((dir / "named.vork").c_str(), 0644), 0);
    vork::readFilesOnlyBelow(dir / "in");
    alarm(10);
    vork::InputStream walked;
    const vork::Status refused = walked.open(dir / "in/a.vork");
    EXPECT_EQ(refused.code, vork::StatusCode::unreadable);
    EXPECT_TRUE(has(refused.message, "a FIFO since its folder was listed")) << refused.message;

    const pid_t writer = fork();
    if (writer == 0) {
        const int fd = open((dir / "named.vork").c_str(), O_WRONLY);
        _exit(fd >= 0 && write(fd, "VORK", 4) == 4 ? 0 : 1);
    }
    vork::InputStream named;
    ASSERT_TRUE(named.open(dir / "named.vork").ok());
    const uint8_t* head = nullptr;
    EXPECT_EQ(named.peek(4, &head), 4u);
    waitpid(writer, nullptr, 0);
    alarm(0);
}

// A stream gives every byte of its input once and in order, whatever the pieces
// it is read in, after a peek at the header as `vork info` does: across its first
// read (a page) and the reads of the whole buffer after it.
TEST(InputStreamRead, GivesEveryByteInOrderWhateverThePieces) {
    Scratch dir;
    for (const std::size_t size : {0, 1, 4095, 4096, 4097, 65536 + 4097, 200000}) {
        std::vector<uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 131 + i / 251);
        const std::string path = dir / ("input-" + std::to_string(size));
        harness::writeBytes(path, bytes);
        for (const std::size_t piece : {1, 26, 1000, 4096, 70000}) {
            vork::InputStream stream;
            ASSERT_TRUE(stream.open(path).ok());
            const uint8_t* head = nullptr;
            ASSERT_EQ(stream.peek(26, &head), std::min<std::size_t>(size, 26));
            EXPECT_TRUE(std::equal(head, head + std::min<std::size_t>(size, 26), bytes.begin()));
            std::vector<uint8_t> got;
            std::vector<uint8_t> buffer(piece);
            for (int64_t n; (n = vork::InputStream::read(&stream, buffer.data(), piece)) > 0;) {
                got.insert(got.end(), buffer.begin(), buffer.begin() + n);
            }
            EXPECT_TRUE(stream.failure().ok());
            EXPECT_TRUE(got == bytes) << size << " bytes read " << piece << " at a time";
        }
    }
}

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// The folders waiting for their sync hold a descriptor each: a batch writing into
// many folders holds a bounded number of them (a sync is due after 256 names),
// none once syncOutputs has synced them. Every output is there under its name.
TEST(TargetFolder, FoldersWaitingForTheirSyncAreBounded) {
    Scratch dir;
    fs::create_directories(dir.path() / "out");
    ASSERT_TRUE(vork::keepOutputsInside(dir / "out").ok());
    vork::syncOutputs();  // what earlier writes of this process left waiting
    const std::size_t before = openDescriptors();
    std::size_t most = 0;
    for (int i = 0; i < 300; ++i) {
        const std::string output = dir / ("out/f" + std::to_string(i) + "/a.pbm");
        ASSERT_TRUE(vork::writeOutput(vork::planOutput(output), kOutput, vork::ExistingOutput::refuse).ok());
        most = std::max(most, openDescriptors());
    }
    EXPECT_LE(most, before + 256);
    vork::syncOutputs();
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(harness::listFiles(dir.path() / "out").size(), 300u);
}

// The temporaries left in a folder (none, after a batch).
std::vector<std::string> temporariesIn(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (vork::isTemporaryName(entry.path().filename().string())) found.push_back(entry.path().string());
    }
    return found;
}

struct HeldCase {
    const char* name;
    vork::ExistingOutput existing;
    std::function<void(const fs::path& out)> meanwhile;  // after the write, before the finish
    const char* message;  // part of the failure's message; empty: named
};

// A held write names nothing until it is finished; finished, the file is whole,
// dated and given the mode any new file gets. A name taken between the write and
// the finish fails it (a file refused without --overwrite, a folder either way),
// leaving what took the name as it was; a second output of the same job is then
// dropped, and one never finished is dropped too. No temporary stays.
TEST(HeldOutput, NamedOnlyWhenFinishedAndAFinishThatFailsSaysSo) {
    const HeldCase cases[] = {
        {"finished", vork::ExistingOutput::refuse, [](const fs::path&) {}, ""},
        {"the name taken by a file", vork::ExistingOutput::refuse,
         [](const fs::path& out) { harness::writeBytes(out / "a.pbm", kVictim); }, "the output exists"},
        {"the name taken by a folder", vork::ExistingOutput::overwrite,
         [](const fs::path& out) { fs::create_directories(out / "a.pbm/inside"); }, "cannot write"},
        {"never finished", vork::ExistingOutput::refuse, [](const fs::path&) {}, nullptr},
    };
    for (const HeldCase& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        fs::create_directories(dir.path() / "out");
        const fs::path out = dir.path() / "out";
        const bool existedBefore = fs::exists(out / "a.pbm");
        {
            vork::PendingOutputs pending;
            for (const char* name : {"a.pbm", "b.txt"}) {
                const vork::Status written = vork::writeOutput(vork::planOutput((out / name).string()), kOutput,
                                                               c.existing, 1000000000, &pending);
                ASSERT_TRUE(written.ok()) << written.message;
            }
            EXPECT_FALSE(pending.empty());
            EXPECT_EQ(harness::listFiles(out).size(), 2u);  // the two temporaries, no name
            EXPECT_EQ(temporariesIn(out).size(), 2u);
            c.meanwhile(out);
            if (c.message != nullptr) {
                const vork::Status finished = pending.finish();
                EXPECT_EQ(finished.ok(), *c.message == '\0') << finished.message;
                EXPECT_TRUE(has(finished.message, c.message)) << finished.message;
            }
        }
        EXPECT_EQ(temporariesIn(out), std::vector<std::string>{});
        const bool named = c.message != nullptr && *c.message == '\0';
        EXPECT_EQ(fs::exists(out / "b.txt"), named);
        if (named) {
            EXPECT_EQ(harness::readBytes((out / "a.pbm").string()), kOutput);
            struct stat info;
            ASSERT_EQ(stat((out / "a.pbm").c_str(), &info), 0);
            EXPECT_EQ(info.st_mtime, 1000000000);
            const mode_t mask = umask(0);
            umask(mask);
            EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
        } else if (c.message != nullptr && fs::is_regular_file(out / "a.pbm")) {
            EXPECT_EQ(harness::readBytes((out / "a.pbm").string()), kVictim);  // what took the name stays
        } else {
            EXPECT_EQ(fs::exists(out / "a.pbm"), existedBefore || c.message != nullptr);
        }
    }
}

// A finisher with few threads and a small bound finishes every job submitted, each
// one's callback once; the jobs waiting never hold more than the bound's
// descriptors, and none are left once it is drained.
TEST(HeldOutput, AFinisherNamesEveryJobWithinItsBound) {
    Scratch dir;
    fs::create_directories(dir.path() / "out");
    vork::syncOutputs();
    const std::size_t before = openDescriptors();
    constexpr std::size_t kBound = 3, kJobs = 60;
    std::atomic<std::size_t> named{0};
    std::size_t most = 0;
    {
        vork::OutputFinisher finisher(2, kBound);
        for (std::size_t i = 0; i < kJobs; ++i) {
            vork::PendingOutputs pending;
            const std::string output = (dir.path() / ("out/f" + std::to_string(i) + ".pbm")).string();
            ASSERT_TRUE(
                vork::writeOutput(vork::planOutput(output), kOutput, vork::ExistingOutput::refuse, 0, &pending).ok());
            finisher.submit(std::move(pending), [&named](const vork::Status& status) {
                EXPECT_TRUE(status.ok()) << status.message;
                ++named;
            });
            most = std::max(most, openDescriptors());
        }
        finisher.drain();
        EXPECT_EQ(named.load(), kJobs);
    }
    // Two threads, the bound's temporaries and folders, the folder waiting for its sync.
    EXPECT_LE(most, before + 2 * kBound + 1);
    vork::syncOutputs();
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(harness::listFiles(dir.path() / "out").size(), kJobs);
}

// A file whose output's name is taken while it waits for the finisher is reported
// failed, with the exit code of an output that cannot be written, and no hash or
// size of a file that is not there.
TEST(HeldOutput, AConversionWhoseRenameFailsIsReportedFailed) {
    Scratch dir;
    fs::create_directories(dir.path() / "out");
    harness::writeBytes(dir / "page.vork", harness::vorkFile(harness::pageImage(64, 40, 3)));
    vork::ConvertOptions options;
    options.output.format = vork::ImageFormat::pbm;
    options.hash = true;
    vork::OutputFinisher finisher(1, 4);
    // The finisher's one thread kept busy until the name is taken.
    std::promise<void> taken;
    vork::PendingOutputs first;
    ASSERT_TRUE(vork::writeOutput(vork::planOutput(dir / "out/first.pbm"), kOutput, vork::ExistingOutput::refuse, 0,
                                  &first).ok());
    std::shared_future<void> go = taken.get_future().share();
    finisher.submit(std::move(first), [go](const vork::Status&) { go.wait(); });
    std::promise<vork::FileReport> reported;
    vork::convertFile(dir / "page.vork", dir / "out/page.pbm", options, "", finisher,
                      [&reported](vork::FileReport report) { reported.set_value(std::move(report)); });
    EXPECT_FALSE(fs::exists(dir / "out/page.pbm"));
    harness::writeBytes(dir / "out/page.pbm", kVictim);
    taken.set_value();
    const vork::FileReport report = reported.get_future().get();
    EXPECT_EQ(report.outcome, vork::Outcome::failed);
    EXPECT_EQ(report.exitCode, vork::kExitCannotWrite);
    EXPECT_TRUE(has(report.detail, "the output exists")) << report.detail;
    EXPECT_EQ(report.sha256, "");
    EXPECT_EQ(report.bytes, 0u);
    EXPECT_EQ(harness::readBytes(dir / "out/page.pbm"), kVictim);
    finisher.drain();
    EXPECT_EQ(temporariesIn(dir.path() / "out"), std::vector<std::string>{});
}

// A document whose name is taken while it waits for its finish is not written, and
// says so with the exit code of an output that cannot be written.
TEST(HeldOutput, ADocumentWhoseRenameFailsIsNotWritten) {
    Scratch dir;
    fs::create_directories(dir.path() / "out");
    harness::writeBytes(dir / "page.vork", harness::vorkFile(harness::pageImage(64, 40, 5)));
    vork::DocumentOptions options;
    options.format = vork::ImageFormat::tiff;
    vork::PendingOutputs pending;
    options.held = &pending;
    vork::DocumentResult result = vork::makeDocument({dir / "page.vork"}, dir / "out/book.tif", options);
    ASSERT_TRUE(result.written) << result.status.message;
    EXPECT_FALSE(fs::exists(dir / "out/book.tif"));
    harness::writeBytes(dir / "out/book.tif", kVictim);
    vork::documentNamed(dir / "out/book.tif", pending.finish(), &result);
    EXPECT_FALSE(result.written);
    EXPECT_EQ(result.bytes, 0u);
    EXPECT_EQ(result.exitCode, vork::kExitCannotWrite);
    EXPECT_TRUE(has(result.status.message, "cannot write " + (dir / "out/book.tif") + ": the output exists"))
        << result.status.message;
    EXPECT_EQ(harness::readBytes(dir / "out/book.tif"), kVictim);
    EXPECT_EQ(temporariesIn(dir.path() / "out"), std::vector<std::string>{});
}

}  // namespace

// The tool's standard streams and the descriptors it is given: a signal ends every
// subcommand, also one waiting for a pipe or FIFO that never brings data; a write
// to standard output or to a report that fails is a failure (exit 5), never a
// silent success; /dev/stdout and its kin are the descriptor the shell opened,
// written through and never replaced. And the small things said on the way: help,
// completion, messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <regex>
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

// A small page as a VORK file, made by the tool from a PBM: "page.vork" in dir.
void makePage(const Scratch& dir) {
    harness::writePbm(dir / "page.pbm", harness::pageImage(96, 40, 7));
    const harness::Run run = runTool({"encode", dir / "page.pbm", dir / "page.vork"});
    ASSERT_EQ(run.exitCode, kOk) << run.err;
}

// The tool with these arguments as a line of the script (none holds a quote).
std::string toolCommand(const std::vector<std::string>& args) {
    std::string command = "\"$VORK\"";
    for (const std::string& arg : args) command += " '" + arg + "'";
    return command;
}

// Bash waits until the tool ($pid) has `name` open: it is then waiting on it.
// Bounded, so that a tool that never gets there fails the test instead of hanging it.
std::string waitUntilOpen(const std::string& name) {
    return "for i in $(seq 500); do ls -l /proc/$pid/fd 2>/dev/null | grep -q '/" + name +
           "$' && break; sleep 0.01; done\n";
}

// A tool that ignores the signal is killed after a few seconds (exit 137) instead
// of holding the test for ever.
const char* kWatchdog = "( sleep 5; kill -KILL $pid 2>/dev/null ) & watchdog=$!\n";

// ---------------------------------------------------------------- signals

struct WaitingCase {
    const char* name;
    std::vector<std::string> args;  // the FIFO is "fifo.vork"; outputs go into the folder
    const char* signal;
    int exitCode;
    std::size_t listed = 0;  // lines on standard output: the files done before the FIFO
};
void PrintTo(const WaitingCase& c, std::ostream* out) { *out << c.name; }

class SignalWhileWaiting : public testing::TestWithParam<WaitingCase> {};

// A FIFO input whose writer never comes: the tool waits for it until the signal,
// then exits 128 + its number at once, saying so, with nothing written: neither
// an output nor a temporary, nor a line on standard output for the FIFO. Before,
// the read was retried whatever the signal, and the tool waited for ever.
TEST_P(SignalWhileWaiting, EndsWithTheSignalsCodeAndLeavesNothing) {
    const WaitingCase& c = GetParam();
    Scratch dir;
    makePage(dir);
    fs::remove(dir / "page.pbm");
    const std::string command = toolCommand(c.args);
    // Job control on (set -m): without it bash starts background jobs with SIGINT ignored.
    const harness::Run run =
        runScript("set -m\nmkfifo fifo.vork\n" + command + " > listing 2> log &\npid=$!\n" + kWatchdog +
                      waitUntilOpen("fifo.vork") + "kill -" + c.signal +
                      " $pid\nwait $pid\necho \"exit $?\"\nkill $watchdog 2>/dev/null\n"
                      "cat log >&2\n",
                  dir.path());
    EXPECT_EQ(run.out, "exit " + std::to_string(c.exitCode) + "\n") << run.err;
    EXPECT_NE(run.err.find("interrupted"), std::string::npos) << run.err;
    const std::vector<uint8_t> listing = harness::readBytes(dir / "listing");
    EXPECT_EQ(std::size_t(std::count(listing.begin(), listing.end(), '\n')), c.listed);
    EXPECT_EQ(harness::listFiles(dir.path()), (std::vector<std::string>{"listing", "log", "page.vork"}));
}

INSTANTIATE_TEST_SUITE_P(
    Subcommands, SignalWhileWaiting,
    testing::Values(WaitingCase{"info", {"info", "fifo.vork"}, "INT", 130},
                    WaitingCase{"info_check_after_a_file",
                                {"info", "--check", "--json", "page.vork", "fifo.vork", "page.vork"},
                                "TERM",
                                143,
                                1},
                    WaitingCase{"decode", {"decode", "fifo.vork", "out.png"}, "INT", 130},
                    WaitingCase{"decode_term", {"decode", "fifo.vork", "out.tif"}, "TERM", 143},
                    WaitingCase{"encode", {"encode", "fifo.vork", "out.vork"}, "TERM", 143},
                    WaitingCase{"merge", {"merge", "out.pdf", "page.vork", "fifo.vork"}, "INT", 130}),
    [](const auto& info) { return std::string(info.param.name); });

// A FIFO named as an input is read once, by the decode: its writer's page comes out
// whole, the same pixels as from a file. Before, the memory bound's look at the
// header ahead of the decode opened the FIFO too and took its bytes (the decode
// then waited for a writer long gone, or read an empty page).
TEST(FifoInputs, ArePagesReadOnceAndWhole) {
    struct Case {
        std::vector<std::string> args;  // the input is "IN", the output "OUT" in the folder
        const char* output;             // the output's extension; "" for check's listing
    };
    const Case cases[] = {
        {{"convert", "IN", "--to", ".", "--format", "tiff"}, "tif"},
        {{"convert", "IN", "--to", ".", "--format", "png"}, "png"},
        {{"merge", "OUT", "IN"}, "tif"},
        {{"check", "--hash", "--json", "IN"}, ""},
    };
    for (const Case& c : cases) {
        Scratch dir;
        makePage(dir);
        auto command = [&](const std::string& stem) {
            std::vector<std::string> args = c.args;
            for (std::string& arg : args) {
                if (arg == "IN") arg = stem + ".vork";
                if (arg == "OUT") arg = stem + "." + c.output;
            }
            return toolCommand(args) + " > " + stem + ".listing";
        };
        const harness::Run file = runScript(command("page") + "\necho \"exit $?\"\n", dir.path());
        ASSERT_EQ(file.out, "exit 0\n") << file.err;
        const harness::Run run = runScript("set -m\nmkfifo fifo.vork\n( cat page.vork > fifo.vork ) &\n" +
                                               command("fifo") + " & pid=$!\n" + kWatchdog +
                                               "wait $pid\necho \"exit $?\"\nkill $watchdog 2>/dev/null\n",
                                           dir.path());
        EXPECT_EQ(run.out, "exit 0\n") << c.args[0] << " " << c.output << ": " << run.err;
        const std::string ext = c.output;
        if (ext == "tif") {
            EXPECT_EQ(harness::compareBitmaps(harness::readTiff(dir / "page.tif"), harness::readTiff(dir / "fifo.tif")), "");
        } else if (ext == "png") {
            EXPECT_EQ(harness::compareBitmaps(harness::readPng(dir / "page.png"), harness::readPng(dir / "fifo.png")), "");
        } else {
            auto hashOf = [&](const std::string& stem) {
                const std::vector<uint8_t> bytes = harness::readBytes(dir / (stem + ".listing"));
                const auto pages = harness::pageRecords(harness::jsonLines(std::string(bytes.begin(), bytes.end())));
                return pages.size() == 1 ? pages[0].value("sha256", "") : std::string("not one page");
            };
            EXPECT_EQ(hashOf("fifo"), hashOf("page"));
            EXPECT_EQ(hashOf("page").size(), 64u);
        }
    }
}

// `info --check` over many files, its listing going to a pager that has stopped
// reading (the pipe fills and the tool waits to write): on SIGINT it takes no
// further file, and once the pager reads on, exits 130 having listed only the
// files before the signal. Before, it went on through every file and exited 0.
TEST(SignalDuringARun, InfoTakesNoFurtherFile) {
    Scratch dir;
    makePage(dir);
    constexpr int kFiles = 400;  // their listing is several times what a pipe holds
    std::string names;
    for (int i = 0; i < kFiles; ++i) {
        fs::copy_file(dir / "page.vork", dir / (std::to_string(i) + ".vork"));
        names += " " + std::to_string(i) + ".vork";
    }
    const harness::Run run = runScript(
        "set -m\nmkfifo pager\n"
        // The pager: the FIFO open at once, read only after the signal.
        "( sleep 0.8; exec cat ) < pager > listing &\n"
        "\"$VORK\" info --check" +
            names + " > pager 2> log &\npid=$!\n" + kWatchdog +
            "sleep 0.4\nkill -INT $pid\nwait $pid\necho \"exit $?\"\nkill $watchdog 2>/dev/null\n"
            "wait\ncat log >&2\n",
        dir.path());
    EXPECT_EQ(run.out, "exit 130\n") << run.err;
    const std::string listing = [&] {
        const std::vector<uint8_t> bytes = harness::readBytes(dir / "listing");
        return std::string(bytes.begin(), bytes.end());
    }();
    std::size_t listed = 0;
    for (std::size_t at = listing.find("  check:"); at != std::string::npos;
         at = listing.find("  check:", at + 1)) {
        ++listed;
    }
    EXPECT_GT(listed, 0u);
    EXPECT_LT(listed, std::size_t(kFiles) / 2) << run.err;
    EXPECT_NE(run.err.find("files not looked at"), std::string::npos) << run.err;
}

// ---------------------------------------------------------------- failed writes

struct FullCase {
    const char* name;
    std::vector<std::string> args;  // "page.vork" is a good page; run in its folder
};
void PrintTo(const FullCase& c, std::ostream* out) { *out << c.name; }

class FullOutput : public testing::TestWithParam<FullCase> {};

// What the tool prints, or a report it appends to, on a device that takes nothing:
// exit 5 and a message, never 0 as if the listing had been seen.
TEST_P(FullOutput, IsAFailureToWrite) {
    const FullCase& c = GetParam();
    Scratch dir;
    makePage(dir);
    const std::string command = toolCommand(c.args);
    const bool toReport = std::find(c.args.begin(), c.args.end(), "--report") != c.args.end();
    const harness::Run run = runScript(
        command + (toReport ? " > /dev/null" : " > /dev/full") + "\necho \"exit $?\"\n", dir.path());
    EXPECT_EQ(run.out, "exit " + std::to_string(kCannotWrite) + "\n") << run.err;
    EXPECT_NE(run.err.find("cannot write"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Subcommands, FullOutput,
    testing::Values(
        FullCase{"info", {"info", "page.vork"}},
        FullCase{"info_check_json", {"info", "--check", "--json", "page.vork"}},
        FullCase{"check_json", {"check", "--json", "page.vork"}},
        FullCase{"check", {"check", "-q", "page.vork"}},
        FullCase{"decode_to_standard_output", {"decode", "page.vork", "-"}},
        FullCase{"convert_summary", {"convert", "page.vork", "--to", "out", "--format", "pbm", "-q"}},
        FullCase{"convert_report",
                 {"convert", "page.vork", "--to", "out", "--format", "pbm", "-q", "--report", "/dev/full"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- descriptors

struct DescriptorCase {
    const char* name;
    const char* path;      // what the tool is told to write to
    const char* redirect;  // how the shell opens the descriptor behind it, onto the file
};
void PrintTo(const DescriptorCase& c, std::ostream* out) { *out << c.name; }

class DescriptorOutput : public testing::TestWithParam<DescriptorCase> {};

// A name for a descriptor the shell opened is that descriptor: the file behind it
// (which the shell has just made, so it "exists") gets the output, and with >> the
// output goes after what was there. Before, the name was followed to the file: it
// was refused as existing, and with --overwrite a temporary was renamed over it,
// losing what >> kept.
TEST_P(DescriptorOutput, IsWrittenThroughNotReplaced) {
    const DescriptorCase& c = GetParam();
    Scratch dir;
    makePage(dir);
    ASSERT_EQ(runTool({"decode", dir / "page.vork", dir / "expected.pbm"}).exitCode, kOk);
    const std::vector<uint8_t> expected = harness::readBytes(dir / "expected.pbm");
    const std::string decode = std::string("\"$VORK\" decode --format pbm page.vork ") + c.path;
    const harness::Run run =
        runScript(decode + " " + c.redirect + "new.pbm\necho \"new $?\"\n" + "printf 'kept\\n' > log\n" +
                      decode + " --overwrite " + c.redirect + ">log\necho \"append $?\"\n",
                  dir.path());
    EXPECT_EQ(run.out, "new 0\nappend 0\n") << run.err;
    EXPECT_EQ(harness::readBytes(dir / "new.pbm"), expected);
    std::vector<uint8_t> appended = {'k', 'e', 'p', 't', '\n'};
    appended.insert(appended.end(), expected.begin(), expected.end());
    EXPECT_EQ(harness::readBytes(dir / "log"), appended);
    // Nothing beside them: no temporary left, no file made by the name.
    EXPECT_EQ(harness::listFiles(dir.path()),
              (std::vector<std::string>{"expected.pbm", "log", "new.pbm", "page.pbm", "page.vork"}));
}

INSTANTIATE_TEST_SUITE_P(Names, DescriptorOutput,
                         testing::Values(DescriptorCase{"dev_stdout", "/dev/stdout", ">"},
                                         DescriptorCase{"dev_fd", "/dev/fd/3", "3>"},
                                         DescriptorCase{"proc_self_fd", "/proc/self/fd/3", "3>"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A descriptor that is not open, or open only for reading, is refused before the
// decode, by its reason, and nothing is made in its place.
TEST(DescriptorOutputRefused, WhenNotOpenForWriting) {
    Scratch dir;
    makePage(dir);
    const harness::Run run = runScript(
        "\"$VORK\" decode --format pbm page.vork /dev/fd/7; echo \"closed $?\"\n"
        "\"$VORK\" decode --format pbm page.vork /dev/fd/3 3< page.pbm; echo \"read-only $?\"\n",
        dir.path());
    EXPECT_EQ(run.out, "closed 5\nread-only 5\n") << run.err;
    EXPECT_NE(run.err.find("Bad file descriptor"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("open for reading only"), std::string::npos) << run.err;
    EXPECT_EQ(harness::listFiles(dir.path()), (std::vector<std::string>{"page.pbm", "page.vork"}));
}

// ---------------------------------------------------------------- what is said

// A PBM has no place for a resolution: --dpi auto says so instead of "tagged".
TEST(Said, PbmCarriesNoResolution) {
    Scratch dir;
    // 1654 x 2339 is A4 at 200 dpi.
    harness::writePbm(dir / "a4.pbm", harness::pageImage(1654, 2339, 3));
    ASSERT_EQ(runTool({"encode", dir / "a4.pbm", dir / "a4.vork"}).exitCode, kOk);
    const harness::Run run = runTool({"decode", "--dpi", "auto", dir / "a4.vork", dir / "out.pbm"});
    EXPECT_EQ(run.exitCode, kOk) << run.err;
    EXPECT_EQ(run.err.find("tagged"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("a PBM has no place for a resolution"), std::string::npos) << run.err;
}

// The help ranks every failure code as exit_codes.h and README do, 9 included.
TEST(Said, HelpRanksEveryExitCode) {
    const harness::Run run = runTool({"--help"});
    EXPECT_EQ(run.exitCode, kOk);
    EXPECT_NE(run.out.find("first: 8, 9, 3, 5, 6, 4, 7, then 0"), std::string::npos) << run.out;
}

// A parse error is named by its subcommand, as every other message is.
TEST(Said, ArgumentErrorsNameTheSubcommand) {
    for (const std::string command : {"decode", "encode", "info"}) {
        const harness::Run run = runTool({command});
        EXPECT_EQ(run.exitCode, kUsage) << command;
        EXPECT_EQ(run.err.rfind("vork " + command + ": ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("is required"), std::string::npos) << run.err;
    }
}

// Bash completion offers every option each subcommand's help lists, so that the
// script cannot fall behind the options.
TEST(Completion, OffersEveryOptionOfTheHelp) {
    Scratch dir;
    const std::regex option(R"((?:^|\n) +(?:-\w,)?(--[a-z][a-z-]*))");
    for (const std::string command : {"info", "check", "decode", "encode", "convert", "merge"}) {
        const harness::Run help = runTool({command, "--help"});
        std::vector<std::string> listed;
        for (std::sregex_iterator it(help.out.begin(), help.out.end(), option), end; it != end; ++it) {
            listed.push_back((*it)[1]);
        }
        ASSERT_GT(listed.size(), 1u) << command << ": " << help.out;
        const harness::Run run =
            runScript(std::string("source '") + VORK_BASH_COMPLETION + "'\n" + "COMP_WORDS=(vork " + command +
                          " --); COMP_CWORD=2\n"
                          "_vork; printf '%s\\n' \"${COMPREPLY[@]}\"\n",
                      dir.path());
        for (const std::string& name : listed) {
            EXPECT_NE(run.out.find(name + "\n"), std::string::npos) << command << " " << name << ": " << run.out;
        }
    }
}

}  // namespace

// fltInfo through the real DLL, called as the host calls it: a file the host
// opened with the kernel's own open, a FileInfoRecord full of the host's bytes,
// and a ThreadSettings block or none.
#include <gtest/gtest.h>

#include <cstring>

#include "test_host.h"
#include "tests/filter/probe_cases.h"

namespace {

// Checks what fltInfo answers and which bytes it touches. The parameterised test runs each probe
// case with and without a settings block: it writes the case to a temporary file, opens it through
// the host, calls fltInfo, and compares the records, the settings and the file position with
// copies taken before the call or values worked out from the case. Separate tests cover the
// exports, a handle that is not at the start of its file, and the block count over repeated
// probes.
TEST(FilterModule, EntryPointsAreTheSameByOrdinalAndByName) {
    const FilterDll* dll = filterDll();
    ASSERT_NE(dll, nullptr);
    EXPECT_TRUE(dll->sameByNameAndOrdinal);
    EXPECT_EQ(reinterpret_cast<void*>(dll->fltInfo), reinterpret_cast<void*>(dll->fltInfoByName));
    EXPECT_EQ(reinterpret_cast<void*>(dll->fltLoad), reinterpret_cast<void*>(dll->fltLoadByName));
    EXPECT_NE(dll->dllMain, nullptr);
    // MAKEINTRESOURCEA passes a number in place of a name, so these are lookups by ordinal; null
    // means that the DLL exports nothing under 2, 99 or 102.
    EXPECT_EQ(GetProcAddress(dll->module, MAKEINTRESOURCEA(2)), nullptr);
    EXPECT_EQ(GetProcAddress(dll->module, MAKEINTRESOURCEA(99)), nullptr);
    EXPECT_EQ(GetProcAddress(dll->module, MAKEINTRESOURCEA(102)), nullptr);
}

enum class Settings { None, HostBlock };

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Settings.
void PrintTo(Settings s, std::ostream* out) { *out << (s == Settings::None ? "null settings" : "host settings"); }

class ProbeThroughDll : public HostTest,
                        public ::testing::WithParamInterface<std::tuple<probe::Case, Settings>> {};

TEST_P(ProbeThroughDll, AnswersAndWritesOnlyTheNamedFields) {
    const probe::Case& c = std::get<0>(GetParam());
    ThreadSettings block = defaultHostSettings();
    ThreadSettings* settings = std::get<1>(GetParam()) == Settings::HostBlock ? &block : nullptr;

    TempFile file(c.name + ".vork", c.file);
    const int32_t handle = hostOpenFile(file.path());
    ASSERT_GE(handle, 0);

    FileInfoRecord record;
    fillPattern(&record, sizeof record, 0x9B);
    // The expected record is built from this copy, so bytes that the case does not change must
    // still hold the pattern.
    const FileInfoRecord before = record;
    FilterInfoArgs args = infoArgs(handle, &record, settings);
    const FilterInfoArgs argsBefore = args;
    const ThreadSettings blockBefore = block;

    EXPECT_EQ(filterDll()->fltInfo(&args), c.result);

    const FileInfoRecord expected = probe::expectedRecord(before, c);
    EXPECT_EQ(std::memcmp(&record, &expected, sizeof record), 0)
        << "format " << record.format << " width " << record.width << " height " << record.height
        << " imageSize " << record.imageSize << " orientation " << record.orientation;
    EXPECT_EQ(std::memcmp(&args, &argsBefore, sizeof args), 0) << "the argument record was written";
    EXPECT_EQ(std::memcmp(&block, &blockBefore, sizeof block), 0) << "the host's settings were written";
    EXPECT_EQ(hostFilePosition(handle), probe::positionAfterProbe(c));
    hostCloseFile(handle);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProbeThroughDll,
                         ::testing::Combine(::testing::ValuesIn(probe::cases()),
                                            ::testing::Values(Settings::None, Settings::HostBlock)),
                         [](const auto& info) {
                             // GoogleTest needs unique names made of letters, digits and
                             // underscores, so case names must keep to these; the suffix separates
                             // the two runs of one case.
                             return std::get<0>(info.param).name +
                                    (std::get<1>(info.param) == Settings::None ? "_NullSettings"
                                                                               : "_HostSettings");
                         });

class ProbeDll : public HostTest {};

// The probe reads from the start of the file wherever the host left the handle.
TEST_F(ProbeDll, SeeksToTheStartBeforeReading) {
    // The file has 24 + 40 = 64 bytes. Reading 30 leaves 34, enough for another 24, so a probe
    // that did not rewind would get a full but wrong header and stop at 54 instead of 24.
    TempFile file("rewound.vork", probe::withTrailer(probe::headerBytes(probe::HeaderFields{}), 40));
    const int32_t handle = hostOpenFile(file.path());
    ASSERT_GE(handle, 0);
    char skipped[30];
    ASSERT_EQ(kernelFiles()->read(handle, skipped, 30, 0), 30);

    FileInfoRecord record{};
    FilterInfoArgs args = infoArgs(handle, &record, nullptr);
    EXPECT_EQ(filterDll()->fltInfo(&args), 1);
    EXPECT_EQ(record.width, 100u);
    EXPECT_EQ(hostFilePosition(handle), 24);
    hostCloseFile(handle);
}

// Probing allocates nothing beyond the thread's own context.
TEST_F(ProbeDll, LeavesTheLedgerAsItFoundIt) {
    primeThreadContext();
    TempFile file("ledger.vork", probe::headerBytes(probe::HeaderFields{}));
    const int64_t before = liveBlocks();
    // Repeating the probe makes a block kept by each call show up as a difference of three.
    for (int i = 0; i < 3; ++i) {
        const int32_t handle = hostOpenFile(file.path());
        FileInfoRecord record{};
        FilterInfoArgs args = infoArgs(handle, &record, nullptr);
        EXPECT_EQ(filterDll()->fltInfo(&args), 1);
        hostCloseFile(handle);
    }
    EXPECT_EQ(liveBlocks(), before);
}

}  // namespace

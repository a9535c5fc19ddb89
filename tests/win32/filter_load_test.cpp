// fltLoad through the real DLL, on files whose outcome does not depend on the
// coded data: the frame around the decoder (open, header, palette, orientation,
// results, memory). Decoding proper is tested in tests/win32/decoder.
#include <gtest/gtest.h>

#include <cstring>

#include "test_host.h"

namespace {

class LoadDll : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        if (HasFatalFailure()) return;
        primeThreadContext();
        kernelControl()->reset();
        liveBefore_ = liveBlocks();
    }
    void TearDown() override {
        const KernelLedger ledger = kernelLedger();
        EXPECT_EQ(ledger.liveBlocks, liveBefore_) << "fltLoad kept memory";
        EXPECT_EQ(ledger.allocations, ledger.frees);
        HostTest::TearDown();
    }
    KernelCallLog callLog() {
        KernelCallLog log{};
        kernelControl()->callLog(&log);
        return log;
    }
    int64_t liveBefore_ = 0;
};

struct FrameCase {
    const char* name;
    uint8_t flags;
    uint8_t palette[8];
    uint32_t orientation;
};

void PrintTo(const FrameCase& c, std::ostream* out) { *out << c.name; }

class LoadFrame : public LoadDll, public ::testing::WithParamInterface<FrameCase> {};

// A file of header bytes only, with pair flags (variant 2): the first flag read
// finds no data, so decoding ends before any row is coded, with success, after
// palette and orientation are set.
TEST_P(LoadFrame, HeaderOnlyFileSetsPaletteAndOrientationAndDeliversNothing) {
    const FrameCase& c = GetParam();
    TempFile file("header_only.vork", vorkHeader(64, 4, c.flags, 2));
    LoadCall call;
    prepareLoad(&call, file.c_str(), 64, 4);
    BitmapRecord expectedBitmap = call.bitmap;
    expectedBitmap.orientation = c.orientation;
    const FileInfoRecord fileInfoBefore = call.fileInfo;

    EXPECT_EQ(runLoad(&call), 1);
    EXPECT_TRUE(call.collector.rows.empty());
    EXPECT_EQ(std::memcmp(&call.bitmap, &expectedBitmap, sizeof call.bitmap), 0)
        << "orientation " << call.bitmap.orientation;
    EXPECT_EQ(std::memcmp(&call.fileInfo, &fileInfoBefore, sizeof call.fileInfo), 0);

    const KernelCallLog log = callLog();
    EXPECT_EQ(log.paletteCalls, 1);
    EXPECT_EQ(log.lastPaletteBitmap, &call.bitmap);
    EXPECT_EQ(log.lastPaletteParam, 0x5A5A1234u);
    EXPECT_EQ(std::memcmp(log.lastPalette, c.palette, 8), 0);
}

INSTANTIATE_TEST_SUITE_P(Flags, LoadFrame,
                         ::testing::Values(
                             FrameCase{"Flags00", 0x00, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0}, 4},
                             FrameCase{"Flags01", 0x01, {0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0}, 4},
                             FrameCase{"Flags2F", 0x2F, {0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0}, 1},
                             FrameCase{"FlagsF0", 0xF0, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoadDll, MissingFileGivesMinus14AndTouchesNothing) {
    const std::string missing = missingFilePath();
    LoadCall call;
    prepareLoad(&call, missing.c_str(), 64, 4);
    const BitmapRecord bitmapBefore = call.bitmap;
    EXPECT_EQ(runLoad(&call), -14);
    EXPECT_TRUE(call.collector.rows.empty());
    EXPECT_EQ(std::memcmp(&call.bitmap, &bitmapBefore, sizeof call.bitmap), 0);
    EXPECT_EQ(callLog().paletteCalls, 0);
}

TEST_F(LoadDll, ShortHeaderGivesMinus7) {
    for (size_t size : {0, 3, 10, 23}) {
        std::vector<uint8_t> bytes = vorkHeader(64, 4);
        bytes.resize(size);
        TempFile file("short.vork", bytes);
        LoadCall call;
        prepareLoad(&call, file.c_str(), 64, 4);
        EXPECT_EQ(runLoad(&call), -7) << size << " bytes";
        EXPECT_TRUE(call.collector.rows.empty());
    }
    EXPECT_EQ(callLog().paletteCalls, 0);
}

// The decoder does not look at magic or version.
TEST_F(LoadDll, HeaderThatTheProbeRefusesStillLoads) {
    TempFile file("foreign.vork", vorkHeader(64, 4, 0, 2, 2, "XXXX"));
    LoadCall call;
    prepareLoad(&call, file.c_str(), 64, 4);
    EXPECT_EQ(runLoad(&call), 1);
}

// Every allocation of a load may be refused; each refusal must come back as -1
// with everything given back, and the call works again once memory is there.
TEST_F(LoadDll, EachRefusedAllocationGivesMinus1AndLeaksNothing) {
    TempFile file("memory.vork", vorkHeader(64, 4, 0, 2));
    LoadCall call;
    prepareLoad(&call, file.c_str(), 64, 4);
    ASSERT_EQ(runLoad(&call), 1);
    const int64_t needed = kernelLedger().allocations;
    ASSERT_GT(needed, 0);

    for (int64_t k = 1; k <= needed; ++k) {
        kernelControl()->reset();
        kernelControl()->failAllocations(k, 1);
        prepareLoad(&call, file.c_str(), 64, 4);
        EXPECT_EQ(runLoad(&call), -1) << "allocation " << k << " refused";
        EXPECT_EQ(liveBlocks(), liveBefore_) << "allocation " << k << " refused";
        EXPECT_EQ(kernelLedger().failedAllocations, 1);
    }
    kernelControl()->reset();
    prepareLoad(&call, file.c_str(), 64, 4);
    EXPECT_EQ(runLoad(&call), 1);
}

}  // namespace

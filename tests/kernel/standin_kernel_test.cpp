// The stand-in host kernel is what every test measures leaks and faults with, so
// its own ledger, fault plan and call log are checked here first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/host_kernel.h"
#include "kernel/standin/kernel_control.h"

using namespace vork::detail;

namespace {

KernelLedger ledger() {
    KernelLedger l{};
    kernelControl()->ledger(&l);
    return l;
}

class VkernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset comes before the snapshot, so base_ describes the state the test really starts
        // from.
        kernelControl()->reset();
        base_ = ledger();
    }
    // Keeps a fault plan or a value set by one test from reaching code that runs after it.
    void TearDown() override { kernelControl()->reset(); }
    KernelLedger base_{};
};

TEST_F(VkernelTest, LedgerFollowsAllocationsAndFrees) {
    void* a = hostAlloc(100);
    void* b = hostAllocZeroed(392, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const auto* bytes = static_cast<const unsigned char*>(b);
    for (int i = 0; i < 392; ++i) ASSERT_EQ(bytes[i], 0) << i;

    KernelLedger l = ledger();
    EXPECT_EQ(l.liveBlocks - base_.liveBlocks, 2);
    // 100 + 392 * 1: the ledger counts the bytes asked for, with no overhead or rounding.
    EXPECT_EQ(l.liveBytes - base_.liveBytes, 492);
    EXPECT_EQ(l.allocations, 2);

    hostFree(a);
    hostFree(b);
    l = ledger();
    EXPECT_EQ(l.liveBlocks, base_.liveBlocks);
    EXPECT_EQ(l.liveBytes, base_.liveBytes);
    EXPECT_EQ(l.frees, 2);
    EXPECT_EQ(l.badFrees, 0);
}

TEST_F(VkernelTest, UnknownDoubleAndNullFreesAreCountedAndHarmless) {
    void* a = hostAlloc(8);
    hostFree(a);
    // Nothing may be allocated between these two frees: a new block could get the same address and
    // make the second free a valid one.
    hostFree(a);  // already freed
    int onStack = 0;
    hostFree(&onStack);  // never allocated
    hostFree(nullptr);
    const KernelLedger l = ledger();
    EXPECT_EQ(l.frees, 1);
    // The repeated free, the stack address and the null pointer. Unlike C's free, a null free
    // counts as bad here, and none of the three adds to frees.
    EXPECT_EQ(l.badFrees, 3);
    EXPECT_EQ(l.liveBlocks, base_.liveBlocks);
}

TEST_F(VkernelTest, ZeroByteBlocksAreDistinctAndFreeable) {
    // Both blocks are held at once, since an address could rightly be reused after a free.
    void* a = hostAlloc(0);
    void* b = hostAlloc(0);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, b);
    hostFree(a);
    hostFree(b);
    EXPECT_EQ(ledger().badFrees, 0);
}

TEST_F(VkernelTest, FaultPlanRefusesTheNamedAttempts) {
    struct Case {
        // Attempts are numbered from 1. The plan refuses count attempts starting at first, so {3,
        // 2} refuses the third and fourth; a negative count refuses everything from first on, and
        // a first of 0 refuses nothing.
        int64_t first, count;
        const char* expected;  // one letter per attempt: a = allocated, f = refused
    };
    const Case cases[] = {
        {1, 1, "faaaa"}, {3, 2, "aaffa"}, {2, -1, "affff"}, {0, 5, "aaaaa"},
    };
    for (const Case& c : cases) {
        // Restarts the attempt numbering and clears failedAllocations, so each case counts from 1
        // whatever the previous one did.
        kernelControl()->reset();
        kernelControl()->failAllocations(c.first, c.count);
        std::string got;
        std::vector<void*> blocks;
        for (int i = 0; i < 5; ++i) {
            // 282 and 285 count alike.
            void* block = i % 2 == 0 ? hostAlloc(4) : hostAllocZeroed(4, 1);
            got += block != nullptr ? 'a' : 'f';
            if (block != nullptr) blocks.push_back(block);
        }
        EXPECT_EQ(got, c.expected) << "first " << c.first << " count " << c.count;
        int64_t refused = 0;
        for (char ch : got) refused += ch == 'f';
        EXPECT_EQ(ledger().failedAllocations, refused);
        for (void* block : blocks) hostFree(block);
    }
}

TEST_F(VkernelTest, CallLogRecordsPaletteAndSettingsCalls) {
    // A made-up address that is only recorded and compared; nothing may read through it.
    BitmapRecord* bitmap = reinterpret_cast<BitmapRecord*>(0x1234);
    const uint8_t palette[8] = {0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0};
    hostSetPalette(bitmap, palette, 0xBEEF);
    EXPECT_EQ(hostNewKernelValue(), 0x98980001u);
    EXPECT_EQ(hostNewKernelValue(), 0x98980002u);
    // Replaces the counting sequence, yet the call that returns 77 is still logged, which makes
    // three calls below.
    kernelControl()->setNewKernelValue(77);
    EXPECT_EQ(hostNewKernelValue(), 77u);
    hostApplyKernelValue(0x5555);
    hostFirstContext();

    KernelCallLog log{};
    kernelControl()->callLog(&log);
    EXPECT_EQ(log.paletteCalls, 1);
    EXPECT_EQ(log.lastPaletteBitmap, bitmap);
    EXPECT_EQ(std::memcmp(log.lastPalette, palette, 8), 0);
    EXPECT_EQ(log.lastPaletteParam, 0xBEEFu);
    EXPECT_EQ(log.newKernelValueCalls, 3);
    EXPECT_EQ(log.applyKernelValueCalls, 1);
    EXPECT_EQ(log.lastAppliedValue, 0x5555u);
    EXPECT_EQ(log.firstContextCalls, 1);

    // Reset must clear the log, drop the 77 set above and restart the sequence at its first value.
    kernelControl()->reset();
    kernelControl()->callLog(&log);
    EXPECT_EQ(log.paletteCalls, 0);
    EXPECT_EQ(hostNewKernelValue(), 0x98980001u);
}

TEST_F(VkernelTest, LedgerIsConsistentUnderManyThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 2000; ++i) {
                // Sizes run from 0 to 63, so zero-byte blocks are part of the load. A refused
                // allocation would show up too, as its null pointer would be counted as a bad
                // free.
                void* a = hostAlloc(uint32_t(i % 64));
                void* b = hostAllocZeroed(16, 1);
                hostFree(a);
                hostFree(b);
            }
        });
    }
    // The totals are final only once every thread has ended: 8 threads * 2000 rounds * 2 blocks is
    // 8 * 4000.
    for (std::thread& thread : threads) thread.join();
    const KernelLedger l = ledger();
    EXPECT_EQ(l.allocations, 8 * 4000);
    EXPECT_EQ(l.frees, 8 * 4000);
    EXPECT_EQ(l.badFrees, 0);
    EXPECT_EQ(l.liveBlocks, base_.liveBlocks);
    EXPECT_EQ(l.liveBytes, base_.liveBytes);
}

TEST_F(VkernelTest, DefaultFileFunctionsTakeWindowsRuntimeFlags) {
    // The process id keeps test processes running side by side from sharing the file.
    const std::string path = ::testing::TempDir() + "vkernel_io_test_" + std::to_string(getpid()) + ".bin";
    // Clears any leftover file, as the next open must fail for want of one.
    std::remove(path.c_str());
    EXPECT_LT(hostOpen(path.c_str(), 0x8000, 0x100, 0), 0);  // not there yet

    // write-only | create | truncate | binary, read and write permission
    const int32_t out = hostOpen(path.c_str(), 0x0001 | 0x0100 | 0x0200 | 0x8000, 0x180, 0);
    ASSERT_GE(out, 0);
    hostClose(out, 0);
    {
        // The content is written with stdio, so the reads below are checked against bytes that did
        // not pass through the host functions.
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("0123456789", f);
        std::fclose(f);
    }
    const int32_t in = hostOpen(path.c_str(), 0x8000, 0x100, 7);
    ASSERT_GE(in, 0);
    char buffer[16] = {};
    EXPECT_EQ(hostRead(in, buffer, 4, 7), 4);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    // Offset 8 from the start leaves 2 of the 10 bytes: a request for 16 returns 2, and the next
    // returns 0 for end of file, not an error.
    EXPECT_EQ(hostSeek(in, 8, 0, 7), 8);
    EXPECT_EQ(hostRead(in, buffer, 16, 7), 2);
    EXPECT_EQ(hostRead(in, buffer, 16, 7), 0);
    EXPECT_EQ(hostClose(in, 7), 0);
    std::remove(path.c_str());
}

}  // namespace

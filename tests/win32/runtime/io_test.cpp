// Per-thread I/O and memory failure through the real DLL under Wine. Every call
// of the filter here runs on a thread of its own that ends before the test does,
// so the ledger shows exactly what the calls made and what the ends released.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "stress_support.h"
#include "test_host.h"
#include "wine_threads.h"

namespace {

constexpr int64_t kFirstContextBlocks = 3, kFurtherContextBlocks = 2;

KernelCallLog callLog() {
    KernelCallLog log{};
    kernelControl()->callLog(&log);
    return log;
}

const std::vector<MemoryFile>& files() {
    static const std::vector<MemoryFile> made = makeStressFiles();
    return made;
}

DecodeOutcome decodeWith(WorkerIo* io, const ThreadSettings* block, const MemoryFile& file) {
    return probeAndDecode(filterDll()->fltInfo, filterDll()->fltLoad, io, block, file);
}

// Every place in the process's private memory where `bytes` lie, 4-aligned.
std::vector<const uint8_t*> findInMemory(const void* bytes, size_t size) {
    std::vector<const uint8_t*> found;
    const uint8_t* address = reinterpret_cast<const uint8_t*>(0x10000);
    MEMORY_BASIC_INFORMATION region;
    while (VirtualQuery(address, &region, sizeof region) == sizeof region) {
        const uint8_t* base = static_cast<const uint8_t*>(region.BaseAddress);
        const DWORD readable = PAGE_READWRITE | PAGE_READONLY | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE;
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE && (region.Protect & readable) &&
            !(region.Protect & (PAGE_GUARD | PAGE_NOACCESS))) {
            for (size_t at = 0; at + size <= region.RegionSize; at += 4) {
                if (std::memcmp(base + at, bytes, size) == 0) found.push_back(base + at);
            }
        }
        const uint8_t* next = base + region.RegionSize;
        if (next <= address) break;
        address = next;
    }
    return found;
}

class RuntimeIo : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        base_ = liveBlocks();
    }
    void TearDown() override {
        EXPECT_EQ(liveBlocks(), base_) << "blocks left behind";
        HostTest::TearDown();
    }
    int64_t base_ = 0;
};

TEST_F(RuntimeIo, EveryCallReachesTheCallingThreadsFunctionsAndWords) {
    constexpr int kThreads = 4;
    std::unique_ptr<WorkerIo> io[kThreads];
    std::unique_ptr<ThreadSettings> blocks[kThreads];
    std::unique_ptr<ParkedThread> threads[kThreads];
    std::vector<DecodeOutcome> reference;
    onNewThread([&] {
        WorkerIo mine;
        mine.files = &files();
        bindWorker(&mine);
        ThreadSettings block = workerSettings(&mine, 1);
        for (const MemoryFile& file : files()) reference.push_back(decodeWith(&mine, &block, file));
        bindWorker(nullptr);
    });
    for (const DecodeOutcome& o : reference) {
        ASSERT_EQ(o.infoResult, 1) << describe(o);
        ASSERT_EQ(o.loadResult, 1) << describe(o);
    }

    for (int t = 0; t < kThreads; ++t) {
        io[t] = std::make_unique<WorkerIo>();
        io[t]->files = &files();
        blocks[t] = std::make_unique<ThreadSettings>(workerSettings(io[t].get(), 0x9700 + t));
        threads[t] = std::make_unique<ParkedThread>([&, t] { bindWorker(io[t].get()); });
    }
    // The threads take turns, each call with every context alive.
    for (size_t f = 0; f < files().size(); ++f) {
        for (int t = 0; t < kThreads; ++t) {
            threads[t]->also([&, t, f] {
                EXPECT_EQ(decodeWith(io[t].get(), blocks[t].get(), files()[f]), reference[f]);
                EXPECT_EQ(callLog().lastAppliedValue, uint32_t(0x9700 + t)) << "word 388 to ordinal 97";
            });
        }
    }
    EXPECT_EQ(liveBlocks(), base_ + kFirstContextBlocks + (kThreads - 1) * kFurtherContextBlocks);
    const int64_t calls = int64_t(files().size());
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_EQ(io[t]->misrouted, 0) << "a call with another thread's functions or words";
        EXPECT_EQ(io[t]->calls[0], calls) << "one open per fltLoad";
        EXPECT_GE(io[t]->calls[1], 3 * calls) << "reads";
        EXPECT_EQ(io[t]->calls[2], 0) << "the third function is carried, never called";
        EXPECT_EQ(io[t]->calls[3], calls) << "one seek per fltInfo";
        EXPECT_EQ(io[t]->calls[4], calls) << "one close per fltLoad";
        EXPECT_EQ(io[t]->leakedHandles, 0);
        threads[t]->also([] { bindWorker(nullptr); });
        threads[t]->finish();
    }
}

// The context is the library's own record; it is found in memory by the host's
// callbacks it copied, which no other record holds.
TEST_F(RuntimeIo, ContextKeepsItsOwnWordsPathAndKernelValue) {
    kernelControl()->setNewKernelValue(0x0BADC0DE);
    onNewThread([&] {
        WorkerIo io;
        io.files = &files();
        bindWorker(&io);
        ThreadSettings block = workerSettings(&io, 0x12345678);  // every other byte 0x6B
        EXPECT_EQ(decodeWith(&io, &block, files()[1]).loadResult, 1);
        EXPECT_EQ(callLog().applyKernelValueCalls, 2) << "once per entry point";
        EXPECT_EQ(callLog().lastAppliedValue, 0x12345678u);

        std::vector<const uint8_t*> copies = findInMemory(&block.io, 56);  // offsets 4 to 59
        const uint8_t* hostCopy = reinterpret_cast<const uint8_t*>(&block.io);
        std::vector<const uint8_t*> others;
        for (const uint8_t* at : copies) {
            if (at != hostCopy) others.push_back(at);
        }
        ASSERT_EQ(others.size(), 1u) << "exactly one context holds the callbacks";
        ThreadSettings context;
        std::memcpy(&context, others[0] - 4, sizeof context);
        EXPECT_EQ(context.hostWord0, 0u);
        const int32_t ownDefaults[5] = {INT32_MAX, 0, 0, -100, 1};
        EXPECT_EQ(std::memcmp(context.ownWords, ownDefaults, sizeof ownDefaults), 0)
            << "offsets 60 to 76 are the library's defaults";
        char tempPath[kTempPathSize] = {};
        GetTempPathA(kTempPathSize, tempPath);
        EXPECT_STREQ(context.tempPath, tempPath);
        for (uint8_t byte : context.unused340) ASSERT_EQ(byte, 0);
        EXPECT_EQ(context.kernelValue, 0x0BADC0DEu) << "from ordinal 98, not the host's word";
        bindWorker(nullptr);
    });
}

TEST_F(RuntimeIo, NullSettingsKeepTheLastBlocksFunctions) {
    onNewThread([&] {
        WorkerIo io;
        io.files = &files();
        bindWorker(&io);
        // No block yet: the first I/O call makes a context with the kernel's functions.
        TempFile file("null-settings.vork", files()[2].bytes);
        const int32_t handle = hostOpenFile(file.path());
        FileInfoRecord record{};
        FilterInfoArgs args = infoArgs(handle, &record, nullptr);
        EXPECT_EQ(filterDll()->fltInfo(&args), 1);
        hostCloseFile(handle);
        EXPECT_EQ(liveBlocks(), base_ + kFirstContextBlocks);
        EXPECT_EQ(callLog().applyKernelValueCalls, 0);

        // After a block, a call without one goes on with that block's functions.
        ThreadSettings block = workerSettings(&io, 5);
        EXPECT_EQ(decodeWith(&io, &block, files()[2]).infoResult, 1);
        const int64_t seeks = io.calls[3];
        EXPECT_EQ(decodeWith(&io, nullptr, files()[2]).infoResult, 1);
        EXPECT_EQ(io.calls[3], seeks + 1);
        EXPECT_EQ(io.misrouted, 0);
        EXPECT_EQ(callLog().applyKernelValueCalls, 2);
        bindWorker(nullptr);
    });
}

// A first context needs three allocations (context, slot, entry), a context
// beside another two (context, entry). With the failing one and all after it
// refused, no context can be made: both entry points run on the fallback
// settings, which carry the kernel's own file functions.
struct FailureCase {
    const char* name;
    bool otherContextAlive;
    int failingAllocation;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class RuntimeMemoryFailure : public RuntimeIo, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RuntimeMemoryFailure, EntryPointsRunOnTheFallbackAndNothingLeaks) {
    const FailureCase& c = GetParam();
    const MemoryFile& source = files()[3];
    TempFile file("fallback.vork", source.bytes);

    WorkerIo otherIo;
    otherIo.files = &files();
    ThreadSettings otherBlock = workerSettings(&otherIo, 2);
    std::unique_ptr<ParkedThread> other;
    if (c.otherContextAlive) {
        other = std::make_unique<ParkedThread>([&] {
            bindWorker(&otherIo);
            EXPECT_EQ(decodeWith(&otherIo, &otherBlock, source).infoResult, 1);
        });
    }
    const int64_t blocksBefore = liveBlocks();
    const KernelCallLog callsBefore = callLog();

    onNewThread([&] {
        WorkerIo io;  // would refuse the kernel's handles: a call through it would fail
        io.files = &files();
        bindWorker(&io);
        ThreadSettings block = workerSettings(&io, 3);
        kernelControl()->failAllocations(c.failingAllocation, -1);

        const int32_t handle = hostOpenFile(file.path());
        FileInfoRecord record{};
        FilterInfoArgs args = infoArgs(handle, &record, &block);
        EXPECT_EQ(filterDll()->fltInfo(&args), 1) << "served by the kernel's functions";
        EXPECT_EQ(record.width, source.width);
        hostCloseFile(handle);

        LoadCall load;
        prepareLoad(&load, file.c_str(), source.width, int32_t(source.height), 0, &block);
        EXPECT_EQ(runLoad(&load), -1) << "the decoder gets no memory either";
        EXPECT_GT(kernelLedger().failedAllocations, 0);
        kernelControl()->failAllocations(0, 0);

        EXPECT_EQ(io.calls[0] + io.calls[1] + io.calls[3] + io.calls[4], 0);
        EXPECT_EQ(liveBlocks(), blocksBefore) << "a failed creation gives everything back";
        EXPECT_EQ(callLog().newKernelValueCalls, callsBefore.newKernelValueCalls);

        // Memory is back: the next call makes the context and uses the block.
        EXPECT_EQ(decodeWith(&io, &block, source).loadResult, 1);
        EXPECT_GT(io.calls[0], 0);
        EXPECT_EQ(io.misrouted, 0);
        bindWorker(nullptr);
    });
    EXPECT_EQ(liveBlocks(), blocksBefore);

    if (other) {
        // The other thread's context, and the slot that holds it, survived.
        const int64_t seeks = otherIo.calls[3];
        other->also([&] { EXPECT_EQ(decodeWith(&otherIo, &otherBlock, source).loadResult, 1); });
        EXPECT_EQ(otherIo.calls[3], seeks + 1);
        EXPECT_EQ(otherIo.misrouted, 0);
        EXPECT_EQ(liveBlocks(), blocksBefore);
        other->also([] { bindWorker(nullptr); });
        other->finish();
    }
    // After the last context has gone the class is unregistered again, even if
    // the failed attempt had registered it.
    WNDCLASSA ignored;
    EXPECT_FALSE(GetClassInfoA(GetModuleHandleA(nullptr), "VorkGlobalHotKeyClass", &ignored));
}

INSTANTIATE_TEST_SUITE_P(
    EachAllocation, RuntimeMemoryFailure,
    ::testing::Values(FailureCase{"RecordFirstContext", false, 1},
                      FailureCase{"SlotFirstContext", false, 2},
                      FailureCase{"EntryFirstContext", false, 3},
                      FailureCase{"RecordBesideAnother", true, 1},
                      FailureCase{"EntryBesideAnother", true, 2}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// One refused allocation at every position of a new thread's fltInfo and fltLoad:
// the probe always succeeds, the decode either delivers the whole image or
// reports -1, and the thread's end gives everything back.
TEST_F(RuntimeIo, OneRefusedAllocationAnywhereLeavesNoTrace) {
    const MemoryFile& source = files()[4];
    TempFile file("sweep.vork", source.bytes);
    auto run = [&](RowCollector* rows) {
        int32_t result = 0;
        onNewThread([&] {
            ThreadSettings block = defaultHostSettings();
            const int32_t handle = hostOpenFile(file.path());
            FileInfoRecord record{};
            FilterInfoArgs args = infoArgs(handle, &record, &block);
            EXPECT_EQ(filterDll()->fltInfo(&args), 1);
            hostCloseFile(handle);
            LoadCall load;
            prepareLoad(&load, file.c_str(), source.width, int32_t(source.height), 0, &block);
            result = runLoad(&load);
            *rows = load.collector;
        });
        return result;
    };
    kernelControl()->reset();
    RowCollector reference;
    ASSERT_EQ(run(&reference), 1);
    const int64_t allocations = kernelLedger().allocations;
    ASSERT_GE(allocations, kFirstContextBlocks);
    ASSERT_EQ(liveBlocks(), base_);

    for (int64_t k = 1; k <= allocations; ++k) {
        SCOPED_TRACE("refused allocation " + std::to_string(k));
        kernelControl()->failAllocations(k, 1);
        RowCollector rows;
        const int32_t result = run(&rows);
        kernelControl()->failAllocations(0, 0);
        if (result == 1) {
            ASSERT_EQ(rows.rows.size(), reference.rows.size());
            for (size_t r = 0; r < rows.rows.size(); ++r) ASSERT_EQ(rows.rows[r].bytes, reference.rows[r].bytes);
        } else {
            EXPECT_EQ(result, -1);
        }
        EXPECT_EQ(liveBlocks(), base_);
        EXPECT_EQ(kernelLedger().badFrees, 0);
    }
    // A clean cycle at the end: the class goes with the last context.
    run(&reference);
    WNDCLASSA ignored;
    EXPECT_FALSE(GetClassInfoA(GetModuleHandleA(nullptr), "VorkGlobalHotKeyClass", &ignored));
}

}  // namespace

// Thread contexts and the loader notifications, natively. One real thread plays
// several host threads by taking their ids; each test ends with the last process
// detach and checks that nothing is left: no context, no slot, no block, no class.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/host_kernel.h"
#include "runtime/io.h"
#include "runtime/platform.h"
#include "runtime/thread_settings.h"
#include "runtime/context_internal.h"
#include "kernel/standin/kernel_control.h"

using namespace vork::detail;

namespace {

constexpr uint32_t T1 = 0x7100001, T2 = 0x7100002, T3 = 0x7100003;

KernelLedger ledger() {
    KernelLedger out{};
    kernelControl()->ledger(&out);
    return out;
}

KernelCallLog callLog() {
    KernelCallLog out{};
    kernelControl()->callLog(&out);
    return out;
}

bool classRegistered() {
    return portableRegisteredClass(kHotKeyClassName, platformMainModule()) == hotKeyWindowProc;
}

void as(uint32_t thread) { portableOverrideThreadId(thread); }
int32_t notify(uint32_t reason) { return runtimeNotification(nullptr, reason, nullptr); }

// The I/O functions of a host block; each call is logged on the calling thread
// with the user-data word it received.
struct IoCall {
    std::string function;
    uintptr_t userData;
    intptr_t a, b, c;
    bool operator==(const IoCall& o) const {
        return function == o.function && userData == o.userData && a == o.a && b == o.b && c == o.c;
    }
};
thread_local std::vector<IoCall> ioCalls;

int32_t VORK_STDCALL logOpen(const char* name, int32_t flags, int32_t mode, uintptr_t data) {
    ioCalls.push_back({"open", data, intptr_t(std::strlen(name)), flags, mode});
    return -5;
}
int32_t VORK_STDCALL logRead(int32_t handle, void* buffer, int32_t count, uintptr_t data) {
    ioCalls.push_back({"read", data, handle, buffer != nullptr, count});
    return 0x2222;
}
int32_t VORK_STDCALL logThird() {
    ioCalls.push_back({"third", 0, 0, 0, 0});
    return 0;
}
int32_t VORK_STDCALL logSeek(int32_t handle, int32_t offset, int32_t origin, uintptr_t data) {
    ioCalls.push_back({"seek", data, handle, offset, origin});
    return 0x4444;
}
int32_t VORK_STDCALL logClose(int32_t handle, uintptr_t data) {
    ioCalls.push_back({"close", data, handle, 0, 0});
    return 0x5555;
}

// A host block whose every byte differs from the defaults.
ThreadSettings hostBlock(uintptr_t userDataBase, uint32_t kernelValue) {
    ThreadSettings block;
    std::memset(&block, 0x5A, sizeof block);
    block.io = {logOpen, logRead, logThird, logSeek, logClose,
                userDataBase + 1, userDataBase + 2, userDataBase + 3, userDataBase + 4, userDataBase + 5};
    block.syncedWords[0] = 1001;
    block.syncedWords[1] = 1002;
    block.syncedWords[2] = 1003;
    block.syncedWords[3] = 1004;
    block.kernelValue = kernelValue;
    return block;
}

void expectDefaults(const ThreadSettings& s) {
    EXPECT_EQ(s.io.open, hostOpen);
    EXPECT_EQ(s.io.read, hostRead);
    EXPECT_EQ(s.io.third, hostThirdIo);
    EXPECT_EQ(s.io.seek, hostSeek);
    EXPECT_EQ(s.io.close, hostClose);
    EXPECT_EQ(s.io.openData | s.io.readData | s.io.thirdData | s.io.seekData | s.io.closeData, 0u);
    EXPECT_EQ(std::vector<int32_t>(s.syncedWords, s.syncedWords + 4),
              (std::vector<int32_t>{7, 150, 150, 1}));
    EXPECT_EQ(std::vector<int32_t>(s.ownWords, s.ownWords + 5),
              (std::vector<int32_t>{INT32_MAX, 0, 0, -100, 1}));
    char expected[kTempPathSize] = {};
    platformTempPath(kTempPathSize, expected);
    EXPECT_STREQ(s.tempPath, expected);
}

// A small real file for the host kernel's own functions, removed at the end of
// the test. CTest runs every case in a process of its own, in parallel, so the
// name carries the process and the test.
class TestFile {
public:
    TestFile(const char* name, const std::string& contents) {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string testName = std::string(test->test_suite_name()) + "." + test->name();
        for (char& c : testName) {
            if (c == '/') c = '_';
        }
        path_ = ::testing::TempDir() + "vork_runtime_" + std::to_string(getpid()) + "_" + testName +
                "_" + name;
        FILE* f = std::fopen(path_.c_str(), "wb");
        if (f != nullptr) {
            std::fwrite(contents.data(), 1, contents.size(), f);
            std::fclose(f);
        }
    }
    ~TestFile() { std::remove(path_.c_str()); }
    TestFile(const TestFile&) = delete;
    TestFile& operator=(const TestFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class ContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        kernelControl()->reset();
        ASSERT_EQ(liveContexts, 0);
        ASSERT_EQ(currentContextSlot(), kNoSlot);
        ASSERT_EQ(ledger().liveBlocks, 0);
        ASSERT_FALSE(classRegistered());
        ASSERT_EQ(notify(1), 1);
    }
    void TearDown() override {
        kernelControl()->failAllocations(0, 0);
        as(0);
        EXPECT_EQ(notify(0), 1);  // the last process detach
        EXPECT_EQ(attachCount, 0);
        EXPECT_EQ(liveContexts, 0);
        EXPECT_EQ(currentContextSlot(), kNoSlot);
        EXPECT_EQ(tlsCountSlots(), 0);
        EXPECT_FALSE(classRegistered());
        KernelLedger l = ledger();
        EXPECT_EQ(l.liveBlocks, 0) << "blocks left behind";
        EXPECT_EQ(l.badFrees, 0);
    }
};

TEST_F(ContextTest, FirstNeedMakesAContextWithTheDefaults) {
    kernelControl()->setNewKernelValue(0x1234);
    as(T1);
    ThreadSettings* context = currentContext();
    ASSERT_NE(context, &fallbackContext);
    expectDefaults(*context);
    EXPECT_EQ(context->kernelValue, 0x1234u);
    EXPECT_EQ(context->hostWord0, 0u);
    for (uint8_t byte : context->unused340) ASSERT_EQ(byte, 0);
    EXPECT_EQ(currentContext(), context) << "made once, then found";

    EXPECT_EQ(liveContexts, 1);
    EXPECT_EQ(tlsCountEntries(currentContextSlot()), 1);
    EXPECT_TRUE(classRegistered());
    KernelCallLog calls = callLog();
    EXPECT_EQ(calls.firstContextCalls, 1);
    EXPECT_EQ(calls.newKernelValueCalls, 1);
    EXPECT_EQ(calls.applyKernelValueCalls, 0);

    // A second thread: a context of its own in the same slot, no first-context call.
    as(T2);
    ThreadSettings* second = currentContext();
    EXPECT_NE(second, context);
    EXPECT_EQ(liveContexts, 2);
    EXPECT_EQ(tlsCountEntries(currentContextSlot()), 2);
    EXPECT_EQ(callLog().firstContextCalls, 1);
}

TEST_F(ContextTest, DefaultTempPathComesFromTheSystem) {
    const char* saved = std::getenv("TMPDIR");
    std::string keep = saved != nullptr ? saved : "";
    setenv("TMPDIR", "/var/tmp/vork-runtime", 1);
    as(T1);
    EXPECT_STREQ(currentContext()->tempPath, "/var/tmp/vork-runtime/");
    if (saved != nullptr) setenv("TMPDIR", keep.c_str(), 1); else unsetenv("TMPDIR");
}

TEST_F(ContextTest, SyncTakesOnlyTheCallbacksAndFourWords) {
    as(T1);
    const ThreadSettings block = hostBlock(0x100, 0xABCD);
    const ThreadSettings untouched = block;
    syncThreadSettings(&block);
    EXPECT_EQ(std::memcmp(&block, &untouched, sizeof block), 0) << "the host's block is only read";

    ThreadSettings* context = currentContext();
    EXPECT_EQ(std::memcmp(&context->io, &block.io, sizeof block.io), 0);
    EXPECT_EQ(std::memcmp(context->syncedWords, block.syncedWords, sizeof block.syncedWords), 0);
    // Never taken from the host: offset 0, the words at 60 to 76, the path, the
    // unused area and the kernel value word.
    ThreadSettings defaults{};
    setDefaultSettings(&defaults);
    EXPECT_EQ(context->hostWord0, 0u);
    EXPECT_EQ(std::memcmp(context->ownWords, defaults.ownWords, sizeof defaults.ownWords), 0);
    EXPECT_STREQ(context->tempPath, defaults.tempPath);
    for (uint8_t byte : context->unused340) ASSERT_EQ(byte, 0);
    EXPECT_NE(context->kernelValue, 0xABCDu);

    KernelCallLog calls = callLog();
    EXPECT_EQ(calls.applyKernelValueCalls, 1);
    EXPECT_EQ(calls.lastAppliedValue, 0xABCDu);

    // Every entry point syncs again: the newest block wins, ordinal 97 each time.
    const ThreadSettings other = hostBlock(0x200, 0xBEEF);
    syncThreadSettings(&other);
    EXPECT_EQ(currentContext()->io.openData, 0x201u);
    EXPECT_EQ(callLog().applyKernelValueCalls, 2);
    EXPECT_EQ(callLog().lastAppliedValue, 0xBEEFu);
    EXPECT_EQ(liveContexts, 1);
}

TEST_F(ContextTest, NullBlockChangesNothing) {
    as(T1);
    syncThreadSettings(nullptr);
    EXPECT_EQ(liveContexts, 0);
    EXPECT_EQ(currentContextSlot(), kNoSlot);
    EXPECT_EQ(tlsCountSlots(), 0);
    EXPECT_EQ(ledger().allocations, 0);
    KernelCallLog calls = callLog();
    EXPECT_EQ(calls.firstContextCalls + calls.newKernelValueCalls + calls.applyKernelValueCalls, 0);
    EXPECT_FALSE(classRegistered());
}

TEST_F(ContextTest, IoReachesTheThreadsOwnFunctionsWithTheirUserData) {
    // Two threads with blocks of their own, interleaved.
    const ThreadSettings first = hostBlock(0x100, 1), second = hostBlock(0x200, 2);
    as(T1);
    syncThreadSettings(&first);
    as(T2);
    syncThreadSettings(&second);
    char buffer[24];
    struct Expect { uint32_t thread; uintptr_t base; };
    for (Expect e : {Expect{T1, 0x100}, Expect{T2, 0x200}, Expect{T1, 0x100}}) {
        as(e.thread);
        ioCalls.clear();
        EXPECT_EQ(ioOpen("file.vork", kOpenBinaryReadOnly, kOpenReadPermission), -5)
            << "a negative handle comes back unchanged";
        EXPECT_EQ(ioRead(7, buffer, 24), 0x2222);
        EXPECT_EQ(ioSeek(7, 0, 0), 0x4444);
        EXPECT_EQ(ioClose(7), 0x5555);
        std::vector<IoCall> expected = {
            {"open", e.base + 1, 9, kOpenBinaryReadOnly, kOpenReadPermission},
            {"read", e.base + 2, 7, 1, 24},
            {"seek", e.base + 4, 7, 0, 0},
            {"close", e.base + 5, 7, 0, 0},
        };
        EXPECT_EQ(ioCalls, expected) << "the third function is never called";
        EXPECT_EQ(currentContext()->io.third, logThird);
        EXPECT_EQ(currentContext()->io.thirdData, e.base + 3);
    }
}

TEST_F(ContextTest, FirstIoCallReachesTheKernelsOwnFunctions) {
    const TestFile file("first_io.bin", "VORK-and-some-more-bytes");
    const std::string& path = file.path();
    as(T1);
    int32_t handle = ioOpen(path.c_str(), kOpenBinaryReadOnly, kOpenReadPermission);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(liveContexts, 1);
    char buffer[4] = {};
    EXPECT_EQ(ioRead(handle, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "VORK");
    ioSeek(handle, 0, 0);
    EXPECT_EQ(ioRead(handle, buffer, 4), 4);
    ioClose(handle);
    EXPECT_EQ(ioOpen((path + ".missing").c_str(), kOpenBinaryReadOnly, kOpenReadPermission) < 0, true);
}

// Creation makes up to three blocks: the context record, then, when there is no
// slot yet, a slot and its first entry, or, when there is one, an entry.
struct FailureCase {
    const char* name;
    bool otherContextAlive;
    int failingAllocation;  // counted from the start of the creation
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class CreationFailureTest : public ContextTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CreationFailureTest, EveryEntryPointStillWorksThroughTheFallback) {
    const FailureCase& c = GetParam();
    const TestFile file("fallback.bin", "VORK0123456789abcdefghij");
    const std::string& path = file.path();
    ThreadSettings* other = nullptr;
    if (c.otherContextAlive) {
        as(T2);
        other = currentContext();
    }
    const TlsHandle slotBefore = currentContextSlot();
    const int32_t liveBefore = liveContexts;
    const int64_t blocksBefore = ledger().liveBlocks;
    const int64_t kernelValuesBefore = callLog().newKernelValueCalls;

    as(T1);
    kernelControl()->failAllocations(c.failingAllocation, -1);
    const ThreadSettings block = hostBlock(0x100, 7);
    syncThreadSettings(&block);  // cannot make the context: nothing happens
    EXPECT_EQ(currentContext(), &fallbackContext);
    int32_t handle = ioOpen(path.c_str(), kOpenBinaryReadOnly, kOpenReadPermission);
    ASSERT_GE(handle, 0) << "served by the kernel's own open";
    char buffer[4] = {};
    EXPECT_EQ(ioRead(handle, buffer, 4), 4);
    EXPECT_EQ(ioSeek(handle, 0, 0), 0);
    EXPECT_EQ(ioClose(handle), 0);
    EXPECT_GT(ledger().failedAllocations, 0);
    kernelControl()->failAllocations(0, 0);

    ThreadSettings fallback = fallbackContext;
    expectDefaults(fallback);
    EXPECT_EQ(liveContexts, liveBefore);
    EXPECT_EQ(currentContextSlot(), slotBefore) << "another thread's slot must survive";
    EXPECT_EQ(ledger().liveBlocks, blocksBefore) << "a failed creation gives everything back";
    EXPECT_EQ(callLog().newKernelValueCalls, kernelValuesBefore);
    if (c.otherContextAlive) {
        EXPECT_EQ(tlsCountEntries(slotBefore), 1);
        as(T2);
        EXPECT_EQ(currentContext(), other);
    } else {
        EXPECT_EQ(tlsCountSlots(), 0);
        // The class stays from the failed attempt until a later last release.
        EXPECT_TRUE(classRegistered());
    }

    // Memory is back: the next need makes the context, which then takes the block.
    as(T1);
    syncThreadSettings(&block);
    ThreadSettings* context = currentContext();
    ASSERT_NE(context, &fallbackContext);
    EXPECT_EQ(context->io.openData, 0x101u);
    EXPECT_EQ(liveContexts, liveBefore + 1);
    EXPECT_TRUE(classRegistered());
    notify(3);
    EXPECT_EQ(liveContexts, liveBefore);
}

INSTANTIATE_TEST_SUITE_P(
    EachAllocation, CreationFailureTest,
    ::testing::Values(FailureCase{"RecordFirstContext", false, 1},
                      FailureCase{"SlotFirstContext", false, 2},
                      FailureCase{"EntryFirstContext", false, 3},
                      FailureCase{"RecordBesideAnother", true, 1},
                      FailureCase{"EntryBesideAnother", true, 2}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(ContextTest, FailedFirstCreationRepeatsTheFirstContextActions) {
    as(T1);
    kernelControl()->failAllocations(1, 1);
    EXPECT_EQ(createThreadContext(), 0);
    EXPECT_EQ(liveContexts, 0);
    EXPECT_TRUE(classRegistered());
    EXPECT_EQ(createThreadContext(), 1);  // the duplicate registration is refused and ignored
    EXPECT_EQ(callLog().firstContextCalls, 2);
    EXPECT_TRUE(classRegistered());
    notify(3);
    EXPECT_FALSE(classRegistered());
}

TEST_F(ContextTest, ThreadDetachReleasesOnlyThatThreadsContext) {
    as(T1);
    currentContext();
    as(T2);
    ThreadSettings* second = currentContext();
    const TlsHandle slot = currentContextSlot();

    // A thread without a context changes nothing.
    const int64_t blocks = ledger().liveBlocks;
    as(T3);
    EXPECT_EQ(notify(3), 1);
    EXPECT_EQ(liveContexts, 2);
    EXPECT_EQ(currentContextSlot(), slot);
    EXPECT_EQ(tlsCountEntries(slot), 2);
    EXPECT_EQ(ledger().liveBlocks, blocks);

    as(T1);
    notify(3);
    EXPECT_EQ(liveContexts, 1);
    EXPECT_EQ(currentContextSlot(), slot);
    EXPECT_EQ(tlsCountEntries(slot), 1);
    EXPECT_TRUE(classRegistered());
    as(T2);
    EXPECT_EQ(currentContext(), second);

    // The last one takes slot and class with it.
    notify(3);
    EXPECT_EQ(liveContexts, 0);
    EXPECT_EQ(currentContextSlot(), kNoSlot);
    EXPECT_EQ(tlsCountSlots(), 0);
    EXPECT_FALSE(classRegistered());
    EXPECT_EQ(ledger().liveBlocks, 0);

    // And the cycle starts over with a new slot.
    as(T3);
    currentContext();
    EXPECT_EQ(liveContexts, 1);
    EXPECT_NE(currentContextSlot(), kNoSlot);
    EXPECT_TRUE(classRegistered());
    EXPECT_EQ(callLog().firstContextCalls, 2);
}

TEST_F(ContextTest, LastProcessDetachReleasesEveryContext) {
    EXPECT_EQ(notify(1), 1);  // a second attachment
    for (uint32_t thread : {T1, T2, T3}) {
        as(thread);
        currentContext();
    }
    EXPECT_EQ(notify(0), 1);  // not the last: nothing happens
    EXPECT_EQ(liveContexts, 3);
    EXPECT_TRUE(classRegistered());
    // The fixture's detach is the last one and checks that all is gone.
}

// At the end of the process (reserved not null) the other threads are gone,
// maybe in the middle of a lock: nothing is released, the system takes it all.
TEST_F(ContextTest, ProcessEndReleasesNothing) {
    as(T1);
    currentContext();
    int processEnds = 1;
    EXPECT_EQ(runtimeNotification(nullptr, 0, &processEnds), 1);
    EXPECT_EQ(attachCount, 0);
    EXPECT_EQ(liveContexts, 1);
    EXPECT_TRUE(classRegistered());
    EXPECT_EQ(notify(1), 1);  // attached again, so that the fixture's unload releases
}

TEST_F(ContextTest, NotificationsAnswerOneAndMakeNothing) {
    for (uint32_t reason : {2u, 3u, 4u, 0xFFFFFFFFu}) EXPECT_EQ(notify(reason), 1);
    EXPECT_EQ(notify(1), 1);
    EXPECT_EQ(notify(0), 1);
    EXPECT_EQ(attachCount, 1);
    EXPECT_EQ(liveContexts, 0);
    EXPECT_EQ(ledger().allocations, 0);
    EXPECT_FALSE(classRegistered());
}

TEST_F(ContextTest, WindowProcedureAnswersItsMessagesAndMakesAContext) {
    as(T1);
    EXPECT_EQ(hotKeyWindowProc(nullptr, kMessageCreate, 0, 0), 0);
    EXPECT_EQ(liveContexts, 1);
    EXPECT_EQ(hotKeyWindowProc(nullptr, kMessageHotKey, 1, 2), 0);
    EXPECT_EQ(hotKeyWindowProc(nullptr, 0x000C, 0, 0), 0);  // passed on to the default procedure
    EXPECT_EQ(liveContexts, 1);
}

}  // namespace

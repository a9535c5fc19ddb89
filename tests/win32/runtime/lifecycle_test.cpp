// The filter's contexts over the life of threads and of the library itself,
// through the real DLL under Wine: threads that end, threads that never made a
// context, the last FreeLibrary with contexts still alive, and load cycles.
// This program loads and frees vorkflt.dll itself (never through filterDll()),
// so the library really goes away between cycles; VKERNEL.DLL stays loaded by
// the harness, which keeps the ledger across them.
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "test_host.h"
#include "wine_threads.h"

namespace {

const char kClassName[] = "VorkGlobalHotKeyClass";

// A first context makes three blocks (the context, the registry slot and its
// entry); every further one two (context and entry).
constexpr int64_t kFirstContextBlocks = 3, kFurtherContextBlocks = 2;

struct Filter {
    HMODULE module = nullptr;
    FltInfoEntry info = nullptr;
};

Filter loadFilter() {
    Filter f;
    f.module = LoadLibraryA("vorkflt.dll");
    if (f.module != nullptr) {
        f.info = reinterpret_cast<FltInfoEntry>(
            reinterpret_cast<void (*)()>(GetProcAddress(f.module, MAKEINTRESOURCEA(100))));
    }
    return f;
}

bool classRegistered(WNDCLASSA* out = nullptr) {
    WNDCLASSA ignored;
    return GetClassInfoA(GetModuleHandleA(nullptr), kClassName, out != nullptr ? out : &ignored) != 0;
}

int64_t firstContextCalls() {
    KernelCallLog log{};
    kernelControl()->callLog(&log);
    return log.firstContextCalls;
}

class RuntimeLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(kernelControl(), nullptr);
        ASSERT_EQ(GetModuleHandleA("vorkflt.dll"), nullptr) << "the library is already loaded";
        kernelControl()->reset();
        base_ = liveBlocks();
        file_ = new TempFile("lifecycle.vork", vorkHeader(8, 2));
        filter_ = loadFilter();
        ASSERT_NE(filter_.info, nullptr);
    }
    void TearDown() override {
        if (filter_.module != nullptr) unload();
        EXPECT_EQ(liveBlocks(), base_) << "blocks left behind";
        EXPECT_EQ(kernelLedger().badFrees, 0);
        EXPECT_FALSE(classRegistered());
        delete file_;
    }
    // One probe with a host block: the calling thread gets its context.
    void probe() {
        ThreadSettings block = defaultHostSettings();
        const int32_t handle = hostOpenFile(file_->path());
        FileInfoRecord record{};
        FilterInfoArgs args = infoArgs(handle, &record, &block);
        EXPECT_EQ(filter_.info(&args), 1);
        hostCloseFile(handle);
    }
    void unload() {
        EXPECT_TRUE(FreeLibrary(filter_.module));
        EXPECT_EQ(GetModuleHandleA("vorkflt.dll"), nullptr);
        filter_ = Filter{};
    }

    int64_t base_ = 0;
    TempFile* file_ = nullptr;
    Filter filter_;
};

TEST_F(RuntimeLifecycle, ThreadsReleaseTheirContextsWhenTheyEnd) {
    EXPECT_FALSE(classRegistered()) << "loading makes nothing";
    ParkedThread a([&] { probe(); });
    EXPECT_EQ(liveBlocks(), base_ + kFirstContextBlocks);
    EXPECT_EQ(firstContextCalls(), 1);
    WNDCLASSA windowClass{};
    ASSERT_TRUE(classRegistered(&windowClass));
    EXPECT_EQ(windowClass.style, 0u);
    EXPECT_EQ(windowClass.cbClsExtra, 0);
    EXPECT_EQ(windowClass.cbWndExtra, 0);
    EXPECT_EQ(windowClass.hIcon, nullptr);
    EXPECT_EQ(windowClass.hCursor, nullptr);
    EXPECT_EQ(windowClass.hbrBackground, nullptr);
    EXPECT_EQ(windowClass.lpszMenuName, nullptr);
    MEMORY_BASIC_INFORMATION where{};
    VirtualQuery(reinterpret_cast<void*>(windowClass.lpfnWndProc), &where, sizeof where);
    EXPECT_EQ(where.AllocationBase, filter_.module) << "the procedure is the library's";

    ParkedThread b([&] { probe(); });
    EXPECT_EQ(liveBlocks(), base_ + kFirstContextBlocks + kFurtherContextBlocks);
    EXPECT_EQ(firstContextCalls(), 1);

    // A thread that never needed a context changes nothing when it ends.
    onNewThread([] {});
    EXPECT_EQ(liveBlocks(), base_ + kFirstContextBlocks + kFurtherContextBlocks);

    a.finish();
    EXPECT_EQ(liveBlocks(), base_ + kFirstContextBlocks);
    EXPECT_TRUE(classRegistered());
    b.also([&] { probe(); });  // still its own context: nothing new
    EXPECT_EQ(liveBlocks(), base_ + kFirstContextBlocks);

    b.finish();  // the last one: context, entry and slot go, and the class
    EXPECT_EQ(liveBlocks(), base_);
    EXPECT_FALSE(classRegistered());

    // The next thread starts a new cycle: a new slot, the first-context call again.
    onNewThread([&] {
        probe();
        EXPECT_EQ(liveBlocks(), base_ + kFirstContextBlocks);
        EXPECT_TRUE(classRegistered());
    });
    EXPECT_EQ(firstContextCalls(), 2);
    EXPECT_EQ(liveBlocks(), base_);
    EXPECT_FALSE(classRegistered());
}

TEST_F(RuntimeLifecycle, LastFreeLibraryReleasesEveryContextAndTheCycleRepeats) {
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        if (filter_.module == nullptr) {
            filter_ = loadFilter();
            ASSERT_NE(filter_.info, nullptr);
        }
        ParkedThread a([&] { probe(); });
        ParkedThread b([&] { probe(); });
        probe();  // the test's own thread, which outlives the library
        EXPECT_EQ(liveBlocks(), base_ + kFirstContextBlocks + 2 * kFurtherContextBlocks);
        EXPECT_TRUE(classRegistered());
        EXPECT_EQ(firstContextCalls(), cycle + 1);

        // A second reference: freeing it is not the last process detach.
        HMODULE again = LoadLibraryA("vorkflt.dll");
        ASSERT_EQ(again, filter_.module);
        FreeLibrary(again);
        EXPECT_EQ(liveBlocks(), base_ + kFirstContextBlocks + 2 * kFurtherContextBlocks);

        unload();
        EXPECT_EQ(liveBlocks(), base_);
        EXPECT_FALSE(classRegistered());
        // The threads end after the library has gone: nothing more to release.
        a.finish();
        b.finish();
        EXPECT_EQ(liveBlocks(), base_);
        EXPECT_EQ(kernelLedger().badFrees, 0);
    }
}

TEST_F(RuntimeLifecycle, WindowProcedureAnswersAndPassesMessagesOn) {
    ParkedThread a([&] { probe(); });
    WNDCLASSA windowClass{};
    ASSERT_TRUE(classRegistered(&windowClass));
    WNDPROC procedure = windowClass.lpfnWndProc;

    onNewThread([&] {
        // The procedure itself may make the thread's context.
        EXPECT_EQ(procedure(nullptr, WM_HOTKEY, 1, 0), 0);
        EXPECT_EQ(liveBlocks(), base_ + kFirstContextBlocks + kFurtherContextBlocks);
        EXPECT_EQ(procedure(nullptr, WM_CREATE, 0, 0), 0);
        // Everything else goes to the system's default procedure, which here
        // keeps the window's text.
        HWND window = CreateWindowExA(0, kClassName, "hot keys", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                      nullptr, GetModuleHandleA(nullptr), nullptr);
        ASSERT_NE(window, nullptr);
        char text[16] = {};
        EXPECT_EQ(GetWindowTextA(window, text, sizeof text), 8);
        EXPECT_STREQ(text, "hot keys");
        EXPECT_TRUE(DestroyWindow(window));
    });
    EXPECT_EQ(liveBlocks(), base_ + kFirstContextBlocks);
}

// The end of a host process whose threads are stopped in the middle of their
// calls (see exit_helper.cpp); a hang here is the fault, so the wait is bounded.
TEST(RuntimeProcessEnd, EndsEvenWhenThreadsStopInsideTheFilter) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        char command[] = "runtime_exit_helper.exe";
        ASSERT_TRUE(CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &startup, &process));
        const DWORD waited = WaitForSingleObject(process.hProcess, 20 * 1000);
        if (waited == WAIT_TIMEOUT) TerminateProcess(process.hProcess, 99);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        ASSERT_EQ(waited, WAIT_OBJECT_0) << "the process hung at its end";
        EXPECT_EQ(code, 7u);
    }
}

}  // namespace

// Many threads at once through the real DLL under Wine: waves of threads that
// overlap (one wave starts while the one before it ends), each decoding through
// its own settings block and I/O functions, with short-lived threads among them
// so that contexts are made and released all the time. The loader's thread
// detaches release the contexts. A watchdog reports a deadlock instead of
// waiting for ever.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "stress_support.h"
#include "test_host.h"
#include "wine_threads.h"

namespace {

struct Worker {
    const std::vector<MemoryFile>* files;
    const std::vector<DecodeOutcome>* reference;
    int index;
    int iterations;
    WorkerIo io;
    int64_t decodes = 0;
    int64_t mismatches = 0;
    std::string firstMismatch;
};

volatile LONG finishedThreads = 0;

DWORD WINAPI runWorker(void* argument) {
    Worker* w = static_cast<Worker*>(argument);
    w->io.files = w->files;
    bindWorker(&w->io);
    ThreadSettings block = workerSettings(&w->io, 0x5000 + uint32_t(w->index));
    for (int i = 0; i < w->iterations; ++i) {
        const size_t f = size_t(i + w->index) % w->files->size();
        const DecodeOutcome o = probeAndDecode(filterDll()->fltInfo, filterDll()->fltLoad, &w->io,
                                               &block, (*w->files)[f]);
        ++w->decodes;
        if (!(o == (*w->reference)[f]) && w->mismatches++ == 0) {
            w->firstMismatch = (*w->files)[f].name + ": " + describe(o);
        }
    }
    bindWorker(nullptr);
    InterlockedIncrement(&finishedThreads);
    return 0;
}

// Waits for the threads until the deadline; a timeout ends the program with a
// report, since threads caught in a deadlock cannot be joined.
void joinOrReport(std::vector<HANDLE>* threads, ULONGLONG deadline) {
    for (size_t at = 0; at < threads->size(); at += MAXIMUM_WAIT_OBJECTS) {
        const DWORD count = DWORD(std::min<size_t>(MAXIMUM_WAIT_OBJECTS, threads->size() - at));
        const ULONGLONG now = GetTickCount64();
        const DWORD wait = now < deadline ? DWORD(deadline - now) : 0;
        if (WaitForMultipleObjects(count, threads->data() + at, TRUE, wait) == WAIT_TIMEOUT) {
            std::fprintf(stderr, "DEADLOCK: %ld threads finished, the others did not end in time\n",
                         long(finishedThreads));
            std::fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 3);
        }
    }
    for (HANDLE h : *threads) CloseHandle(h);
    threads->clear();
}

class RuntimeStress : public HostTest {};

TEST_F(RuntimeStress, OverlappingWavesOfThreadsDecodeThroughTheirOwnFunctions) {
    const std::vector<MemoryFile> files = makeStressFiles();
    const int64_t base = liveBlocks();

    std::vector<DecodeOutcome> reference;
    onNewThread([&] {
        WorkerIo io;
        io.files = &files;
        bindWorker(&io);
        ThreadSettings block = workerSettings(&io, 1);
        for (const MemoryFile& file : files)
            reference.push_back(probeAndDecode(filterDll()->fltInfo, filterDll()->fltLoad, &io, &block, file));
        bindWorker(nullptr);
    });
    for (const DecodeOutcome& o : reference) ASSERT_EQ(o.loadResult, 1) << describe(o);
    ASSERT_EQ(liveBlocks(), base);

    constexpr int kWaves = 4, kLongPerWave = 10, kShortPerWave = 6;
    std::vector<std::unique_ptr<Worker>> workers;
    const ULONGLONG started = GetTickCount64();
    const ULONGLONG deadline = started + 150 * 1000;
    std::vector<HANDLE> previous;
    for (int wave = 0; wave < kWaves; ++wave) {
        std::vector<HANDLE> current;
        for (int t = 0; t < kLongPerWave + kShortPerWave; ++t) {
            auto w = std::make_unique<Worker>();
            w->files = &files;
            w->reference = &reference;
            w->index = int(workers.size());
            w->iterations = t < kLongPerWave ? 200 - 8 * t : 3 + t;
            HANDLE h = CreateThread(nullptr, 0, runWorker, w.get(), 0, nullptr);
            ASSERT_NE(h, nullptr);
            current.push_back(h);
            workers.push_back(std::move(w));
        }
        joinOrReport(&previous, deadline);  // the wave before ends while this one runs
        previous = std::move(current);
    }
    joinOrReport(&previous, deadline);
    const double seconds = double(GetTickCount64() - started) / 1000.0;

    int64_t decodes = 0;
    for (const auto& w : workers) {
        SCOPED_TRACE("thread " + std::to_string(w->index));
        decodes += w->decodes;
        EXPECT_EQ(w->mismatches, 0) << w->firstMismatch;
        EXPECT_EQ(w->io.misrouted, 0) << "I/O calls reached another thread's functions";
        EXPECT_EQ(w->io.calls[2], 0) << "the third function was called";
        EXPECT_EQ(w->io.leakedHandles, 0);
    }
    std::printf("stress: %zu threads in %d overlapping waves, %lld fltInfo + fltLoad pairs, %.1f s\n",
                workers.size(), kWaves, static_cast<long long>(decodes), seconds);
    EXPECT_EQ(liveBlocks(), base) << "every context went with its thread";
    EXPECT_EQ(kernelLedger().badFrees, 0);
    WNDCLASSA ignored;
    EXPECT_FALSE(GetClassInfoA(GetModuleHandleA(nullptr), "VorkGlobalHotKeyClass", &ignored));
}

}  // namespace

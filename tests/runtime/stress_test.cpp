// Many threads at once, natively: each decodes through its own settings block
// and I/O functions, threads start and end in overlapping waves, and every end
// is a thread detach as the loader would deliver it. A watchdog turns a deadlock
// into a failure with a report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "filter/filter_entry.h"
#include "runtime/io.h"
#include "runtime/platform.h"
#include "runtime/thread_settings.h"
#include "runtime/context_internal.h"
#include "stress_support.h"
#include "kernel/standin/kernel_control.h"
#include "watchdog.h"

using namespace vork::detail;

namespace {

KernelLedger ledger() {
    KernelLedger out{};
    kernelControl()->ledger(&out);
    return out;
}

// The notification names no thread, so it concerns the one that calls it: each worker has to run
// this itself, as its last use of the runtime.
void threadDetach() { runtimeNotification(nullptr, 3, nullptr); }

// Call this only while no worker runs. A thread that has yet to detach may still hold its context,
// and the globals are read here without a lock.
void expectModuleIdle() {
    EXPECT_EQ(liveContexts, 0);
    EXPECT_EQ(currentContextSlot(), kNoSlot);
    EXPECT_EQ(tlsCountSlots(), 0);
    EXPECT_EQ(portableRegisteredClass(kHotKeyClassName, platformMainModule()), nullptr);
    KernelLedger l = ledger();
    EXPECT_EQ(l.liveBlocks, 0) << "blocks left behind";
    EXPECT_EQ(l.badFrees, 0);
}

// One per thread. Plain fields are enough because the owning thread alone writes them and the main
// thread reads them only after the join.
struct WorkerResult {
    WorkerIo io;
    int64_t decodes = 0;
    int64_t mismatches = 0;
    std::string firstMismatch;
};

// One pass on the main thread fixes the expected outcome of each file. Then 4 waves of 12 threads
// decode the same files in staggered order and compare every outcome with that reference.
TEST(RuntimeStress, WavesOfThreadsDecodeThroughTheirOwnFunctions) {
    kernelControl()->reset();
    const std::vector<MemoryFile> files = makeStressFiles();

    // The single-threaded decode every thread must reproduce.
    std::vector<DecodeOutcome> reference;
    {
        WorkerIo io;
        io.files = &files;
        bindWorker(&io);
        ThreadSettings block = workerSettings(&io, 1);
        for (const MemoryFile& file : files) reference.push_back(probeAndDecode(fltInfo, fltLoad, &io, &block, file));
        // The main thread has used the runtime as well, so it detaches like a worker; the idle
        // check that follows expects no context at all.
        bindWorker(nullptr);
        threadDetach();
        ASSERT_EQ(io.misrouted, 0);
        uint32_t rows = 0;
        for (const DecodeOutcome& o : reference) {
            // Stops the test here: with a failed reference, threads that fail in the same way
            // would count as correct.
            ASSERT_EQ(o.infoResult, 1) << describe(o);
            rows += o.rows;
        }
        std::printf("stress: %zu files, %u rows per pass over them\n", files.size(), rows);
    }
    expectModuleIdle();

    constexpr int kWaves = 4, kPerWave = 12, kIterations = 200;
    std::vector<std::unique_ptr<WorkerResult>> results;
    // Atomic because the workers count it up while the watchdog's thread may read it for its
    // report.
    std::atomic<int> finished{0};
    const auto started = std::chrono::steady_clock::now();
    {
        // The watchdog is disarmed by its destructor at the end of this block, so the joins have
        // to stay inside it to be covered.
        Watchdog watchdog(std::chrono::seconds(120), "the decoding waves",
                          [&] { return std::to_string(finished.load()) + " threads finished"; });
        std::vector<std::thread> previous;
        for (int wave = 0; wave < kWaves; ++wave) {
            std::vector<std::thread> current;
            for (int t = 0; t < kPerWave; ++t) {
                results.push_back(std::make_unique<WorkerResult>());
                // The vector may reallocate while earlier workers run, but each result is a heap
                // object of its own, so this pointer stays valid.
                WorkerResult* r = results.back().get();
                const int index = wave * kPerWave + t;
                // The loop goes on while the thread runs, so r, index and t are copied. What the
                // thread uses by reference (files, reference, finished) outlives the joins.
                current.emplace_back([&, r, index, t] {
                    r->io.files = &files;
                    bindWorker(&r->io);
                    // The second argument differs for each thread: wave 2, t 3 gives index 27 and
                    // so 0x501B. The outcome must equal the reference all the same, which was made
                    // with 1.
                    ThreadSettings block = workerSettings(&r->io, 0x5000 + uint32_t(index));
                    // From 200 rounds for t = 0 down to 145 for t = 11.
                    const int iterations = kIterations - 5 * t;  // threads end at different times
                    for (int i = 0; i < iterations; ++i) {
                        // The index shifts the starting file, so threads at the same step tend to
                        // be in different files. With 5 files, index 27 would start at file 2.
                        size_t f = size_t(i + index) % files.size();
                        DecodeOutcome o = probeAndDecode(fltInfo, fltLoad, &r->io, &block, files[f]);
                        ++r->decodes;
                        // The count goes up on every mismatch, but only the first is described.
                        // The reference is no longer written at this point, so threads read it
                        // without a lock.
                        if (!(o == reference[f]) && r->mismatches++ == 0) {
                            r->firstMismatch = files[f].name + ": " + describe(o) + " instead of " +
                                               describe(reference[f]);
                        }
                    }
                    bindWorker(nullptr);
                    // Comes while the settings block is still alive on this thread's stack, and
                    // before the count that reports the thread as finished.
                    threadDetach();
                    ++finished;
                });
            }
            // The previous wave ends while this one starts.
            for (std::thread& t : previous) t.join();
            // The assignment destroys the old thread objects, and destroying a joinable
            // std::thread ends the program; the joins just before make it legal.
            previous = std::move(current);
        }
        for (std::thread& t : previous) t.join();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    int64_t decodes = 0;
    for (const auto& r : results) {
        decodes += r->decodes;
        EXPECT_EQ(r->mismatches, 0) << r->firstMismatch;
        EXPECT_EQ(r->io.misrouted, 0) << "I/O calls reached another thread's functions";
        EXPECT_EQ(r->io.calls[2], 0) << "the third function was called";
        EXPECT_EQ(r->io.leakedHandles, 0);
        // Without any call the misrouting count would be 0 too, and the test would prove nothing.
        EXPECT_GT(r->io.calls[0], 0);
    }
    std::printf("stress: %d threads in %d waves, %lld fltInfo + fltLoad pairs, %.2f s\n",
                kWaves * kPerWave, kWaves, static_cast<long long>(decodes), seconds);
    expectModuleIdle();
}

// Contexts made and released as fast as threads can: every round of every
// thread makes a context (through a sync or a first I/O call), checks that it is
// its own, and detaches. Creation takes contextLock and then the registry; the
// detaches release contexts; the module goes idle and busy again many times.
TEST(RuntimeStress, CreationAndDetachInterleaveWithoutDeadlock) {
    kernelControl()->reset();
    const std::vector<MemoryFile> files = makeStressFiles();
    // 32 threads of 1500 rounds make 48000 detaches.
    constexpr int kThreads = 32, kRounds = 1500;
    std::vector<std::unique_ptr<WorkerResult>> results;
    std::atomic<int> finished{0};
    {
        Watchdog watchdog(std::chrono::seconds(120), "the create-and-detach rounds",
                          [&] { return std::to_string(finished.load()) + " threads finished"; });
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            results.push_back(std::make_unique<WorkerResult>());
            WorkerResult* r = results.back().get();
            threads.emplace_back([&, r, t] {
                r->io.files = &files;
                bindWorker(&r->io);
                ThreadSettings block = workerSettings(&r->io, uint32_t(t));
                for (int round = 0; round < kRounds; ++round) {
                    // Two rounds in three sync first; the third asks for the context with no sync
                    // before it. Thread 1 syncs in rounds 0 and 1 and not in round 2. Adding t
                    // keeps the threads out of step, so both ways run side by side.
                    if ((round + t) % 3 != 0) syncThreadSettings(&block);
                    ThreadSettings* context = currentContext();
                    // The fallback means the thread got no context of its own. After a sync the
                    // context must carry this worker's openData; without one it must still be 0,
                    // as anything else would be left from another round or thread.
                    bool own = context != &fallbackContext &&
                               (((round + t) % 3 == 0) ? context->io.openData == 0
                                                       : context->io.openData == block.io.openData);
                    if (!own && r->mismatches++ == 0) {
                        r->firstMismatch = "round " + std::to_string(round) +
                                           (context == &fallbackContext ? ": fallback" : ": foreign");
                    }
                    // The open and close are called directly with this worker's block. The seek
                    // gets only a handle, so the runtime has to find the thread's functions
                    // itself; a wrong choice shows in misrouted.
                    if ((round + t) % 3 != 0) {
                        int32_t h = workerOpen(&r->io, files[0].name.c_str());
                        ioSeek(h, 3, 0);
                        workerClose(&r->io, h);
                    }
                    // Ends the round without a context, which the openData == 0 check of a later
                    // round without a sync relies on.
                    threadDetach();
                }
                bindWorker(nullptr);
                ++finished;
            });
        }
        for (std::thread& t : threads) t.join();
    }
    for (const auto& r : results) {
        EXPECT_EQ(r->mismatches, 0) << r->firstMismatch;
        EXPECT_EQ(r->io.misrouted, 0);
    }
    expectModuleIdle();
}

}  // namespace

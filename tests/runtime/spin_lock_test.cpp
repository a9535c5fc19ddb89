// The spin lock under threads: it still excludes, and a thread that waits long
// gives its core away (yields, then sleeps) instead of spinning until the holder,
// which may be waiting for that very core, lets go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/platform.h"
#include "runtime/spin_lock.h"

using namespace vork::detail;

namespace {

TEST(SpinLock, ExcludesWithManyMoreThreadsThanCores) {
    volatile int32_t word = 0;
    int64_t counter = 0;  // changed only under the lock
    const int threads = 4 * int(std::max(1u, std::thread::hardware_concurrency()));
    constexpr int kRounds = 2000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                spinAcquire(&word);
                const int64_t seen = counter;
                if (i % 64 == 0) std::this_thread::yield();  // a holder that loses its core
                counter = seen + 1;
                spinRelease(&word);
            }
        });
    }
    for (std::thread& t : pool) t.join();
    EXPECT_EQ(counter, int64_t(threads) * kRounds);
    EXPECT_EQ(word, 0);
}

// While the lock is held, a waiter first yields and then sleeps; once the lock
// is free, it takes it. The holder lets go as soon as the waiter has slept, or
// after 10 s, so that a waiter that only spins fails the test instead of hanging.
TEST(SpinLock, AWaiterYieldsThenSleepsUntilTheHolderLetsGo) {
    volatile int32_t word = 0;
    spinAcquire(&word);
    const PortableWaits before = portableWaits();
    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        spinAcquire(&word);
        acquired = true;
        spinRelease(&word);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (portableWaits().sleeps == before.sleeps && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const PortableWaits waited = portableWaits();
    EXPECT_FALSE(acquired.load()) << "the lock was taken while held";
    spinRelease(&word);
    waiter.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_GE(waited.yields - before.yields, kYieldsBeforeSleep) << "the waiter did not yield its core";
    EXPECT_GT(waited.sleeps, before.sleeps) << "the waiter never slept";
    EXPECT_EQ(word, 0);
}

}  // namespace

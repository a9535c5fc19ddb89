// The spin lock under threads: it excludes with many more threads than cores,
// also when a holder loses its core while it holds the lock.
#include <gtest/gtest.h>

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

}  // namespace

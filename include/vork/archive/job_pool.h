// What the jobs of a batch running at once share: the threads they run on and the
// memory bound they draw from.
//
// The bound is one pool, not shares: a job takes what its file costs before it
// starts and gives it back when it ends, waiting while the jobs running leave too
// little. A job alone may take the whole bound, so a file is refused only when it
// alone would pass the bound, and its verdict never depends on how many jobs run.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vork {

class MemoryPool {
public:
    explicit MemoryPool(uint64_t bound) : bound_(bound) {}  // 0: no bound
    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;

    uint64_t bound() const { return bound_; }

    // Takes `bytes` (cut to the bound), waiting while other leases hold too much.
    // Returns what was taken.
    uint64_t take(uint64_t bytes);
    void give(uint64_t bytes);

private:
    const uint64_t bound_;
    uint64_t held_ = 0;
    std::mutex mutex_;
    std::condition_variable freed_;
};

// Memory taken from a pool for as long as the lease lives (none with no pool).
class MemoryLease {
public:
    MemoryLease(MemoryPool* pool, uint64_t bytes) : pool_(pool), bytes_(pool ? pool->take(bytes) : 0) {}
    ~MemoryLease() {
        if (pool_ != nullptr) pool_->give(bytes_);
    }
    MemoryLease(const MemoryLease&) = delete;
    MemoryLease& operator=(const MemoryLease&) = delete;

private:
    MemoryPool* pool_;
    uint64_t bytes_;
};

// Starts up to `count` threads running `work`, as many as the system lets be made
// (a thread that cannot be made, for want of memory or of a process slot, means
// one job fewer, never an abort). The caller joins them; none may be made at all.
std::vector<std::thread> startThreads(unsigned count, const std::function<void()>& work);

}  // namespace vork

#include "vork/archive/job_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <exception>

namespace vork {

uint64_t MemoryPool::take(uint64_t bytes) {
    if (bound_ == 0) return 0;
    bytes = std::min(bytes, bound_);
    std::unique_lock<std::mutex> lock(mutex_);
    // Nothing held means the request fits: a job alone never waits.
    freed_.wait(lock, [&] { return held_ + bytes <= bound_; });
    held_ += bytes;
    return bytes;
}

void MemoryPool::give(uint64_t bytes) {
    if (bound_ == 0) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ -= bytes;
    }
    freed_.notify_all();
}

namespace {

// Whether the process can still map `bytes` more: a thread takes its stack and,
// as its jobs allocate, a heap of its own (the C library reserves 64 MiB of
// address space for a thread's heap, twice that while it aligns it). Under a
// bound on the address space (ulimit -v), making threads until one fails would
// leave the threads made no room to allocate in at all; each thread is made only
// while room for its stack, its heap and some work stays.
bool roomFor(std::size_t bytes) {
    void* probe = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED) return false;
    munmap(probe, bytes);
    return true;
}

constexpr std::size_t kRoomPerThread = std::size_t(160) << 20;

}  // namespace

std::vector<std::thread> startThreads(unsigned count, const std::function<void()>& work) {
    std::vector<std::thread> threads;
    try {
        threads.reserve(count);
    } catch (const std::exception&) {
        return threads;
    }
    for (unsigned i = 0; i < count; ++i) {
        if (!roomFor(kRoomPerThread)) break;
        try {
            threads.emplace_back(work);
        } catch (const std::exception&) {  // std::system_error (EAGAIN) or bad_alloc
            break;
        }
    }
    return threads;
}

}  // namespace vork

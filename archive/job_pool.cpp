#include "vork/archive/job_pool.h"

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

std::vector<std::thread> startThreads(unsigned count, const std::function<void()>& work) {
    std::vector<std::thread> threads;
    try {
        threads.reserve(count);
    } catch (const std::exception&) {
        return threads;
    }
    for (unsigned i = 0; i < count; ++i) {
        try {
            threads.emplace_back(work);
        } catch (const std::exception&) {  // std::system_error (EAGAIN) or bad_alloc
            break;
        }
    }
    return threads;
}

}  // namespace vork

// GoogleTest's thread-safe mode on Windows uses std::mutex and
// std::condition_variable, which the win32-threads flavour of MinGW's GCC 12 does
// not provide. This header supplies both on the Windows primitives. It is forced
// into GoogleTest and the Win32 test programs only (tests/win32/CMakeLists.txt);
// the DLLs never see it.
#pragma once

#ifdef __cplusplus
#include <condition_variable>
#include <mutex>

#if !defined(_GLIBCXX_HAS_GTHREADS)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace std {

class mutex {
public:
    constexpr mutex() noexcept = default;
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;
    void lock() { AcquireSRWLockExclusive(&lock_); }
    bool try_lock() { return TryAcquireSRWLockExclusive(&lock_) != 0; }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }
    SRWLOCK* native_handle() { return &lock_; }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};

class condition_variable {
public:
    condition_variable() noexcept { InitializeConditionVariable(&condition_); }
    condition_variable(const condition_variable&) = delete;
    condition_variable& operator=(const condition_variable&) = delete;
    void notify_one() noexcept { WakeConditionVariable(&condition_); }
    void notify_all() noexcept { WakeAllConditionVariable(&condition_); }
    void wait(unique_lock<mutex>& held) {
        SleepConditionVariableSRW(&condition_, held.mutex()->native_handle(), INFINITE, 0);
    }
    template <typename Predicate>
    void wait(unique_lock<mutex>& held, Predicate ready) {
        while (!ready()) wait(held);
    }

private:
    CONDITION_VARIABLE condition_;
};

}  // namespace std
#endif  // !_GLIBCXX_HAS_GTHREADS
#endif  // __cplusplus

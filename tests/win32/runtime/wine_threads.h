// Threads of the Wine runtime tests. A ParkedThread runs its work, then waits,
// still alive, until it is told to end; its end is a real thread exit, so the
// loader sends the filter its thread detach.
#pragma once

#include <windows.h>

#include <functional>
#include <utility>

class ParkedThread {
public:
    explicit ParkedThread(std::function<void()> work) : work_(std::move(work)) {
        done_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        release_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        thread_ = CreateThread(nullptr, 0, &ParkedThread::run, this, 0, nullptr);
        WaitForSingleObject(done_, INFINITE);
    }
    // Lets the thread exit and waits until it is gone, detach notifications included.
    void finish() {
        if (thread_ == nullptr) return;
        SetEvent(release_);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    // Runs more work on the parked thread.
    void also(std::function<void()> work) {
        work_ = std::move(work);
        ResetEvent(done_);
        again_ = true;
        SetEvent(release_);
        WaitForSingleObject(done_, INFINITE);
    }
    ~ParkedThread() {
        finish();
        CloseHandle(done_);
        CloseHandle(release_);
    }
    ParkedThread(const ParkedThread&) = delete;
    ParkedThread& operator=(const ParkedThread&) = delete;

private:
    static DWORD WINAPI run(void* self) {
        ParkedThread* t = static_cast<ParkedThread*>(self);
        for (;;) {
            t->work_();
            SetEvent(t->done_);
            WaitForSingleObject(t->release_, INFINITE);
            if (!t->again_) return 0;
            t->again_ = false;
            ResetEvent(t->release_);
        }
    }

    std::function<void()> work_;
    HANDLE done_ = nullptr, release_ = nullptr, thread_ = nullptr;
    volatile bool again_ = false;
};

// Runs work on a new thread and waits until that thread has ended.
inline void onNewThread(std::function<void()> work) {
    ParkedThread thread(std::move(work));
    thread.finish();
}

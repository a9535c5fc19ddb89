// Ends the test program with a report when the work it watches does not finish:
// a deadlock shows up as a failed test, never as a hanging one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class Watchdog {
public:
    // `report` is called, on the watchdog's thread, before the program ends.
    Watchdog(std::chrono::seconds limit, std::string what, std::function<std::string()> report)
        : thread_([this, limit, what, report] {
              std::unique_lock<std::mutex> hold(mutex_);
              if (!done_.wait_for(hold, limit, [this] { return finished_; })) {
                  std::fprintf(stderr, "DEADLOCK: %s did not finish within %lld s; %s\n",
                               what.c_str(), static_cast<long long>(limit.count()),
                               report().c_str());
                  std::fflush(stderr);
                  std::_Exit(3);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;  // last: starts once the rest is ready
};

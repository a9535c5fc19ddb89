#include "support/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "vork/archive.h"
#include "vork/archive/job_pool.h"

namespace vork::cli {

namespace {

int terminalColumns() {
    struct winsize size = {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    // A terminal that does not say, or a test: the shell's notion, else the classic width.
    const char* columns = std::getenv("COLUMNS");
    const int fromEnvironment = columns != nullptr ? std::atoi(columns) : 0;
    return fromEnvironment > 0 ? fromEnvironment : 80;
}

std::string clock(double seconds) {
    const long total = long(seconds + 0.5);
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    }
    return text;
}

}  // namespace

Progress::Progress(std::size_t total, bool enabled)
    : total_(total),
      enabled_(enabled),
      bar_(enabled && isatty(STDERR_FILENO)),
      outputIsTerminal_(isatty(STDOUT_FILENO)),
      start_(std::chrono::steady_clock::now()) {}

void Progress::finished(bool bad, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    if (bad) ++bad_;
    changed_ = true;
    wake_.notify_one();
    if (enabled_ && !bar_ && !line.empty()) {
        std::fprintf(stderr, "[%zu/%zu] %s\n", done_, total_, line.c_str());
    }
}

void Progress::print(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Output to a file or a pipe never meets the bar: it goes straight out.
    const bool clear = shown_ && outputIsTerminal_;
    if (clear) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    if (clear) draw();
}

std::string Progress::barLine(int columns, double seconds) const {
    const int percent = total_ == 0 ? 100 : int(100 * done_ / total_);
    std::string eta = "--:--";
    if (done_ == total_) {
        eta = clock(seconds);
    } else if (done_ > 0) {
        eta = clock(seconds / double(done_) * double(total_ - done_));
    }
    char counts[128];
    std::snprintf(counts, sizeof counts, " %zu/%zu %d%%%s%s %s %s", done_, total_, percent,
                  bad_ != 0 ? " bad " : "", bad_ != 0 ? std::to_string(bad_).c_str() : "",
                  done_ == total_ ? "took" : "ETA", eta.c_str());
    std::string text = counts;
    // The last column stays free: writing into it wraps some terminals to a new line.
    const int room = columns - 1 - int(text.size()) - 2;
    if (room >= 5) {
        const int width = std::min(room, 40);
        const int filled = total_ == 0 ? width : int(width * done_ / total_);
        text = "[" + std::string(std::size_t(filled), '#') + std::string(std::size_t(width - filled), '.') +
               "]" + text;
    } else if (int(text.size()) > columns - 1) {
        text.resize(std::size_t(std::max(columns - 1, 0)));
    }
    return text;
}

void Progress::draw() {
    changed_ = false;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // \r to the line's start, the text, then clear what a longer earlier line left.
    std::fprintf(stderr, "\r%s\033[K", barLine(terminalColumns(), seconds).c_str());
    std::fflush(stderr);
    shown_ = true;
}

std::size_t Progress::run(unsigned threads, const std::function<void(std::size_t)>& work,
                          const std::function<void()>& settle) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> started{0};
    std::atomic<unsigned> running{threads};
    auto take = [&] {
        while (interruptSignal() == 0) {
            const std::size_t index = next++;
            if (index >= total_) break;
            ++started;
            work(index);
        }
    };
    std::vector<std::thread> workers = startThreads(threads, [&] {
        take();
        std::lock_guard<std::mutex> lock(mutex_);
        --running;
        wake_.notify_one();
    });
    {
        // The threads that could not be made are not waited for.
        std::lock_guard<std::mutex> lock(mutex_);
        running -= threads - unsigned(workers.size());
    }
    jobs_ = std::max(1u, unsigned(workers.size()));
    // Not even one: the work is done here, without a bar redrawn meanwhile.
    if (workers.empty()) take();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (running > 0) {
            wake_.wait_for(lock, std::chrono::milliseconds(200));
            // A few redraws a second are enough for the eye, however fast files go.
            const auto now = std::chrono::steady_clock::now();
            if (bar_ && changed_ && now - lastDraw_ >= std::chrono::milliseconds(100)) {
                lastDraw_ = now;
                draw();
            }
        }
        if (settle) {
            lock.unlock();
            settle();
            lock.lock();
        }
        if (bar_) {
            draw();
            std::fputc('\n', stderr);
            shown_ = false;  // the last bar stays as a line of its own
        }
    }
    for (std::thread& worker : workers) worker.join();
    return started;
}

}  // namespace vork::cli

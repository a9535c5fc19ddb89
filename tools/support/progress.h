// A batch of files worked on by several threads, with progress on standard error:
// on a terminal one line redrawn in place (a bar, counts and the time left, fitted
// to the terminal's width), elsewhere one line per file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace vork::cli {

class Progress {
public:
    Progress(std::size_t total, bool enabled);

    // Called by a worker as each file ends; `line` is what a log shows for it
    // when standard error is not a terminal (nothing when empty).
    void finished(bool bad, const std::string& line);

    // Writes `text` (whole lines) to standard output. When that is a terminal and the
    // bar is on it, the bar is cleared first and drawn again below the text, so that
    // no line starts in the middle of the bar.
    void print(const std::string& text);

    // Runs work(i) for i = 0 .. total-1 on `threads` threads and redraws the bar
    // until they are done. After an interrupt no new index is handed out; returns
    // how many were started.
    // Threads that cannot be made mean fewer jobs (at least this one runs them).
    // `settle`, when given, is called once the workers are done and before the last
    // bar is drawn: what finishes their files after them (a finisher's drain).
    std::size_t run(unsigned threads, const std::function<void(std::size_t)>& work,
                    const std::function<void()>& settle = {});

    // How many jobs the last run had: fewer than asked when threads could not be made.
    unsigned jobs() const { return jobs_; }

private:
    // The bar's text for a terminal `columns` wide.
    std::string barLine(int columns, double seconds) const;
    void draw();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::size_t total_;
    std::size_t done_ = 0;
    std::size_t bad_ = 0;
    bool enabled_;
    unsigned jobs_ = 0;
    bool bar_;
    const bool outputIsTerminal_;
    bool shown_ = false;  // the bar is on the last line of the terminal
    bool changed_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace vork::cli

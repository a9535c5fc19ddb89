#include "tools/interrupt.h"

#include <signal.h>

#include <atomic>

namespace tool {

namespace {

std::atomic<int> received{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

void note(int signal) {
    int none = 0;
    received.compare_exchange_strong(none, signal);
}

}  // namespace

void catchInterrupts() {
    struct sigaction action = {};
    action.sa_handler = note;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a read blocked on a pipe or FIFO returns, and is retried only
    // by code that looks at interruptSignal() first.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int interruptSignal() { return received.load(); }

int interruptExitCode() { return 128 + interruptSignal(); }

}  // namespace tool

#include "tools/interrupt.h"

#include <signal.h>

#include <atomic>
#include <initializer_list>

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
    for (const int signal : {SIGINT, SIGTERM}) {
        // A signal ignored at start stays ignored: a shell ignores SIGINT for its
        // background jobs, and nohup-like launchers rely on the same.
        struct sigaction before = {};
        if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
}

int interruptSignal() { return received.load(); }

int interruptExitCode() { return 128 + interruptSignal(); }

}  // namespace tool

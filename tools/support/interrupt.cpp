#include "support/interrupt.h"

#include <signal.h>

#include <initializer_list>

#include "vork/archive.h"

namespace vork::cli {

namespace {

void note(int signal) { requestStop(signal); }

}  // namespace

void catchInterrupts() {
    prepareStop();
    struct sigaction action = {};
    action.sa_handler = note;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a call blocked on a pipe or FIFO returns, and is retried only
    // by code that looks at interruptSignal() first.
    for (const int signal : {SIGINT, SIGTERM}) {
        // A signal ignored at start stays ignored: a shell ignores SIGINT for its
        // background jobs, and nohup-like launchers rely on the same.
        struct sigaction before = {};
        if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
}

}  // namespace vork::cli

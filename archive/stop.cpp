#include "vork/archive/stop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace vork {

namespace {

std::atomic<int> received{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

// Readable once a stop was requested: requestStop writes a byte to it. A wait
// polls it beside its input, which closes the gap a flag alone leaves (a signal
// between looking at the flag and entering read() would leave the read blocked).
int wakeRead = -1, wakeWrite = -1;

}  // namespace

void prepareStop() {
    int ends[2];
    if (wakeRead < 0 && pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead = ends[0];
        wakeWrite = ends[1];
    }
}

void requestStop(int signal) {
    const int savedErrno = errno;  // the interrupted code may be about to look at errno
    int none = 0;
    received.compare_exchange_strong(none, signal);
    if (wakeWrite >= 0) {
        const char byte = 1;
        // Non-blocking: a full pipe already wakes every wait.
        [[maybe_unused]] const ssize_t ignored = write(wakeWrite, &byte, 1);
    }
    errno = savedErrno;
}

int interruptSignal() { return received.load(); }

int interruptExitCode() { return 128 + interruptSignal(); }

bool waitForInput(int fd) {
    for (;;) {
        if (interruptSignal() != 0) return false;
        // The wake pipe is never drained: once a stop was requested, every wait,
        // on every thread, returns at once.
        struct pollfd waits[2] = {{fd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
        const int ready = poll(waits, wakeRead >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno != EINTR) return true;  // the read that follows reports the error
        if (ready > 0 && waits[0].revents != 0) return interruptSignal() == 0;
    }
}

}  // namespace vork

// Stopping a run in order: SIGINT and SIGTERM (or a caller of its own) ask every
// batch, document and waiting read of the archive layer to stop. The signal is
// only noted; batches stop taking files, let the running ones finish (so no
// temporary file is left), and the caller reports what was done and exits 128 +
// the signal's number. A read that waits on a pipe, a FIFO or a terminal cannot
// finish on its own, so it ends at the request instead (waitForInput), and the
// file it was reading is given up.
#pragma once

namespace vork {

// Makes what a wait needs to wake at a request; call once at start, before any
// thread and before installing a signal handler that calls requestStop.
void prepareStop();
// Notes the request; async-signal-safe, for a SIGINT or SIGTERM handler. The
// first request is kept.
void requestStop(int signal);
// The signal that asked to stop (SIGINT or SIGTERM), 0 while none has.
int interruptSignal();
// 130 for SIGINT, 143 for SIGTERM.
int interruptExitCode();

// Waits until a read from fd would not block (bytes, or the end), or a stop is
// requested: false then. Without prepareStop it only waits. A request that came
// before the call counts too, so none is missed between a check and the wait.
bool waitForInput(int fd);

}  // namespace vork

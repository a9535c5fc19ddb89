// SIGINT and SIGTERM end a run in order instead of killing it: the handler only
// notes the signal; batches stop taking files, let the running ones finish (so no
// temporary file is left), print what was done and exit 128 + the signal's number.
// A read that waits on a pipe, a FIFO or a terminal cannot finish on its own, so it
// ends at the signal instead (waitForInput), and the file it was reading is given up.
#pragma once

namespace tool {

// Installs the handlers; call once at start, before any thread.
void catchInterrupts();
// The signal that arrived (SIGINT or SIGTERM), 0 while none has.
int interruptSignal();
// 130 for SIGINT, 143 for SIGTERM.
int interruptExitCode();

// Waits until a read from fd would not block (bytes, or the end), or a signal
// arrives: false then. Without the handlers installed it only waits. A signal that
// came before the call counts too, so no signal is missed between a check and the
// wait.
bool waitForInput(int fd);

}  // namespace tool

// SIGINT and SIGTERM end a run in order instead of killing it: the handler only
// notes the signal; batches stop taking files, let the running ones finish (so no
// temporary file is left), print what was done and exit 128 + the signal's number.
#pragma once

namespace tool {

// Installs the handlers; call once at start, before any thread.
void catchInterrupts();
// The signal that arrived (SIGINT or SIGTERM), 0 while none has.
int interruptSignal();
// 130 for SIGINT, 143 for SIGTERM.
int interruptExitCode();

}  // namespace tool

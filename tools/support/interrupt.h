// SIGINT and SIGTERM end a run in order instead of killing it: the handlers ask
// the archive layer to stop (vork/archive/stop.h), which batches, documents and
// waiting reads look at.
#pragma once

namespace vork::cli {

// Installs the handlers; call once at start, before any thread.
void catchInterrupts();

}  // namespace vork::cli

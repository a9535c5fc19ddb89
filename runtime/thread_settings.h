// The entry points' view of the thread settings: bring the calling thread's copy
// of the host's block up to date, and find it.
#pragma once

#include <cstdint>

#include "host/host_records.h"

namespace vork::detail {

// Brings the calling thread's context up to date from the host's block (may be null).
void syncThreadSettings(const ThreadSettings* block);

// The calling thread's context, made on first need; fallbackContext when none can be made.
ThreadSettings* currentContext();

// Fills a record with the module's defaults (I/O functions of the host kernel,
// settings words, temporary path); user data and kernelValue are left alone.
void setDefaultSettings(ThreadSettings* record);

}  // namespace vork::detail

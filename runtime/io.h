// File I/O indirection: every open, read, seek and close of the filter goes through
// the functions held in the calling thread's context, each with its own user-data
// word as the last argument. The shapes are those of the low-level file calls.
#pragma once

#include <cstdint>

#include "host/host_records.h"

namespace vork::detail {

// Each resolves the calling thread's context afresh and returns the function's
// result unchanged.
int32_t ioOpen(const char* fileName, int32_t flags, int32_t mode);
int32_t ioRead(int32_t handle, void* buffer, int32_t count);
int32_t ioSeek(int32_t handle, int32_t offset, int32_t origin);
int32_t ioClose(int32_t handle);

}  // namespace vork::detail

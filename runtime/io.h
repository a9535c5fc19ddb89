// File I/O indirection: every open, read, seek and close of the filter goes through
// the functions held in the calling thread's context, each with its own user-data
// word as the last argument. The shapes are those of the low-level file calls.
#pragma once

#include <cstdint>

#include "filter/callconv.h"

typedef int32_t(VORK_STDCALL* IoOpenFunction)(const char* fileName, int32_t flags, int32_t mode,
                                              uintptr_t userData);
typedef int32_t(VORK_STDCALL* IoReadFunction)(int32_t handle, void* buffer, int32_t count,
                                              uintptr_t userData);
typedef int32_t(VORK_STDCALL* IoSeekFunction)(int32_t handle, int32_t offset, int32_t origin,
                                              uintptr_t userData);
typedef int32_t(VORK_STDCALL* IoCloseFunction)(int32_t handle, uintptr_t userData);
// Carried with its user-data word and never called; its shape is the host's affair.
typedef int32_t(VORK_STDCALL* IoThirdFunction)(void);

// Positions 1 to 10 of a ThreadSettings record (offsets 4 to 43 on the host).
struct IoCallbacks {
    IoOpenFunction open;
    IoReadFunction read;
    IoThirdFunction third;
    IoSeekFunction seek;
    IoCloseFunction close;
    uintptr_t openData;
    uintptr_t readData;
    uintptr_t thirdData;
    uintptr_t seekData;
    uintptr_t closeData;
};

// Flags and mode that the decoder passes to ioOpen: binary read-only, read permission.
enum : int32_t { kOpenBinaryReadOnly = 0x8000, kOpenReadPermission = 0x100 };

// Each resolves the calling thread's context afresh and returns the function's
// result unchanged.
int32_t ioOpen(const char* fileName, int32_t flags, int32_t mode);
int32_t ioRead(int32_t handle, void* buffer, int32_t count);
int32_t ioSeek(int32_t handle, int32_t offset, int32_t origin);
int32_t ioClose(int32_t handle);

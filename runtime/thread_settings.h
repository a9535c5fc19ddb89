// The host's per-thread settings block and the module's per-thread copy of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "filter/callconv.h"
#include "runtime/io.h"

enum : uint32_t { kTempPathSize = 260, kThreadSettingsSize = 392 };

// One layout for the host's block, each thread's context and fallbackContext.
// Only the I/O callbacks are consulted; the rest is carried.
struct ThreadSettings {
    uint32_t hostWord0;             //   0  not used
    IoCallbacks io;                 //   4  copied from the host's block
    int32_t syncedWords[4];         //  44  copied from the host's block (defaults 7, 150, 150, 1)
    int32_t ownWords[5];            //  60  never taken from the host (defaults INT32_MAX, 0, 0, -100, 1)
    char tempPath[kTempPathSize];   //  80  from GetTempPathA
    uint8_t unused340[48];          // 340  not used
    uint32_t kernelValue;           // 388  from host kernel ordinal 98; the host's goes to ordinal 97
};

#ifdef VORK_HOST_LAYOUT
static_assert(offsetof(ThreadSettings, io) == 4, "ThreadSettings layout");
static_assert(offsetof(ThreadSettings, syncedWords) == 44, "ThreadSettings layout");
static_assert(offsetof(ThreadSettings, ownWords) == 60, "ThreadSettings layout");
static_assert(offsetof(ThreadSettings, tempPath) == 80, "ThreadSettings layout");
static_assert(offsetof(ThreadSettings, unused340) == 340, "ThreadSettings layout");
static_assert(offsetof(ThreadSettings, kernelValue) == 388, "ThreadSettings layout");
static_assert(sizeof(ThreadSettings) == kThreadSettingsSize, "ThreadSettings layout");
#endif

// Brings the calling thread's context up to date from the host's block (may be null).
void syncThreadSettings(const ThreadSettings* block);

// The calling thread's context, made on first need; fallbackContext when none can be made.
ThreadSettings* currentContext();

// Fills a record with the module's defaults (I/O functions of the host kernel,
// settings words, temporary path); user data and kernelValue are left alone.
void setDefaultSettings(ThreadSettings* record);

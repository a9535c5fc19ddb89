// The host's side of fltInfo and fltLoad natively, over a file held in memory:
// a thread settings block whose I/O functions read from the buffer and can split,
// fail or overstate reads and refuse the open; a row callback that checks every
// promise made about the rows it gets. Shared by the filter's fuzz target and the
// mutation test, so both hold the filter to the same promises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/host_records.h"

namespace memoryhost {

using vork::detail::FileInfoRecord;

// How the thread settings reach the filter.
enum class Settings {
    memoryBlock,  // a block with the memory I/O functions is given to both calls
    noBlock,      // null: the functions a block gave earlier stay in force
    kernelFile,   // a block with the host kernel's own functions, over a real file
};

struct Faults {
    int32_t headerSplit = 0;  // > 0: a read within the header returns at most this many bytes
    int32_t dataSplit = 0;    // > 0: a read of the coded data returns at most this many bytes
    int32_t failRead = 0;     // > 0: fltLoad's n-th read returns -1
    bool claimMore = false;   // a read of the coded data that fills the request reports one byte more
    bool failOpen = false;    // fltLoad's open returns -1
    int32_t failAllocation = 0;  // > 0: the stand-in kernel refuses fltLoad's n-th allocation
};

struct Bitmap {
    uint32_t width;
    int32_t height;
    uint32_t bytesPerLine;
};

struct Run {
    int32_t probeResult = 0;
    int32_t loadResult = 0;
    FileInfoRecord fileInfo{};  // as fltInfo left it, and as fltLoad was given it
    int32_t rowsDelivered = 0;
    int32_t openCalls = 0;  // fltLoad's opens tried, opens that succeeded and closes
    int32_t opens = 0;      // (memory I/O only)
    int32_t closes = 0;
    bool fileClosed = true;  // kernel file: no descriptor left open after the call
    // The stand-in kernel's ledger over both calls.
    int64_t allocations = 0;  // blocks handed out
    int64_t blocksLeft = 0;   // ... and not given back
    int64_t badFrees = 0;
    std::string broken;      // the first broken promise about a row; empty when none
};

// fltInfo on the open file, then fltLoad into `bitmap`. fileInfo.height is the
// header's when the probe accepts the file, else fileInfoHeight. Faults of the
// I/O apply to the memory I/O only (split reads to both calls); the refused
// allocation to fltLoad only. The thread's context is made
// before the ledger is first read, so a correct pair of calls leaves it as it was.
Run probeAndLoad(const uint8_t* file, size_t size, const Bitmap& bitmap, const Faults& faults,
                 Settings settings, uint32_t fileInfoHeight);

// True when the driver must refuse the geometry before allocating or opening anything.
bool geometryRefused(const Bitmap& bitmap);

}  // namespace memoryhost

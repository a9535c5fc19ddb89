// Test control of the stand-in host kernel: its allocation ledger, fault
// injection and the calls it has seen. The kernel's twelve exports stay exactly
// those of the host; tests reach this table instead through kernelControl().
//   native build: a plain function of the static library;
//   win32 build: VKERNEL.DLL publishes the table's address, at process attach, in
//   the environment variable VKERNEL_CONTROL (hex), read by kernelControl() in the
//   test host (tests/win32).
#pragma once

#include <cstdint>

namespace vork::detail {

struct BitmapRecord;

struct KernelLedger {
    int64_t liveBlocks;   // allocated and not yet freed
    int64_t liveBytes;
    int64_t allocations;  // successful allocations since the last reset
    int64_t frees;
    int64_t badFrees;     // frees of a block that is unknown, already freed or null
    int64_t failedAllocations;  // allocations refused by fault injection
};

struct KernelCallLog {
    int64_t firstContextCalls;      // ordinal 327
    int64_t newKernelValueCalls;    // ordinal 98
    int64_t applyKernelValueCalls;  // ordinal 97
    uint32_t lastAppliedValue;      // argument of the last ordinal 97 call
    int64_t paletteCalls;           // ordinal 126
    BitmapRecord* lastPaletteBitmap;
    uint8_t lastPalette[8];
    uint32_t lastPaletteParam;
};

struct KernelControl {
    // Zeroes the counters, the call log and the fault plan, and puts ordinal 98
    // back on its default values. Live blocks stay listed (a block allocated
    // before a reset may still be freed after it).
    void (*reset)();
    void (*ledger)(KernelLedger* out);
    void (*callLog)(KernelCallLog* out);
    // Refuse `count` allocations (282 and 285 alike) starting with the first-th
    // one counted from now (1 = the next one); count < 0 refuses all from there on.
    // first = 0 switches injection off.
    void (*failAllocations)(int64_t first, int64_t count);
    // The value that ordinal 98 returns from now on (default 0x98980000 + call
    // number, counted from 1 since the last reset).
    void (*setNewKernelValue)(uint32_t value);
};

const KernelControl* kernelControl();

}  // namespace vork::detail

// The stand-in host kernel for tests: the twelve functions the filter imports,
// with the behaviour the filter relies on, plus a ledger of every block it hands
// out, a plan of allocations to refuse and a log of the settings and palette
// calls. The file functions are the shared ones of kernel/host_files.cpp.
// Natively it is a static library; on Win32 it is VKERNEL.DLL (see vkernel_dll.cpp).
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "host/host_kernel.h"
#include "kernel/standin/kernel_control.h"
#include "kernel/standin/vkernel_internal.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <mutex>
#endif

namespace vork::detail {

namespace {

// One lock for the whole table: many decoding threads allocate and free at once.
#ifdef _WIN32
class TableLock {
public:
    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};
#else
using TableLock = std::mutex;
#endif

struct Guard {
    explicit Guard(TableLock& lock) : lock_(lock) { lock_.lock(); }
    ~Guard() { lock_.unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    TableLock& lock_;
};

// Fresh blocks are filled with this, so code that relies on the contents of a
// block from hostAlloc (which promises none) goes wrong visibly.
constexpr unsigned char kFreshFill = 0xA5;
constexpr uint32_t kDefaultKernelValueBase = 0x98980000u;

struct KernelState {
    TableLock lock;
    std::unordered_map<const void*, uint32_t> liveBlocks;  // block -> size
    int64_t liveBytes = 0;
    KernelLedger counters{};
    KernelCallLog calls{};
    // Fault plan: attempts are counted from the last failAllocations call.
    int64_t failFirst = 0;
    int64_t failCount = 0;
    int64_t attemptsSincePlan = 0;
    bool kernelValueSet = false;
    uint32_t kernelValue = 0;
};

// Never destroyed: frees may come late. The DLL makes it at process attach,
// before any thread can race to make it (this compiler's guards of local statics
// are not thread-safe on Win32).
KernelState& state() {
    static KernelState* s = new KernelState;
    return *s;
}

// Decides, under the lock, whether this allocation attempt is refused.
bool refuseThisAttempt(KernelState& s) {
    if (s.failFirst <= 0) return false;
    const int64_t attempt = ++s.attemptsSincePlan;
    if (attempt < s.failFirst) return false;
    return s.failCount < 0 || attempt < s.failFirst + s.failCount;
}

void* allocate(uint32_t size, bool zeroed) {
    KernelState& s = state();
    {
        Guard guard(s.lock);
        if (refuseThisAttempt(s)) {
            ++s.counters.failedAllocations;
            return nullptr;
        }
    }
    // A zero-byte request still gets a block of its own, so it can be told apart
    // from every other block and freed.
    void* block = std::malloc(size != 0 ? size : 1);
    if (block == nullptr) return nullptr;
    std::memset(block, zeroed ? 0 : kFreshFill, size);
    Guard guard(s.lock);
    s.liveBlocks[block] = size;
    s.liveBytes += size;
    ++s.counters.allocations;
    return block;
}

void controlReset() {
    KernelState& s = state();
    Guard guard(s.lock);
    s.counters = KernelLedger{};
    s.calls = KernelCallLog{};
    s.failFirst = 0;
    s.failCount = 0;
    s.attemptsSincePlan = 0;
    s.kernelValueSet = false;
    s.kernelValue = 0;
}

void controlLedger(KernelLedger* out) {
    KernelState& s = state();
    Guard guard(s.lock);
    *out = s.counters;
    out->liveBlocks = int64_t(s.liveBlocks.size());
    out->liveBytes = s.liveBytes;
}

void controlCallLog(KernelCallLog* out) {
    KernelState& s = state();
    Guard guard(s.lock);
    *out = s.calls;
}

void controlFailAllocations(int64_t first, int64_t count) {
    KernelState& s = state();
    Guard guard(s.lock);
    s.failFirst = first;
    s.failCount = count;
    s.attemptsSincePlan = 0;
}

void controlSetNewKernelValue(uint32_t value) {
    KernelState& s = state();
    Guard guard(s.lock);
    s.kernelValueSet = true;
    s.kernelValue = value;
}

const KernelControl kControl = {
    controlReset, controlLedger, controlCallLog, controlFailAllocations, controlSetNewKernelValue,
};


}  // namespace

const KernelControl* vkernelControlTable() { return &kControl; }

void vkernelInitialise() { state(); }

VORK_HOST_KERNEL_API void* VORK_STDCALL hostAlloc(uint32_t size) { return allocate(size, false); }

VORK_HOST_KERNEL_API void* VORK_STDCALL hostAllocZeroed(uint32_t size, uint32_t /*flags*/) { return allocate(size, true); }

VORK_HOST_KERNEL_API int32_t VORK_STDCALL hostFree(void* block) {
    KernelState& s = state();
    uint32_t size = 0;
    {
        Guard guard(s.lock);
        auto found = s.liveBlocks.find(block);
        if (found == s.liveBlocks.end()) {
            // Unknown, already freed or null: an error of the caller. The pointer is
            // not touched, so the test that provoked it survives to report it.
            ++s.counters.badFrees;
            return 0;
        }
        size = found->second;
        s.liveBlocks.erase(found);
        s.liveBytes -= size;
        ++s.counters.frees;
    }
    std::free(block);
    return 1;
}

VORK_HOST_KERNEL_API int32_t VORK_STDCALL hostSetPalette(BitmapRecord* bitmap, const uint8_t* palette, uint32_t paletteParam) {
    KernelState& s = state();
    Guard guard(s.lock);
    ++s.calls.paletteCalls;
    s.calls.lastPaletteBitmap = bitmap;
    std::memcpy(s.calls.lastPalette, palette, sizeof s.calls.lastPalette);
    s.calls.lastPaletteParam = paletteParam;
    return 1;
}

VORK_HOST_KERNEL_API uint32_t VORK_STDCALL hostNewKernelValue(void) {
    KernelState& s = state();
    Guard guard(s.lock);
    const int64_t call = ++s.calls.newKernelValueCalls;
    return s.kernelValueSet ? s.kernelValue : kDefaultKernelValueBase + uint32_t(call);
}

VORK_HOST_KERNEL_API int32_t VORK_STDCALL hostApplyKernelValue(uint32_t value) {
    KernelState& s = state();
    Guard guard(s.lock);
    ++s.calls.applyKernelValueCalls;
    s.calls.lastAppliedValue = value;
    return 1;
}

VORK_HOST_KERNEL_API int32_t VORK_STDCALL hostFirstContext(void) {
    KernelState& s = state();
    Guard guard(s.lock);
    ++s.calls.firstContextCalls;
    return 1;
}

}  // namespace vork::detail

/*
 * Runs fltInfo and then fltLoad over one file image and returns their results, the first broken
 * promise to the row callback and what was left allocated or open. The I/O functions in force
 * either read the image from memory, with faults injected on demand, or are the host's own,
 * reading a temporary copy. The memory functions share one MemoryFile per thread, reached through
 * the user data and reset for each run. Allocation counts are differences between two ledger
 * readings, so the thread's context has to exist before the first.
 */
#include "tests/filter/memory_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "filter/filter_entry.h"
#include "host/host_kernel.h"
#include "runtime/thread_settings.h"
#include "kernel/standin/kernel_control.h"

namespace memoryhost {
namespace {

using namespace vork::detail;

constexpr int32_t kHandle = 7;
constexpr size_t kHeaderBytes = 24;

// The file behind the memory I/O. One per thread and never moved: a block given
// once stays in the thread's context, user data and all, for calls given none.
struct MemoryFile {
    // Borrowed from the caller of probeAndLoad, which must keep it until the run ends.
    const uint8_t* data = nullptr;
    size_t size = 0;
    // Never above size, as memorySeek clamps it and memoryRead stops at the end; otherwise size -
    // position would wrap round.
    size_t position = 0;
    Faults faults;
    int32_t reads = 0;
    int32_t openCalls = 0;
    int32_t opens = 0;  // that succeeded
    int32_t closes = 0;
    bool countReads = false;  // only fltLoad's reads are counted for failRead
};

thread_local MemoryFile memoryFile;

MemoryFile* fileOf(uintptr_t userData) { return reinterpret_cast<MemoryFile*>(userData); }

int32_t VORK_STDCALL memoryOpen(const char*, int32_t, int32_t, uintptr_t userData) {
    MemoryFile* f = fileOf(userData);
    ++f->openCalls;
    if (f->faults.failOpen) return -1;
    ++f->opens;
    f->position = 0;
    return kHandle;
}

int32_t VORK_STDCALL memoryRead(int32_t handle, void* buffer, int32_t count, uintptr_t userData) {
    MemoryFile* f = fileOf(userData);
    if (handle != kHandle || count < 0) return -1;
    // The first counted read is number 1, so failRead 0 fails none and 3 fails the third alone.
    if (f->countReads && ++f->reads == f->faults.failRead) return -1;
    size_t n = std::min(size_t(count), f->size - f->position);
    const bool header = f->position < kHeaderBytes;
    // The read's start decides: one from offset 20 counts as header even if it runs past 24. With
    // headerSplit 10, a caller asking for the rest of 24 bytes gets 10, 10 and 4.
    const int32_t split = header ? f->faults.headerSplit : f->faults.dataSplit;
    if (split > 0) n = std::min(n, size_t(split));
    if (n > 0) std::memcpy(buffer, f->data + f->position, n);
    f->position += n;
    // Only a full data read overstates: 100 bytes asked for and copied are reported as 101, while
    // position moves by 100.
    if (f->faults.claimMore && !header && n > 0 && n == size_t(count)) return int32_t(n) + 1;
    return int32_t(n);
}

int32_t VORK_STDCALL memoryThird(void) { return 0; }

int32_t VORK_STDCALL memorySeek(int32_t handle, int32_t offset, int32_t origin, uintptr_t userData) {
    MemoryFile* f = fileOf(userData);
    if (handle != kHandle) return -1;
    const int64_t base = origin == 0 ? 0 : origin == 1 ? int64_t(f->position) : int64_t(f->size);
    // Summed in 64 bits so that a large offset cannot overflow; a target past the end stops at
    // size.
    const int64_t target = base + offset;
    if (target < 0) return -1;
    f->position = size_t(std::min<int64_t>(target, int64_t(f->size)));
    return int32_t(f->position);
}

int32_t VORK_STDCALL memoryClose(int32_t handle, uintptr_t userData) {
    MemoryFile* f = fileOf(userData);
    if (handle != kHandle) return -1;
    ++f->closes;
    return 0;
}

ThreadSettings memoryBlock() {
    ThreadSettings block{};
    const uintptr_t data = reinterpret_cast<uintptr_t>(&memoryFile);
    block.io = IoCallbacks{memoryOpen, memoryRead, memoryThird, memorySeek, memoryClose,
                           data, data, data, data, data};
    return block;
}

ThreadSettings kernelBlock() {
    ThreadSettings block{};
    block.io = IoCallbacks{hostOpen, hostRead, hostThirdIo, hostSeek, hostClose, 0, 0, 0, 0, 0};
    return block;
}

// The lowest free descriptor: a descriptor left open by a call moves it.
int lowestFreeDescriptor() {
    // dup gives the lowest number free: with 0 to 4 in use it gives 5, and 6 if a call has left 5
    // open.
    const int fd = dup(0);
    if (fd >= 0) close(fd);
    return fd;
}

std::string kernelFilePath() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/vork_memory_host_" +
           std::to_string(getpid()) + ".vork";
}

bool writeFile(const std::string& path, const uint8_t* data, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        // write may take only part, so the loop goes on from done; an empty file skips it and
        // counts as written.
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    close(fd);
    return done == size;
}

struct RowCheck {
    Run* run;
    FileInfoRecord* fileInfo;
    BitmapRecord* bitmap;
};

void breakPromise(Run* run, const std::string& what) {
    // The first breach is kept, since later ones may only follow from it.
    if (run->broken.empty()) run->broken = what;
}

int32_t VORK_STDCALL checkRow(FileInfoRecord* fileInfo, BitmapRecord* bitmap, uint8_t* row,
                              int32_t rowFlags, int32_t rowIndex, int32_t rowCount,
                              uintptr_t callbackData) {
    RowCheck* rowCheck = reinterpret_cast<RowCheck*>(callbackData);
    Run* run = rowCheck->run;
    auto check = [&](bool kept, const char* promise) {
        if (!kept) breakPromise(run, promise + std::string(" at row ") + std::to_string(rowIndex));
    };
    check(fileInfo == rowCheck->fileInfo && bitmap == rowCheck->bitmap, "records");
    // rowsDelivered is raised only at the end, so here it is the index this row must have.
    check(rowIndex == run->rowsDelivered, "row out of order");
    check(rowIndex < bitmap->height, "row beyond the bitmap");
    check(rowCount == 1, "row count");
    int32_t flags = 3;
    if (rowIndex == 0) flags += 4;
    // For a height of 0 the subtraction wraps to 0xFFFFFFFF, which no row index reaches, so no row
    // counts as last.
    if (uint32_t(rowIndex) == fileInfo->height - 1u) flags += 8;
    check(rowFlags == flags, "row flags");
    // The row holds bytesPerLine bytes and one more: both ends must be readable.
    volatile uint8_t ends = row[0];
    ends = ends ^ row[bitmap->bytesPerLine];
    (void)ends;
    ++run->rowsDelivered;
    return 0;
}

void fillPattern(void* data, size_t size, uint8_t seed) {
    uint8_t* bytes = static_cast<uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + 13 * i);
}

}  // namespace

bool geometryRefused(const Bitmap& bitmap) {
    const uint64_t bytesPerLine = bitmap.bytesPerLine;
    // A width of 100 needs 13 bytes, as 8 * 12 = 96 is too few. The second limit refuses 429496730
    // bytes per line, since five times that is 2147483650; the 64-bit type keeps the product from
    // wrapping.
    return uint64_t(bitmap.width) > 8 * bytesPerLine || 5 * bytesPerLine > 0x7FFFFFFF;
}

Run probeAndLoad(const uint8_t* file, size_t size, const Bitmap& bitmap, const Faults& faults,
                 Settings settings, uint32_t fileInfoHeight) {
    Run run;
    MemoryFile& f = memoryFile;
    ThreadSettings block = settings == Settings::kernelFile ? kernelBlock() : memoryBlock();
    ThreadSettings* given = settings == Settings::noBlock ? nullptr : &block;
    // Which functions the thread's context holds, as the last block given left it.
    static thread_local bool memoryInForce = false;
    // Needed on the thread's first run and after a run on a kernel file, whose functions would
    // otherwise still be in the context.
    if (settings == Settings::noBlock && !memoryInForce) {
        // A call given no block runs on the memory functions: a block given
        // before (with nothing to read) puts them in force.
        ThreadSettings first = memoryBlock();
        syncThreadSettings(&first);
    }
    memoryInForce = settings != Settings::kernelFile;
    currentContext();
    KernelLedger before{};
    kernelControl()->ledger(&before);
    // Assigned in place: the address stays the same, so user data already in the context still
    // holds.
    f = MemoryFile{};
    f.data = file;
    f.size = size;
    f.faults = faults;

    std::string path;
    int32_t handle = kHandle;
    const int freeBefore = lowestFreeDescriptor();
    if (settings == Settings::kernelFile) {
        path = kernelFilePath();
        if (!writeFile(path, file, size)) {
            run.broken = "cannot write " + path;
            return run;
        }
        handle = hostOpen(path.c_str(), 0x8000, 0x100, 0);
    }

    FileInfoRecord& info = run.fileInfo;
    fillPattern(&info, sizeof info, 0x5C);
    FilterInfoArgs infoArgs;
    fillPattern(&infoArgs, sizeof infoArgs, 0x21);
    infoArgs.handle = handle;
    infoArgs.fileInfo = &info;
    infoArgs.settings = given;
    run.probeResult = fltInfo(&infoArgs);
    if (settings == Settings::kernelFile) hostClose(handle, 0);
    // checkRow needs a known height for the last-row flag, and a failed probe may leave the fill
    // pattern there.
    if (run.probeResult != 1) info.height = fileInfoHeight;

    BitmapRecord record;
    fillPattern(&record, sizeof record, 0x3A);
    record.width = bitmap.width;
    record.height = bitmap.height;
    record.bytesPerLine = bitmap.bytesPerLine;
    RowCheck check{&run, &info, &record};
    FilterLoadArgs loadArgs;
    fillPattern(&loadArgs, sizeof loadArgs, 0x47);
    loadArgs.fileName = settings == Settings::kernelFile ? path.c_str() : "memory.vork";
    loadArgs.bitmap = &record;
    loadArgs.rowCallback = checkRow;
    loadArgs.callbackData = reinterpret_cast<uintptr_t>(&check);
    loadArgs.fileInfo = &info;
    loadArgs.settings = given;
    // Set after the probe, so failRead counts from the load's first read.
    f.countReads = true;
    // Armed for the load alone and disarmed right after, so the probe does not meet the fault.
    if (faults.failAllocation > 0) kernelControl()->failAllocations(faults.failAllocation, 1);
    run.loadResult = fltLoad(&loadArgs);
    kernelControl()->failAllocations(0, 0);
    f.countReads = false;
    KernelLedger after{};
    kernelControl()->ledger(&after);
    run.allocations = after.allocations - before.allocations;
    run.blocksLeft = after.liveBlocks - before.liveBlocks;
    run.badFrees = after.badFrees - before.badFrees;

    run.openCalls = f.openCalls;
    run.opens = f.opens;
    run.closes = f.closes;
    if (settings == Settings::kernelFile) {
        // The probe's handle is closed by now, so a changed number means the load left a
        // descriptor open.
        run.fileClosed = lowestFreeDescriptor() == freeBefore;
        unlink(path.c_str());
    }
    return run;
}

}  // namespace memoryhost

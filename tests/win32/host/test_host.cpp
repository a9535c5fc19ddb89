/*
 * Lets the Win32 tests act as the filter's host: it finds the DLL entry points and kernel
 * functions, builds argument records, collects decoded rows and writes input files. The lookups
 * run once per process and keep their outcome, failures included, in function-local statics. The
 * fixture's SetUp checks those outcomes, and the helpers that use the tables follow the pointers
 * without a check of their own. A load goes through prepareLoad, then runLoad, which leaves the
 * rows in the call's collector.
 */
#include "test_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// GetProcAddress gives every export one type; this turns it into the real one.
template <typename Function>
Function procAs(FARPROC proc) {
    // GCC's function-cast warning accepts void (*)() as a neutral type, so the cast takes two
    // steps.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(proc));
}

// Loading twice only counts a reference, so no guard is needed here.
HMODULE loadKernel() { return LoadLibraryA("VKERNEL.DLL"); }

std::string tempDirectory() {
    char buffer[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathA(sizeof buffer, buffer);
    // On success the length excludes the terminator; a larger value is the size that would have
    // been needed. Either failure falls back to the current directory, with the trailing backslash
    // uniquePath relies on.
    if (length == 0 || length > MAX_PATH) return ".\\";
    return std::string(buffer, length);
}

// The process id separates parallel test programs only; the same name used twice in one process
// gives the same path.
std::string uniquePath(const std::string& name) {
    return tempDirectory() + "vork_" + std::to_string(GetCurrentProcessId()) + "_" + name;
}

}  // namespace

// The harness may be first used from several threads at once, and this compiler's
// function-local statics are not guarded against that: each lookup runs once
// through the system's one-time initialisation.
template <typename Init>
BOOL WINAPI runInit(INIT_ONCE*, void* parameter, void**) {
    (*static_cast<Init*>(parameter))();
    // TRUE marks the initialisation as done even when the lookup found nothing, so a failed lookup
    // is not tried again.
    return TRUE;
}

template <typename Init>
void once(INIT_ONCE* flag, Init init) {
    // Passing the address of the local init works because the callback runs before this call
    // returns; other threads arriving meanwhile wait for it to finish.
    InitOnceExecuteOnce(flag, runInit<Init>, &init, nullptr);
}

const FilterDll* filterDll() {
    static FilterDll dll{};
    static INIT_ONCE loaded = INIT_ONCE_STATIC_INIT;
    once(&loaded, [] {
        dll.module = LoadLibraryA("vorkflt.dll");
        if (dll.module == nullptr) return;
        dll.fltInfo = procAs<FltInfoEntry>(GetProcAddress(dll.module, MAKEINTRESOURCEA(100)));
        dll.fltLoad = procAs<FltLoadEntry>(GetProcAddress(dll.module, MAKEINTRESOURCEA(101)));
        dll.fltInfoByName = procAs<FltInfoEntry>(GetProcAddress(dll.module, "fltInfo"));
        dll.fltLoadByName = procAs<FltLoadEntry>(GetProcAddress(dll.module, "fltLoad"));
        dll.dllMain = GetProcAddress(dll.module, MAKEINTRESOURCEA(1));
        // Two null pointers also compare equal, so the flag means something only when filterDll()
        // returns non-null.
        dll.sameByNameAndOrdinal = dll.fltInfo == dll.fltInfoByName && dll.fltLoad == dll.fltLoadByName;
    });
    // Neither a missing ordinal 1 nor a name/ordinal mismatch makes the result null; a test that
    // cares must look at dllMain and sameByNameAndOrdinal itself.
    const bool complete = dll.module != nullptr && dll.fltInfo != nullptr && dll.fltLoad != nullptr &&
                          dll.fltInfoByName != nullptr && dll.fltLoadByName != nullptr;
    return complete ? &dll : nullptr;
}

const KernelControl* vork::detail::kernelControl() {
    static const KernelControl* control = nullptr;
    static INIT_ONCE found = INIT_ONCE_STATIC_INIT;
    once(&found, [] {
        // The load must come first, because the DLL sets the variable read below.
        if (loadKernel() == nullptr) return;
        char value[32] = {};
        const DWORD length = GetEnvironmentVariableA("VKERNEL_CONTROL", value, sizeof value);
        // A length of 32 or more is the size needed, not the text's length, and means the value
        // did not fit.
        if (length == 0 || length >= sizeof value) return;
        control = reinterpret_cast<const KernelControl*>(std::strtoul(value, nullptr, 16));
    });
    return control;
}

const KernelFiles* kernelFiles() {
    static KernelFiles files{};
    static const KernelFiles* resolved = nullptr;
    static INIT_ONCE found = INIT_ONCE_STATIC_INIT;
    once(&found, [] {
        HMODULE kernel = loadKernel();
        if (kernel == nullptr) return;
        files.open = procAs<IoOpenFunction>(GetProcAddress(kernel, MAKEINTRESOURCEA(181)));
        files.read = procAs<IoReadFunction>(GetProcAddress(kernel, MAKEINTRESOURCEA(182)));
        files.third = procAs<IoThirdFunction>(GetProcAddress(kernel, MAKEINTRESOURCEA(185)));
        files.seek = procAs<IoSeekFunction>(GetProcAddress(kernel, MAKEINTRESOURCEA(184)));
        files.close = procAs<IoCloseFunction>(GetProcAddress(kernel, MAKEINTRESOURCEA(176)));
        // The table is published only when all five functions were found, so callers need no check
        // for each one.
        if (files.open && files.read && files.third && files.seek && files.close) resolved = &files;
    });
    return resolved;
}

int32_t hostOpenFile(const std::string& path) {
    return kernelFiles()->open(path.c_str(), kOpenBinaryReadOnly, kOpenReadPermission, 0);
}

int32_t hostFilePosition(int32_t handle) { return kernelFiles()->seek(handle, 0, 1, 0); }

void hostCloseFile(int32_t handle) { kernelFiles()->close(handle, 0); }

ThreadSettings defaultHostSettings() {
    ThreadSettings block;
    std::memset(&block, 0, sizeof block);
    const KernelFiles* files = kernelFiles();
    block.io.open = files->open;
    block.io.read = files->read;
    block.io.third = files->third;
    block.io.seek = files->seek;
    block.io.close = files->close;
    return block;
}

void fillPattern(void* data, size_t size, uint8_t seed) {
    uint8_t* bytes = static_cast<uint8_t*>(data);
    // The sum is cut to a byte: seed 0x31 gives 0x31, 0x38, 0x3F and so on. As 7 is odd, the
    // pattern repeats only after 256 bytes.
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + 7 * i);
}

FilterInfoArgs infoArgs(int32_t handle, FileInfoRecord* record, ThreadSettings* settings) {
    FilterInfoArgs args;
    fillPattern(&args, sizeof args, 0x31);
    args.handle = handle;
    args.fileInfo = record;
    args.settings = settings;
    return args;
}

int32_t VORK_STDCALL collectRow(FileInfoRecord* fileInfo, BitmapRecord* bitmap, uint8_t* row,
                                int32_t rowFlags, int32_t rowIndex, int32_t rowCount,
                                uintptr_t callbackData) {
    RowCollector* collector = reinterpret_cast<RowCollector*>(callbackData);
    CollectedRow collected;
    // The bytes are copied during the callback, so the collected row does not depend on the
    // filter's buffer afterwards. The two record pointers are stored as given, for comparison.
    collected.bytes.assign(row, row + bitmap->bytesPerLine);
    collected.rowFlags = rowFlags;
    collected.rowIndex = rowIndex;
    collected.rowCount = rowCount;
    collected.fileInfo = fileInfo;
    collected.bitmap = bitmap;
    collector->rows.push_back(std::move(collected));
    return collector->callbackResult;
}

// The arguments point into the call itself, which is why LoadCall cannot be copied. fileName and
// settings are kept as pointers too and must outlive runLoad.
void prepareLoad(LoadCall* call, const char* fileName, uint32_t width, int32_t height,
                 uint32_t bytesPerLine, ThreadSettings* settings, int32_t fileInfoHeight) {
    fillPattern(&call->bitmap, sizeof call->bitmap, 0x52);
    call->bitmap.width = width;
    call->bitmap.height = height;
    // One bit per pixel, rounded up to whole 32-bit words: width 33 gives 64 / 32 = 2 words, so 8
    // bytes.
    call->bitmap.bytesPerLine = bytesPerLine != 0 ? bytesPerLine : 4 * ((width + 31) / 32);
    call->bitmap.paletteParam = 0x5A5A1234;

    fillPattern(&call->fileInfo, sizeof call->fileInfo, 0x63);
    call->fileInfo.width = width;
    // Zero counts as a given height. With the default, a negative bitmap height wraps: -2 becomes
    // 0xFFFFFFFE.
    call->fileInfo.height = uint32_t(fileInfoHeight >= 0 ? fileInfoHeight : height);

    // This also puts callbackResult back to 1, so a test wanting another value sets it after
    // prepareLoad.
    call->collector = RowCollector{};

    fillPattern(&call->args, sizeof call->args, 0x74);
    call->args.fileName = fileName;
    call->args.bitmap = &call->bitmap;
    call->args.rowCallback = collectRow;
    call->args.callbackData = reinterpret_cast<uintptr_t>(&call->collector);
    call->args.fileInfo = &call->fileInfo;
    call->args.settings = settings;
}

int32_t runLoad(LoadCall* call) { return filterDll()->fltLoad(&call->args); }

std::vector<uint8_t> vorkHeader(uint16_t width, uint16_t height, uint8_t flags, uint16_t variant,
                                uint8_t version, const char* magic) {
    std::vector<uint8_t> header(24, 0);
    // Exactly four bytes are copied, so magic must have at least that many. Bytes 4 to 15 stay
    // zero, and the 16-bit fields go low byte first.
    std::memcpy(header.data(), magic, 4);
    header[16] = uint8_t(width);
    header[17] = uint8_t(width >> 8);
    header[18] = uint8_t(height);
    header[19] = uint8_t(height >> 8);
    header[20] = version;
    header[21] = flags;
    header[22] = uint8_t(variant);
    header[23] = uint8_t(variant >> 8);
    return header;
}

TempFile::TempFile(const std::string& name, const std::vector<uint8_t>& bytes) : path_(uniquePath(name)) {
    FILE* file = std::fopen(path_.c_str(), "wb");
    if (file == nullptr) {
        // ADD_FAILURE is used because the fatal assertions return from the function, which a
        // constructor does not allow; the test therefore carries on after a failure here.
        ADD_FAILURE() << "cannot create " << path_;
        return;
    }
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        ADD_FAILURE() << "cannot write " << path_;
    }
    std::fclose(file);
}

TempFile::~TempFile() { DeleteFileA(path_.c_str()); }

std::string missingFilePath() {
    const std::string path = uniquePath("does_not_exist.vork");
    // Removes a leftover from an earlier process that had the same id.
    DeleteFileA(path.c_str());
    return path;
}

KernelLedger kernelLedger() {
    KernelLedger ledger{};
    kernelControl()->ledger(&ledger);
    return ledger;
}

int64_t liveBlocks() { return kernelLedger().liveBlocks; }

void primeThreadContext() {
    TempFile empty("prime.bin", {});
    const int32_t handle = hostOpenFile(empty.path());
    FileInfoRecord record{};
    FilterInfoArgs args = infoArgs(handle, &record, nullptr);
    // The result is ignored: the call matters only for the context it leaves on this thread.
    filterDll()->fltInfo(&args);
    hostCloseFile(handle);
}

void HostTest::SetUp() {
    ASSERT_NE(filterDll(), nullptr) << "vorkflt.dll did not load or lacks an entry point";
    ASSERT_NE(kernelControl(), nullptr) << "VKERNEL.DLL did not publish its control table";
    ASSERT_NE(kernelFiles(), nullptr) << "VKERNEL.DLL lacks a file function";
    // Clears counts left by earlier tests; a derived fixture takes its baseline after this.
    kernelControl()->reset();
}

void HostTest::TearDown() {
    EXPECT_EQ(kernelLedger().badFrees, 0) << "a block was freed that the kernel did not hand out";
    // The check above is non-fatal, so this line still runs and no planned failure reaches the
    // next test.
    kernelControl()->failAllocations(0, 0);
}

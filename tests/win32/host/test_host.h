// The Win32 test host: plays the imaging toolkit around vorkflt.dll under Wine.
//
// Loading and entry points
//   filterDll()        loads vorkflt.dll (LoadLibraryA, once per process) and
//                      resolves fltInfo/fltLoad by ordinal (100/101) and by name,
//                      DllMain by ordinal 1; null when anything is missing.
//                      FilterDll::sameByNameAndOrdinal tells whether both ways
//                      gave the same addresses.
//   kernelControl()    the stand-in VKERNEL.DLL's control table (ledger, fault
//                      plan, call log; vkernel/kernel_control.h), found through
//                      the VKERNEL_CONTROL environment variable the DLL sets.
//   kernelFiles()      VKERNEL.DLL's own file functions, by ordinal (181 open,
//                      182 read, 185 third, 184 seek, 176 close), as the host
//                      kernel hands them out; hostOpenFile / hostFilePosition /
//                      hostCloseFile are shorthands over them.
//   defaultHostSettings()  a ThreadSettings block as a host would pass it: the
//                      kernel's file functions, user data 0, everything else 0.
//
// Records: every record is filled with a byte pattern first (fillPattern), then
// the fields the host owns are set, so a test can compare whole records to find
// stray writes. Their layouts are those of filter/host_records.h, whose offsets
// are checked at compile time on this target.
//   infoArgs(handle, record, settings)     a FilterInfoArgs for fltInfo.
//   LoadCall + prepareLoad(...)            a FilterLoadArgs with its BitmapRecord,
//                      FileInfoRecord and a RowCollector behind the RowCallback;
//                      runLoad(call) calls fltLoad.
//   RowCollector       copies bytesPerLine bytes of every row handed to the
//                      RowCallback, with rowFlags, rowIndex, rowCount and the
//                      record pointers it was given; its callback returns
//                      `callbackResult` (ignored by the filter).
//
// Files and memory
//   TempFile           a file in the Wine temporary directory, unique to the
//                      process, removed when the object goes; vorkHeader() makes
//                      the 24 header bytes.
//   HostTest           GoogleTest fixture: loads the DLL (fatal if it cannot),
//                      resets the kernel's counters and fault plan, and at the end
//                      expects no bad free and switches fault injection off.
//   primeThreadContext()  one fltInfo call on an empty file, so the calling
//                      thread's context exists and later ledger deltas show only
//                      what a call itself allocated; liveBlocks() reads the ledger.
//
// Threads: every function here may be called from any thread (the first lookups
// run once, through the system's one-time initialisation); GoogleTest assertions
// from worker threads work (see std_threads_shim.h).
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_records.h"
#include "host/host_records.h"
#include "kernel/standin/kernel_control.h"

using namespace vork::detail;

typedef int32_t(VORK_STDCALL* FltInfoEntry)(FilterInfoArgs* args);
typedef int32_t(VORK_STDCALL* FltLoadEntry)(FilterLoadArgs* args);

struct FilterDll {
    HMODULE module;
    FltInfoEntry fltInfo;  // by ordinal 100
    FltLoadEntry fltLoad;  // by ordinal 101
    FltInfoEntry fltInfoByName;
    FltLoadEntry fltLoadByName;
    FARPROC dllMain;       // by ordinal 1
    bool sameByNameAndOrdinal;
};

const FilterDll* filterDll();

struct KernelFiles {
    IoOpenFunction open;
    IoReadFunction read;
    IoThirdFunction third;
    IoSeekFunction seek;
    IoCloseFunction close;
};

const KernelFiles* kernelFiles();
int32_t hostOpenFile(const std::string& path);  // flags 0x8000, mode 0x100
int32_t hostFilePosition(int32_t handle);
void hostCloseFile(int32_t handle);

ThreadSettings defaultHostSettings();

void fillPattern(void* data, size_t size, uint8_t seed);

FilterInfoArgs infoArgs(int32_t handle, FileInfoRecord* record, ThreadSettings* settings);

struct CollectedRow {
    std::vector<uint8_t> bytes;
    int32_t rowFlags;
    int32_t rowIndex;
    int32_t rowCount;
    FileInfoRecord* fileInfo;
    BitmapRecord* bitmap;
};

struct RowCollector {
    std::vector<CollectedRow> rows;
    int32_t callbackResult = 1;
};

int32_t VORK_STDCALL collectRow(FileInfoRecord* fileInfo, BitmapRecord* bitmap, uint8_t* row,
                                int32_t rowFlags, int32_t rowIndex, int32_t rowCount,
                                uintptr_t callbackData);

struct LoadCall {
    FilterLoadArgs args;
    BitmapRecord bitmap;
    FileInfoRecord fileInfo;
    RowCollector collector;

    LoadCall() = default;
    LoadCall(const LoadCall&) = delete;
    LoadCall& operator=(const LoadCall&) = delete;
};

// bytesPerLine 0 pads rows to 4 bytes; fileInfoHeight < 0 takes the bitmap's height.
void prepareLoad(LoadCall* call, const char* fileName, uint32_t width, int32_t height,
                 uint32_t bytesPerLine = 0, ThreadSettings* settings = nullptr,
                 int32_t fileInfoHeight = -1);
int32_t runLoad(LoadCall* call);

std::vector<uint8_t> vorkHeader(uint16_t width, uint16_t height, uint8_t flags = 0,
                                uint16_t variant = 0, uint8_t version = 1,
                                const char* magic = "VORK");

class TempFile {
public:
    TempFile(const std::string& name, const std::vector<uint8_t>& bytes);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }
    const char* c_str() const { return path_.c_str(); }

private:
    std::string path_;
};

// A path in the temporary directory that no file has.
std::string missingFilePath();

KernelLedger kernelLedger();
int64_t liveBlocks();
void primeThreadContext();

class HostTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

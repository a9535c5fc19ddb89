// The records, the I/O functions and the row callback shared with the host. Their layouts belong to
// the host: on the 32-bit target every offset below is fixed and checked. Words
// that this module neither reads nor writes are kept as opaque padding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/callconv.h"

namespace vork::detail {

// Filled by fltInfo once a header has passed its checks; only the named fields
// are ever written.
struct FileInfoRecord {
    uint32_t hostWord0;         //  0
    uint32_t format;            //  4  31
    uint32_t hostWords8[4];     //  8..23
    uint32_t width;             // 24  header width, zero-extended
    uint32_t height;            // 28  header height, zero-extended
    uint32_t bitsPerPixel;      // 32  1
    uint32_t hostWord36;        // 36
    uint32_t imageSize;         // 40  rows padded to 4 bytes, times height
    char compression[20];       // 44  "VORK Proprietary" + NUL; bytes 61..63 stay the host's
    uint32_t orientation;       // 64  4 or 1
    uint32_t infoWord68;        // 68  0
    uint32_t infoWord72;        // 72  1
};

// The bitmap that receives the decoded rows.
struct BitmapRecord {
    uint32_t hostWords0[3];     //  0..11
    uint32_t width;             // 12  pixels per row
    int32_t height;             // 16  rows, signed
    uint32_t hostWord20;        // 20
    uint32_t bytesPerLine;      // 24  bytes of one row
    uint32_t hostWords28[3];    // 28..39
    uint32_t paletteParam;      // 40  handed back to hostSetPalette unchanged
    uint32_t hostWord44;        // 44
    uint32_t orientation;       // 48  written by the decoder
};

// Called once per delivered row; its result is ignored.
typedef int32_t(VORK_STDCALL* RowCallback)(FileInfoRecord* fileInfo, BitmapRecord* bitmap,
                                           uint8_t* row, int32_t rowFlags, int32_t rowIndex,
                                           int32_t rowCount, uintptr_t callbackData);

// ---------------------------------------------------------------- file I/O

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

// Flags and mode that the decoder passes to the open function: binary read-only, read permission.
enum : int32_t { kOpenBinaryReadOnly = 0x8000, kOpenReadPermission = 0x100 };

// ---------------------------------------------------------------- thread settings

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

// ---------------------------------------------------------------- entry point arguments

// The single argument of fltInfo.
struct FilterInfoArgs {
    uint32_t hostWord0;            //  0
    int32_t handle;                //  4  file opened by the host
    FileInfoRecord* fileInfo;      //  8
    uint32_t hostWords12[12];      // 12..59
    ThreadSettings* settings;      // 60  may be null
};

// The single argument of fltLoad.
struct FilterLoadArgs {
    const char* fileName;          //    0
    BitmapRecord* bitmap;          //    4
    uint32_t hostWord8;            //    8
    RowCallback rowCallback;       //   12
    uintptr_t callbackData;        //   16  opaque, last argument of every callback
    uint8_t hostBytes20[68];       //   20..87
    FileInfoRecord* fileInfo;      //   88
    uint8_t hostBytes92[1660];     //   92..1751
    ThreadSettings* settings;      // 1752  may be null
};

#ifdef VORK_HOST_LAYOUT
static_assert(offsetof(FileInfoRecord, format) == 4, "FileInfoRecord layout");
static_assert(offsetof(FileInfoRecord, width) == 24, "FileInfoRecord layout");
static_assert(offsetof(FileInfoRecord, height) == 28, "FileInfoRecord layout");
static_assert(offsetof(FileInfoRecord, bitsPerPixel) == 32, "FileInfoRecord layout");
static_assert(offsetof(FileInfoRecord, imageSize) == 40, "FileInfoRecord layout");
static_assert(offsetof(FileInfoRecord, compression) == 44, "FileInfoRecord layout");
static_assert(offsetof(FileInfoRecord, orientation) == 64, "FileInfoRecord layout");
static_assert(offsetof(FileInfoRecord, infoWord68) == 68, "FileInfoRecord layout");
static_assert(offsetof(FileInfoRecord, infoWord72) == 72, "FileInfoRecord layout");

static_assert(offsetof(BitmapRecord, width) == 12, "BitmapRecord layout");
static_assert(offsetof(BitmapRecord, height) == 16, "BitmapRecord layout");
static_assert(offsetof(BitmapRecord, bytesPerLine) == 24, "BitmapRecord layout");
static_assert(offsetof(BitmapRecord, paletteParam) == 40, "BitmapRecord layout");
static_assert(offsetof(BitmapRecord, orientation) == 48, "BitmapRecord layout");

static_assert(offsetof(FilterInfoArgs, handle) == 4, "FilterInfoArgs layout");
static_assert(offsetof(FilterInfoArgs, fileInfo) == 8, "FilterInfoArgs layout");
static_assert(offsetof(FilterInfoArgs, settings) == 60, "FilterInfoArgs layout");

static_assert(offsetof(FilterLoadArgs, fileName) == 0, "FilterLoadArgs layout");
static_assert(offsetof(FilterLoadArgs, bitmap) == 4, "FilterLoadArgs layout");
static_assert(offsetof(FilterLoadArgs, rowCallback) == 12, "FilterLoadArgs layout");
static_assert(offsetof(FilterLoadArgs, callbackData) == 16, "FilterLoadArgs layout");
static_assert(offsetof(FilterLoadArgs, fileInfo) == 88, "FilterLoadArgs layout");
static_assert(offsetof(FilterLoadArgs, settings) == 1752, "FilterLoadArgs layout");
static_assert(sizeof(uintptr_t) == 4 && sizeof(void*) == 4, "32-bit words");
#endif

}  // namespace vork::detail

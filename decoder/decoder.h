// The decoder core's face: decode one file into rows, through I/O and output
// functions that the caller supplies. The filter binds them to the thread's I/O
// settings and the host's bitmap; the tool, tests and benchmarks to their own.
// All memory comes from the host kernel's allocator and is given back on every path.
#pragma once

#include <cstdint>

namespace vork::detail {

// Results, as fltLoad returns them.
enum : int32_t {
    kDecodeOk = 1,            // all rows decoded, or the coded data ended early
    kDecodeInvalid = 0,       // invalid coded data, or a bitmap geometry refused before decoding
    kDecodeNoMemory = -1,     // the host kernel had no memory to give
    kDecodeShortHeader = -7,  // a header read came up short
    kDecodeOpenFailed = -14,  // the file did not open
};

// Row flags handed with every row.
enum : int32_t {
    kRowFlagsAlways = 3,  // 1 + 2, on every row
    kRowFlagFirst = 4,    // rowIndex 0
    kRowFlagLast = 8,     // rowIndex == the FileInfoRecord's height - 1
};

// The low-level file functions, with the shapes of open/read/close.
struct DecoderIo {
    int32_t (*open)(void* context, const char* fileName, int32_t flags, int32_t mode);
    int32_t (*read)(void* context, int32_t handle, uint8_t* buffer, int32_t count);
    int32_t (*close)(void* context, int32_t handle);
    void* context;
};

// Where the rows go. The geometry is read once, before anything is allocated.
struct DecoderOutput {
    uint32_t width;         // pixels per row, at most 8 x bytesPerLine
    int32_t height;         // rows to deliver; 0 or less delivers none
    uint32_t bytesPerLine;  // 5 x bytesPerLine must fit a signed 32-bit count
    int32_t lastRowHeight;  // the FileInfoRecord's height: the row at lastRowHeight - 1 gets flag 8
    void (*setOrientation)(void* context, uint32_t orientation);
    void (*setPalette)(void* context, const uint8_t palette[8]);
    // row holds bytesPerLine bytes (plus one the decoder owns), MSB = leftmost pixel.
    void (*deliverRow)(void* context, uint8_t* row, int32_t rowFlags, int32_t rowIndex);
    void* context;
};

// Why a decode ended, for callers that want more than the result code.
enum EndReason : int32_t {
    kEndComplete = 0,       // every planned row was coded
    kEndDataExhausted = 1,  // the coded data ended before the last row was complete
    kEndInvalidMode = 2,    // a mode value above 10
    kEndTreeOverflow = 3,   // an escape asked for more than a tree can hold
    kEndBadGeometry = 4,    // refused before decoding: width or bytesPerLine out of range
    kEndNoMemory = 5,
    kEndShortHeader = 6,
    kEndOpenFailed = 7,
};

struct DecodeReport {
    int32_t result;         // as returned
    EndReason end;
    int32_t rowsDelivered;  // rows handed to deliverRow
    int32_t rowsCoded;      // rows taken from the coded data (a flagged pair counts once)
    int32_t failedRow;      // index of the row being coded when the decode ended early or failed, else -1
    uint8_t header[24];     // the header as read (valid when result is not -1 or -14)
};

// Decodes fileName; report may be null.
int32_t decodeImage(const char* fileName, const DecoderIo* io, const DecoderOutput* output,
                    DecodeReport* report);

}  // namespace vork::detail

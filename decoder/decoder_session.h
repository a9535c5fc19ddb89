// A decode taken one row pair at a time, for callers that pull rows rather than
// take them all in one call (the library's streaming decoder). decodeImage is
// decoderBegin, decoderStep until it returns false, and decoderEnd; a caller may
// stop stepping at any point and still must call decoderEnd, which gives every
// block back and closes the file.
#pragma once

#include <cstdint>

#include "decoder/decoder.h"
#include "decoder/decoder_state.h"
#include "decoder/row_coder.h"

namespace vork::detail {

struct DecoderSession {
    // Fixed for the decode.
    const DecoderIo* io;
    const DecoderOutput* output;
    DecodeReport* report;
    RowGeometry geometry;
    int32_t handle;   // -1 while the file is not open
    int32_t pairs;    // row pairs to code, the last one a half pair when the height is odd
    int32_t half;     // height / 2: the index of that half pair
    bool pairFlags;   // a flag bit ahead of every full pair

    // Memory from the host kernel; null until allocated.
    DecoderState state;
    uint8_t* buffers[3];

    // Progress: the rows and their change lists (listed is null for rows too wide
    // to list, else &lists).
    uint8_t* currentRow;
    uint8_t* referenceRow;
    uint16_t changeLists[2][1 + kChangeListSize];
    ChangeLists lists;
    const ChangeLists* listed;
    int32_t pairIndex;
    int32_t result;   // what decodeImage returns
    bool running;     // decoderStep has pairs left to code
};

// The change list of the row being delivered, for an output's deliverRow that
// wants it (the row's flips, palette index 1 before the row, ended by entries of
// the width); null when rows are too wide to list. Valid during deliverRow only.
inline const uint16_t* deliveredChanges(const DecoderSession* session) {
    return session->listed != nullptr ? session->lists.current : nullptr;
}

// Checks the geometry, allocates, opens the file and reads the header. Returns
// kDecodeOk when stepping may start; any other result ends the decode there
// (decoderEnd still cleans up). report may not be null.
int32_t decoderBegin(DecoderSession* session, const char* fileName, const DecoderIo* io,
                     const DecoderOutput* output, DecodeReport* report);
// Codes the next row pair and hands its rows to the output: one or two rows, none
// when the data ended before it. Returns false once the decode has ended.
bool decoderStep(DecoderSession* session);
// Frees everything, closes the file, completes the report; returns the result.
int32_t decoderEnd(DecoderSession* session);

}  // namespace vork::detail

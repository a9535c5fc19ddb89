// Decoding a file held in memory through the decoder core, collecting every row.
#pragma once

#include <cstdint>
#include <vector>

#include "decoder/decoder.h"

using namespace vork::detail;

struct CollectedRow {
    std::vector<uint8_t> bytes;  // bytesPerLine bytes
    int32_t rowFlags;
    int32_t rowIndex;
};

struct MemoryDecode {
    int32_t result = 0;
    DecodeReport report{};
    std::vector<CollectedRow> rows;
    uint32_t orientation = 0;
    std::vector<uint8_t> palette;
    std::vector<int32_t> readRequests;  // every read of the coded data, in order
    int32_t opens = 0, closes = 0;
};

struct MemoryDecodeOptions {
    int32_t readSplit = 0;    // > 0: reads of the coded data return at most this many bytes
    bool failOpen = false;
    int32_t lastRowHeight = -1;  // -1: the bitmap height
};

MemoryDecode decodeInMemory(const std::vector<uint8_t>& file, uint32_t width, int32_t height,
                            uint32_t bytesPerLine, const MemoryDecodeOptions& options = {});

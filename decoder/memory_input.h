// Coded data held in memory, read through the decoder's file functions: the one
// adapter that the library, the benchmarks and the tests decode buffers with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/decoder.h"

namespace vork::detail {

struct MemoryInput {
    // The whole file, header included; the buffer outlives the decode.
    const uint8_t* data = nullptr;
    size_t size = 0;
    // > 0: a read after the header returns at most this many bytes, as a slow
    // stream would.
    int32_t readLimit = 0;
    bool failOpen = false;  // the open fails, as for a missing file
    // Called before every read with the count asked for and the position it
    // reads from; for callers that watch the decoder's reads. May be null.
    void (*watchRead)(void* watcher, int32_t count, size_t position) = nullptr;
    void* watcher = nullptr;

    // Kept by the functions.
    size_t position = 0;
    int32_t opens = 0;
    int32_t closes = 0;
};

// File functions over input; the result's context is input.
DecoderIo memoryInputIo(MemoryInput* input);

}  // namespace vork::detail

/*
 * Serves a caller's byte buffer through the decoder's file functions: opening rewinds the
 * position, reads copy from it and advance it, and closing only counts.
 */
#include "decoder/memory_input.h"

#include <cstring>

#include "format/header.h"

namespace vork::detail {

namespace {

int32_t openInput(void* context, const char*, int32_t, int32_t) {
    auto* input = static_cast<MemoryInput*>(context);
    ++input->opens;
    if (input->failOpen) return -1;
    input->position = 0;
    return 3;
}

int32_t readInput(void* context, int32_t, uint8_t* buffer, int32_t count) {
    auto* input = static_cast<MemoryInput*>(context);
    if (input->watchRead != nullptr) input->watchRead(input->watcher, count, input->position);
    if (count <= 0) return 0;
    size_t take = input->size - input->position;
    if (take > size_t(count)) take = size_t(count);
    // The limit goes by where the read starts, so one begun inside the header is not shortened;
    // with readLimit 5, a later read of 64 gives at most 5.
    if (input->readLimit > 0 && input->position >= kHeaderSize && take > size_t(input->readLimit)) {
        take = size_t(input->readLimit);
    }
    // At the end of the data take is 0, and the read returns 0.
    if (take != 0) std::memcpy(buffer, input->data + input->position, take);
    input->position += take;
    return int32_t(take);
}

int32_t closeInput(void* context, int32_t) {
    ++static_cast<MemoryInput*>(context)->closes;
    return 0;
}

}  // namespace

DecoderIo memoryInputIo(MemoryInput* input) { return DecoderIo{openInput, readInput, closeInput, input}; }

}  // namespace vork::detail

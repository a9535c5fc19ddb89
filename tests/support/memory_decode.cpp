/*
 * Runs the decoder core over a byte vector and gathers all it delivers in one MemoryDecode. The
 * input reports its reads to recordRead, and the output callbacks reach the result through the
 * Sink passed as their context. These pointers lead to locals of decodeInMemory, so they are valid
 * during that call only.
 */
#include "memory_decode.h"

#include "decoder/memory_input.h"
#include "format/header.h"

using namespace vork::detail;

namespace {

// The reads of the coded data, after the header.
void recordRead(void* watcher, int32_t count, size_t position) {
    // Judged by where a read starts: one that begins inside the header is left out even if it runs
    // past it.
    if (position >= kHeaderSize) static_cast<MemoryDecode*>(watcher)->readRequests.push_back(count);
}

// deliverRow gets a bare pointer, so the row length has to travel with the context.
struct Sink {
    MemoryDecode* out;
    uint32_t bytesPerLine;
};

void setOrientation(void* context, uint32_t orientation) { static_cast<Sink*>(context)->out->orientation = orientation; }

void setPalette(void* context, const uint8_t palette[8]) {
    static_cast<Sink*>(context)->out->palette.assign(palette, palette + 8);
}

void deliverRow(void* context, uint8_t* row, int32_t rowFlags, int32_t rowIndex) {
    auto* sink = static_cast<Sink*>(context);
    sink->out->rows.push_back({std::vector<uint8_t>(row, row + sink->bytesPerLine), rowFlags, rowIndex});
}

}  // namespace

MemoryDecode decodeInMemory(const std::vector<uint8_t>& file, uint32_t width, int32_t height,
                            uint32_t bytesPerLine, const MemoryDecodeOptions& options) {
    MemoryDecode out;
    MemoryInput input;
    input.data = file.data();
    input.size = file.size();
    input.readLimit = options.readSplit;
    input.failOpen = options.failOpen;
    input.watchRead = recordRead;
    input.watcher = &out;
    Sink sink{&out, bytesPerLine};
    const DecoderIo io = memoryInputIo(&input);
    const DecoderOutput output{width, height, bytesPerLine,
                               options.lastRowHeight < 0 ? height : options.lastRowHeight,
                               &setOrientation, &setPalette, &deliverRow, &sink};
    out.result = decodeImage("memory", &io, &output, &out.report);
    // Copied whatever the result, so a test can compare opens with closes after a failed decode
    // too.
    out.opens = input.opens;
    out.closes = input.closes;
    return out;
}

/*
 * Runs the decoder over a file held in memory and records what it does: how often it opens and
 * closes the file, what it asks to read, and the rows, palette and orientation it hands out.
 * decodeInMemory builds two callback tables for decodeImage. The input callbacks share a Source,
 * the output callbacks a Sink, and both write into the same MemoryDecode.
 */
#include "memory_decode.h"

#include <algorithm>

namespace {

struct Source {
    const std::vector<uint8_t>* file;
    size_t pos = 0;
    const MemoryDecodeOptions* options;
    MemoryDecode* out;
};

int32_t openFile(void* context, const char*, int32_t, int32_t) {
    auto* s = static_cast<Source*>(context);
    ++s->out->opens;
    return s->options->failOpen ? -1 : 5;
}

int32_t readFile(void* context, int32_t, uint8_t* buffer, int32_t count) {
    auto* s = static_cast<Source*>(context);
    size_t n = std::min(size_t(std::max(count, 0)), s->file->size() - s->pos);
    // A read that starts before offset 24, inside the header, is neither recorded nor shortened.
    // The count is logged as asked for, before the cut: with enough data left, a request for 40
    // under readSplit 7 logs 40 and returns 7.
    if (s->pos >= 24) {
        s->out->readRequests.push_back(count);
        if (s->options->readSplit > 0) n = std::min(n, size_t(s->options->readSplit));
    }
    std::copy_n(s->file->begin() + long(s->pos), n, buffer);
    s->pos += n;
    return int32_t(n);
}

int32_t closeFile(void* context, int32_t) {
    ++static_cast<Source*>(context)->out->closes;
    return 0;
}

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
    // Both contexts hold pointers to this local and to the caller's file, so they serve for this
    // one call.
    Source source{&file, 0, &options, &out};
    Sink sink{&out, bytesPerLine};
    const DecoderIo io{&openFile, &readFile, &closeFile, &source};
    const DecoderOutput output{width, height, bytesPerLine,
                               options.lastRowHeight < 0 ? height : options.lastRowHeight,
                               &setOrientation, &setPalette, &deliverRow, &sink};
    out.result = decodeImage("memory", &io, &output, &out.report);
    return out;
}

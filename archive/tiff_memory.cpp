/*
 * Gives libtiff a file in memory through client callbacks that read, write and seek on a
 * MemoryTiff passed as the handle. They share its position, and input, when set, makes it
 * read-only. TiffMessages supplies the open options, whose handlers keep the last error and drop
 * warnings; it has to be made before openMemoryTiff is called.
 */
#include "tiff_memory.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace vork::detail {

namespace {

const uint8_t* dataOf(const MemoryTiff& file) { return file.input != nullptr ? file.input : file.bytes.data(); }
uint64_t sizeOf(const MemoryTiff& file) { return file.input != nullptr ? file.inputSize : file.bytes.size(); }

tmsize_t memoryRead(thandle_t handle, void* buffer, tmsize_t size) {
    auto* file = static_cast<MemoryTiff*>(handle);
    const uint64_t total = sizeOf(*file);
    if (size <= 0 || file->position >= total) return 0;
    const uint64_t take = std::min<uint64_t>(uint64_t(size), total - file->position);
    std::memcpy(buffer, dataOf(*file) + file->position, std::size_t(take));
    file->position += take;
    return tmsize_t(take);
}

tmsize_t memoryWrite(thandle_t handle, void* buffer, tmsize_t size) {
    auto* file = static_cast<MemoryTiff*>(handle);
    if (file->input != nullptr || size < 0) return -1;
    if (size == 0) return 0;
    // A seek may have left the position past the end; resize then fills the gap with zeros. With 8
    // bytes and position 12, a write of 4 gives 16 bytes, 8 to 11 being zero.
    const uint64_t end = file->position + uint64_t(size);
    try {
        if (end > file->bytes.size()) file->bytes.resize(std::size_t(end));
    } catch (const std::bad_alloc&) {
        return -1;  // libtiff reports a failed write
    }
    std::memcpy(file->bytes.data() + file->position, buffer, std::size_t(size));
    file->position = end;
    return size;
}

toff_t memorySeek(thandle_t handle, toff_t offset, int whence) {
    auto* file = static_cast<MemoryTiff*>(handle);
    uint64_t base = 0;
    if (whence == SEEK_CUR) base = file->position;
    if (whence == SEEK_END) base = sizeOf(*file);
    // Unsigned wraparound makes a negative offset work: -8 from the end of 100 bytes gives 92.
    file->position = base + offset;
    return file->position;
}

// The caller owns the MemoryTiff, so what was written stays in bytes after the TIFF is closed.
int memoryClose(thandle_t) { return 0; }
toff_t memorySize(thandle_t handle) { return sizeOf(*static_cast<MemoryTiff*>(handle)); }
// No mapping is offered, so libtiff reads through memoryRead.
int memoryMap(thandle_t, void**, toff_t*) { return 0; }
void memoryUnmap(thandle_t, void*, toff_t) {}

int keep(TIFF*, void* user, const char* module, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    auto* error = static_cast<std::string*>(user);
    *error = module != nullptr && *module != 0 ? std::string(module) + ": " + text : text;
    return 1;  // handled: the process-wide handler is not called
}

int ignore(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

TiffMessages::TiffMessages() : options_(TIFFOpenOptionsAlloc()) {
    // libtiff gets the address of error_, so the object mustn't move.
    TIFFOpenOptionsSetErrorHandlerExtR(options_, keep, &error_);
    TIFFOpenOptionsSetWarningHandlerExtR(options_, ignore, nullptr);
}

TiffMessages::~TiffMessages() { TIFFOpenOptionsFree(options_); }

TIFF* openMemoryTiff(MemoryTiff* file, const char* mode, TiffMessages* messages) {
    return TIFFClientOpenExt("memory", mode, file, memoryRead, memoryWrite, memorySeek, memoryClose,
                             memorySize, memoryMap, memoryUnmap, messages->options());
}

}  // namespace vork::detail

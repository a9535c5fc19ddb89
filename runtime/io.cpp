// File I/O through the calling thread's context: resolved afresh on every call,
// so functions installed by a later syncThreadSettings take effect at once. The
// function runs with no lock held.
#include "runtime/io.h"

#include "runtime/thread_settings.h"

namespace vork::detail {

int32_t ioOpen(const char* fileName, int32_t flags, int32_t mode) {
    const IoCallbacks& io = currentContext()->io;
    return io.open(fileName, flags, mode, io.openData);
}

int32_t ioRead(int32_t handle, void* buffer, int32_t count) {
    const IoCallbacks& io = currentContext()->io;
    return io.read(handle, buffer, count, io.readData);
}

int32_t ioSeek(int32_t handle, int32_t offset, int32_t origin) {
    const IoCallbacks& io = currentContext()->io;
    return io.seek(handle, offset, origin, io.seekData);
}

int32_t ioClose(int32_t handle) {
    const IoCallbacks& io = currentContext()->io;
    return io.close(handle, io.closeData);
}

}  // namespace vork::detail

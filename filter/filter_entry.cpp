// fltInfo probes a file the host has opened; fltLoad binds the decoder core to
// the thread's I/O settings and to the host's bitmap and row callback.
#include "filter/filter_entry.h"

#include <cstring>

#include "decoder/decoder.h"
#include "host/host_kernel.h"
#include "format/header.h"
#include "runtime/io.h"
#include "runtime/thread_settings.h"

namespace vork::detail {
namespace {

// Everything the decoder's output functions need from one fltLoad call.
struct LoadBinding {
    FileInfoRecord* fileInfo;
    BitmapRecord* bitmap;
    RowCallback rowCallback;
    uintptr_t callbackData;
};

int32_t openThroughSettings(void*, const char* fileName, int32_t flags, int32_t mode) {
    return ioOpen(fileName, flags, mode);
}

int32_t readThroughSettings(void*, int32_t handle, uint8_t* buffer, int32_t count) {
    return ioRead(handle, buffer, count);
}

int32_t closeThroughSettings(void*, int32_t handle) { return ioClose(handle); }

void setBitmapOrientation(void* context, uint32_t orientation) {
    static_cast<LoadBinding*>(context)->bitmap->orientation = orientation;
}

void setBitmapPalette(void* context, const uint8_t palette[8]) {
    BitmapRecord* bitmap = static_cast<LoadBinding*>(context)->bitmap;
    hostSetPalette(bitmap, palette, bitmap->paletteParam);
}

// The host's result is ignored: it cannot stop the decoding.
void deliverToHost(void* context, uint8_t* row, int32_t rowFlags, int32_t rowIndex) {
    const LoadBinding* binding = static_cast<const LoadBinding*>(context);
    binding->rowCallback(binding->fileInfo, binding->bitmap, row, rowFlags, rowIndex, 1,
                         binding->callbackData);
}

}  // namespace
}  // namespace vork::detail

using namespace vork::detail;

extern "C" int32_t VORK_STDCALL fltInfo(FilterInfoArgs* args) {
    syncThreadSettings(args->settings);
    const int32_t handle = args->handle;
    ioSeek(handle, 0, 0);
    uint8_t header[kHeaderSize];
    if (ioRead(handle, header, int32_t(kHeaderSize)) != int32_t(kHeaderSize)) return 0;
    if (!headerIsVork(header)) return 0;

    // Only these fields are the filter's to write; every other byte of the
    // record stays as the host left it.
    FileInfoRecord* info = args->fileInfo;
    info->format = kFormatNumber;
    info->width = headerU16(header + kHeaderWidth);
    info->height = headerU16(header + kHeaderHeight);
    info->bitsPerPixel = 1;
    info->imageSize = paddedImageSize(info->width, info->height, info->bitsPerPixel);
    info->orientation = orientationFromFlags(header[kHeaderFlags]);
    info->infoWord68 = 0;
    std::memcpy(info->compression, kCompressionText, sizeof kCompressionText);
    info->infoWord72 = 1;
    return 1;
}

extern "C" int32_t VORK_STDCALL fltLoad(FilterLoadArgs* args) {
    syncThreadSettings(args->settings);

    LoadBinding binding{args->fileInfo, args->bitmap, args->rowCallback, args->callbackData};
    const DecoderIo io{openThroughSettings, readThroughSettings, closeThroughSettings, nullptr};
    BitmapRecord* bitmap = binding.bitmap;
    const DecoderOutput output{
        bitmap->width,
        bitmap->height,
        bitmap->bytesPerLine,
        int32_t(binding.fileInfo->height),
        setBitmapOrientation,
        setBitmapPalette,
        deliverToHost,
        &binding,
    };
    return decodeImage(args->fileName, &io, &output, nullptr);
}

// libFuzzer target over one image reader of the archive layer (PBM, PNG or TIFF, chosen
// when it is built, VORK_FUZZ_FORMAT): the input is read as an image to encode.
// Run with -malloc_limit_mb, so that a reader allocating what a header declares,
// before the data shows it is there, is a finding rather than a slow run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vork/archive/image_io.h"

#ifdef VORK_FUZZ_PNG_MUTATOR
#include "fuzz/png_mutator.h"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    vork::Bitmap bitmap;
    vork::ReadInfo info;
    const vork::Status status =
        vork::readImage(bytes, vork::ImageFormat::VORK_FUZZ_FORMAT, vork::ReadOptions{}, &bitmap, &info);
    if (status.ok()) {
        if (bitmap.width == 0 || bitmap.height == 0 || bitmap.stride < (bitmap.width + 7) / 8 ||
            bitmap.pixels.size() != size_t(bitmap.stride) * bitmap.height) {
            std::fprintf(stderr, "image_reader_fuzz: bitmap %u x %u, stride %u, %zu bytes\n", bitmap.width,
                         bitmap.height, bitmap.stride, bitmap.pixels.size());
            std::abort();
        }
    } else if (status.message.empty()) {
        std::fprintf(stderr, "image_reader_fuzz: a failure without a message\n");
        std::abort();
    }
    return 0;
}

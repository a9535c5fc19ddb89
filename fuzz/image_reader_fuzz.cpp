// libFuzzer target over one image reader of the tool (PBM, PNG or TIFF, chosen
// when it is built, VORK_FUZZ_FORMAT): the input is written to a file of this
// process and read as an image to encode. Run with -malloc_limit_mb, so that a
// reader allocating what a header declares, before the data shows it is there,
// is a finding rather than a slow run.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/image_io.h"

namespace {

const std::string& inputPath() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/vork_image_reader_fuzz_" +
               std::to_string(getpid());
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::FILE* file = std::fopen(inputPath().c_str(), "wb");
    if (file == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);

    vork::Bitmap bitmap;
    tool::ReadInfo info;
    const vork::Status status = tool::readImage(inputPath(), tool::ImageFormat::VORK_FUZZ_FORMAT,
                                                tool::ReadOptions{}, &bitmap, &info);
    if (status.ok()) {
        if (bitmap.width == 0 || bitmap.height == 0 || bitmap.stride < (bitmap.width + 7) / 8 ||
            bitmap.pixels.size() != size_t(bitmap.stride) * bitmap.height) {
            std::fprintf(stderr, "image_reader_fuzz: bitmap %u x %u, stride %u, %zu bytes\n", bitmap.width,
                         bitmap.height, bitmap.stride, bitmap.pixels.size());
            std::abort();
        }
    }
    std::remove(inputPath().c_str());
    return 0;
}

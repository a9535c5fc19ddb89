// A C++ program built with the old standard library ABI (-D_GLIBCXX_USE_CXX11_ABI=0),
// which the C++ API of libvork.so cannot serve, using its C API: nothing of the C++
// standard library crosses it. Encodes a page, decodes it whole and pushed, and
// keeps the library's strings in its own std::string.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <vork/vork_c.h>

#if _GLIBCXX_USE_CXX11_ABI
#error "build this consumer with -D_GLIBCXX_USE_CXX11_ABI=0"
#endif

namespace {

int fail(const std::string& what) {
    std::fprintf(stderr, "c_consumer: %s\n", what.c_str());
    return 1;
}

int countRow(void* userData, const vork_row* row) {
    *static_cast<int*>(userData) += row->intact;
    return 0;
}

}  // namespace

int main() {
    const uint32_t width = 100, height = 40, rowBytes = (width + 7) / 8;
    std::vector<uint8_t> image(rowBytes * height, 0);
    for (uint32_t y = 0; y < height; ++y) image[y * rowBytes + y % rowBytes] = 0xF0;
    uint8_t* coded = nullptr;
    size_t size = 0;
    if (vork_encode(image.data(), width, height, rowBytes, nullptr, &coded, &size) != VORK_OK) {
        return fail(std::string("encode: ") + vork_last_message());
    }
    std::vector<uint8_t> pixels(rowBytes * height);
    vork_result result;
    const int status = vork_decode_into(coded, size, pixels.data(), rowBytes, &result);
    if (status != VORK_OK || pixels != image) return fail(std::string("decode: ") + vork_status_name(status));
    const std::string verdict = vork_verdict_name(result.verdict);

    int rows = 0;
    vork_options options;
    vork_options_init(&options);
    options.on_row = countRow;
    options.user_data = &rows;
    vork_decoder* decoder = vork_decoder_new(&options);
    int pushed = VORK_NEEDS_INPUT;
    for (size_t at = 0; at < size && pushed == VORK_NEEDS_INPUT; at += 16) {
        pushed = vork_decoder_push(decoder, coded + at, size - at < 16 ? size - at : 16);
    }
    if (pushed == VORK_NEEDS_INPUT) pushed = vork_decoder_finish(decoder);
    const std::string message = vork_decoder_message(decoder);
    vork_decoder_free(decoder);
    vork_free(coded);
    if (pushed != VORK_OK || rows != int(height)) return fail("push: " + message);
    std::printf("c_consumer: vork %s, %s, %d rows pushed\n", std::string(vork_version()).c_str(),
                verdict.c_str(), rows);
    return verdict == "complete" ? 0 : 1;
}

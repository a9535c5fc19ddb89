// Writes the fuzzer's seed corpus: valid files from the encoder over a spread of
// images, variants, flags and seeds, each behind the six bytes of geometry that
// the fuzz target reads first.
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "encoder/encoder.h"

using namespace vork::detail;

namespace {

std::vector<uint8_t> image(uint32_t width, uint32_t height, uint32_t kind, std::mt19937& rng) {
    const uint32_t stride = (width + 7) / 8;
    std::vector<uint8_t> bits(size_t(stride) * height, 0);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            bool on;
            switch (kind) {
                case 0: on = rng() % 7 == 0; break;                      // sparse noise
                case 1: on = (x / 5 + y / 3) % 2 == 0; break;            // blocks
                case 2: on = x > y % 13 && x < width - y % 7; break;     // wide runs
                default: on = rng() % 2 == 0; break;                      // dense noise
            }
            if (on) bits[size_t(y) * stride + x / 8] |= uint8_t(0x80 >> (x % 8));
        }
        if (kind == 1 && y % 2 == 1) {  // identical pairs
            for (uint32_t i = 0; i < stride; ++i) bits[size_t(y) * stride + i] = bits[size_t(y - 1) * stride + i];
        }
    }
    return bits;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_corpus DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return 1;
    std::mt19937 rng(1);
    const uint16_t variants[] = {0, 1, 2, 256};
    const uint8_t flagsSet[] = {0x00, 0x01, 0x40, 0x31};
    int written = 0;
    for (uint32_t kind = 0; kind < 4; ++kind) {
        for (uint32_t variantIndex = 0; variantIndex < 4; ++variantIndex) {
            const uint32_t width = 1 + rng() % 120;
            const uint32_t height = 1 + rng() % 20;
            const std::vector<uint8_t> bits = image(width, height, kind, rng);
            EncoderImage img{width, height, (width + 7) / 8, bits.data()};
            EncoderOptions options;
            options.variant = variants[variantIndex];
            options.flags = flagsSet[(kind + variantIndex) % 4];
            options.seeded = (kind + variantIndex) % 2 == 1;
            options.seed = kind * 10 + variantIndex;
            std::vector<uint8_t> file;
            std::string error;
            if (!encodeVork(img, options, &file, nullptr, &error)) {
                std::fprintf(stderr, "encode failed: %s\n", error.c_str());
                return 1;
            }
            std::vector<uint8_t> input = {uint8_t(width), uint8_t(width >> 8), uint8_t(height + 2), 0, 1, 1};
            input.insert(input.end(), file.begin(), file.end());
            const std::string path = dir + "/seed-" + std::to_string(written++);
            FILE* f = std::fopen(path.c_str(), "wb");
            if (f == nullptr || std::fwrite(input.data(), 1, input.size(), f) != input.size()) return 1;
            std::fclose(f);
        }
    }
    std::printf("%d seed files in %s\n", written, dir.c_str());
    return 0;
}

// Writes the seed files of the fuzz targets, made by our encoder, each behind the
// control bytes its target reads first: DIR/decoder (six bytes), DIR/filter (the
// control block of filter_input.h), DIR/library (one byte of decode options).
// Small images over a spread of variants, flags and seeds; large synthetic images
// and the rendered pages given as P4 PBM files, so that long streams with tree
// rebuilds are in the corpus from the start. fuzz/make-corpus.sh runs it and
// minimises the result into fuzz/corpus.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "fuzz/crafted_streams.h"
#include "fuzz/filter_input.h"

using namespace vork::detail;

namespace {

struct Image {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> bits;  // tight rows, a bit is the pixel's palette index
    uint32_t stride() const { return (width + 7) / 8; }
};

Image synthetic(uint32_t width, uint32_t height, uint32_t kind, std::mt19937& rng) {
    Image image{width, height, std::vector<uint8_t>(size_t((width + 7) / 8) * height, 0)};
    const uint32_t stride = image.stride();
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            bool on;
            switch (kind) {
                case 0: on = rng() % 7 == 0; break;                      // sparse noise
                case 1: on = (x / 5 + y / 3) % 2 == 0; break;            // blocks
                case 2: on = x > y % 13 && x < width - y % 7; break;     // wide runs
                case 3: on = rng() % 2 == 0; break;                      // dense noise
                case 4: on = (x * 7 + y * 3) % (11 + y % 5) < 4; break;  // slanted strokes
                default: on = (x + y) % 4 < 2; break;  // diagonal stripes: one mode all along
            }
            if (on) image.bits[size_t(y) * stride + x / 8] |= uint8_t(0x80 >> (x % 8));
        }
        if (kind == 1 && y % 2 == 1) {  // identical pairs
            std::copy_n(&image.bits[size_t(y - 1) * stride], stride, &image.bits[size_t(y) * stride]);
        }
    }
    return image;
}

// The next header token of a netpbm file; comments run from '#' to the line's end.
std::string pbmToken(std::istream& in) {
    std::string token;
    for (int c = in.get(); c != EOF; c = in.get()) {
        if (c == '#') {
            while (c != EOF && c != '\n') c = in.get();
        } else if (std::isspace(c)) {
            if (!token.empty()) break;
        } else {
            token.push_back(char(c));
        }
    }
    return token;
}

// A raw PBM (P4) as ghostscript writes it: 1 is black, which becomes palette index 1.
bool readPbm(const std::string& path, Image* image) {
    std::ifstream in(path, std::ios::binary);
    if (pbmToken(in) != "P4") return false;
    image->width = uint32_t(std::stoul("0" + pbmToken(in)));
    image->height = uint32_t(std::stoul("0" + pbmToken(in)));
    if (!in || image->width == 0 || image->height == 0) return false;
    image->bits.resize(size_t(image->stride()) * image->height);
    in.read(reinterpret_cast<char*>(image->bits.data()), std::streamsize(image->bits.size()));
    return bool(in);
}

struct Writer {
    std::string dir;
    int written = 0;

    bool write(const std::string& target, const std::string& name, const std::vector<uint8_t>& control,
               const std::vector<uint8_t>& file) {
        std::error_code ec;
        std::filesystem::create_directories(dir + "/" + target, ec);
        std::ofstream out(dir + "/" + target + "/" + name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(control.data()), std::streamsize(control.size()));
        out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
        ++written;
        return bool(out);
    }
};

std::vector<uint8_t> filterControl(uint8_t settings, uint8_t dataSplit) {
    std::vector<uint8_t> control(filterinput::kControlSize, 0);
    control[filterinput::kSettings] = settings;
    control[filterinput::kDataSplit] = dataSplit;
    return control;
}

bool encode(const Image& image, const EncoderOptions& options, std::vector<uint8_t>* file,
            EncoderStats* stats) {
    std::string error;
    const EncoderImage view{image.width, image.height, image.stride(), image.bits.data()};
    if (!encodeVork(view, options, file, stats, &error)) {
        std::fprintf(stderr, "encode failed: %s\n", error.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_fuzz_corpus DIR [page.pbm ...]\n");
        return 2;
    }
    Writer writer{argv[1]};
    std::mt19937 rng(1);

    // Small images: every target, with the decoder's own six bytes.
    const uint16_t variants[] = {0, 1, 2, 256};
    const uint8_t flagsSet[] = {0x00, 0x01, 0x40, 0x31};
    for (uint32_t kind = 0; kind < 4; ++kind) {
        for (uint32_t variantIndex = 0; variantIndex < 4; ++variantIndex) {
            const uint32_t width = 1 + rng() % 120;
            const uint32_t height = 1 + rng() % 20;
            const Image image = synthetic(width, height, kind, rng);
            EncoderOptions options;
            options.variant = variants[variantIndex];
            options.flags = flagsSet[(kind + variantIndex) % 4];
            options.seeded = (kind + variantIndex) % 2 == 1;
            options.seed = kind * 10 + variantIndex;
            std::vector<uint8_t> file;
            if (!encode(image, options, &file, nullptr)) return 1;
            const std::string name = "small-" + std::to_string(kind) + "-" + std::to_string(variantIndex);
            const std::vector<uint8_t> decoderControl = {uint8_t(width), uint8_t(width >> 8),
                                                         uint8_t(height + 2), 0, 1, 1};
            writer.write("decoder", name, decoderControl, file);
            writer.write("filter", name, filterControl(uint8_t(variantIndex % 3), uint8_t(kind == 2 ? 3 : 0)), file);
            writer.write("library", name, {uint8_t(kind + 4 * variantIndex)}, file);
        }
    }

    // Long streams: large synthetic images and rendered pages.
    struct Long {
        std::string name;
        Image image;
    };
    std::vector<Long> longs;
    longs.push_back({"diagonal-4000x96", synthetic(4000, 96, 5, rng)});
    longs.push_back({"noise-2400x40", synthetic(2400, 40, 0, rng)});
    longs.push_back({"dense-256x48", synthetic(256, 48, 3, rng)});
    longs.push_back({"blocks-4000x16", synthetic(4000, 16, 1, rng)});
    longs.push_back({"runs-16x9000", synthetic(16, 9000, 2, rng)});
    for (int i = 2; i < argc; ++i) {
        Long page{std::filesystem::path(argv[i]).stem().string(), {}};
        if (!readPbm(argv[i], &page.image)) {
            std::fprintf(stderr, "not a P4 PBM: %s\n", argv[i]);
            return 1;
        }
        longs.push_back(std::move(page));
    }
    int index = 0;
    for (const Long& l : longs) {
        EncoderOptions options;
        options.variant = uint16_t(index % 3 == 0 ? 2 : index % 3 == 1 ? 0 : 1);
        options.flags = index % 2 == 0 ? 0x00 : 0x41;
        options.seeded = index % 4 == 3;
        options.seed = uint64_t(index);
        std::vector<uint8_t> file;
        EncoderStats stats;
        if (!encode(l.image, options, &file, &stats)) return 1;
        uint64_t modeRebuilds = 0, runRebuilds = 0;
        for (uint64_t n : stats.rebuildsModeTrees) modeRebuilds += n;
        for (uint64_t n : stats.rebuildsRunTrees) runRebuilds += n;
        std::printf("%-24s %5u x %5u  %7zu bytes  rebuilds: %llu of mode trees, %llu of run trees, %llu in all\n",
                    l.name.c_str(), l.image.width, l.image.height, file.size(),
                    static_cast<unsigned long long>(modeRebuilds), static_cast<unsigned long long>(runRebuilds),
                    static_cast<unsigned long long>(stats.totalRebuilds()));
        writer.write("filter", "long-" + l.name, filterControl(uint8_t(index % 2), 0), file);
        writer.write("library", "long-" + l.name, {uint8_t(index)}, file);
        ++index;
    }
    // Streams that fill a tree until an escape is refused.
    for (const crafted::Stream& stream : crafted::streams()) {
        writer.write("filter", "crafted-" + stream.name, filterControl(0, 0), stream.file);
        writer.write("library", "crafted-" + stream.name, {0}, stream.file);
    }
    std::printf("%d seed files in %s\n", writer.written, writer.dir.c_str());
    return 0;
}

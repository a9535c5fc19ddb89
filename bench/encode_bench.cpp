// Encode speed against CCITT Group 4 (libtiff's encoder) on the benchmark's page set
// (bench_pages.h), and the shapes of page that once made the encoder superlinear:
// wide rows of short random runs and rows of alternating pixels, each between
// white rows, at growing widths and both escape widths. Prints the fastest of
// several encodes per page (in CPU time of the encoding thread, VORK and G4 taking
// turns) and the ratios, then one encode of each wide case.
//
//   encode_bench [--repetitions N] [--widest W]   time the page set and the wide rows
//   encode_bench --sizes                          bytes and a digest of every coding of
//                                                 the page set, the test pages and
//                                                 synthetic images, and their totals
//   encode_bench --count-instructions             one encode of each page, VORK and G4,
//                                                 and of wide rows; run under callgrind
//                                                 (bench/count_encode_instructions.sh)
//   --only TEXT                                   with either of those: only the pages whose
//                                                 names hold TEXT, no wide rows
#include <dirent.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_pages.h"
#include "document_pages.h"
#include "encoder/encoder.h"
#include "format/header.h"
#include "g4_codec.h"
#include "test_images.h"

using namespace vork::detail;

namespace {

// The encoding thread's CPU time: on a shared machine a wall time also holds the
// waits for a core, which come and go with the other jobs; both encoders run on
// the calling thread alone.
double threadMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

template <class F>
double fastestMs(int repetitions, F&& f) {
    double best = 1e300;
    for (int i = 0; i < repetitions; ++i) {
        const double start = threadMs();
        f();
        best = std::min(best, threadMs() - start);
    }
    return best;
}

// The fastest of each, the two taking turns, so that a slow spell of the machine
// falls on both alike.
template <class F, class G>
void fastestPairMs(int repetitions, F&& f, G&& g, double* fMs, double* gMs) {
    *fMs = *gMs = 1e300;
    for (int i = 0; i < repetitions; ++i) {
        *fMs = std::min(*fMs, fastestMs(1, f));
        *gMs = std::min(*gMs, fastestMs(1, g));
    }
}

uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

// Rows of the given kind at odd rows, white (palette index 0) rows between them.
testsupport::Bitmap wideCase(bool alternating, uint32_t width, uint32_t height) {
    testsupport::Bitmap image(width, height, 0);
    const testsupport::Bitmap noise = testsupport::noise(width, height, 0.5, 42);
    for (uint32_t y = 1; y < height; y += 2) {
        uint8_t* row = image.bits.data() + size_t(y) * image.stride;
        if (alternating) {
            std::memset(row, 0xAA, image.stride);
        } else {
            std::memcpy(row, noise.row(y), image.stride);
        }
        if (width % 8) row[image.stride - 1] &= uint8_t(0xFF << (8 - width % 8));
    }
    return image;
}

int timePages(int repetitions, uint32_t widest, const char* only) {
    std::string why;
    const std::vector<benchpages::CodedPage> pages = benchpages::codedPages(&why);
    if (pages.empty()) {
        std::fprintf(stderr, "encode_bench: %s\n", why.c_str());
        return 1;
    }
    std::vector<testsupport::Bitmap> images;
    std::string folder = VORK_BENCH_PAGE_CACHE;
    std::printf("%-28s %9s %9s %7s %10s %10s\n", "page", "VORK ms", "G4 ms", "ratio", "VORK bytes", "G4 bytes");
    std::vector<double> ratios;
    uint64_t vorkTotal = 0, g4Total = 0;
    for (const benchpages::CodedPage& page : pages) {
        if (only != nullptr && page.name.find(only) == std::string::npos) continue;
        testsupport::Bitmap image;
        if (!testsupport::readPbm(folder + "/" + page.name + ".pbm", &image)) {
            std::fprintf(stderr, "encode_bench: cannot read the page %s\n", page.name.c_str());
            return 1;
        }
        std::vector<uint8_t> file, g4;
        double vorkMs = 0, g4Ms = 0;
        fastestPairMs(
            repetitions, [&] { encodeVork(image.view(), EncoderOptions{}, &file, nullptr, nullptr); },
            [&] { g4 = encodeG4Tiff(image.bits.data(), image.width, image.height, image.stride); }, &vorkMs, &g4Ms);
        ratios.push_back(vorkMs / g4Ms);
        vorkTotal += file.size();
        g4Total += g4.size();
        std::printf("%-28s %9.2f %9.2f %7.2f %10zu %10zu\n", page.name.c_str(), vorkMs, g4Ms, vorkMs / g4Ms,
                    file.size(), g4.size());
    }
    if (ratios.empty()) return 0;
    std::vector<double> sorted = ratios;
    std::sort(sorted.begin(), sorted.end());
    std::printf("VORK / G4 encode time over %zu pages: median %.2f, highest %.2f; bytes %llu (G4 %llu)\n",
                sorted.size(), sorted[sorted.size() / 2], sorted.back(), (unsigned long long)vorkTotal,
                (unsigned long long)g4Total);

    if (only != nullptr) return 0;
    std::printf("\n%-34s %7s %9s %9s\n", "wide rows", "width", "ms", "bytes");
    for (bool alternating : {false, true}) {
        for (uint8_t flags : {uint8_t(0), uint8_t(kFlagWideEscape)}) {
            for (uint32_t width = 4096; width <= widest; width = width == 32768 ? 65535 : width * 2) {
                const uint32_t height = alternating ? 64 : 16;
                const testsupport::Bitmap image = wideCase(alternating, width, height);
                EncoderOptions options;
                options.flags = flags;
                std::vector<uint8_t> file;
                const double ms = fastestMs(1, [&] { encodeVork(image.view(), options, &file, nullptr, nullptr); });
                char name[64];
                std::snprintf(name, sizeof name, "%s, %u rows, escape %d", alternating ? "0xAA/white" : "random/white",
                              height, flags ? 6 : 3);
                std::printf("%-34s %7u %9.1f %9zu\n", name, width, ms, file.size());
            }
        }
    }
    // The widest rows the header holds, white but for a row of short random runs
    // every 64 rows (whole pages of this took hours).
    if (widest >= 65535) {
        testsupport::Bitmap image(65535, 4096, 0);
        const testsupport::Bitmap noise = testsupport::noise(65535, 1, 0.5, 7);
        for (uint32_t y = 0; y < image.height; y += 64) {
            std::memcpy(image.bits.data() + size_t(y) * image.stride, noise.row(0), image.stride);
        }
        for (uint8_t flags : {uint8_t(0), uint8_t(kFlagWideEscape)}) {
            EncoderOptions options;
            options.flags = flags;
            std::vector<uint8_t> file;
            const double ms = fastestMs(1, [&] { encodeVork(image.view(), options, &file, nullptr, nullptr); });
            std::printf("%-34s %7u %9.1f %9zu\n", flags ? "dense row every 64, 4096 rows, escape 6"
                                                       : "dense row every 64, 4096 rows, escape 3",
                        65535u, ms, file.size());
        }
    }
    return 0;
}

// Every coding whose size the encoder's changes must not grow, with a digest that
// shows whether the bytes changed at all.
int printSizes() {
    struct Coded {
        std::string name;
        const testsupport::Bitmap* image;
    };
    std::vector<testsupport::Bitmap> images;
    std::vector<std::string> names;
    std::string why;
    for (const benchpages::CodedPage& page : benchpages::codedPages(&why)) {
        testsupport::Bitmap image;
        if (testsupport::readPbm(std::string(VORK_BENCH_PAGE_CACHE) + "/" + page.name + ".pbm", &image)) {
            images.push_back(std::move(image));
            names.push_back("bench " + page.name);
        }
    }
    for (int dpi : {200, 300}) {
        for (testsupport::DocumentPage& page : testsupport::documentPages(dpi, 4, &why)) {
            images.push_back(std::move(page.image));
            names.push_back("test " + page.name);
        }
    }
    uint64_t seed = 100;
    for (uint32_t w : {1u, 7u, 17u, 300u}) images.push_back(testsupport::noise(w, 9, 0.5, ++seed));
    images.push_back(testsupport::identicalPairs(37, 12, 0.3, 7));
    images.push_back(testsupport::noise(64, 16, 0.08, 8));
    images.push_back(testsupport::shapes(300, 60, 10));
    images.push_back(testsupport::shapes(129, 33, 11, true));
    images.push_back(testsupport::runRows(40000, {{5, 33000, 7}, {3, 1556, 3, 1556}, {40000}}, 1));
    images.push_back(wideCase(false, 8192, 16));
    images.push_back(wideCase(true, 4096, 64));
    while (names.size() < images.size()) names.push_back("synthetic " + std::to_string(names.size()));

    uint64_t totals[2] = {};  // default coding, seeded
    uint64_t digest = 0;
    for (size_t i = 0; i < images.size(); ++i) {
        for (uint16_t variant : {uint16_t(0), uint16_t(2)}) {
            for (uint8_t flags : {uint8_t(0), uint8_t(kFlagWideEscape)}) {
                for (int seeded = 0; seeded < 2; ++seeded) {
                    EncoderOptions options;
                    options.variant = variant;
                    options.flags = flags;
                    options.seeded = seeded != 0;
                    options.seed = 5;
                    std::vector<uint8_t> file;
                    std::string error;
                    if (!encodeVork(images[i].view(), options, &file, nullptr, &error)) {
                        std::printf("%-40s v%u f%02X s%d refused: %s\n", names[i].c_str(), variant, flags, seeded,
                                    error.c_str());
                        continue;
                    }
                    const uint64_t h = fnv1a(file);
                    digest = digest * 31 + h;
                    totals[seeded] += file.size();
                    std::printf("%-40s v%u f%02X s%d %9zu %016llx\n", names[i].c_str(), variant, flags, seeded,
                                file.size(), (unsigned long long)h);
                }
            }
        }
    }
    std::printf("total bytes: default coding %llu, seeded %llu; digest %016llx\n", (unsigned long long)totals[0],
                (unsigned long long)totals[1], (unsigned long long)digest);
    return 0;
}

// One encode of every cached page, VORK and G4, each between a reset and a dump of
// callgrind's counts named "KIND/PAGE"; outside callgrind the requests do nothing.
// The pages are read from the cache that a timing run fills.
int countInstructions(const char* only) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(VORK_BENCH_PAGE_CACHE)) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pbm") == 0 &&
                (only == nullptr || name.find(only) != std::string::npos)) {
                names.push_back(name.substr(0, name.size() - 4));
            }
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    if (names.empty()) {
        std::fprintf(stderr, "encode_bench: no pages in %s: run encode_bench once first\n", VORK_BENCH_PAGE_CACHE);
        return 1;
    }
    CALLGRIND_START_INSTRUMENTATION;
    for (const std::string& name : names) {
        testsupport::Bitmap image;
        if (!testsupport::readPbm(std::string(VORK_BENCH_PAGE_CACHE) + "/" + name + ".pbm", &image)) continue;
        std::vector<uint8_t> file;
        std::string label = "vork/" + name;
        CALLGRIND_ZERO_STATS;
        encodeVork(image.view(), EncoderOptions{}, &file, nullptr, nullptr);
        CALLGRIND_DUMP_STATS_AT(label.c_str());
        label = "g4/" + name;
        CALLGRIND_ZERO_STATS;
        const std::vector<uint8_t> g4 = encodeG4Tiff(image.bits.data(), image.width, image.height, image.stride);
        CALLGRIND_DUMP_STATS_AT(label.c_str());
    }
    if (only != nullptr) return 0;
    // The shapes that once made the encoder superlinear, at two widths: twice the
    // width should cost twice the instructions.
    for (bool alternating : {false, true}) {
        for (uint32_t width : {8192u, 16384u}) {
            const testsupport::Bitmap image = wideCase(alternating, width, alternating ? 64 : 16);
            std::vector<uint8_t> file;
            const std::string label =
                std::string("wide/") + (alternating ? "0xAA-white-" : "random-white-") + std::to_string(width);
            CALLGRIND_ZERO_STATS;
            encodeVork(image.view(), EncoderOptions{}, &file, nullptr, nullptr);
            CALLGRIND_DUMP_STATS_AT(label.c_str());
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int repetitions = 5;
    uint32_t widest = 65535;
    const char* only = nullptr;
    bool count = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sizes") == 0) return printSizes();
        if (std::strcmp(argv[i], "--count-instructions") == 0) count = true;
        if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = argv[++i];
        if (std::strcmp(argv[i], "--repetitions") == 0 && i + 1 < argc) repetitions = std::atoi(argv[++i]);
        if (std::strcmp(argv[i], "--widest") == 0 && i + 1 < argc) widest = uint32_t(std::atol(argv[++i]));
    }
    if (count) return countInstructions(only);
    return timePages(std::max(1, repetitions), widest, only);
}

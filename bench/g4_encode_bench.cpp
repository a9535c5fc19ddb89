// Group 4 coding speed on the benchmark's page set (bench_pages.h): our coder
// (g4/) from packed rows and from change lists made beforehand, against libtiff's
// G4 encoder (a one-strip TIFF in memory). Every strip of ours is first checked:
// libtiff must decode it to the page bit for bit. Prints ms per page (the fastest
// of REPETITIONS, default 15), the ratios, and the sizes of our strip and of
// libtiff's TIFF (its strip and a few hundred bytes of tags). Not a test.
//
//   g4_encode_bench [REPETITIONS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_pages.h"
#include "g4/g4_coder.h"
#include "g4_codec.h"

namespace {

template <typename Work>
double fastestMs(int repetitions, Work work) {
    double best = 1e30;
    for (int i = 0; i < repetitions; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const auto end = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(end - start).count());
    }
    return best;
}

// libtiff decodes our strip, in a TIFF of its own, to exactly the page.
bool libtiffReadsBack(const std::vector<uint8_t>& strip, const std::vector<uint8_t>& bits, uint32_t width,
                      uint32_t height) {
    std::vector<uint8_t> decoded;
    uint32_t w = 0, h = 0;
    return decodeG4Tiff(wrapG4Strip(strip, width, height), &decoded, &w, &h) && w == width && h == height &&
           decoded == bits;
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    std::string why;
    const std::vector<benchpages::CodedPage> pages = benchpages::codedPages(&why);
    if (pages.empty()) {
        std::fprintf(stderr, "no pages: %s\n", why.c_str());
        return 1;
    }
    std::printf("%-26s %10s %10s %7s %10s %7s %10s %10s\n", "page", "libtiff ms", "ours ms", "ratio",
                "lists ms", "ratio", "ours KB", "TIFF KB");
    std::vector<double> ratios;
    int failed = 0;
    for (const benchpages::CodedPage& page : pages) {
        std::vector<uint8_t> bits;
        uint32_t width = 0, height = 0;
        if (!decodeG4Tiff(page.g4, &bits, &width, &height)) {
            std::fprintf(stderr, "%s: libtiff could not read the page\n", page.name.c_str());
            ++failed;
            continue;
        }
        const uint32_t stride = (width + 7) / 8;
        std::vector<uint8_t> strip = vork::g4::encodePackedRows(bits.data(), width, height, stride);
        if (!libtiffReadsBack(strip, bits, width, height)) {
            std::fprintf(stderr, "%s: libtiff does not decode our strip to the page\n", page.name.c_str());
            ++failed;
            continue;
        }
        // Change lists of every row, as a decoder that keeps them would hand over.
        std::vector<std::vector<uint32_t>> lists(height);
        std::vector<uint32_t> changes(width);
        for (uint32_t y = 0; y < height; ++y) {
            const uint32_t count = vork::g4::packedRowChanges(bits.data() + size_t(y) * stride, width, changes.data());
            lists[y].assign(changes.begin(), changes.begin() + count);
        }
        size_t libtiffBytes = 0;
        const double libtiffMs = fastestMs(repetitions, [&] {
            libtiffBytes = encodeG4Tiff(bits.data(), width, height, stride).size();
        });
        const double oursMs = fastestMs(repetitions, [&] {
            strip = vork::g4::encodePackedRows(bits.data(), width, height, stride);
        });
        const double listsMs = fastestMs(repetitions, [&] {
            std::vector<uint8_t> out;
            vork::g4::RowCoder coder(width, &out);
            for (const std::vector<uint32_t>& row : lists) coder.codeChanges(row.data(), uint32_t(row.size()));
            coder.finish();
        });
        ratios.push_back(libtiffMs / oursMs);
        std::printf("%-26s %10.2f %10.2f %7.2f %10.2f %7.2f %10.1f %10.1f\n", page.name.c_str(), libtiffMs, oursMs,
                    libtiffMs / oursMs, listsMs, libtiffMs / listsMs, strip.size() / 1024.0,
                    libtiffBytes / 1024.0);
    }
    if (!ratios.empty()) {
        std::sort(ratios.begin(), ratios.end());
        std::printf("libtiff / ours coding time over %zu pages: median %.2f, lowest %.2f\n", ratios.size(),
                    ratios[ratios.size() / 2], ratios.front());
    }
    return failed != 0;
}

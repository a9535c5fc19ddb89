// The public library's decode on rendered 300 dpi document pages, from memory:
// the whole-image decodeBuffer and the streaming Decoder's rows. The figure the
// Python binding is compared with (bench/python_decode.py). With
// VORK_BENCH_PAGES=DIR the pages' VORK files are written there for that script.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "document_pages.h"
#include "vork/vork.h"

namespace {

struct Page {
    std::string name;
    std::vector<uint8_t> vork;
};

std::vector<Page> makePages() {
    std::vector<Page> pages;
    for (const testsupport::DocumentPage& page : testsupport::documentPages(300, 3)) {
        vork::Bitmap bitmap;
        if (!vork::makeBitmap(page.image.width, page.image.height, 1, &bitmap)) continue;
        for (uint32_t y = 0; y < bitmap.height; ++y) {
            std::copy(page.image.row(y), page.image.row(y) + bitmap.stride, bitmap.row(y));
        }
        Page out{page.name, {}};
        if (!vork::encode(bitmap, {}, &out.vork)) continue;
        pages.push_back(std::move(out));
    }
    return pages;
}

void BM_DecodeBuffer(benchmark::State& state, const Page* page) {
    vork::Bitmap bitmap;
    for (auto _ : state) {
        if (!vork::decodeBuffer(page->vork.data(), page->vork.size(), {}, &bitmap)) {
            state.SkipWithError("decode failed");
        }
        benchmark::DoNotOptimize(bitmap.pixels.data());
    }
}

void BM_DecoderRows(benchmark::State& state, const Page* page) {
    for (auto _ : state) {
        vork::Decoder decoder;
        if (!decoder.openMemory(page->vork.data(), page->vork.size())) state.SkipWithError("open");
        vork::Row row;
        uint64_t sum = 0;
        while (decoder.nextRow(&row)) sum += row.pixels[0];
        benchmark::DoNotOptimize(sum);
    }
}

}  // namespace

int main(int argc, char** argv) {
    static const std::vector<Page> pages = makePages();
    const char* dump = std::getenv("VORK_BENCH_PAGES");
    for (const Page& page : pages) {
        benchmark::RegisterBenchmark(("decodeBuffer/" + page.name).c_str(), BM_DecodeBuffer, &page)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("DecoderRows/" + page.name).c_str(), BM_DecoderRows, &page)
            ->Unit(benchmark::kMillisecond);
        if (dump != nullptr) {
            const std::string path = std::string(dump) + "/" + page.name + ".vork";
            if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
                std::fwrite(page.vork.data(), 1, page.vork.size(), file);
                std::fclose(file);
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}

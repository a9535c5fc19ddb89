// The public library's decode on rendered 300 dpi document pages, from memory:
// the whole-image decodeBuffer, decodeInto the caller's buffer (C++ and the C
// API's vork_decode_into), the streaming Decoder's rows and the PushDecoder's,
// fed in pieces of 4 KiB and of 64 KiB. The figure the
// Python binding is compared with (bench/python_decode.py). With
// VORK_BENCH_PAGES=DIR the pages' VORK files are written there for that script.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "document_pages.h"
#include "vork/vork.h"
#include "vork/vork_c.h"

namespace {

// The registered benchmarks keep pointers to these objects, so a Page must stay at its address
// until the last benchmark has run.
struct Page {
    std::string name;
    std::vector<uint8_t> vork;
};

// Renders and encodes the pages once, before any timing starts. A page whose bitmap or encoding
// fails is left out, so it gets neither benchmarks nor a dumped file.
std::vector<Page> makePages() {
    std::vector<Page> pages;
    for (const testsupport::DocumentPage& page : testsupport::documentPages(300, 3)) {
        vork::Bitmap bitmap;
        if (!vork::makeBitmap(page.image.width, page.image.height, 1, &bitmap)) continue;
        for (uint32_t y = 0; y < bitmap.height; ++y) {
            // Going row by row lets the two images differ in stride; the source row must hold at
            // least bitmap.stride bytes.
            std::copy(page.image.row(y), page.image.row(y) + bitmap.stride, bitmap.row(y));
        }
        Page out{page.name, {}};
        if (!vork::encode(bitmap, {}, &out.vork)) continue;
        pages.push_back(std::move(out));
    }
    return pages;
}

void BM_DecodeBuffer(benchmark::State& state, const Page* page) {
    // Made outside the loop, so its construction and final destruction are not timed.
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
        // A new decoder for each iteration, so its setup and teardown count in the time along with
        // the rows.
        vork::Decoder decoder;
        if (!decoder.openMemory(page->vork.data(), page->vork.size())) state.SkipWithError("open");
        vork::Row row;
        // One byte of each row goes into the sum: the rows are used, but no time is spent on
        // storing a whole image.
        uint64_t sum = 0;
        while (decoder.nextRow(&row)) sum += row.pixels[0];
        benchmark::DoNotOptimize(sum);
    }
}

void BM_DecodeInto(benchmark::State& state, const Page* page) {
    vork::HeaderInfo header;
    if (!vork::probeBuffer(page->vork.data(), page->vork.size(), &header)) state.SkipWithError("probe");
    // Whole bytes per row at 8 pixels a byte, rounded up: a width of 2480 gives 310, 2481 gives
    // 311.
    const std::size_t stride = (header.width + 7) / 8;
    // Allocated and zeroed before the loop, so the timing covers the decode into existing memory
    // only.
    std::vector<uint8_t> pixels(stride * header.height);
    for (auto _ : state) {
        if (!vork::decodeInto(page->vork.data(), page->vork.size(), {}, pixels.data(), stride, pixels.size())) {
            state.SkipWithError("decode failed");
        }
        benchmark::DoNotOptimize(pixels.data());
    }
}

void BM_CDecodeInto(benchmark::State& state, const Page* page) {
    vork_header header;
    if (vork_probe(page->vork.data(), page->vork.size(), &header) != VORK_OK) state.SkipWithError("probe");
    // The decode call below gets the row size but no buffer length, so the buffer must have room
    // for every row. The cast makes the product a size_t.
    std::vector<uint8_t> pixels(std::size_t(header.row_bytes) * header.height);
    for (auto _ : state) {
        if (vork_decode_into(page->vork.data(), page->vork.size(), pixels.data(), header.row_bytes, nullptr) !=
            VORK_OK) {
            state.SkipWithError("decode failed");
        }
        benchmark::DoNotOptimize(pixels.data());
    }
}

// piece must be above 0, or the feeding loop would not advance.
void BM_PushRows(benchmark::State& state, const Page* page, std::size_t piece) {
    for (auto _ : state) {
        vork::PushDecoder decoder;
        if (!decoder.open()) state.SkipWithError("open");
        vork::Row row;
        uint64_t sum = 0;
        const std::size_t size = page->vork.size();
        for (std::size_t at = 0; at < size; at += piece) {
            // The last piece may be shorter: 10000 bytes in pieces of 4096 go in as 4096, 4096 and
            // 1808.
            if (!decoder.push(page->vork.data() + at, std::min(piece, size - at))) state.SkipWithError("push");
            // Drains the decoder after each push until it asks for input or reports the end;
            // events other than rows are passed over.
            for (vork::PushEvent e; (e = decoder.next(&row)) != vork::PushEvent::needsInput &&
                                    e != vork::PushEvent::end;) {
                if (e == vork::PushEvent::row) sum += row.pixels[0];
            }
        }
        // Tells the decoder that no more input follows; rows it still gives after that are added
        // to the sum too.
        decoder.finish();
        while (decoder.next(&row) == vork::PushEvent::row) sum += row.pixels[0];
        benchmark::DoNotOptimize(sum);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Filled once and const, so the addresses registered below stay valid while the benchmarks
    // run.
    static const std::vector<Page> pages = makePages();
    const char* dump = std::getenv("VORK_BENCH_PAGES");
    // By reference, since &page must point into the vector and not at a copy that ends with the
    // loop pass.
    for (const Page& page : pages) {
        benchmark::RegisterBenchmark(("decodeBuffer/" + page.name).c_str(), BM_DecodeBuffer, &page)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("DecoderRows/" + page.name).c_str(), BM_DecoderRows, &page)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("decodeInto/" + page.name).c_str(), BM_DecodeInto, &page)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("vork_decode_into/" + page.name).c_str(), BM_CDecodeInto, &page)
            ->Unit(benchmark::kMillisecond);
        // The size is passed by value and shown in the name in KiB: 65536 / 1024 gives
        // PushRows/64KiB/ and the page's name.
        for (const std::size_t piece : {std::size_t(4096), std::size_t(65536)}) {
            benchmark::RegisterBenchmark(("PushRows/" + std::to_string(piece / 1024) + "KiB/" + page.name).c_str(),
                                         BM_PushRows, &page, piece)
                ->Unit(benchmark::kMillisecond);
        }
        if (dump != nullptr) {
            const std::string path = std::string(dump) + "/" + page.name + ".vork";
            // The folder must already exist, as fopen does not create it; a file that does not
            // open is passed over and the benchmarks still run.
            if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
                std::fwrite(page.vork.data(), 1, page.vork.size(), file);
                std::fclose(file);
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    // Runs only what has been registered by now, so the loop above has to come first.
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}

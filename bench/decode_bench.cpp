// Decode speed on rendered 300 dpi document pages: the VORK decoder core (the one
// fltLoad runs) against CCITT Group 4 through libtiff, both from memory into a
// bitmap. Prints ms per page and Mpixel/s for both and the ratio per page.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "decoder/decoder.h"
#include "decoder/memory_input.h"
#include "document_pages.h"
#include "encoder/encoder.h"
#include "g4_codec.h"

using namespace vork::detail;

namespace {

struct Page {
    std::string name;
    uint32_t width, height, stride;
    std::vector<uint8_t> vork;
    std::vector<uint8_t> g4;
};

std::vector<Page>& pages() {
    static std::vector<Page> list;
    return list;
}

// Memory input and a bitmap output for decodeImage.
struct MemoryRun {
    uint8_t* bitmap;
    uint32_t stride;
};

void noOrientation(void*, uint32_t) {}
void noPalette(void*, const uint8_t*) {}
void copyRow(void* c, uint8_t* row, int32_t, int32_t index) {
    auto* run = static_cast<MemoryRun*>(c);
    std::memcpy(run->bitmap + size_t(index) * run->stride, row, run->stride);
}

void BM_VorkDecode(benchmark::State& state, const Page* page) {
    std::vector<uint8_t> bitmap(size_t(page->stride) * page->height);
    MemoryRun run{bitmap.data(), page->stride};
    MemoryInput input;
    input.data = page->vork.data();
    input.size = page->vork.size();
    const DecoderIo io = memoryInputIo(&input);
    const DecoderOutput out{page->width, int32_t(page->height), page->stride, int32_t(page->height),
                            noOrientation, noPalette, copyRow, &run};
    for (auto _ : state) {
        if (decodeImage("page", &io, &out, nullptr) != 1) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(bitmap.data());
    }
    state.counters["Mpixel/s"] = benchmark::Counter(double(page->width) * page->height / 1e6,
                                                    benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes"] = double(page->vork.size());
}

void BM_G4Decode(benchmark::State& state, const Page* page) {
    std::vector<uint8_t> bitmap;
    uint32_t w, h;
    for (auto _ : state) {
        if (!decodeG4Tiff(page->g4, &bitmap, &w, &h)) state.SkipWithError("G4 decode failed");
        benchmark::DoNotOptimize(bitmap.data());
    }
    state.counters["Mpixel/s"] = benchmark::Counter(double(page->width) * page->height / 1e6,
                                                    benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes"] = double(page->g4.size());
}

// Collects the time per iteration of every run, then prints the comparison.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // With --benchmark_repetitions the fastest repetition counts (the least
        // disturbed by other work on the machine); otherwise the single run.
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            const bool fastest = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
            if (!single && !fastest) continue;
            std::string name = run.run_name.function_name;
            ms_[name] = run.GetAdjustedRealTime() * 1e3 / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-28s %10s %10s %12s %12s %8s\n", "page", "VORK ms", "G4 ms", "VORK Mpx/s",
                    "G4 Mpx/s", "ratio");
        std::vector<double> ratios;
        for (const Page& page : pages()) {
            const double vork = ms_["VorkDecode/" + page.name];
            const double g4 = ms_["G4Decode/" + page.name];
            if (vork <= 0 || g4 <= 0) continue;
            const double mpx = double(page.width) * page.height / 1e6;
            ratios.push_back(vork / g4);
            std::printf("%-28s %10.2f %10.2f %12.1f %12.1f %8.2f\n", page.name.c_str(), vork, g4,
                        mpx / vork * 1e3, mpx / g4 * 1e3, vork / g4);
        }
        if (!ratios.empty()) {
            std::sort(ratios.begin(), ratios.end());
            std::printf("median VORK / G4 decode time: %.2f over %zu pages\n", ratios[ratios.size() / 2],
                        ratios.size());
        }
    }

private:
    std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string why;
    const std::vector<testsupport::DocumentPage> rendered = testsupport::documentPages(300, 5, &why);
    if (rendered.empty()) {
        std::fprintf(stderr, "no pages: %s\n", why.c_str());
        return 1;
    }
    for (const testsupport::DocumentPage& doc : rendered) {
        Page page{doc.name, doc.image.width, doc.image.height, doc.image.stride, {}, {}};
        std::string error;
        if (!encodeVork(doc.image.view(), EncoderOptions{}, &page.vork, nullptr, &error)) {
            std::fprintf(stderr, "%s: %s\n", doc.name.c_str(), error.c_str());
            return 1;
        }
        page.g4 = encodeG4Tiff(doc.image.bits.data(), page.width, page.height, page.stride);
        pages().push_back(std::move(page));
    }
    for (const Page& page : pages()) {
        for (auto* b : {benchmark::RegisterBenchmark(("VorkDecode/" + page.name).c_str(), BM_VorkDecode, &page),
                        benchmark::RegisterBenchmark(("G4Decode/" + page.name).c_str(), BM_G4Decode, &page)}) {
            b->Unit(benchmark::kMillisecond)->ComputeStatistics("min", [](const std::vector<double>& v) {
                return *std::min_element(v.begin(), v.end());
            });
        }
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return 0;
}

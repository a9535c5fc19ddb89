// Decode speed on the benchmark's page set (bench_pages.h): the VORK decoder core
// (the one fltLoad runs) on the default and the seeded random coding, against CCITT
// Group 4 through libtiff, all from memory into a bitmap. Prints ms per page (the
// fastest repetition), Mpixel/s and the ratios per page.
//
//   decode_bench [benchmark options]      time every page
//   decode_bench --write-pages DIR        write the VORK files for the Win32 benchmark
//   decode_bench --count-instructions     one decode of each; run under callgrind
//                                         (bench/count_instructions.sh does)
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_pages.h"
#include "decoder/decoder.h"
#include "decoder/memory_input.h"
#include "g4_codec.h"

using namespace vork::detail;

namespace {

using benchpages::CodedPage;

std::vector<CodedPage>& pages() {
    static std::vector<CodedPage> list;
    return list;
}

// The bitmap that decodeImage's rows are copied into.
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

// One decode of a VORK file into bitmap; the result code.
int32_t decodeVork(const CodedPage& page, const std::vector<uint8_t>& file, std::vector<uint8_t>* bitmap) {
    MemoryRun run{bitmap->data(), page.stride};
    MemoryInput input;
    input.data = file.data();
    input.size = file.size();
    const DecoderIo io = memoryInputIo(&input);
    const DecoderOutput out{page.width, int32_t(page.height), page.stride, int32_t(page.height),
                            noOrientation, noPalette, copyRow, &run};
    return decodeImage("page", &io, &out, nullptr);
}

void setCounters(benchmark::State& state, const CodedPage* page, size_t bytes) {
    state.counters["Mpixel/s"] = benchmark::Counter(double(page->width) * page->height / 1e6,
                                                    benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes"] = double(bytes);
}

void BM_VorkDecode(benchmark::State& state, const CodedPage* page, bool seeded) {
    const std::vector<uint8_t>& file = seeded ? page->seeded : page->vork;
    std::vector<uint8_t> bitmap(size_t(page->stride) * page->height);
    for (auto _ : state) {
        if (decodeVork(*page, file, &bitmap) != 1) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(bitmap.data());
    }
    setCounters(state, page, file.size());
}

void BM_G4Decode(benchmark::State& state, const CodedPage* page) {
    std::vector<uint8_t> bitmap;
    uint32_t w, h;
    for (auto _ : state) {
        if (!decodeG4Tiff(page->g4, &bitmap, &w, &h)) state.SkipWithError("G4 decode failed");
        benchmark::DoNotOptimize(bitmap.data());
    }
    setCounters(state, page, page->g4.size());
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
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
        std::printf("\n%-26s %9s %9s %7s %10s %7s %9s %9s\n", "page", "VORK ms", "G4 ms", "ratio",
                    "seeded ms", "ratio", "VORK Mpx/s", "G4 Mpx/s");
        std::vector<double> ratios, seededRatios;
        for (const CodedPage& page : pages()) {
            const double vork = ms_["VorkDecode/" + page.name];
            const double seeded = ms_["VorkSeeded/" + page.name];
            const double g4 = ms_["G4Decode/" + page.name];
            if (vork <= 0 || g4 <= 0) continue;
            const double mpx = double(page.width) * page.height / 1e6;
            ratios.push_back(vork / g4);
            if (seeded > 0) seededRatios.push_back(seeded / g4);
            std::printf("%-26s %9.2f %9.2f %7.2f %10.2f %7.2f %9.1f %9.1f\n", page.name.c_str(), vork, g4,
                        vork / g4, seeded, seeded > 0 ? seeded / g4 : 0.0, mpx / vork * 1e3, mpx / g4 * 1e3);
        }
        if (!ratios.empty()) {
            std::printf("VORK / G4 decode time over %zu pages: median %.2f, highest %.2f\n", ratios.size(),
                        median(ratios), *std::max_element(ratios.begin(), ratios.end()));
        }
        if (!seededRatios.empty()) {
            std::printf("seeded coding / G4: median %.2f, highest %.2f\n", median(seededRatios),
                        *std::max_element(seededRatios.begin(), seededRatios.end()));
        }
    }

private:
    std::map<std::string, double> ms_;
};

// One decode of every page and coding, each between a reset and a dump of
// callgrind's counts, named "KIND/PAGE"; outside callgrind the requests do nothing.
int countInstructions() {
    CALLGRIND_START_INSTRUMENTATION;
    for (const CodedPage& page : pages()) {
        std::vector<uint8_t> bitmap(size_t(page.stride) * page.height);
        for (const char* kind : {"vork", "seeded"}) {
            const std::vector<uint8_t>& file = std::strcmp(kind, "vork") == 0 ? page.vork : page.seeded;
            const std::string label = std::string(kind) + "/" + page.name;
            CALLGRIND_ZERO_STATS;
            const int32_t result = decodeVork(page, file, &bitmap);
            CALLGRIND_DUMP_STATS_AT(label.c_str());
            if (result != 1) std::fprintf(stderr, "%s: decode failed\n", label.c_str());
        }
        std::vector<uint8_t> out;
        uint32_t w, h;
        const std::string label = "g4/" + page.name;
        CALLGRIND_ZERO_STATS;
        const bool ok = decodeG4Tiff(page.g4, &out, &w, &h);
        CALLGRIND_DUMP_STATS_AT(label.c_str());
        if (!ok) std::fprintf(stderr, "%s: decode failed\n", label.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string why;
    pages() = benchpages::codedPages(&why);
    if (pages().empty()) {
        std::fprintf(stderr, "no pages: %s\n", why.c_str());
        return 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "--write-pages") == 0) {
        if (!benchpages::writeCodedPages(pages(), argv[2], &why)) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return 1;
        }
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--count-instructions") == 0) return countInstructions();

    for (const CodedPage& page : pages()) {
        for (auto* b : {benchmark::RegisterBenchmark(("VorkDecode/" + page.name).c_str(), BM_VorkDecode, &page, false),
                        benchmark::RegisterBenchmark(("VorkSeeded/" + page.name).c_str(), BM_VorkDecode, &page, true),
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

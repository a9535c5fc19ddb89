// Decode speed on the benchmark's page set (bench_pages.h): the VORK decoder core
// (the one fltLoad runs) on the default coding, the default coding without mode 11
// and the seeded random coding, against CCITT Group 4 through libtiff, all from
// memory into a bitmap. Prints ms per page (the fastest repetition), Mpixel/s and
// the ratios per page. Before timing, every VORK coding of every page must decode to
// the picture libtiff decodes from the G4 file, colours through the palette.
//
//   decode_bench [benchmark options]      time every page
//   decode_bench --check                  only that comparison
//   decode_bench --interleaved ROUNDS     the table alone, from ROUNDS rounds of one
//                                         decode of each coding of a page in turn
//   decode_bench --write-pages DIR        write the VORK files for the Win32 benchmark
//   decode_bench --count-instructions     one decode of each; run under callgrind
//                                         (bench/count_instructions.sh does)
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// The bitmap that decodeImage's rows are copied into, and the palette it gave.
struct MemoryRun {
    uint8_t* bitmap;
    uint32_t stride;
    uint8_t palette[8];
};

void noOrientation(void*, uint32_t) {}
void keepPalette(void* c, const uint8_t* palette) {
    std::memcpy(static_cast<MemoryRun*>(c)->palette, palette, 8);
}
void copyRow(void* c, uint8_t* row, int32_t, int32_t index) {
    auto* run = static_cast<MemoryRun*>(c);
    std::memcpy(run->bitmap + size_t(index) * run->stride, row, run->stride);
}

// One decode of a VORK file into bitmap; the result code. palette, when not null,
// gets the palette the decoder set.
int32_t decodeVork(const CodedPage& page, const std::vector<uint8_t>& file, std::vector<uint8_t>* bitmap,
                   uint8_t* palette = nullptr) {
    MemoryRun run{bitmap->data(), page.stride, {}};
    MemoryInput input;
    input.data = file.data();
    input.size = file.size();
    const DecoderIo io = memoryInputIo(&input);
    const DecoderOutput out{page.width, int32_t(page.height), page.stride, int32_t(page.height),
                            noOrientation, keepPalette, copyRow, &run};
    const int32_t result = decodeImage("page", &io, &out, nullptr);
    if (palette != nullptr) std::memcpy(palette, run.palette, 8);
    return result;
}

// The VORK codings of a page, with the names their benchmarks and dumps take.
struct Coding {
    const char* kind;
    const std::vector<uint8_t> CodedPage::*file;
};
const Coding kCodings[] = {
    {"vork", &CodedPage::vork}, {"norepeats", &CodedPage::noRepeats}, {"seeded", &CodedPage::seeded}};

// Every coding shows the page libtiff shows: pixel for pixel, black where the G4
// file (min-is-white) has a 1. Returns false after naming the first page that differs.
bool codingsShowTheG4Page() {
    for (const CodedPage& page : pages()) {
        std::vector<uint8_t> g4;
        uint32_t w = 0, h = 0;
        if (!decodeG4Tiff(page.g4, &g4, &w, &h) || w != page.width || h != page.height) {
            std::fprintf(stderr, "%s: the G4 file does not decode\n", page.name.c_str());
            return false;
        }
        const uint32_t g4Stride = (w + 7) / 8;
        for (const Coding& coding : kCodings) {
            std::vector<uint8_t> bitmap(size_t(page.stride) * page.height);
            uint8_t palette[8];
            if (decodeVork(page, page.*coding.file, &bitmap, palette) != 1) {
                std::fprintf(stderr, "%s/%s: decode failed\n", coding.kind, page.name.c_str());
                return false;
            }
            for (uint32_t y = 0; y < h; ++y) {
                for (uint32_t x = 0; x < w; ++x) {
                    const int index = (bitmap[size_t(y) * page.stride + x / 8] >> (7 - x % 8)) & 1;
                    const bool black = palette[4 * index] == 0;
                    const bool g4Black = (g4[size_t(y) * g4Stride + x / 8] >> (7 - x % 8)) & 1;
                    if (black != g4Black) {
                        std::fprintf(stderr, "%s/%s: pixel (%u, %u) is %s, %s in the G4 file\n", coding.kind,
                                     page.name.c_str(), x, y, black ? "black" : "white",
                                     g4Black ? "black" : "white");
                        return false;
                    }
                }
            }
        }
    }
    return true;
}

void setCounters(benchmark::State& state, const CodedPage* page, size_t bytes) {
    state.counters["Mpixel/s"] = benchmark::Counter(double(page->width) * page->height / 1e6,
                                                    benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes"] = double(bytes);
}

void BM_VorkDecode(benchmark::State& state, const CodedPage* page, const Coding* coding) {
    const std::vector<uint8_t>& file = page->*coding->file;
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

void summary(const char* what, const std::vector<double>& ratios) {
    if (ratios.empty()) return;
    std::printf("%s over %zu pages: median %.2f, highest %.2f\n", what, ratios.size(), median(ratios),
                *std::max_element(ratios.begin(), ratios.end()));
}

// The comparison, from ms per decode named "KIND/PAGE".
void printTable(const std::map<std::string, double>& ms) {
    auto at = [&](const std::string& name) {
        const auto it = ms.find(name);
        return it == ms.end() ? 0.0 : it->second;
    };
    std::printf("\n%-26s %9s %9s %7s %9s %7s %10s %7s %9s %9s\n", "page", "VORK ms", "G4 ms", "ratio", "no-11 ms",
                "ratio", "seeded ms", "ratio", "VORK Mpx/s", "G4 Mpx/s");
    std::vector<double> ratios, plainRatios, seededRatios;
    for (const CodedPage& page : pages()) {
        const double vork = at("vork/" + page.name);
        const double plain = at("norepeats/" + page.name);
        const double seeded = at("seeded/" + page.name);
        const double g4 = at("g4/" + page.name);
        if (vork <= 0 || g4 <= 0) continue;
        const double mpx = double(page.width) * page.height / 1e6;
        ratios.push_back(vork / g4);
        if (plain > 0) plainRatios.push_back(plain / g4);
        if (seeded > 0) seededRatios.push_back(seeded / g4);
        std::printf("%-26s %9.2f %9.2f %7.2f %9.2f %7.2f %10.2f %7.2f %9.1f %9.1f\n", page.name.c_str(), vork, g4,
                    vork / g4, plain, plain / g4, seeded, seeded / g4, mpx / vork * 1e3, mpx / g4 * 1e3);
    }
    summary("VORK / G4 decode time", ratios);
    summary("without mode 11 / G4", plainRatios);
    summary("seeded coding / G4", seededRatios);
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
        printTable(ms_);
    }

private:
    std::map<std::string, double> ms_;
};

// Rounds of one decode of every coding of a page in turn, the fastest of each
// kept: a machine whose load changes over the run slows every coding alike, where
// Google Benchmark's runs of one coding after another can each meet another load.
int interleaved(int rounds) {
    using Clock = std::chrono::steady_clock;
    std::map<std::string, double> ms;
    for (const CodedPage& page : pages()) {
        std::vector<uint8_t> bitmap(size_t(page.stride) * page.height), g4;
        uint32_t w, h;
        for (int round = 0; round < rounds; ++round) {
            auto timed = [&](const std::string& name, auto decode) {
                const Clock::time_point start = Clock::now();
                const bool ok = decode();
                const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                if (!ok) std::fprintf(stderr, "%s: decode failed\n", name.c_str());
                auto [it, added] = ms.emplace(name, took);
                if (!added) it->second = std::min(it->second, took);
            };
            for (const Coding& coding : kCodings) {
                timed(std::string(coding.kind) + "/" + page.name,
                      [&] { return decodeVork(page, page.*coding.file, &bitmap) == 1; });
            }
            timed("g4/" + page.name, [&] { return decodeG4Tiff(page.g4, &g4, &w, &h); });
        }
    }
    printTable(ms);
    return 0;
}

// One decode of every page and coding, each between a reset and a dump of
// callgrind's counts, named "KIND/PAGE"; outside callgrind the requests do nothing.
int countInstructions() {
    CALLGRIND_START_INSTRUMENTATION;
    for (const CodedPage& page : pages()) {
        std::vector<uint8_t> bitmap(size_t(page.stride) * page.height);
        for (const Coding& coding : kCodings) {
            const std::string label = std::string(coding.kind) + "/" + page.name;
            CALLGRIND_ZERO_STATS;
            const int32_t result = decodeVork(page, page.*coding.file, &bitmap);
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
    if (!codingsShowTheG4Page()) return 1;
    if (argc == 2 && std::strcmp(argv[1], "--check") == 0) return 0;
    if (argc == 3 && std::strcmp(argv[1], "--interleaved") == 0) {
        return interleaved(std::max(1, std::atoi(argv[2])));
    }

    auto fastest = [](benchmark::internal::Benchmark* b) {
        b->Unit(benchmark::kMillisecond)->ComputeStatistics("min", [](const std::vector<double>& v) {
            return *std::min_element(v.begin(), v.end());
        });
    };
    for (const CodedPage& page : pages()) {
        for (const Coding& coding : kCodings) {
            const std::string name = std::string(coding.kind) + "/" + page.name;
            fastest(benchmark::RegisterBenchmark(name.c_str(), BM_VorkDecode, &page, &coding));
        }
        fastest(benchmark::RegisterBenchmark(("g4/" + page.name).c_str(), BM_G4Decode, &page));
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return 0;
}

// Throughput of vorkflt.dll under Wine when threads far outnumber cores: every
// thread decodes the same small files through its own settings block and I/O
// functions (fltInfo, then fltLoad), as a toolkit's worker pool would, and the
// whole run's decodes per second are printed. Each result is checked against a
// decode made alone first. Not a test; bench/dll_threads.sh runs it.
//
//   thread_bench THREADS [DECODES_PER_THREAD [AT_ONCE]]
// AT_ONCE (default: all) bounds how many threads decode at the same moment (a
// semaphore around each decode), so that many threads can be alive, each with its
// context in the registry, while only a few compete for the cores.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "stress_support.h"
#include "test_host.h"

namespace {

struct Run {
    const std::vector<MemoryFile>* files;
    const std::vector<DecodeOutcome>* reference;
    int decodes;
    HANDLE atOnce;   // null: no bound
    HANDLE start;    // every thread waits here, so that all begin together
};

struct Worker {
    const Run* run;
    int index;
    int64_t mismatches = 0;
};

DWORD WINAPI runWorker(void* argument) {
    Worker* w = static_cast<Worker*>(argument);
    WorkerIo io;
    io.files = w->run->files;
    bindWorker(&io);
    ThreadSettings block = workerSettings(&io, 0x7000 + uint32_t(w->index));
    WaitForSingleObject(w->run->start, INFINITE);
    const std::vector<MemoryFile>& files = *w->run->files;
    for (int i = 0; i < w->run->decodes; ++i) {
        const size_t f = size_t(i + w->index) % files.size();
        if (w->run->atOnce != nullptr) WaitForSingleObject(w->run->atOnce, INFINITE);
        const DecodeOutcome o = probeAndDecode(filterDll()->fltInfo, filterDll()->fltLoad, &io, &block, files[f]);
        if (w->run->atOnce != nullptr) ReleaseSemaphore(w->run->atOnce, 1, nullptr);
        if (!(o == (*w->run->reference)[f])) ++w->mismatches;
    }
    bindWorker(nullptr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: thread_bench THREADS [DECODES_PER_THREAD [AT_ONCE]]\n");
        return 2;
    }
    const int threads = std::max(1, std::atoi(argv[1]));
    const int decodes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 40;
    const int atOnce = argc > 3 ? std::max(1, std::atoi(argv[3])) : 0;
    if (filterDll() == nullptr) {
        std::fprintf(stderr, "vorkflt.dll did not load\n");
        return 1;
    }
    const std::vector<MemoryFile> files = makeStressFiles();
    std::vector<DecodeOutcome> reference;
    {
        WorkerIo io;
        io.files = &files;
        bindWorker(&io);
        ThreadSettings block = workerSettings(&io, 1);
        for (const MemoryFile& file : files)
            reference.push_back(probeAndDecode(filterDll()->fltInfo, filterDll()->fltLoad, &io, &block, file));
        bindWorker(nullptr);
    }
    Run run{&files, &reference, decodes, atOnce > 0 ? CreateSemaphoreA(nullptr, atOnce, atOnce, nullptr) : nullptr,
            CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<HANDLE> handles;
    for (int t = 0; t < threads; ++t) {
        workers.push_back(std::make_unique<Worker>());
        workers.back()->run = &run;
        workers.back()->index = t;
        handles.push_back(CreateThread(nullptr, 0, runWorker, workers.back().get(), 0, nullptr));
        if (handles.back() == nullptr) {
            std::fprintf(stderr, "thread %d could not be made\n", t);
            return 1;
        }
    }
    Sleep(200);  // every thread waiting at the start line
    LARGE_INTEGER begin, end, frequency;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&begin);
    SetEvent(run.start);
    for (size_t at = 0; at < handles.size(); at += MAXIMUM_WAIT_OBJECTS) {
        const DWORD count = DWORD(std::min<size_t>(MAXIMUM_WAIT_OBJECTS, handles.size() - at));
        WaitForMultipleObjects(count, handles.data() + at, TRUE, INFINITE);
    }
    QueryPerformanceCounter(&end);
    const double seconds = double(end.QuadPart - begin.QuadPart) / double(frequency.QuadPart);
    int64_t mismatches = 0;
    for (const auto& w : workers) mismatches += w->mismatches;
    for (HANDLE h : handles) CloseHandle(h);
    const double total = double(threads) * decodes;
    std::printf("threads %4d  at once %4s  decodes %7.0f  %7.3f s  %8.0f decodes/s  mismatches %lld\n", threads,
                atOnce > 0 ? std::to_string(atOnce).c_str() : "all", total, seconds, total / seconds,
                static_cast<long long>(mismatches));
    return mismatches != 0;
}

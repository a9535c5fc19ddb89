// Decode speed of vorkflt.dll under Wine, as the toolkit drives it: the DLL loaded
// through the test host, every page decoded with fltLoad from a file through the
// host kernel's file functions (the settings the DLL falls back to) into a bitmap
// that the row callback copies rows into. Not a test; bench/dll_bench.sh runs it.
//
//   dll_bench FOLDER [REPETITIONS]
// FOLDER holds the pages that decode_bench --write-pages writes (list.txt, NAME.vork,
// NAME.norepeats.vork, NAME.seeded.vork). Prints the fastest of REPETITIONS (default 15) decodes per file.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "test_host.h"

namespace {

struct Bitmap {
    std::vector<uint8_t> bits;
    uint32_t bytesPerLine;
    int32_t rows;
};

// As a host fills its bitmap: one copy per row, nothing else.
int32_t VORK_STDCALL copyRow(FileInfoRecord*, BitmapRecord*, uint8_t* row, int32_t, int32_t rowIndex, int32_t,
                             uintptr_t callbackData) {
    auto* bitmap = reinterpret_cast<Bitmap*>(callbackData);
    std::memcpy(bitmap->bits.data() + size_t(rowIndex) * bitmap->bytesPerLine, row, bitmap->bytesPerLine);
    ++bitmap->rows;
    return 1;
}

double now() {
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return double(count.QuadPart) / double(frequency.QuadPart);
}

// The fastest decode of path in ms, or a negative value when a decode failed.
double fastestDecode(const std::string& path, uint32_t width, int32_t height, int repetitions) {
    LoadCall call;
    Bitmap bitmap;
    double best = 1e30;
    for (int i = 0; i < repetitions; ++i) {
        prepareLoad(&call, path.c_str(), width, height);
        bitmap.bytesPerLine = call.bitmap.bytesPerLine;
        bitmap.bits.assign(size_t(bitmap.bytesPerLine) * uint32_t(height), 0);
        bitmap.rows = 0;
        call.args.rowCallback = copyRow;
        call.args.callbackData = reinterpret_cast<uintptr_t>(&bitmap);
        const double start = now();
        const int32_t result = runLoad(&call);
        const double ms = (now() - start) * 1e3;
        if (result != 1 || bitmap.rows != height) {
            std::fprintf(stderr, "%s: fltLoad returned %d after %d rows\n", path.c_str(), result, bitmap.rows);
            return -1;
        }
        best = std::min(best, ms);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: dll_bench FOLDER [REPETITIONS]\n");
        return 2;
    }
    const std::string folder = argv[1];
    const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
    if (filterDll() == nullptr) {
        std::fprintf(stderr, "vorkflt.dll did not load\n");
        return 1;
    }
    std::ifstream list(folder + "/list.txt");
    if (!list) {
        std::fprintf(stderr, "no %s/list.txt\n", folder.c_str());
        return 1;
    }
    std::printf("%-26s %12s %12s %12s %10s\n", "page", "DLL ms", "no-11 ms", "seeded ms", "Mpx/s");
    std::string name;
    uint32_t width;
    int32_t height;
    int failed = 0;
    while (list >> name >> width >> height) {
        const double vork = fastestDecode(folder + "/" + name + ".vork", width, height, repetitions);
        const double plain =
            fastestDecode(folder + "/" + name + ".norepeats.vork", width, height, repetitions);
        const double seeded = fastestDecode(folder + "/" + name + ".seeded.vork", width, height, repetitions);
        if (vork < 0 || plain < 0 || seeded < 0) ++failed;
        std::printf("%-26s %12.2f %12.2f %12.2f %10.1f\n", name.c_str(), vork, plain, seeded,
                    double(width) * height / 1e3 / vork);
    }
    return failed != 0;
}

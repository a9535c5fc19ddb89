// A host process that ends while its threads are busy inside the filter: the
// system stops those threads wherever they are, perhaps inside one of the
// filter's locks, and then sends the filter its process detach. The process
// must still end. Exit code 7 means it did.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/host_records.h"
#include "runtime/thread_settings.h"

using namespace vork::detail;

namespace {

typedef int32_t(VORK_STDCALL* InfoEntry)(FilterInfoArgs* args);

template <typename Function>
Function procAs(FARPROC proc) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(proc));
}

InfoEntry fltInfo = nullptr;
ThreadSettings block;
std::string path;

DWORD WINAPI probeForEver(void*) {
    const int32_t handle = block.io.open(path.c_str(), kOpenBinaryReadOnly, kOpenReadPermission, 0);
    FileInfoRecord record;
    FilterInfoArgs args;
    std::memset(&args, 0, sizeof args);
    args.handle = handle;
    args.fileInfo = &record;
    args.settings = &block;
    for (;;) fltInfo(&args);
}

}  // namespace

int main() {
    HMODULE kernel = LoadLibraryA("VKERNEL.DLL");
    HMODULE filter = LoadLibraryA("vorkflt.dll");
    if (kernel == nullptr || filter == nullptr) return 1;
    fltInfo = procAs<InfoEntry>(GetProcAddress(filter, MAKEINTRESOURCEA(100)));
    std::memset(&block, 0, sizeof block);
    block.io.open = procAs<IoOpenFunction>(GetProcAddress(kernel, MAKEINTRESOURCEA(181)));
    block.io.read = procAs<IoReadFunction>(GetProcAddress(kernel, MAKEINTRESOURCEA(182)));
    block.io.third = procAs<IoThirdFunction>(GetProcAddress(kernel, MAKEINTRESOURCEA(185)));
    block.io.seek = procAs<IoSeekFunction>(GetProcAddress(kernel, MAKEINTRESOURCEA(184)));
    block.io.close = procAs<IoCloseFunction>(GetProcAddress(kernel, MAKEINTRESOURCEA(176)));
    if (fltInfo == nullptr || block.io.open == nullptr) return 2;

    char directory[MAX_PATH + 1] = {};
    GetTempPathA(sizeof directory, directory);
    path = std::string(directory) + "vork_exit_" + std::to_string(GetCurrentProcessId()) + ".vork";
    unsigned char header[24] = {'V', 'O', 'R', 'K'};
    header[16] = 8, header[18] = 2, header[20] = 1;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return 3;
    std::fwrite(header, 1, sizeof header, file);
    std::fclose(file);

    for (int t = 0; t < 8; ++t) CreateThread(nullptr, 0, probeForEver, nullptr, 0, nullptr);
    Sleep(100);
    // The file goes with the process's handles; deleting it now just marks it.
    DeleteFileA(path.c_str());
    ExitProcess(7);
}

// Pieces of the multithreaded runs, shared by the native test and the one that
// runs through the real DLL: files held in memory, host I/O functions that serve
// them to one worker thread only, and one probe-and-decode of a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/callconv.h"
#include "host/host_records.h"
#include "runtime/thread_settings.h"

using namespace vork::detail;

struct MemoryFile {
    std::string name;
    std::vector<uint8_t> bytes;
    uint32_t width, height;
};

// The same files on every call: encoded images when the encoder is built in,
// otherwise valid headers over pseudo-random coded data (which decodes just as
// deterministically, if to less pleasing pictures).
std::vector<MemoryFile> makeStressFiles();

// One worker's view of the files. Its I/O functions accept only calls made on the
// thread bound to it, each with the user-data word of that very function.
struct WorkerIo {
    const std::vector<MemoryFile>* files = nullptr;
    struct Handle {
        const MemoryFile* file;
        int32_t position;
        bool open;
    } handles[8] = {};
    int64_t calls[5] = {};   // open, read, third, seek, close
    int64_t misrouted = 0;   // calls for another thread or with another function's word
    int64_t leakedHandles = 0;
};

// Binds the calling thread to `io` (null unbinds).
void bindWorker(WorkerIo* io);
// A host block that names the worker's functions, with a user-data word for each
// function and `kernelValue` at offset 388.
ThreadSettings workerSettings(WorkerIo* io, uint32_t kernelValue);
// Opens a file the way the host opens the one it hands to fltInfo.
int32_t workerOpen(WorkerIo* io, const char* name);
void workerClose(WorkerIo* io, int32_t handle);

typedef int32_t(VORK_STDCALL* InfoEntry)(FilterInfoArgs* args);
typedef int32_t(VORK_STDCALL* LoadEntry)(FilterLoadArgs* args);

struct DecodeOutcome {
    int32_t infoResult = -100;
    uint32_t width = 0, height = 0, imageSize = 0, orientation = 0;
    int32_t loadResult = -100;
    uint32_t rows = 0;
    uint64_t hash = 0;  // of every row's bytes, flags and index, in delivery order
    bool operator==(const DecodeOutcome& o) const {
        return infoResult == o.infoResult && width == o.width && height == o.height &&
               imageSize == o.imageSize && orientation == o.orientation &&
               loadResult == o.loadResult && rows == o.rows && hash == o.hash;
    }
};
std::string describe(const DecodeOutcome& outcome);

// fltInfo on a handle the host opened, then fltLoad by name into a bitmap of the
// file's size, both with `block` as the settings.
DecodeOutcome probeAndDecode(InfoEntry info, LoadEntry load, WorkerIo* io,
                             const ThreadSettings* block, const MemoryFile& file);

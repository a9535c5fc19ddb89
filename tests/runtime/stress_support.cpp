/*
 * Builds a fixed set of small bilevel images as in-memory files, serves them through host-style
 * I/O callbacks, and runs one probe and one load whose results boil down to a comparable outcome.
 * A worker thread binds its WorkerIo first, then passes the block from workerSettings to the
 * decoder. The callbacks get the worker back from their user-data word and check it against the
 * thread's binding. Rows that come back are folded into a hash, so two runs can be compared
 * without keeping pixels.
 */
#include "stress_support.h"

#include <cstdio>
#include <cstring>

#include "encoder/encoder.h"

using namespace vork::detail;

namespace {

// Per thread, so a callback can tell which worker it really runs for, whatever its user-data word
// claims.
thread_local WorkerIo* boundWorker = nullptr;

// The values must stay within 1 to 7, because they travel in the low three bits of a WorkerIo
// address; less one, they index calls[].
enum { kOpen = 1, kRead = 2, kThird = 3, kSeek = 4, kClose = 5 };

// The user-data word of function k is the worker's address plus k.
WorkerIo* workerFor(uintptr_t userData, int function) {
    // Splits the word again: the upper bits are the address, the low three the function. This
    // holds only if the WorkerIo lies at a multiple of 8.
    WorkerIo* io = reinterpret_cast<WorkerIo*>(userData & ~uintptr_t(7));
    WorkerIo* bound = boundWorker;
    // On an unbound thread there is no worker to charge, so the call is refused without being
    // counted.
    if (bound == nullptr) return nullptr;
    bound->calls[function - 1]++;
    // The count and the misroute go to the bound worker, and the worker named by the word is
    // compared but not dereferenced. A stray call therefore does not touch counters that another
    // thread is using.
    if (io != bound || int(userData & 7) != function) {
        bound->misrouted++;
        return nullptr;
    }
    return io;
}

// Turns a handle into its table entry. Null covers negative error codes, numbers past the table
// and entries already closed.
WorkerIo::Handle* handleOf(WorkerIo* io, int32_t handle) {
    if (handle < 0 || handle >= int32_t(sizeof io->handles / sizeof io->handles[0])) return nullptr;
    return io->handles[handle].open ? &io->handles[handle] : nullptr;
}

// Gives out the lowest free index as the handle. An unknown name yields -2, a full table -24. The
// entry keeps a pointer into the files vector, which must not change while handles are in use.
int32_t openIn(WorkerIo* io, const char* name) {
    for (const MemoryFile& file : *io->files) {
        if (file.name != name) continue;
        for (int32_t h = 0; h < int32_t(sizeof io->handles / sizeof io->handles[0]); ++h) {
            if (!io->handles[h].open) {
                io->handles[h] = {&file, 0, true};
                return h;
            }
        }
        return -24;
    }
    return -2;
}

int32_t VORK_STDCALL memoryOpen(const char* name, int32_t, int32_t, uintptr_t userData) {
    WorkerIo* io = workerFor(userData, kOpen);
    return io != nullptr ? openIn(io, name) : -1;
}

int32_t VORK_STDCALL memoryRead(int32_t handle, void* buffer, int32_t count, uintptr_t userData) {
    WorkerIo* io = workerFor(userData, kRead);
    WorkerIo::Handle* h = io != nullptr ? handleOf(io, handle) : nullptr;
    if (h == nullptr || count < 0) return -1;
    // Short reads at the end: at position 4020 of a 4024-byte file a request for 16 copies 4 bytes
    // and returns 4, and the next one returns 0.
    int32_t left = int32_t(h->file->bytes.size()) - h->position;
    int32_t n = count < left ? count : left;
    if (n > 0) std::memcpy(buffer, h->file->bytes.data() + h->position, size_t(n));
    h->position += n > 0 ? n : 0;
    return n;
}

int32_t VORK_STDCALL memoryThird() {
    if (boundWorker != nullptr) {
        boundWorker->calls[kThird - 1]++;
        boundWorker->misrouted++;  // never to be called
    }
    return 0;
}

int32_t VORK_STDCALL memorySeek(int32_t handle, int32_t offset, int32_t origin, uintptr_t userData) {
    WorkerIo* io = workerFor(userData, kSeek);
    WorkerIo::Handle* h = io != nullptr ? handleOf(io, handle) : nullptr;
    // Only absolute seeks are served; another origin fails and leaves the position alone.
    if (h == nullptr || origin != 0) return -1;
    h->position = offset;
    return offset;
}

int32_t VORK_STDCALL memoryClose(int32_t handle, uintptr_t userData) {
    WorkerIo* io = workerFor(userData, kClose);
    WorkerIo::Handle* h = io != nullptr ? handleOf(io, handle) : nullptr;
    if (h == nullptr) return -1;
    h->open = false;
    return 0;
}

struct RowSink {
    uint32_t bytesPerLine;
    uint32_t rows;
    uint64_t hash;
};

// Xor before multiply makes the result depend on the order of the values, so swapped rows change
// the hash.
void mix(uint64_t* hash, uint64_t value) {
    *hash ^= value;
    *hash *= 0x100000001B3ull;
}

int32_t VORK_STDCALL collectRow(FileInfoRecord*, BitmapRecord*, uint8_t* row, int32_t rowFlags,
                                int32_t rowIndex, int32_t rowCount, uintptr_t callbackData) {
    RowSink* sink = reinterpret_cast<RowSink*>(callbackData);
    for (uint32_t i = 0; i < sink->bytesPerLine; ++i) mix(&sink->hash, row[i]);
    // Both halves pass through uint32_t first; a negative index would otherwise sign-extend over
    // the flags in the upper half.
    mix(&sink->hash, uint64_t(uint32_t(rowFlags)) << 32 | uint32_t(rowIndex));
    mix(&sink->hash, uint32_t(rowCount));
    sink->rows++;
    return -1;  // ignored by the decoder
}

// A state of zero would stay zero for good, so callers must start from a non-zero one.
uint32_t nextRandom(uint32_t* state) {
    *state ^= *state << 13;
    *state ^= *state >> 17;
    *state ^= *state << 5;
    return *state;
}

// Numbers are stored low byte first: width 333 becomes 0x4D, 0x01. Only the low 16 bits of width
// and height are kept.
std::vector<uint8_t> header(uint32_t width, uint32_t height, uint8_t flags, uint16_t variant) {
    std::vector<uint8_t> bytes(24, 0);
    std::memcpy(bytes.data(), "VORK", 4);
    bytes[16] = uint8_t(width), bytes[17] = uint8_t(width >> 8);
    bytes[18] = uint8_t(height), bytes[19] = uint8_t(height >> 8);
    bytes[20] = 1;
    bytes[21] = flags;
    bytes[22] = uint8_t(variant), bytes[23] = uint8_t(variant >> 8);
    return bytes;
}

struct FilePlan {
    uint32_t width, height;
    uint8_t flags;
    uint16_t variant;
};

const FilePlan kPlans[] = {
    {1, 1, 0x00, 0},     {37, 23, 0x01, 1},  {200, 64, 0x10, 2},  {333, 41, 0x20, 0},
    {640, 96, 0xC0, 3},  {96, 200, 0x0F, 0}, {1024, 30, 0x40, 2}, {72, 72, 0x30, 1},
};

// Shapes with long runs and busy stretches: rectangles, a diagonal band and noise.
std::vector<uint8_t> drawImage(const FilePlan& plan, uint32_t seed, uint32_t stride) {
    std::vector<uint8_t> bits(size_t(stride) * plan.height, 0xFF);
    uint32_t state = seed * 2654435761u + 1;
    auto setPixel = [&](uint32_t x, uint32_t y, bool one) {
        uint8_t& byte = bits[size_t(y) * stride + x / 8];
        // The leftmost pixel is the top bit: x = 10 falls in byte 1 with mask 0x20.
        uint8_t mask = uint8_t(0x80 >> (x % 8));
        byte = one ? uint8_t(byte | mask) : uint8_t(byte & ~mask);
    };
    // Even rounds clear a rectangle and odd ones set it. Taking the size modulo what remains right
    // of x0 and below y0 keeps it inside the image, even at 1x1.
    for (int r = 0; r < 6; ++r) {
        uint32_t x0 = nextRandom(&state) % plan.width, y0 = nextRandom(&state) % plan.height;
        uint32_t w = 1 + nextRandom(&state) % (plan.width - x0), h = 1 + nextRandom(&state) % (plan.height - y0);
        for (uint32_t y = y0; y < y0 + h; ++y)
            for (uint32_t x = x0; x < x0 + w; ++x) setPixel(x, y, (r & 1) != 0);
    }
    for (uint32_t y = 0; y < plan.height; ++y) {
        for (uint32_t x = 0; x < plan.width; ++x) {
            // A band three pixels wide, repeated every 37, that moves two pixels left per row.
            if ((x + 2 * y) % 37 < 3) setPixel(x, y, false);
            // Noise goes only into rows 5, 16, 27 and so on, leaving long runs in the others.
            if (y % 11 == 5 && nextRandom(&state) % 5 == 0) setPixel(x, y, nextRandom(&state) & 1);
        }
    }
    return bits;
}

}  // namespace

// Seeds come from the index alone, which is what makes repeated calls produce equal files.
std::vector<MemoryFile> makeStressFiles() {
    std::vector<MemoryFile> files;
    uint32_t index = 0;
    for (const FilePlan& plan : kPlans) {
        MemoryFile file;
        file.name = "stress-" + std::to_string(index) + ".vork";
        file.width = plan.width;
        file.height = plan.height;
        uint32_t stride = (plan.width + 7) / 8;
        std::vector<uint8_t> bits = drawImage(plan, index + 1, stride);
        EncoderImage image{plan.width, plan.height, stride, bits.data()};
        EncoderOptions options;
        options.flags = plan.flags;
        options.variant = plan.variant;
        options.seeded = (index % 2) == 1;
        options.seed = index;
        std::string error;
        if (!encodeVork(image, options, &file.bytes, nullptr, &error)) {
            std::fprintf(stderr, "encoder: %s\n", error.c_str());
            file.bytes.clear();
        }
        // Also reached after a failed encode, since the bytes were cleared above. The header is
        // followed by 4000 generated bytes.
        if (file.bytes.empty()) {
            file.bytes = header(plan.width, plan.height, plan.flags, plan.variant);
            uint32_t state = 0x9E3779B9u + index;
            for (int i = 0; i < 4000; ++i) file.bytes.push_back(uint8_t(nextRandom(&state)));
        }
        files.push_back(std::move(file));
        ++index;
    }
    return files;
}

void bindWorker(WorkerIo* io) { boundWorker = io; }

ThreadSettings workerSettings(WorkerIo* io, uint32_t kernelValue) {
    ThreadSettings block;
    // The non-zero fill means that a field taken from outside the copied range would hold 0x6B
    // bytes rather than harmless-looking zeros.
    std::memset(&block, 0x6B, sizeof block);  // nothing beyond offsets 4 to 59 is taken
    uintptr_t base = reinterpret_cast<uintptr_t>(io);
    block.io = {memoryOpen, memoryRead, memoryThird, memorySeek, memoryClose,
                base + kOpen, base + kRead, base + kThird, base + kSeek, base + kClose};
    block.syncedWords[0] = 7;
    block.syncedWords[1] = 300;
    block.syncedWords[2] = 300;
    block.syncedWords[3] = 0;
    block.kernelValue = kernelValue;
    return block;
}

// Goes round the callback checks, so it adds nothing to calls[] and needs no binding.
int32_t workerOpen(WorkerIo* io, const char* name) { return openIn(io, name); }

// A failed open's negative handle is ignored here, so callers need not test for it.
void workerClose(WorkerIo* io, int32_t handle) {
    WorkerIo::Handle* h = handleOf(io, handle);
    if (h != nullptr) h->open = false;
}

std::string describe(const DecodeOutcome& o) {
    return "info " + std::to_string(o.infoResult) + " " + std::to_string(o.width) + "x" +
           std::to_string(o.height) + " size " + std::to_string(o.imageSize) + " orientation " +
           std::to_string(o.orientation) + ", load " + std::to_string(o.loadResult) + " rows " +
           std::to_string(o.rows) + " hash " + std::to_string(o.hash);
}

DecodeOutcome probeAndDecode(InfoEntry info, LoadEntry load, WorkerIo* io,
                             const ThreadSettings* block, const MemoryFile& file) {
    DecodeOutcome outcome;
    FileInfoRecord fileInfo;
    std::memset(&fileInfo, 0, sizeof fileInfo);

    FilterInfoArgs infoArgs;
    std::memset(&infoArgs, 0, sizeof infoArgs);
    infoArgs.handle = workerOpen(io, file.name.c_str());
    infoArgs.fileInfo = &fileInfo;
    infoArgs.settings = const_cast<ThreadSettings*>(block);
    outcome.infoResult = info(&infoArgs);
    workerClose(io, infoArgs.handle);
    // Copied before the load, which is handed the same record and could change it.
    outcome.width = fileInfo.width;
    outcome.height = fileInfo.height;
    outcome.imageSize = fileInfo.imageSize;
    outcome.orientation = fileInfo.orientation;

    BitmapRecord bitmap;
    std::memset(&bitmap, 0, sizeof bitmap);
    bitmap.width = file.width;
    bitmap.height = int32_t(file.height);
    // Rows are padded to 32 bits: width 333 gives 44 bytes, against 42 in the source image. The
    // sink hashes the padding too, so the rows delivered must be that long and their padding
    // repeatable.
    bitmap.bytesPerLine = (file.width + 31) / 32 * 4;
    bitmap.paletteParam = 0x2A;
    RowSink sink{bitmap.bytesPerLine, 0, 0xCBF29CE484222325ull};

    FilterLoadArgs loadArgs;
    std::memset(&loadArgs, 0, sizeof loadArgs);
    loadArgs.fileName = file.name.c_str();
    loadArgs.bitmap = &bitmap;
    loadArgs.rowCallback = collectRow;
    loadArgs.callbackData = reinterpret_cast<uintptr_t>(&sink);
    loadArgs.fileInfo = &fileInfo;
    loadArgs.settings = const_cast<ThreadSettings*>(block);
    outcome.loadResult = load(&loadArgs);
    outcome.rows = sink.rows;
    outcome.hash = sink.hash;

    // The probe's handle is closed by now, so what is still open was left by the decoder. Such an
    // entry stays open and is counted again after later decodes with this worker.
    for (const WorkerIo::Handle& h : io->handles) io->leakedHandles += h.open ? 1 : 0;
    return outcome;
}

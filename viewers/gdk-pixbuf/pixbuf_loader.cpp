// The gdk-pixbuf loader module for VORK: desktop viewers, file managers and the
// thumbnailer show VORK pages through it.
//
// The library's streaming decoder pulls its input through a read function, while
// gdk-pixbuf pushes bytes in load_increment. So an incremental load runs the
// decode on a thread of its own whose read blocks on a byte queue that
// load_increment fills and stop_load closes; the rows it finishes go straight
// into the pixbuf, and the caller's thread (the only one that may call
// gdk-pixbuf's callbacks) reports them with area-updated from each
// load_increment and from stop_load. Each byte is decoded once, whatever the
// pieces it arrives in.
//
// A file whose data ends early loads with the rows decoded wholly from its data;
// the rest of the page is white, as `vork decode --partial` writes it (the row
// the data ran out in, finished with zero bits, is blanked once the end is
// known). Invalid coded data and foreign files give a GError with the library's
// message.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "vork/vork.h"

namespace {

// Rows in black and white (1 is black), placed for display.
vork::DecodeOptions displayOptions() {
    vork::DecodeOptions options;
    options.values = vork::PixelValues::blackIsOne;
    options.applyOrientation = true;
    return options;
}

// ---------------------------------------------------------------- rows into the pixbuf

// Turns the decoder's rows into the pixbuf's RGB rows. Written to by the decoding
// thread only; rowsDone publishes each finished row to the caller's thread.
struct PixbufRows {
    guchar* pixels = nullptr;  // taken on the caller's thread: the decoder calls no GObject
    std::size_t rowstride = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool bottomUp = false;          // rows come bottom row first
    uint8_t spread[256][24] = {};   // the 8 RGB pixels of each byte of a row
    std::atomic<int32_t> rowsDone{0};

    void prepare(const vork::HeaderInfo& header, GdkPixbuf* pixbuf) {
        pixels = gdk_pixbuf_get_pixels(pixbuf);
        rowstride = std::size_t(gdk_pixbuf_get_rowstride(pixbuf));
        width = header.width;
        height = header.height;
        bottomUp = header.orientation == vork::Orientation::bottomUp;
        for (int byte = 0; byte < 256; ++byte) {
            for (int bit = 0; bit < 8; ++bit) {
                const uint8_t level = (byte >> (7 - bit)) & 1 ? 0x00 : 0xFF;
                std::memset(spread[byte] + 3 * bit, level, 3);
            }
        }
        gdk_pixbuf_fill(pixbuf, 0xFFFFFFFFu);  // white until decoded
    }

    // The pixbuf's row of a stored row.
    uint32_t displayRow(uint32_t storedRow) const {
        return bottomUp ? height - 1 - storedRow : storedRow;
    }

    void put(const vork::Row& row) {
        if (row.y >= height) return;
        guchar* out = pixels + rowstride * row.y;
        const uint32_t fullBytes = width / 8;
        for (uint32_t i = 0; i < fullBytes; ++i) {
            std::memcpy(out + 24 * i, spread[row.pixels[i]], 24);
        }
        // The last pixels: the pixbuf's row ends at its width, not at a byte.
        const uint32_t spare = width % 8;
        if (spare != 0) std::memcpy(out + 24 * fullBytes, spread[row.pixels[fullBytes]], 3 * spare);
        rowsDone.store(int32_t(row.storedIndex) + 1, std::memory_order_release);
    }
};

// Every row the decoder gives, into the pixbuf; then the stored rows past those
// decoded wholly from the data go back to white. Returns the first such row.
uint32_t decodeInto(vork::Decoder* decoder, PixbufRows* rows) {
    vork::Row row;
    while (decoder->nextRow(&row)) rows->put(row);
    const uint32_t done = uint32_t(rows->rowsDone.load(std::memory_order_relaxed));
    const uint32_t intact = std::min(decoder->result().rowsIntact, done);
    for (uint32_t stored = intact; stored < done; ++stored) {
        std::memset(rows->pixels + rows->rowstride * rows->displayRow(stored), 0xFF,
                    std::size_t(rows->width) * 3);
    }
    return intact;
}

// ---------------------------------------------------------------- errors

void setError(GError** error, GdkPixbufError code, const std::string& message) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, code, message.c_str());
}

// A header the probe refuses, or one that describes no image: the GError, and false.
bool acceptHeader(const vork::HeaderInfo& header, GError** error) {
    if (!header.isVork) {
        setError(error, GDK_PIXBUF_ERROR_UNKNOWN_TYPE, "not a VORK image: " + header.refusal);
        return false;
    }
    if (header.width == 0 || header.height == 0) {
        setError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                 "the VORK header describes no image (" + std::to_string(header.width) + " x " +
                     std::to_string(header.height) + " pixels)");
        return false;
    }
    return true;
}

// The largest pixbuf the loader makes: 1 GiB of RGB, about 358 million pixels (a
// 600 dpi A1 sheet is 278 million). A 24-byte file may claim 65535 x 65535, which
// would be 12.9 GB of pixels, every byte of it written (rows the data never
// reaches are white): a thumbnailer that meets such a file must say no, not take
// the machine's memory.
constexpr uint64_t kMaxPixbufBytes = uint64_t(1) << 30;

GdkPixbuf* newPixbuf(const vork::HeaderInfo& header, GError** error) {
    const uint64_t bytes = uint64_t(header.width) * 3 * header.height;
    if (bytes > kMaxPixbufBytes) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                 "a " + std::to_string(header.width) + " x " + std::to_string(header.height) +
                     " VORK image needs " + std::to_string(bytes >> 20) +
                     " MiB of pixels, more than the loader's bound of " +
                     std::to_string(kMaxPixbufBytes >> 20) + " MiB");
        return nullptr;
    }
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, int(header.width), int(header.height));
    if (pixbuf == nullptr) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                 "not enough memory for a " + std::to_string(header.width) + " x " +
                     std::to_string(header.height) + " image");
    }
    return pixbuf;
}

// The library's verdict as a GError; true when the image loads. Data that ends
// early is no failure: the rows it held are kept.
bool judge(const vork::Status& status, GError** error) {
    if (status) return true;
    GdkPixbufError code = GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
    std::string prefix = "damaged VORK image: ";
    switch (status.code) {
        case vork::StatusCode::notVork:
            prefix = "not a VORK image: ";
            code = GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
            break;
        case vork::StatusCode::noMemory:
        case vork::StatusCode::overMemoryLimit:
            prefix = "";
            code = GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
            break;
        case vork::StatusCode::invalidData:
            break;
        case vork::StatusCode::truncated:  // cut off inside the header: no rows to keep
            prefix = "truncated VORK image: ";
            break;
        default:
            prefix = "VORK: ";
            code = GDK_PIXBUF_ERROR_FAILED;
            break;
    }
    setError(error, code, prefix + status.message);
    return false;
}

// ---------------------------------------------------------------- whole files

int64_t readFile(void* userData, uint8_t* buffer, std::size_t count) {
    auto* file = static_cast<std::FILE*>(userData);
    const std::size_t got = std::fread(buffer, 1, count, file);
    return got == 0 && std::ferror(file) ? -1 : int64_t(got);
}

GdkPixbuf* loadFile(FILE* file, GError** error) {
    vork::Decoder decoder;
    const vork::Status opened = decoder.openReader(readFile, file, displayOptions());
    if (!opened) {
        judge(opened, error);
        return nullptr;
    }
    if (!acceptHeader(decoder.header(), error)) return nullptr;
    GdkPixbuf* pixbuf = newPixbuf(decoder.header(), error);
    if (pixbuf == nullptr) return nullptr;
    auto* rows = new (std::nothrow) PixbufRows;
    if (rows == nullptr) {
        g_object_unref(pixbuf);
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "no memory for the VORK decoder");
        return nullptr;
    }
    rows->prepare(decoder.header(), pixbuf);
    decodeInto(&decoder, rows);
    delete rows;
    if (!judge(decoder.status(), error)) {
        g_object_unref(pixbuf);
        return nullptr;
    }
    return pixbuf;
}

// ---------------------------------------------------------------- incremental loads

// The bytes gdk-pixbuf pushed that the decoding thread has not read yet. A push
// returns once the decoder has used all of them (it waits in a read for more, or
// it is done): each load_increment then reports every row its bytes finished,
// and the queue never holds more than one push.
struct ByteQueue {
    std::mutex lock;
    std::condition_variable bytesCame;    // to the decoder: more bytes, or the end
    std::condition_variable decoderIdle;  // to the caller: the decoder waits, or is done
    std::vector<uint8_t> bytes;
    std::size_t readPos = 0;
    bool decoderWaiting = false;
    bool closed = false;  // stop_load: no more bytes will come
    bool decoderDone = false;

    std::size_t available() const { return bytes.size() - readPos; }

    void push(const uint8_t* data, std::size_t size) {
        std::unique_lock<std::mutex> hold(lock);
        // Bytes past the end of the decode are of no use to anyone.
        if (decoderDone) return;
        bytes.erase(bytes.begin(), bytes.begin() + std::ptrdiff_t(readPos));
        readPos = 0;
        bytes.insert(bytes.end(), data, data + size);
        bytesCame.notify_one();
        decoderIdle.wait(hold, [&] { return decoderDone || (decoderWaiting && available() == 0); });
    }

    void close() {
        {
            std::lock_guard<std::mutex> hold(lock);
            closed = true;
        }
        bytesCame.notify_one();
    }

    // What is there, up to count; waits while nothing is and more may come.
    std::size_t read(uint8_t* buffer, std::size_t count) {
        std::unique_lock<std::mutex> hold(lock);
        if (!closed && available() == 0) {
            decoderWaiting = true;
            decoderIdle.notify_one();
            bytesCame.wait(hold, [&] { return closed || available() > 0; });
            decoderWaiting = false;
        }
        const std::size_t take = std::min(count, available());
        std::memcpy(buffer, bytes.data() + readPos, take);
        readPos += take;
        return take;
    }

    void finishDecoder() {
        {
            std::lock_guard<std::mutex> hold(lock);
            decoderDone = true;
            std::vector<uint8_t>().swap(bytes);
            readPos = 0;
        }
        decoderIdle.notify_one();
    }

    bool isDecoderDone() {
        std::lock_guard<std::mutex> hold(lock);
        return decoderDone;
    }
};

int64_t readQueue(void* userData, uint8_t* buffer, std::size_t count) {
    return int64_t(static_cast<ByteQueue*>(userData)->read(buffer, count));
}

struct IncrementalLoad {
    // gdk-pixbuf's callbacks, for the caller's thread only.
    GdkPixbufModuleSizeFunc sizeFunc = nullptr;
    GdkPixbufModulePreparedFunc preparedFunc = nullptr;
    GdkPixbufModuleUpdatedFunc updatedFunc = nullptr;
    gpointer userData = nullptr;

    // Until the header is complete: the caller's thread judges it and makes the
    // pixbuf before the decoder, which reads it again from the queue, starts.
    uint8_t header[vork::kHeaderSize] = {};
    std::size_t headerBytes = 0;
    vork::HeaderInfo info;

    // The decode, once the header was accepted.
    bool failed = false;       // an error was reported: later bytes are ignored
    GdkPixbuf* pixbuf = nullptr;
    PixbufRows rows;
    ByteQueue queue;
    std::thread decoder;
    // The decoding thread's, read after it was joined.
    vork::Status verdict;
    int32_t partialFrom = 0;   // the first stored row blanked after the decode
    int32_t rowsReported = 0;  // stored rows already announced with area-updated

    void decode() {
        vork::Decoder streaming;
        verdict = streaming.openReader(readQueue, &queue, displayOptions());
        if (verdict) {
            partialFrom = int32_t(decodeInto(&streaming, &rows));
            verdict = streaming.status();
        }
        queue.finishDecoder();
    }

    // Announces stored rows [from, to) as one band of the pixbuf.
    void reportBand(int32_t from, int32_t to) {
        if (pixbuf == nullptr || updatedFunc == nullptr || to <= from) return;
        const int32_t top = rows.bottomUp ? int32_t(rows.height) - to : from;
        updatedFunc(pixbuf, 0, top, int(rows.width), to - from, userData);
    }

    // Announces the rows finished since the last call.
    void reportRows() {
        const int32_t done = rows.rowsDone.load(std::memory_order_acquire);
        if (done <= rowsReported) return;
        reportBand(rowsReported, done);
        rowsReported = done;
    }

    // The decoding thread has ended: the last rows, and any it blanked again.
    void finishDecode() {
        decoder.join();
        reportRows();
        reportBand(partialFrom, rowsReported);
    }

    // The header is complete: size, pixbuf, prepared, and the decoding thread.
    bool start(GError** error) {
        if (!judge(vork::probeBuffer(header, sizeof header, &info), error)) return false;
        if (!acceptHeader(info, error)) return false;
        if (sizeFunc != nullptr) {
            int width = int(info.width);
            int height = int(info.height);
            sizeFunc(&width, &height, userData);
            // A caller that only wanted the size (gdk_pixbuf_get_file_info) asks for none.
            if (width == 0 || height == 0) {
                setError(error, GDK_PIXBUF_ERROR_FAILED, "no image size was asked for");
                return false;
            }
        }
        pixbuf = newPixbuf(info, error);
        if (pixbuf == nullptr) return false;
        rows.prepare(info, pixbuf);
        if (preparedFunc != nullptr) preparedFunc(pixbuf, nullptr, userData);
        try {
            decoder = std::thread([this] { decode(); });
        } catch (const std::system_error&) {
            setError(error, GDK_PIXBUF_ERROR_FAILED, "cannot start the VORK decoding thread");
            return false;
        }
        return true;
    }

    bool increment(const uint8_t* data, std::size_t size, GError** error) {
        if (failed) return false;
        // The header's bytes go to the decoder too: it reads the file from the start.
        const std::size_t forHeader = std::min(size, sizeof header - headerBytes);
        std::memcpy(header + headerBytes, data, forHeader);
        const bool headerJustDone = forHeader > 0 && headerBytes + forHeader == sizeof header;
        headerBytes += forHeader;
        if (headerJustDone) {
            if (!start(error)) return fail();
            queue.push(header, sizeof header);
        }
        if (headerBytes == sizeof header && size > forHeader) {
            queue.push(data + forHeader, size - forHeader);
        }
        reportRows();
        if (decoder.joinable() && queue.isDecoderDone()) {
            // The decode ended before the data did: an invalid row is reported now.
            finishDecode();
            if (!judge(verdict, error)) return fail();
        }
        return true;
    }

    bool stop(GError** error) {
        queue.close();
        if (decoder.joinable()) finishDecode();
        if (failed) return false;  // reported already, by an increment
        if (headerBytes < sizeof header) {
            vork::HeaderInfo partial;
            return judge(vork::probeBuffer(header, headerBytes, &partial), error);
        }
        return judge(verdict, error);
    }

    bool fail() {
        failed = true;
        return false;
    }

    ~IncrementalLoad() {
        queue.close();
        if (decoder.joinable()) decoder.join();
        if (pixbuf != nullptr) g_object_unref(pixbuf);
    }
};
gpointer beginLoad(GdkPixbufModuleSizeFunc sizeFunc, GdkPixbufModulePreparedFunc preparedFunc,
                   GdkPixbufModuleUpdatedFunc updatedFunc, gpointer userData, GError** error) {
    auto* load = new (std::nothrow) IncrementalLoad;
    if (load == nullptr) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "no memory for the VORK decoder");
        return nullptr;
    }
    load->sizeFunc = sizeFunc;
    load->preparedFunc = preparedFunc;
    load->updatedFunc = updatedFunc;
    load->userData = userData;
    return load;
}

gboolean loadIncrement(gpointer context, const guchar* data, guint size, GError** error) {
    auto* load = static_cast<IncrementalLoad*>(context);
    try {
        return load->increment(data, size, error);
    } catch (const std::bad_alloc&) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "no memory to hold the VORK data");
        return load->fail();
    }
}

gboolean stopLoad(gpointer context, GError** error) {
    auto* load = static_cast<IncrementalLoad*>(context);
    const bool ok = load->stop(error);
    delete load;
    return ok;
}

GdkPixbuf* loadWhole(FILE* file, GError** error) { return loadFile(file, error); }

}  // namespace

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module) {
    module->load = loadWhole;
    module->begin_load = beginLoad;
    module->stop_load = stopLoad;
    module->load_increment = loadIncrement;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info) {
    // "VORK" at 0 and version 1 at 20; the bytes between are anything.
    static GdkPixbufModulePattern signature[] = {
        {const_cast<gchar*>("VORK                \x01"),
         const_cast<gchar*>("    xxxxxxxxxxxxxxxx "), 100},
        {nullptr, nullptr, 0},
    };
    static const gchar* mimeTypes[] = {"image/x-vork", nullptr};
    static const gchar* extensions[] = {"vork", nullptr};
    info->name = const_cast<gchar*>("vork");
    info->signature = signature;
    info->description = const_cast<gchar*>("VORK bilevel image");
    info->mime_types = const_cast<gchar**>(mimeTypes);
    info->extensions = const_cast<gchar**>(extensions);
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = const_cast<gchar*>("other");
}

}  // extern "C"

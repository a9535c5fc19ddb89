// The gdk-pixbuf loader module for VORK: desktop viewers, file managers and the
// thumbnailer show VORK pages through it.
//
// The decoder core pulls its input through a read function, while gdk-pixbuf
// pushes bytes in load_increment. So an incremental load runs the decode on a
// thread of its own whose read blocks on a byte queue that load_increment fills
// and stop_load closes; the rows it finishes go straight into the pixbuf, and
// the caller's thread (the only one that may call gdk-pixbuf's callbacks)
// reports them with area-updated from each load_increment and from stop_load.
// Each byte is decoded once, whatever the pieces it arrives in.
//
// A file whose data ends early loads with the rows decoded wholly from its data;
// the rest of the page is white, as `vork decode` writes it (the row the data ran
// out in, finished with zero bits, is blanked once the end is known). Invalid
// coded data and foreign files give a GError.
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

#include "decoder/decoder.h"
#include "vork/vork.h"

namespace {

using namespace vork::detail;

// ---------------------------------------------------------------- rows into the pixbuf

// Turns the decoder's rows (palette index bits, most significant bit leftmost)
// into the pixbuf's RGB rows. Written to by the decoding thread only; rowsDone
// publishes each finished row to the caller's thread.
struct PixbufRows {
    GdkPixbuf* pixbuf = nullptr;
    guchar* pixels = nullptr;  // taken on the caller's thread: the decoder calls no GObject
    std::size_t rowstride = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool bottomUp = false;
    uint8_t grey[2] = {0, 0};       // the grey level of palette index 0 and 1
    uint8_t spread[256][24] = {};   // the 8 RGB pixels of each index byte
    std::atomic<int32_t> rowsDone{0};
    // Rows finished when a read first found the data at its end, -1 before: the
    // rows decoded wholly from the data (the bit reader reads again only once it
    // has used every bit it holds).
    int32_t rowsAtEnd = -1;

    void prepare(const vork::HeaderInfo& header, GdkPixbuf* target) {
        pixbuf = target;
        pixels = gdk_pixbuf_get_pixels(pixbuf);
        rowstride = std::size_t(gdk_pixbuf_get_rowstride(pixbuf));
        width = header.width;
        height = header.height;
        bottomUp = header.orientation == vork::Orientation::bottomUp;
        const bool blackIsOne = header.palette == vork::PaletteOrder::blackIsOne;
        grey[0] = blackIsOne ? 0xFF : 0x00;
        grey[1] = blackIsOne ? 0x00 : 0xFF;
        for (int byte = 0; byte < 256; ++byte) {
            for (int bit = 0; bit < 8; ++bit) {
                const uint8_t level = grey[(byte >> (7 - bit)) & 1];
                std::memset(spread[byte] + 3 * bit, level, 3);
            }
        }
        gdk_pixbuf_fill(pixbuf, 0xFFFFFFFFu);  // white until decoded
    }

    // Called by the read function on the decoding thread.
    void noteRead(std::size_t got) {
        if (got == 0 && rowsAtEnd < 0) rowsAtEnd = rowsDone.load(std::memory_order_relaxed);
    }

    // After the decode: the stored rows past those decoded wholly from the data go
    // back to white. Returns the first such stored row (rowsDone when none).
    int32_t blankPartialRows() {
        const int32_t done = rowsDone.load(std::memory_order_acquire);
        const int32_t intact = rowsAtEnd >= 0 ? std::min(rowsAtEnd, done) : done;
        for (int32_t stored = intact; stored < done; ++stored) {
            std::memset(pixels + rowstride * displayRow(uint32_t(stored)), 0xFF, std::size_t(width) * 3);
        }
        return intact;
    }

    // The pixbuf's row that a stored row goes to.
    uint32_t displayRow(uint32_t storedRow) const {
        return bottomUp ? height - 1 - storedRow : storedRow;
    }

    void put(const uint8_t* row, int32_t rowIndex) {
        if (rowIndex < 0 || uint32_t(rowIndex) >= height) return;
        guchar* out = pixels + rowstride * displayRow(uint32_t(rowIndex));
        const uint32_t fullBytes = width / 8;
        for (uint32_t i = 0; i < fullBytes; ++i) std::memcpy(out + 24 * i, spread[row[i]], 24);
        // The last pixels: the pixbuf's row ends at its width, not at a byte.
        const uint32_t spare = width % 8;
        if (spare != 0) std::memcpy(out + 24 * fullBytes, spread[row[fullBytes]], 3 * spare);
        rowsDone.store(rowIndex + 1, std::memory_order_release);
    }
};

void keepOrientation(void*, uint32_t) {}
void keepPalette(void*, const uint8_t*) {}
void deliverRow(void* context, uint8_t* row, int32_t, int32_t rowIndex) {
    static_cast<PixbufRows*>(context)->put(row, rowIndex);
}

DecoderOutput outputInto(PixbufRows* rows) {
    DecoderOutput output{};
    output.width = rows->width;
    output.height = int32_t(rows->height);
    output.bytesPerLine = std::max<uint32_t>((rows->width + 7) / 8, 1);
    output.lastRowHeight = int32_t(rows->height);
    output.setOrientation = keepOrientation;
    output.setPalette = keepPalette;
    output.deliverRow = deliverRow;
    output.context = rows;
    return output;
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

GdkPixbuf* newPixbuf(const vork::HeaderInfo& header, GError** error) {
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, int(header.width), int(header.height));
    if (pixbuf == nullptr) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                 "not enough memory for a " + std::to_string(header.width) + " x " +
                     std::to_string(header.height) + " image");
    }
    return pixbuf;
}

// The end of a decode as the library words it; false with the GError for a decode
// that failed. Data that ends early is no failure: the rows it held are kept.
bool judgeDecode(const DecodeReport& report, uint32_t height, GError** error) {
    switch (report.end) {
        case kEndComplete:
        case kEndDataExhausted:
            return true;
        case kEndInvalidMode:
        case kEndTreeOverflow:
            setError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                     std::string("damaged VORK image: ") +
                         (report.end == kEndInvalidMode ? "invalid mode value"
                                                        : "escape beyond the tree's symbols") +
                         " in row " + std::to_string(report.failedRow) + " of " +
                         std::to_string(height));
            return false;
        case kEndNoMemory:
            setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "the VORK decoder ran out of memory");
            return false;
        case kEndBadGeometry:
        case kEndShortHeader:
        case kEndOpenFailed:
            break;
    }
    setError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "the VORK image could not be decoded");
    return false;
}

// ---------------------------------------------------------------- whole files

// The file as the decoder reads it from the start: the header, read already to
// judge the file, then the rest straight from the stream (which need not seek).
struct FileInput {
    std::FILE* file;
    const uint8_t* header;
    std::size_t headerLeft;
    PixbufRows* rows;
};

int32_t fileOpen(void*, const char*, int32_t, int32_t) { return 3; }
int32_t fileRead(void* context, int32_t, uint8_t* buffer, int32_t count) {
    auto* input = static_cast<FileInput*>(context);
    if (count <= 0) return 0;
    std::size_t wanted = std::size_t(count);
    const std::size_t fromHeader = std::min(wanted, input->headerLeft);
    std::memcpy(buffer, input->header + vork::kHeaderSize - input->headerLeft, fromHeader);
    input->headerLeft -= fromHeader;
    wanted -= fromHeader;
    std::size_t got = fromHeader;
    // Full requests as the bit reader wants them (see ByteQueue::read), up to the end.
    while (wanted > 0) {
        const std::size_t read = std::fread(buffer + got, 1, wanted, input->file);
        if (read == 0) break;
        got += read;
        wanted -= read;
    }
    input->rows->noteRead(got);
    return int32_t(got);
}
int32_t fileClose(void*, int32_t) { return 0; }

GdkPixbuf* loadFile(FILE* file, GError** error) {
    uint8_t bytes[vork::kHeaderSize];
    const std::size_t got = std::fread(bytes, 1, sizeof bytes, file);
    vork::HeaderInfo header;
    const vork::Status probed = vork::probeBuffer(bytes, got, &header);
    if (!probed) {
        setError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "not a VORK image: " + probed.message);
        return nullptr;
    }
    if (!acceptHeader(header, error)) return nullptr;
    GdkPixbuf* pixbuf = newPixbuf(header, error);
    if (pixbuf == nullptr) return nullptr;

    auto* rows = new (std::nothrow) PixbufRows;
    if (rows == nullptr) {
        g_object_unref(pixbuf);
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "no memory for the VORK decoder");
        return nullptr;
    }
    rows->prepare(header, pixbuf);
    FileInput input{file, bytes, vork::kHeaderSize, rows};
    const DecoderIo io{fileOpen, fileRead, fileClose, &input};
    const DecoderOutput output = outputInto(rows);
    DecodeReport report;
    decodeImage("", &io, &output, &report);
    rows->blankPartialRows();
    delete rows;
    if (!judgeDecode(report, header.height, error)) {
        g_object_unref(pixbuf);
        return nullptr;
    }
    return pixbuf;
}

// ---------------------------------------------------------------- incremental loads

// The bytes gdk-pixbuf pushed that the decoding thread has not read yet. A push
// returns once the decoder has used what it can of them (it waits in a read for
// more, or it is done): each load_increment then reports every row its bytes
// finished, and the queue holds no more than one read's worth.
struct ByteQueue {
    std::mutex lock;
    std::condition_variable bytesCame;    // to the decoder: more bytes, or the end
    std::condition_variable decoderIdle;  // to the caller: the decoder waits, or is done
    std::vector<uint8_t> bytes;
    std::size_t readPos = 0;
    std::size_t wanted = 0;        // what the waiting read asks for
    bool decoderWaiting = false;
    bool closed = false;           // stop_load: no more bytes will come
    bool decoderDone = false;

    std::size_t available() const { return bytes.size() - readPos; }

    void push(const uint8_t* data, std::size_t size) {
        std::unique_lock<std::mutex> hold(lock);
        // Bytes past the end of the decode are of no use to anyone.
        if (decoderDone) return;
        if (readPos > 0) {
            bytes.erase(bytes.begin(), bytes.begin() + std::ptrdiff_t(readPos));
            readPos = 0;
        }
        bytes.insert(bytes.end(), data, data + size);
        if (decoderWaiting && available() >= wanted) bytesCame.notify_one();
        decoderIdle.wait(hold, [&] { return decoderDone || (decoderWaiting && available() < wanted); });
    }

    void close() {
        {
            std::lock_guard<std::mutex> hold(lock);
            closed = true;
        }
        bytesCame.notify_one();
    }

    // Waits until the whole request is there or no more will come. A short read
    // would shrink every later request of the bit reader (it asks for what the
    // last read brought), so only the end of the data gives one.
    int32_t read(uint8_t* buffer, int32_t count) {
        std::unique_lock<std::mutex> hold(lock);
        wanted = std::size_t(std::max(count, 0));
        if (!closed && available() < wanted) {
            decoderWaiting = true;
            decoderIdle.notify_one();
            bytesCame.wait(hold, [&] { return closed || available() >= wanted; });
            decoderWaiting = false;
        }
        const std::size_t take = std::min(wanted, available());
        std::memcpy(buffer, bytes.data() + readPos, take);
        readPos += take;
        return int32_t(take);
    }

    void finishDecoder() {
        {
            std::lock_guard<std::mutex> hold(lock);
            decoderDone = true;
            bytes.clear();
            bytes.shrink_to_fit();
            readPos = 0;
        }
        decoderIdle.notify_one();
    }

    bool isDecoderDone() {
        std::lock_guard<std::mutex> hold(lock);
        return decoderDone;
    }
};

int32_t queueOpen(void*, const char*, int32_t, int32_t) { return 3; }
struct QueueInput {
    ByteQueue* queue;
    PixbufRows* rows;
};

int32_t queueRead(void* context, int32_t, uint8_t* buffer, int32_t count) {
    auto* input = static_cast<QueueInput*>(context);
    const int32_t got = input->queue->read(buffer, count);
    input->rows->noteRead(std::size_t(std::max(got, 0)));
    return got;
}
int32_t queueClose(void*, int32_t) { return 0; }

struct IncrementalLoad {
    // gdk-pixbuf's callbacks, for the caller's thread only.
    GdkPixbufModuleSizeFunc sizeFunc = nullptr;
    GdkPixbufModulePreparedFunc preparedFunc = nullptr;
    GdkPixbufModuleUpdatedFunc updatedFunc = nullptr;
    gpointer userData = nullptr;

    // Until the header is complete.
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
    DecodeReport report{};
    int32_t partialFrom = 0;   // the first stored row blanked after the decode
    int32_t rowsReported = 0;  // stored rows already announced with area-updated

    void decode() {
        QueueInput input{&queue, &rows};
        const DecoderIo io{queueOpen, queueRead, queueClose, &input};
        const DecoderOutput output = outputInto(&rows);
        decodeImage("", &io, &output, &report);
        partialFrom = rows.blankPartialRows();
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
        vork::probeBuffer(header, sizeof header, &info);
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
            if (!judgeDecode(report, info.height, error)) return fail();
        }
        return true;
    }

    bool stop(GError** error) {
        queue.close();
        if (decoder.joinable()) finishDecode();
        if (failed) return false;  // reported already, by an increment
        if (headerBytes < sizeof header) {
            vork::HeaderInfo partial;
            const vork::Status probed = vork::probeBuffer(header, headerBytes, &partial);
            setError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "not a VORK image: " + probed.message);
            return false;
        }
        return judgeDecode(report, info.height, error);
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

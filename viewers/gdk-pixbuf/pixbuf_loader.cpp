// The gdk-pixbuf loader module for VORK: desktop viewers, file managers and the
// thumbnailer show VORK pages through it.
//
// gdk-pixbuf pushes bytes in load_increment, and the library's push decoder takes
// them as they come: each increment hands the decoder its bytes and puts every row
// they make into the pixbuf, on the caller's thread, announced with area-updated.
// The pixbuf has the size the application asks for in its size-prepared callback,
// rows scaled as they decode, so a thumbnail of any header needs memory for the
// thumbnail, not for the page.
//
// Every loaded pixbuf carries the library's verdict as options: "vork::verdict"
// (complete, truncated, invalid: the names of vork::verdictName) and
// "vork::rows-intact" (the page's rows decoded wholly from the data, as the file
// stores them). A file whose data ends early loads with those rows and the rest of
// the page white, as `vork decode --partial` writes it, verdict truncated; invalid
// coded data gives a GError with the library's message, and a viewer that keeps
// the loader's pixbuf has the rows before the damage, verdict invalid. Foreign
// files give a GError.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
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

// The decoder's rows (1 is black, placed for display) into the pixbuf's RGB rows,
// at the size the application asked for in its size-prepared callback: at the
// page's own size, each pixel black or white; shrunk, each pixel the share of
// white in the page's pixels it covers (a grey); enlarged on either side, each
// pixel the page's pixel it falls on. Rows come in the order the file stores them,
// top or bottom first, each once. Beside the pixbuf this needs a row of counts of
// the pixbuf's width, whatever the page's size, so a thumbnail of any header costs
// the thumbnail.
class PixbufRows {
public:
    // May throw std::bad_alloc (counts of the pixbuf's width).
    void prepare(uint32_t width, uint32_t height, GdkPixbuf* pixbuf) {
        pixels_ = gdk_pixbuf_get_pixels(pixbuf);
        rowstride_ = std::size_t(gdk_pixbuf_get_rowstride(pixbuf));
        srcWidth_ = width;
        srcHeight_ = height;
        outWidth_ = uint32_t(gdk_pixbuf_get_width(pixbuf));
        outHeight_ = uint32_t(gdk_pixbuf_get_height(pixbuf));
        gdk_pixbuf_fill(pixbuf, 0xFFFFFFFFu);  // white until decoded
        if (outWidth_ == srcWidth_ && outHeight_ == srcHeight_) {
            mode_ = Mode::same;
            for (int byte = 0; byte < 256; ++byte) {
                for (int bit = 0; bit < 8; ++bit) {
                    const uint8_t level = (byte >> (7 - bit)) & 1 ? 0x00 : 0xFF;
                    std::memset(spread_[byte] + 3 * bit, level, 3);
                }
            }
        } else if (outWidth_ <= srcWidth_ && outHeight_ <= srcHeight_) {
            mode_ = Mode::shrunk;
            black_.assign(outWidth_, 0);
            columnPixels_.resize(outWidth_);
            for (uint32_t x = 0; x < outWidth_; ++x) {
                columnPixels_[x] = first(x + 1, outWidth_, srcWidth_) - first(x, outWidth_, srcWidth_);
            }
            // A byte whose eight pixels all fall in one column is counted at once.
            byteColumn_.resize((srcWidth_ + 7) / 8);
            for (uint32_t i = 0; i < byteColumn_.size(); ++i) {
                const uint32_t last = std::min(8 * i + 7, srcWidth_ - 1);
                const uint32_t column = target(8 * i, srcWidth_, outWidth_);
                byteColumn_[i] = column == target(last, srcWidth_, outWidth_) ? int32_t(column) : -1;
            }
        } else {
            mode_ = Mode::enlarged;
            sourceX_.resize(outWidth_);
            for (uint32_t x = 0; x < outWidth_; ++x) sourceX_[x] = target(x, outWidth_, srcWidth_);
        }
    }

    // Row y of the page; a row not decoded wholly from the file's data is white.
    void put(uint32_t y, const uint8_t* bits, bool intact) {
        if (y >= srcHeight_) return;
        switch (mode_) {
            case Mode::same: {
                guchar* out = row(y);
                if (!intact) {
                    std::memset(out, 0xFF, std::size_t(srcWidth_) * 3);
                } else {
                    const uint32_t fullBytes = srcWidth_ / 8;
                    for (uint32_t i = 0; i < fullBytes; ++i) std::memcpy(out + 24 * i, spread_[bits[i]], 24);
                    // The last pixels: the pixbuf's row ends at its width, not at a byte.
                    const uint32_t spare = srcWidth_ % 8;
                    if (spare != 0) std::memcpy(out + 24 * fullBytes, spread_[bits[fullBytes]], 3 * spare);
                }
                written(y);
                break;
            }
            case Mode::shrunk: {
                const int32_t outY = int32_t(target(y, srcHeight_, outHeight_));
                if (outY != accumulating_) {
                    flush();
                    accumulating_ = outY;
                }
                if (intact) count(bits);
                break;
            }
            case Mode::enlarged: {
                // The pixbuf's rows whose page row this is.
                const uint32_t from = first(y, srcHeight_, outHeight_);
                const uint32_t to = std::min(first(y + 1, srcHeight_, outHeight_), outHeight_);
                for (uint32_t outY = from; outY < to; ++outY) {
                    guchar* out = row(outY);
                    for (uint32_t x = 0; x < outWidth_; ++x) {
                        const uint32_t sx = sourceX_[x];
                        const bool black = intact && (bits[sx / 8] >> (7 - sx % 8)) & 1;
                        std::memset(out + 3 * x, black ? 0x00 : 0xFF, 3);
                    }
                    written(outY);
                }
                break;
            }
        }
    }

    // After the last row.
    void finish() { flush(); }

    // The pixbuf's rows written since the last call, [*top, *top + *count); false if none.
    bool takeBand(int* top, int* count) {
        if (bandLow_ > bandHigh_) return false;
        *top = int(bandLow_);
        *count = int(bandHigh_ - bandLow_ + 1);
        bandLow_ = UINT32_MAX;
        bandHigh_ = 0;
        return true;
    }

    // The rows never written (white, past the rows decoded): a band above or below
    // those written, as rows come from one end; false if none.
    bool unwrittenBand(int* top, int* count, bool bottomUp) const {
        if (lowest_ > highest_) {  // none written
            *top = 0;
            *count = int(outHeight_);
            return outHeight_ > 0;
        }
        *top = bottomUp ? 0 : int(highest_ + 1);
        *count = bottomUp ? int(lowest_) : int(outHeight_ - highest_ - 1);
        return *count > 0;
    }

    uint32_t width() const { return outWidth_; }

private:
    enum class Mode { same, shrunk, enlarged };

    // Between two sizes of one side, `from` and `to` positions: the first position
    // of `to` whose place falls at or after position p of `from`, ceil(p * to /
    // from), and the position of `to` that p falls in, floor(p * to / from). So
    // position q of `to` covers positions [first(q), first(q + 1)) of `from`
    // when going the other way.
    static uint32_t first(uint32_t p, uint32_t from, uint32_t to) {
        return uint32_t((uint64_t(p) * to + from - 1) / from);
    }
    static uint32_t target(uint32_t p, uint32_t from, uint32_t to) {
        return uint32_t(uint64_t(p) * to / from);
    }

    guchar* row(uint32_t y) { return pixels_ + rowstride_ * y; }

    void written(uint32_t y) {
        bandLow_ = std::min(bandLow_, y);
        bandHigh_ = std::max(bandHigh_, y);
        lowest_ = std::min(lowest_, y);
        highest_ = std::max(highest_, y);
    }

    void count(const uint8_t* bits) {
        const uint32_t bytes = uint32_t(byteColumn_.size());
        for (uint32_t i = 0; i < bytes; ++i) {
            const uint8_t byte = bits[i];  // bits past the width are 0
            if (byte == 0) continue;
            if (byteColumn_[i] >= 0) {
                black_[uint32_t(byteColumn_[i])] += uint32_t(__builtin_popcount(byte));
                continue;
            }
            for (uint32_t bit = 0; bit < 8; ++bit) {
                if ((byte >> (7 - bit)) & 1) ++black_[target(8 * i + bit, srcWidth_, outWidth_)];
            }
        }
    }

    // The row being added up, as the share of white of every pixel it covers: the
    // rows that never came (after an early end) count as white.
    void flush() {
        if (accumulating_ < 0) return;
        const uint32_t outY = uint32_t(accumulating_);
        const uint64_t rows = first(outY + 1, outHeight_, srcHeight_) - first(outY, outHeight_, srcHeight_);
        guchar* out = row(outY);
        for (uint32_t x = 0; x < outWidth_; ++x) {
            const uint64_t total = rows * columnPixels_[x];
            const uint64_t white = total - std::min<uint64_t>(black_[x], total);
            std::memset(out + 3 * x, int((255 * white + total / 2) / total), 3);
        }
        std::fill(black_.begin(), black_.end(), 0);
        written(outY);
        accumulating_ = -1;
    }

    guchar* pixels_ = nullptr;
    std::size_t rowstride_ = 0;
    uint32_t srcWidth_ = 0, srcHeight_ = 0, outWidth_ = 0, outHeight_ = 0;
    Mode mode_ = Mode::same;
    uint8_t spread_[256][24] = {};        // same: the 8 RGB pixels of each byte of a row
    std::vector<uint32_t> black_;         // shrunk: black pixels so far per column
    std::vector<uint32_t> columnPixels_;  // shrunk: the page's columns in each column
    std::vector<int32_t> byteColumn_;     // shrunk: the column of a byte's pixels, or -1
    std::vector<uint32_t> sourceX_;       // enlarged: the page's column of each column
    int32_t accumulating_ = -1;           // shrunk: the row being added up
    uint32_t bandLow_ = UINT32_MAX, bandHigh_ = 0;  // written since the last band
    uint32_t lowest_ = UINT32_MAX, highest_ = 0;    // written at all
};

// ---------------------------------------------------------------- errors

void setError(GError** error, GdkPixbufError code, const std::string& message) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, code, message.c_str());
}

// A GError's text names the file's state in the library's vocabulary, as every
// front end does: "not a VORK image (not-vork): no VORK magic".
std::string stateText(const char* what, vork::Verdict verdict, const std::string& detail) {
    return std::string(what) + " (" + vork::verdictName(verdict) + "): " + detail;
}

// A header the probe refuses, or one that describes no image: the GError, and false.
bool acceptHeader(const vork::HeaderInfo& header, GError** error) {
    if (!header.isVork) {
        setError(error, GDK_PIXBUF_ERROR_UNKNOWN_TYPE,
                 stateText("not a VORK image", vork::Verdict::notVork, header.refusal));
        return false;
    }
    if (header.width == 0 || header.height == 0) {
        setError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                 stateText("VORK image with no pixels", vork::Verdict::noImage,
                           "the header describes no image (" + std::to_string(header.width) + " x " +
                               std::to_string(header.height) + " pixels)"));
        return false;
    }
    return true;
}

// The largest pixbuf the loader makes: 1 GiB of RGB, about 358 million pixels (a
// 600 dpi A1 sheet is 278 million). A 24-byte file may claim 65535 x 65535, which
// at its own size would be 12.9 GB of pixels, every byte of it written (rows the
// data never reaches are white): a viewer that asks for that must hear no, not
// take the machine's memory. A thumbnail asks for its own size, which fits.
constexpr uint64_t kMaxPixbufBytes = uint64_t(1) << 30;

// The pixbuf of the page at the size asked for (width x height).
GdkPixbuf* newPixbuf(const vork::HeaderInfo& header, uint32_t width, uint32_t height, GError** error) {
    const uint64_t bytes = uint64_t(width) * 3 * height;
    const std::string size = std::to_string(width) + " x " + std::to_string(height);
    const std::string page = std::to_string(header.width) + " x " + std::to_string(header.height);
    const std::string what =
        size == page ? "a " + page + " VORK image" : "a " + size + " view of a " + page + " VORK image";
    if (bytes > kMaxPixbufBytes) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                 stateText("VORK image too large", vork::Verdict::overMemoryLimit,
                           what + " needs " + std::to_string(bytes >> 20) +
                               " MiB of pixels, more than the loader's bound of " +
                               std::to_string(kMaxPixbufBytes >> 20) + " MiB"));
        return nullptr;
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, int(width), int(height));
    if (pixbuf == nullptr) setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "not enough memory for " + what);
    return pixbuf;
}

// The library's verdict as a GError; true when the image loads. Data that ends
// early is no failure: the rows it held are kept.
bool judge(const vork::Status& status, vork::Verdict verdict, GError** error) {
    if (status) return true;
    GdkPixbufError code = GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
    const char* what = "damaged VORK image";
    switch (verdict) {
        case vork::Verdict::notVork:
        case vork::Verdict::empty:
            what = "not a VORK image";
            code = GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
            break;
        case vork::Verdict::noMemory:
        case vork::Verdict::overMemoryLimit:
            what = "VORK image too large";
            code = GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
            break;
        case vork::Verdict::truncated: what = "truncated VORK image"; break;  // cut off in its header
        case vork::Verdict::noImage: what = "VORK image with no pixels"; break;
        case vork::Verdict::complete:
        case vork::Verdict::invalid: break;
        case vork::Verdict::unreadable:
        case vork::Verdict::cancelled:
            what = "unreadable VORK image";
            code = GDK_PIXBUF_ERROR_FAILED;
            break;
    }
    setError(error, code, stateText(what, verdict, status.message));
    return false;
}

// The verdict of a header the probe refused, from the bytes it had.
vork::Verdict probeVerdict(const vork::Status& status, std::size_t bytes) {
    if (status.code == vork::StatusCode::truncated) return vork::Verdict::truncated;
    return bytes == 0 ? vork::Verdict::empty : vork::Verdict::notVork;
}

// ---------------------------------------------------------------- loads

// One load, fed in pieces: gdk-pixbuf's load_increment, or the file's bytes for
// a whole-file load. The header's 24 bytes are judged here first, so that the
// size-prepared callback can choose the pixbuf's size before anything is made;
// every byte goes to the library's push decoder, and each piece takes the rows
// its bytes make at once, on the caller's thread, with no thread or queue of its
// own. A piece that ends inside a row pair keeps the pair's bytes for the next.
struct Load {
    GdkPixbufModuleSizeFunc sizeFunc = nullptr;
    GdkPixbufModulePreparedFunc preparedFunc = nullptr;
    GdkPixbufModuleUpdatedFunc updatedFunc = nullptr;
    gpointer userData = nullptr;

    uint8_t header[vork::kHeaderSize] = {};
    std::size_t headerBytes = 0;
    vork::HeaderInfo info;

    vork::PushDecoder decoder;
    GdkPixbuf* pixbuf = nullptr;
    PixbufRows rows;
    bool failed = false;  // an error was reported: later bytes are ignored
    bool ended = false;   // the decode has ended and its verdict is on the pixbuf

    // The header is complete: size, pixbuf, prepared.
    bool start(GError** error) {
        const vork::Status probed = vork::probeBuffer(header, sizeof header, &info);
        if (!judge(probed, probeVerdict(probed, sizeof header), error)) return false;
        if (!acceptHeader(info, error)) return false;
        int width = int(info.width);
        int height = int(info.height);
        if (sizeFunc != nullptr) {
            sizeFunc(&width, &height, userData);
            // A caller that only wanted the size (gdk_pixbuf_get_file_info) asks for none.
            if (width <= 0 || height <= 0) {
                setError(error, GDK_PIXBUF_ERROR_FAILED, "no image size was asked for");
                return false;
            }
        }
        pixbuf = newPixbuf(info, uint32_t(width), uint32_t(height), error);
        if (pixbuf == nullptr) return false;
        rows.prepare(info.width, info.height, pixbuf);
        const vork::Status opened = decoder.open(displayOptions());
        if (!judge(opened, decoder.result().verdict, error)) return false;
        if (preparedFunc != nullptr) preparedFunc(pixbuf, nullptr, userData);
        return true;
    }

    void reportBand(int top, int count) {
        if (updatedFunc != nullptr && count > 0) updatedFunc(pixbuf, 0, top, int(rows.width()), count, userData);
    }

    // Every row the bytes so far make, into the pixbuf and announced; at the end,
    // the verdict on the pixbuf and, for damage, the GError.
    bool takeRows(GError** error) {
        vork::Row row;
        for (;;) {
            const vork::PushEvent event = decoder.next(&row);
            if (event == vork::PushEvent::needsInput) break;
            if (event == vork::PushEvent::row) {
                rows.put(row.y, row.pixels, vork::isRecovered(row, decoder.rowsIntact()));
            } else if (event == vork::PushEvent::end) {
                ended = true;
                rows.finish();
                break;
            }
        }
        int top = 0, count = 0;
        if (rows.takeBand(&top, &count)) reportBand(top, count);
        if (!ended) return true;
        if (rows.unwrittenBand(&top, &count, info.orientation == vork::Orientation::bottomUp)) {
            reportBand(top, count);
        }
        const vork::DecodeResult& result = decoder.result();
        gdk_pixbuf_set_option(pixbuf, "vork::verdict", vork::verdictName(result.verdict));
        gdk_pixbuf_set_option(pixbuf, "vork::rows-intact", std::to_string(result.rowsIntact).c_str());
        return judge(decoder.status(), result.verdict, error) || fail();
    }

    bool increment(const uint8_t* data, std::size_t size, GError** error) {
        if (failed) return false;
        if (ended) return true;  // bytes past the image
        const std::size_t forHeader = std::min(size, sizeof header - headerBytes);
        std::memcpy(header + headerBytes, data, forHeader);
        headerBytes += forHeader;
        if (forHeader > 0 && headerBytes == sizeof header && !start(error)) return fail();
        if (headerBytes < sizeof header) return true;
        // The header's bytes go to the decoder too: it reads the file from the start.
        if (forHeader > 0) {
            const vork::Status pushed = decoder.push(header, sizeof header);
            if (!judge(pushed, decoder.result().verdict, error)) return fail();
        }
        const vork::Status pushed = decoder.push(data + forHeader, size - forHeader);
        if (!judge(pushed, decoder.result().verdict, error)) return fail();
        return takeRows(error);
    }

    bool stop(GError** error) {
        if (failed) return false;  // reported already, by an increment
        if (headerBytes < sizeof header) {
            vork::HeaderInfo partial;
            const vork::Status probed = vork::probeBuffer(header, headerBytes, &partial);
            return judge(probed, probeVerdict(probed, headerBytes), error);
        }
        if (ended) return judge(decoder.status(), decoder.result().verdict, error);
        decoder.finish();
        return takeRows(error);
    }

    bool fail() {
        failed = true;
        return false;
    }

    ~Load() {
        if (pixbuf != nullptr) g_object_unref(pixbuf);
    }
};

// A whole file, in pieces through a load without callbacks.
GdkPixbuf* loadWhole(FILE* file, GError** error) {
    auto* load = new (std::nothrow) Load;
    if (load == nullptr) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "no memory for the VORK decoder");
        return nullptr;
    }
    bool ok = true;
    try {
        std::vector<uint8_t> piece(64 * 1024);
        while (ok) {
            const std::size_t got = std::fread(piece.data(), 1, piece.size(), file);
            if (got == 0) {
                if (std::ferror(file)) {
                    setError(error, GDK_PIXBUF_ERROR_FAILED, "cannot read the VORK file");
                    ok = false;
                }
                break;
            }
            ok = load->increment(piece.data(), got, error);
        }
        if (ok) ok = load->stop(error);
    } catch (const std::bad_alloc&) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "no memory to hold the VORK data");
        ok = false;
    }
    GdkPixbuf* pixbuf = ok && load->pixbuf != nullptr ? GDK_PIXBUF(g_object_ref(load->pixbuf)) : nullptr;
    delete load;
    return pixbuf;
}

gpointer beginLoad(GdkPixbufModuleSizeFunc sizeFunc, GdkPixbufModulePreparedFunc preparedFunc,
                   GdkPixbufModuleUpdatedFunc updatedFunc, gpointer userData, GError** error) {
    auto* load = new (std::nothrow) Load;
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
    auto* load = static_cast<Load*>(context);
    try {
        return load->increment(data, size, error);
    } catch (const std::bad_alloc&) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "no memory to hold the VORK data");
        return load->fail();
    }
}

gboolean stopLoad(gpointer context, GError** error) {
    auto* load = static_cast<Load*>(context);
    bool ok = false;
    try {
        ok = load->stop(error);
    } catch (const std::bad_alloc&) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "no memory to finish the VORK image");
    }
    delete load;
    return ok;
}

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

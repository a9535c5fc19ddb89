// Group 4 coding through libtiff, into memory. libtiff's coder is reached only
// through a TIFF, so the page is written as a one-strip TIFF to a memory buffer
// and its strip read back raw: the strip is then exactly what libtiff stores in a
// file, with no coder of our own to trust.
#include "vork/page.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace vork {

namespace {

// A growable file in memory for TIFFClientOpen.
struct MemoryTiff {
    // The vector's size is the file's length; libtiff reaches it only through the callbacks below.
    std::vector<uint8_t> bytes;
    // May stand past the end after a seek: a read there gives 0 bytes, and a write fills the gap
    // with zeros through resize.
    uint64_t position = 0;
};

// A read near the end comes back short: with 100 bytes, position 90 and size 20, it copies 10,
// moves to 100 and returns 10.
tmsize_t memoryRead(thandle_t handle, void* buffer, tmsize_t size) {
    auto* file = static_cast<MemoryTiff*>(handle);
    if (size <= 0 || file->position >= file->bytes.size()) return 0;
    const uint64_t take = std::min<uint64_t>(uint64_t(size), file->bytes.size() - file->position);
    std::memcpy(buffer, file->bytes.data() + file->position, std::size_t(take));
    file->position += take;
    return tmsize_t(take);
}

// Overwrites in place and grows only past the end, since libtiff goes back to patch offsets
// written earlier. With 100 bytes and position 96, writing 8 gives end 104: four bytes replaced,
// four added.
tmsize_t memoryWrite(thandle_t handle, void* buffer, tmsize_t size) {
    auto* file = static_cast<MemoryTiff*>(handle);
    if (size <= 0) return 0;
    const uint64_t end = file->position + uint64_t(size);
    // The exception must be caught here: the callers above this function are libtiff's C frames,
    // which it must not unwind through.
    try {
        if (end > file->bytes.size()) file->bytes.resize(std::size_t(end));
    } catch (const std::bad_alloc&) {
        return -1;  // libtiff reports a failed write
    }
    std::memcpy(file->bytes.data() + file->position, buffer, std::size_t(size));
    file->position = end;
    return size;
}

// SEEK_SET is the case left with base 0. toff_t is unsigned, so a negative offset arrives as a
// huge value and the wrapping addition still moves back by the right amount.
toff_t memorySeek(thandle_t handle, toff_t offset, int whence) {
    auto* file = static_cast<MemoryTiff*>(handle);
    uint64_t base = 0;
    if (whence == SEEK_CUR) base = file->position;
    if (whence == SEEK_END) base = file->bytes.size();
    file->position = base + offset;
    return file->position;
}

// Nothing is released, because the caller owns the buffer: its bytes have to outlive TIFFClose to
// be read back or moved out.
int memoryClose(thandle_t) { return 0; }
toff_t memorySize(thandle_t handle) { return static_cast<MemoryTiff*>(handle)->bytes.size(); }
// Returning 0 says that no mapping is available, so libtiff falls back on memoryRead.
int memoryMap(thandle_t, void**, toff_t*) { return 0; }
void memoryUnmap(thandle_t, void*, toff_t) {}

// libtiff's messages for one open TIFF, kept for our Status. Handlers of the
// handle's own leave the process-wide ones (a user's program may have set them)
// alone and keep libtiff from printing to stderr.
class TiffMessages {
public:
    // The handler keeps the address of error_, so this object must stay where it is for as long as
    // a TIFF opened with its options is in use.
    TiffMessages() : options_(TIFFOpenOptionsAlloc()) {
        TIFFOpenOptionsSetErrorHandlerExtR(options_, keep, &error_);
        TIFFOpenOptionsSetWarningHandlerExtR(options_, ignore, nullptr);
    }
    ~TiffMessages() { TIFFOpenOptionsFree(options_); }
    // A copy would free the same options twice, and its handler would still write into the first
    // object's string.
    TiffMessages(const TiffMessages&) = delete;
    TiffMessages& operator=(const TiffMessages&) = delete;

    // Lent for the open call only; the destructor still frees them.
    TIFFOpenOptions* options() { return options_; }
    // ": <libtiff's last error>", or "" when it gave none.
    std::string suffix() const { return error_.empty() ? "" : ": " + error_; }

private:
    static int keep(TIFF*, void* user, const char* module, const char* format, va_list args) {
        // Longer messages are cut to 511 characters. Each error replaces the one before, so
        // suffix() gives the last.
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        auto* error = static_cast<std::string*>(user);
        *error = module != nullptr && *module != 0 ? std::string(module) + ": " + text : text;
        return 1;  // handled: the process-wide handler is not called
    }
    static int ignore(TIFF*, void*, const char*, const char*, va_list) { return 1; }

    TIFFOpenOptions* options_;
    std::string error_;
};

// The handle keeps the file pointer and the error string's address, so both objects must outlive
// the TIFF; callers declare them first and close the TIFF before leaving.
TIFF* openMemoryTiff(MemoryTiff* file, const char* mode, TiffMessages* messages) {
    return TIFFClientOpenExt("G4 strip", mode, file, memoryRead, memoryWrite, memorySeek,
                             memoryClose, memorySize, memoryMap, memoryUnmap, messages->options());
}

// In memory, libtiff fails for want of memory or not at all.
Status codingFailed(const char* step, const TiffMessages& messages) {
    return Status::failure(StatusCode::noMemory,
                           std::string("G4 coding failed while ") + step + messages.suffix());
}

// The tags of a page coded as vork/page.h describes: one Group 4 strip, 1 = black.
void setG4Tags(TIFF* tiff, uint32_t width, uint32_t height) {
    // These must be set before the first row or strip is written, because libtiff refuses to
    // change the layout once writing has begun.
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    // Minimum is white: a 0 bit is paper and a 1 bit is ink.
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);  // the whole page in one strip
}

Status writeMemoryTiff(const Bitmap& bitmap, MemoryTiff* file) {
    TiffMessages messages;
    TIFF* tiff = openMemoryTiff(file, "w", &messages);
    if (tiff == nullptr) return codingFailed("starting", messages);
    setG4Tags(tiff, bitmap.width, bitmap.height);
    bool ok = true;
    // One row's buffer, reused. libtiff codes only the bytes the width needs: at width 10 and
    // stride 4 it uses 2, and the other 2 are padding.
    std::vector<uint8_t> line(bitmap.stride);
    for (uint32_t y = 0; y < bitmap.height && ok; ++y) {
        // The coder may scribble on the row it is given.
        std::memcpy(line.data(), bitmap.row(y), bitmap.stride);
        ok = TIFFWriteScanline(tiff, line.data(), y, 0) == 1;
    }
    // Writing the directory also flushes the coder's last bytes into the strip; it is skipped once
    // a row has failed.
    ok = ok && TIFFWriteDirectory(tiff) == 1;
    // Closed on success and failure alike, since this is the only place that releases the handle.
    TIFFClose(tiff);
    return ok ? Status::success() : codingFailed("coding the rows", messages);
}

Status readStrip(MemoryTiff* file, G4Strip* strip) {
    file->position = 0;
    TiffMessages messages;
    // The "m" turns memory mapping off, so all reading goes through memoryRead.
    TIFF* tiff = openMemoryTiff(file, "rm", &messages);
    if (tiff == nullptr) return codingFailed("reading the strip back", messages);
    uint64_t* byteCounts = nullptr;
    // Starts as a failure, so only a complete read of the strip can turn it into success.
    Status status = codingFailed("reading the strip back", messages);
    // byteCounts points into memory the TIFF owns and is valid only until TIFFClose. Checking the
    // count against the file's size bounds the resize below.
    if (TIFFNumberOfStrips(tiff) == 1 && TIFFGetField(tiff, TIFFTAG_STRIPBYTECOUNTS, &byteCounts) == 1 &&
        byteCounts != nullptr && byteCounts[0] <= file->bytes.size()) {
        try {
            strip->data.resize(std::size_t(byteCounts[0]));
            // The raw read skips the decoder and hands over the coded bytes. An error (-1) or a
            // short read differs from the size asked for and leaves the failure in place.
            if (TIFFReadRawStrip(tiff, 0, strip->data.data(), tmsize_t(strip->data.size())) ==
                tmsize_t(strip->data.size())) {
                status = Status::success();
            }
        } catch (const std::bad_alloc&) {
            // Caught inside the function so that TIFFClose below still runs.
            status = codingFailed("keeping the strip", messages);
        }
    }
    TIFFClose(tiff);
    return status;
}

}  // namespace

// Codes the bitmap in two passes over one memory file: written as a TIFF, then reopened for its
// strip. On failure the strip is left empty, never half filled.
Status encodeG4(const Bitmap& bitmap, G4Strip* strip) {
    if (strip == nullptr) return Status::failure(StatusCode::invalidArgument, "no strip to fill");
    *strip = G4Strip{};
    if (bitmap.width == 0 || bitmap.height == 0) {
        return Status::failure(StatusCode::invalidArgument, "an empty bitmap has no G4 coding");
    }
    // Worked out in 64 bits so that large sizes cannot wrap. Width 10 needs (10 + 7) / 8 = 2 bytes
    // a row, and the pixels must hold stride times height.
    if (bitmap.stride < (uint64_t(bitmap.width) + 7) / 8 ||
        bitmap.pixels.size() < uint64_t(bitmap.stride) * bitmap.height) {
        return Status::failure(StatusCode::invalidArgument, "bitmap rows do not fit its pixels");
    }
    MemoryTiff file;
    Status status = writeMemoryTiff(bitmap, &file);
    if (status) status = readStrip(&file, strip);
    if (!status) {
        *strip = G4Strip{};
        return status;
    }
    strip->width = bitmap.width;
    strip->height = bitmap.height;
    return status;
}

// Group 4 data does not state its own width, so a reader needs Columns to match the strip exactly.
// K of -1 selects Group 4 coding.
std::vector<G4DecodeParameter> g4DecodeParameters(const G4Strip& strip) {
    return {
        {"K", -1, false},
        {"Columns", int64_t(strip.width), false},
        {"Rows", int64_t(strip.height), false},
        {"BlackIs1", 0, true},
    };
}

namespace {

// 0 is an unknown resolution; NaN, negative, infinite or absurd values would be
// written as no resolution or as 0.
Status checkDpi(double dpi) {
    // NaN fails both comparisons and so is refused along with negative values.
    if (dpi == 0 || (dpi > 0 && dpi <= 1e6)) return Status::success();
    return Status::failure(StatusCode::invalidArgument,
                           "a resolution must be 0 (unknown) or up to 1e6 dpi, not " + std::to_string(dpi));
}

// Writes one page as a directory of its own: tags first, then the strip, then the directory, which
// leaves the handle ready for the next page's tags.
bool writeTiffPage(TIFF* tiff, const G4Page& page, std::size_t index, std::size_t count) {
    const G4Strip& strip = page.strip;
    const PageMetadata& metadata = page.metadata;
    setG4Tags(tiff, strip.width, strip.height);
    if (metadata.dpi > 0) {
        TIFFSetField(tiff, TIFFTAG_XRESOLUTION, float(metadata.dpi));
        TIFFSetField(tiff, TIFFTAG_YRESOLUTION, float(metadata.dpi));
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    }
    // Page numbers count from 0: three pages are stored as 0, 1 and 2 of 3. A single page gets
    // neither tag.
    if (count > 1) {
        TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(tiff, TIFFTAG_PAGENUMBER, uint16_t(index), uint16_t(count));
    }
    if (!metadata.description.empty()) {
        TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, metadata.description.c_str());
    }
    // libtiff copies a raw strip as it is; it takes a buffer it may not change.
    std::vector<uint8_t> data = strip.data;
    return TIFFWriteRawStrip(tiff, 0, data.data(), tmsize_t(data.size())) == tmsize_t(data.size()) &&
           TIFFWriteDirectory(tiff) == 1;
}

}  // namespace

Status encodeG4Tiff(const std::vector<G4Page>& pages, std::vector<uint8_t>* out) {
    if (out == nullptr) return Status::failure(StatusCode::invalidArgument, "no output to fill");
    out->clear();
    if (pages.empty()) return Status::failure(StatusCode::invalidArgument, "a document needs a page");
    // Every page is checked before the TIFF is opened, so a bad page late in the list costs no
    // writing.
    for (const G4Page& page : pages) {
        if (page.strip.width == 0 || page.strip.height == 0 || page.strip.data.empty()) {
            return Status::failure(StatusCode::invalidArgument, "a page has no G4 strip");
        }
        Status dpi = checkDpi(page.metadata.dpi);
        if (!dpi) return dpi;
    }
    MemoryTiff file;
    TiffMessages messages;
    TIFF* tiff = openMemoryTiff(&file, "w", &messages);
    if (tiff == nullptr) return codingFailed("starting the TIFF", messages);
    bool ok = true;
    for (std::size_t i = 0; i < pages.size() && ok; ++i) ok = writeTiffPage(tiff, pages[i], i, pages.size());
    // Must come before the bytes are moved out, because an open handle can still write to the
    // buffer.
    TIFFClose(tiff);
    if (!ok) return codingFailed("storing the pages", messages);
    *out = std::move(file.bytes);
    return Status::success();
}

// There are 72 points to an inch: 2550 pixels at 300 dpi give 612 points. With no known resolution
// a pixel counts as one point.
double pagePoints(uint32_t pixels, double dpi) {
    return dpi > 0 ? double(pixels) * 72.0 / dpi : double(pixels);
}

Status decodePage(const std::string& path, double dpi, bool acceptDamage, G4Page* page,
                  DecodeResult* resultOut) {
    if (page == nullptr) return Status::failure(StatusCode::invalidArgument, "no page to fill");
    // Checked before the decode, so a bad resolution leaves the page and the result untouched.
    Status checked = checkDpi(dpi);
    if (!checked) return checked;
    DecodeResult local;
    DecodeResult& result = resultOut != nullptr ? *resultOut : local;
    *page = G4Page{};
    Bitmap bitmap;
    // A damaged page shows what was recovered on blank paper: without this, the
    // rows after the data ends would be palette index 1, black in some files.
    DecodeOptions options;
    options.whitenUnrecovered = true;
    const Status decoded = decodeFile(path, options, &bitmap, &result);
    // Data that ends early can still come with a successful status, so damage is judged by how the
    // decode ended, not by the status alone.
    const bool damaged = result.end == DecodeEnd::dataEnded || result.end == DecodeEnd::invalidData;
    // Invalid data is the one failure that goes on, since its recovered rows may be accepted
    // below.
    if (!decoded && result.end != DecodeEnd::invalidData) return decoded;
    if (damaged && !acceptDamage) {
        return Status::failure(StatusCode::invalidData,
                               decoded ? "data ends early in row " + std::to_string(result.rowsIntact) +
                                             " of " + std::to_string(result.header.height)
                                       : decoded.message);
    }
    // Caught here so the message blames the header; encodeG4 would refuse the same bitmap in more
    // general words.
    if (bitmap.width == 0 || bitmap.height == 0) {
        return Status::failure(StatusCode::invalidData,
                               "the header gives an empty image (" + std::to_string(bitmap.width) +
                                   " x " + std::to_string(bitmap.height) + ")");
    }
    Status coded = encodeG4(bitmap, &page->strip);
    if (!coded) return coded;
    PageMetadata& metadata = page->metadata;
    metadata.width = bitmap.width;
    metadata.height = bitmap.height;
    metadata.dpi = dpi;
    metadata.source = path;
    // With 40 of 100 rows intact, the description reads "partial page: data ends early: 40 of 100
    // rows intact, the rest blank". writeTiffPage stores it in the TIFF.
    if (damaged) {
        metadata.partial = true;
        metadata.description = "partial page: ";
        metadata.damage = decoded ? "data ends early: " + std::to_string(result.rowsIntact) + " of " +
                                        std::to_string(result.header.height) +
                                        " rows intact, the rest blank"
                                  : decoded.message + ": the rows from there on are blank";
        metadata.description += metadata.damage;
    }
    // An accepted damaged page also returns success; metadata.partial is what tells it from a
    // whole one.
    return Status::success();
}

}  // namespace vork

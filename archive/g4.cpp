// Group 4 coding through libtiff, into memory, and TIFFs of coded pages. libtiff's
// coder is reached only through a TIFF, so the page is written as a one-strip TIFF
// to a memory buffer and its strip read back raw: the strip is then exactly what
// libtiff stores in a file, with no coder of our own to trust. A TIFF output then
// stores that strip as it is (encodeG4Tiff): the page is coded once.
#include "vork/archive/g4.h"

#include <cstring>
#include <new>

#include "tiff_memory.h"

namespace vork {

namespace {

using detail::MemoryTiff;
using detail::openMemoryTiff;
using detail::TiffMessages;

// In memory, libtiff fails for want of memory or not at all.
Status codingFailed(const char* step, const TiffMessages& messages) {
    return Status::failure(StatusCode::noMemory,
                           std::string("G4 coding failed while ") + step + messages.suffix());
}

// The tags of a page coded as vork/archive/g4.h describes: one Group 4 strip, 1 = black.
void setG4Tags(TIFF* tiff, uint32_t width, uint32_t height) {
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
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
    std::vector<uint8_t> line(bitmap.stride);
    for (uint32_t y = 0; y < bitmap.height && ok; ++y) {
        // The coder may scribble on the row it is given.
        std::memcpy(line.data(), bitmap.row(y), bitmap.stride);
        ok = TIFFWriteScanline(tiff, line.data(), y, 0) == 1;
    }
    ok = ok && TIFFWriteDirectory(tiff) == 1;
    TIFFClose(tiff);
    return ok ? Status::success() : codingFailed("coding the rows", messages);
}

Status readStrip(MemoryTiff* file, G4Strip* strip) {
    file->position = 0;
    TiffMessages messages;
    TIFF* tiff = openMemoryTiff(file, "rm", &messages);
    if (tiff == nullptr) return codingFailed("reading the strip back", messages);
    uint64_t* byteCounts = nullptr;
    Status status = codingFailed("reading the strip back", messages);
    if (TIFFNumberOfStrips(tiff) == 1 && TIFFGetField(tiff, TIFFTAG_STRIPBYTECOUNTS, &byteCounts) == 1 &&
        byteCounts != nullptr && byteCounts[0] <= file->bytes.size()) {
        try {
            strip->data.resize(std::size_t(byteCounts[0]));
            if (TIFFReadRawStrip(tiff, 0, strip->data.data(), tmsize_t(strip->data.size())) ==
                tmsize_t(strip->data.size())) {
                status = Status::success();
            }
        } catch (const std::bad_alloc&) {
            status = codingFailed("keeping the strip", messages);
        }
    }
    TIFFClose(tiff);
    return status;
}

}  // namespace

Status encodeG4(const Bitmap& bitmap, G4Strip* strip) {
    if (strip == nullptr) return Status::failure(StatusCode::invalidArgument, "no strip to fill");
    *strip = G4Strip{};
    if (bitmap.width == 0 || bitmap.height == 0) {
        return Status::failure(StatusCode::invalidArgument, "an empty bitmap has no G4 coding");
    }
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

std::vector<G4DecodeParameter> g4DecodeParameters(const G4Strip& strip) {
    return {
        {"K", -1, false},
        {"Columns", int64_t(strip.width), false},
        {"Rows", int64_t(strip.height), false},
        {"BlackIs1", 0, true},
    };
}

namespace {

bool writeTiffPage(TIFF* tiff, const G4Page& page, std::size_t index, std::size_t count) {
    const G4Strip& strip = page.strip;
    const PageMetadata& metadata = page.metadata;
    setG4Tags(tiff, strip.width, strip.height);
    if (metadata.dpi > 0) {
        TIFFSetField(tiff, TIFFTAG_XRESOLUTION, float(metadata.dpi));
        TIFFSetField(tiff, TIFFTAG_YRESOLUTION, float(metadata.dpi));
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    }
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
    for (const G4Page& page : pages) {
        if (page.strip.width == 0 || page.strip.height == 0 || page.strip.data.empty()) {
            return Status::failure(StatusCode::invalidArgument, "a page has no G4 strip");
        }
    }
    MemoryTiff file;
    TiffMessages messages;
    TIFF* tiff = openMemoryTiff(&file, "w", &messages);
    if (tiff == nullptr) return codingFailed("starting the TIFF", messages);
    bool ok = true;
    for (std::size_t i = 0; i < pages.size() && ok; ++i) ok = writeTiffPage(tiff, pages[i], i, pages.size());
    TIFFClose(tiff);
    if (!ok) return codingFailed("storing the pages", messages);
    *out = std::move(file.bytes);
    return Status::success();
}

double pagePoints(uint32_t pixels, double dpi) {
    return dpi > 0 ? double(pixels) * 72.0 / dpi : double(pixels);
}

}  // namespace vork

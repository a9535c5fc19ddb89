// Group 4 strips of pages, coded by our own coder (g4/), and the TIFFs that hold
// them, written by libtiff into memory with every strip stored as it is: a page
// is coded once, and its TIFF and PDF outputs hold the same strip.
#include "vork/archive/g4.h"

#include <cstring>
#include <new>

#include "g4/g4_coder.h"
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

}  // namespace

// The strip is emptied before the checks, and its width and height are set only after the coding
// has finished. A failure therefore leaves a strip of 0 x 0, which encodeG4Tiff refuses.
Status encodeG4(const Bitmap& bitmap, G4Strip* strip) {
    if (strip == nullptr) return Status::failure(StatusCode::invalidArgument, "no strip to fill");
    *strip = G4Strip{};
    if (bitmap.width == 0 || bitmap.height == 0) {
        return Status::failure(StatusCode::invalidArgument, "an empty bitmap has no G4 coding");
    }
    // The sums are done in 64 bits, since a width near 2^32 plus 7 would wrap to a tiny stride. A
    // width of 10 needs a stride of at least 2, and 3 such rows need at least 6 bytes.
    if (bitmap.stride < (uint64_t(bitmap.width) + 7) / 8 ||
        bitmap.pixels.size() < uint64_t(bitmap.stride) * bitmap.height) {
        return Status::failure(StatusCode::invalidArgument, "bitmap rows do not fit its pixels");
    }
    try {
        // The coder is given the strip's own buffer, so running out of memory midway can leave
        // part of a page there; the handler drops it.
        vork::g4::RowCoder coder(bitmap.width, &strip->data);
        for (uint32_t y = 0; y < bitmap.height; ++y) coder.codePackedRow(bitmap.row(y));
        coder.finish();
    } catch (const std::bad_alloc&) {
        *strip = G4Strip{};
        return Status::failure(StatusCode::noMemory, "the G4 coding does not fit in memory");
    }
    strip->width = bitmap.width;
    strip->height = bitmap.height;
    return Status::success();
}

// For the PDF filter CCITTFaxDecode: a negative K selects Group 4, and BlackIs1 false makes
// decoded black pixels 0 bits, which is black in DeviceGray. The last member is true for BlackIs1
// alone, whose PDF value is a boolean and not a number.
std::vector<G4DecodeParameter> g4DecodeParameters(const G4Strip& strip) {
    return {
        {"K", -1, false},
        {"Columns", int64_t(strip.width), false},
        {"Rows", int64_t(strip.height), false},
        {"BlackIs1", 0, true},
    };
}

namespace {

// Adds one directory to the open TIFF. The tags come first, because libtiff fixes the layout once
// strip data is written; TIFFWriteDirectory then closes the page and makes room for the next.
bool writeTiffPage(TIFF* tiff, const G4Page& page, std::size_t index, std::size_t count) {
    const G4Strip& strip = page.strip;
    const PageMetadata& metadata = page.metadata;
    setG4Tags(tiff, strip.width, strip.height);
    // A dpi of 0 means unknown, so the resolution tags are left out.
    if (metadata.dpi > 0) {
        TIFFSetField(tiff, TIFFTAG_XRESOLUTION, float(metadata.dpi));
        TIFFSetField(tiff, TIFFTAG_YRESOLUTION, float(metadata.dpi));
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    }
    // Pages count from 0: the second of three is tagged 1, 3.
    if (count > 1) {
        TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(tiff, TIFFTAG_PAGENUMBER, uint16_t(index), uint16_t(count));
    }
    if (!metadata.description.empty()) {
        TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, metadata.description.c_str());
    }
    TIFFSetField(tiff, TIFFTAG_SOFTWARE, toolName().c_str());
    const Provenance& provenance = metadata.provenance;
    if (!provenance.source.empty()) TIFFSetField(tiff, TIFFTAG_DOCUMENTNAME, provenance.source.c_str());
    if (provenance.sourceTime != 0) {
        // libtiff copies the text during the call, so a temporary string is enough here.
        TIFFSetField(tiff, TIFFTAG_DATETIME, tiffDateTime(provenance.sourceTime).c_str());
    }
    if (provenance.known()) {
        const std::string xmp = provenanceXmp(provenance);
        TIFFSetField(tiff, TIFFTAG_XMLPACKET, uint32_t(xmp.size()), xmp.data());
    }
    // libtiff copies a raw strip as it is; it takes a buffer it may not change.
    std::vector<uint8_t> data = strip.data;
    // An error returns -1, which differs from the size as a short write would.
    return TIFFWriteRawStrip(tiff, 0, data.data(), tmsize_t(data.size())) == tmsize_t(data.size()) &&
           TIFFWriteDirectory(tiff) == 1;
}

}  // namespace

// All pages are checked before the TIFF is started, and out is filled only when every page has
// been stored; after any failure it is empty.
Status encodeG4Tiff(const std::vector<G4Page>& pages, std::vector<uint8_t>* out) {
    if (out == nullptr) return Status::failure(StatusCode::invalidArgument, "no output to fill");
    out->clear();
    if (pages.empty()) return Status::failure(StatusCode::invalidArgument, "a document needs a page");
    for (const G4Page& page : pages) {
        if (page.strip.width == 0 || page.strip.height == 0 || page.strip.data.empty()) {
            return Status::failure(StatusCode::invalidArgument, "a page has no G4 strip");
        }
        Status dpi = checkResolution(page.metadata.dpi);
        if (!dpi) return dpi;
    }
    MemoryTiff file;
    TiffMessages messages;
    TIFF* tiff = openMemoryTiff(&file, "w", &messages);
    if (tiff == nullptr) return codingFailed("starting the TIFF", messages);
    bool ok = true;
    for (std::size_t i = 0; i < pages.size() && ok; ++i) ok = writeTiffPage(tiff, pages[i], i, pages.size());
    // Closed on success and failure alike, and before file.bytes is moved away, since closing can
    // still write through the handle.
    TIFFClose(tiff);
    if (!ok) return codingFailed("storing the pages", messages);
    *out = std::move(file.bytes);
    return Status::success();
}

// Negative values, infinity and NaN are refused: NaN fails every comparison here.
Status checkResolution(double dpi) {
    if (dpi == 0 || (dpi > 0 && dpi <= 1e6)) return Status::success();
    return Status::failure(StatusCode::invalidArgument,
                           "a resolution must be 0 (unknown) or up to 1e6 dpi, not " + std::to_string(dpi));
}

// A point is 1/72 inch: 2550 pixels at 300 dpi make 612 points. With no known resolution a pixel
// counts as one point.
double pagePoints(uint32_t pixels, double dpi) {
    return dpi > 0 ? double(pixels) * 72.0 / dpi : double(pixels);
}

}  // namespace vork

/*
 * Stores strips that are already Group 4 coded through libtiff, without decoding them. Pages are
 * written in order, each as its own directory; the first failure ends the loop, and the file is
 * closed before the outcome is reported.
 */
#include "tools/tiff_document.h"

#include <tiffio.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tool {

namespace {

bool writePage(TIFF* tiff, const vork::G4Page& page, std::size_t index, std::size_t count) {
    const vork::G4Strip& strip = page.strip;
    const vork::PageMetadata& metadata = page.metadata;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, strip.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, strip.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    // The strip's own coding, stated as vork/page.h describes it.
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // As many rows per strip as the page has makes it a single strip, which is why the raw write
    // below uses strip number 0.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, strip.height);
    // Without a positive dpi the resolution tags are left out, so the file claims no resolution.
    if (metadata.dpi > 0) {
        TIFFSetField(tiff, TIFFTAG_XRESOLUTION, float(metadata.dpi));
        TIFFSetField(tiff, TIFFTAG_YRESOLUTION, float(metadata.dpi));
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    }
    if (count > 1) {
        TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        // Page numbers count from 0: the second of three pages is stored as 1 and 3.
        TIFFSetField(tiff, TIFFTAG_PAGENUMBER, uint16_t(index), uint16_t(count));
    }
    if (metadata.partial) {
        const std::string note = "partial: " + metadata.damage;
        TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, note.c_str());
    }
    // The strip goes in as coded: libtiff only copies raw strips.
    std::vector<uint8_t> data = strip.data;  // TIFFWriteRawStrip takes a non-const buffer
    // The raw write returns the bytes stored, or -1 on error, so a short count fails too. Writing
    // the directory ends this page and starts an empty one for the next, so the tags must be set
    // before it.
    return TIFFWriteRawStrip(tiff, 0, data.data(), tmsize_t(data.size())) == tmsize_t(data.size()) &&
           TIFFWriteDirectory(tiff) == 1;
}

}  // namespace

vork::Status writeTiffDocument(const std::string& path, const std::vector<vork::G4Page>& pages) {
    // Checked before the open, since mode "w" would truncate a file already at the path.
    if (pages.empty()) {
        return vork::Status::failure(vork::StatusCode::invalidArgument, "a document needs a page");
    }
    // Cleared so that the message below can't carry an error left by an earlier call.
    errno = 0;
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr) {
        return vork::Status::failure(vork::StatusCode::cannotWrite,
                                     "cannot write " + path + ": " + std::strerror(errno));
    }
    bool ok = true;
    for (std::size_t i = 0; i < pages.size() && ok; ++i) ok = writePage(tiff, pages[i], i, pages.size());
    TIFFClose(tiff);
    if (!ok) {
        return vork::Status::failure(vork::StatusCode::cannotWrite,
                                     "cannot write " + path + ": libtiff could not store the pages");
    }
    return vork::Status::success();
}

}  // namespace tool

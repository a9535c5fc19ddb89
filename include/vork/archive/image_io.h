// Reading and writing the open bilevel formats VORK files are converted to and
// encoded from.
// Bitmaps here are always rows top to bottom for display, bit 1 = black.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vork/archive/provenance.h"
#include "vork/vork.h"

namespace vork {

// pdf is written (a page, or a document: vork/archive/document.h), never read.
enum class ImageFormat { none, png, tiff, pbm, vork, pdf };

const char* formatName(ImageFormat format);
const char* formatExtension(ImageFormat format);  // "png", "tif", "pbm", "vork", "pdf"
// "png", "tiff"/"tif", "pbm", "pdf" (any case); none when the name is none of them.
ImageFormat formatFromName(const std::string& name);
// From a path's extension (.png, .tif, .tiff, .pbm, .vork, .pdf), none when unknown.
ImageFormat formatFromPath(const std::string& path);
// From the first bytes of a file; none when they are not recognised.
ImageFormat sniffFormat(const std::vector<uint8_t>& bytes);

struct ReadOptions {
    int threshold = 128;  // grey values below this are black
    // Bytes a read may allocate for the image (0: no bound). The size the file
    // declares is checked against it before anything is allocated for it.
    uint64_t maxMemory = vork::kDefaultMaxMemory;
};

struct ReadInfo {
    bool thresholded = false;  // the image had grey levels other than black and white
    bool extraPages = false;   // a TIFF with more than one page: only the first was read
};

// The file's bytes into a bitmap; a file that cannot be made into a bitmap gives
// unsupported or invalidData. Messages name no path.
vork::Status readImage(const std::vector<uint8_t>& bytes, ImageFormat format,
                       const ReadOptions& options, vork::Bitmap* bitmap, ReadInfo* info);

// What an output says about its page besides the pixels.
struct ImageNotes {
    unsigned dpi = 0;         // 0: no resolution is written
    std::string description;  // PNG tEXt "Description", a PBM comment
    // A PNG's iTXt "XML:com.adobe.xmp" and tIME (its sourceTime), a PBM's
    // comment line (vork/archive/provenance.h); none when unknown.
    Provenance provenance;
};

// The bytes of a PNG or PBM of the bitmap; writing them is output_file.h's job.
// TIFF and PDF outputs hold the page's Group 4 coding, made once (page.h writePage).
vork::Status encodeImage(ImageFormat format, const vork::Bitmap& bitmap, const ImageNotes& notes,
                         std::vector<uint8_t>* out);

}  // namespace vork

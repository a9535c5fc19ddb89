// Reading and writing the open bilevel formats the tool converts to and from.
// Bitmaps here are always rows top to bottom for display, bit 1 = black.
#pragma once

#include <string>

#include "vork/vork.h"

namespace tool {

enum class ImageFormat { none, png, tiff, pbm, vork };

const char* formatName(ImageFormat format);
const char* formatExtension(ImageFormat format);  // "png", "tif", "pbm", "vork"
// "png", "tiff"/"tif", "pbm" (any case); none when the name is none of them.
ImageFormat formatFromName(const std::string& name);
// From a path's extension (.png, .tif, .tiff, .pbm, .vork), none when unknown.
ImageFormat formatFromPath(const std::string& path);
// From the first bytes of a file; none when they are not recognised.
ImageFormat sniffFormat(const std::string& path);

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

// A failure to open or read gives StatusCode::unreadable; a file the tool cannot
// make into a bitmap gives unsupported or invalidData; one whose declared size
// needs more than options.maxMemory gives overMemoryLimit.
vork::Status readImage(const std::string& path, ImageFormat format, const ReadOptions& options,
                       vork::Bitmap* bitmap, ReadInfo* info);

// Writes to `path` directly; callers wanting an all-or-nothing file pass a
// temporary path and rename it (see output_file.h).
vork::Status writeImage(const std::string& path, ImageFormat format, const vork::Bitmap& bitmap);

}  // namespace tool

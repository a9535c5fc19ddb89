/*
 * Turns PNG, TIFF and PBM files into one-bit bitmaps and writes such bitmaps back out. A caller
 * settles on a format from a name, a path or the leading bytes, and readImage or writeImage then
 * dispatches on it. The readers compare the declared size with the format's limit and the file's
 * length before making a bitmap; grey and colour sources then go through thresholdRow, while PBM
 * and plain bilevel TIFF rows keep their bits. Library errors arrive by longjmp from libpng and
 * through a per-thread string from libtiff, and both end up as a Status.
 */
#include "tools/image_io.h"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>

namespace tool {

using vork::Bitmap;
using vork::Status;
using vork::StatusCode;

// Values without a name of their own, none included, end at "unknown", so the result can go
// straight into a message without a null check.
const char* formatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::png: return "png";
        case ImageFormat::tiff: return "tiff";
        case ImageFormat::pbm: return "pbm";
        case ImageFormat::vork: return "vork";
        case ImageFormat::none: break;
    }
    return "unknown";
}

// Differs from formatName for TIFF alone: the name is "tiff", the extension "tif". formatFromName
// accepts both spellings.
const char* formatExtension(ImageFormat format) {
    return format == ImageFormat::tiff ? "tif" : formatName(format);
}

namespace {

std::string lower(std::string text) {
    // The cast matters for bytes above 127: where char is signed they would reach tolower as
    // negative values, which is undefined behaviour.
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

ImageFormat formatFromName(const std::string& name) {
    const std::string n = lower(name);
    if (n == "png") return ImageFormat::png;
    if (n == "tiff" || n == "tif") return ImageFormat::tiff;
    if (n == "pbm") return ImageFormat::pbm;
    if (n == "vork") return ImageFormat::vork;
    return ImageFormat::none;
}

ImageFormat formatFromPath(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a directory: "scans.png/page" has no extension and
    // gives none. A trailing dot, as in "page.", yields an empty name, which formatFromName also
    // maps to none.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return ImageFormat::none;
    }
    return formatFromName(path.substr(dot + 1));
}

// A file that cannot be opened also gives none, so the caller cannot tell it from unknown content
// here; readImage makes that distinction with its own probe. Each test below checks `got` first,
// so a file shorter than a signature fails that test.
ImageFormat sniffFormat(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return ImageFormat::none;
    unsigned char head[8] = {};
    const std::size_t got = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    if (got >= 8 && png_sig_cmp(head, 0, 8) == 0) return ImageFormat::png;
    // The two letters give the byte order of the 16-bit number after them, hence 42,0 after "II"
    // but 0,42 after "MM". 43 in place of 42 marks a BigTIFF, which libtiff opens the same way.
    if (got >= 4 && ((head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) &&
                      head[3] == 0) ||
                     (head[0] == 'M' && head[1] == 'M' && head[2] == 0 &&
                      (head[3] == 42 || head[3] == 43)))) {
        return ImageFormat::tiff;
    }
    // Every netpbm type: the PBM reader refuses the ones that are not bilevel.
    if (got >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7') return ImageFormat::pbm;
    if (got >= 4 && std::memcmp(head, "VORK", 4) == 0) return ImageFormat::vork;
    return ImageFormat::none;
}

namespace {

Status unreadable(const std::string& path, const std::string& why) {
    return Status::failure(StatusCode::unreadable, "cannot read " + path + ": " + why);
}

Status cannotWrite(const std::string& path, const std::string& why) {
    return Status::failure(StatusCode::cannotWrite, "cannot write " + path + ": " + why);
}

// Grey bytes, one per pixel, into a bitmap with bit 1 = black.
// One row of grey bytes into a blank bitmap row.
void thresholdRow(const uint8_t* in, uint32_t width, int level, uint8_t* out, ReadInfo* info) {
    for (uint32_t x = 0; x < width; ++x) {
        // The flag is only ever raised here, so one grey pixel in one row marks the whole image.
        // readImage clears it before a read starts.
        if (in[x] != 0 && in[x] != 255) info->thresholded = true;
        // The leftmost pixel is the highest bit of its byte: x = 10 sets 0x80 >> 2 = 0x20 in
        // out[1]. Bits are set and not cleared, which is why the row must start blank. The
        // comparison is strict, so at level 128 a value of 127 is black and 128 is white.
        if (in[x] < level) out[x / 8] |= uint8_t(0x80 >> (x % 8));
    }
}

// greyStride is the distance in bytes between the starts of two grey rows, and y * greyStride is
// computed in size_t, so large images do not wrap at 32 bits on a 64-bit build.
Status threshold(const uint8_t* grey, uint32_t width, uint32_t height, std::size_t greyStride,
                 int level, Bitmap* bitmap, ReadInfo* info) {
    Status made = vork::makeBitmap(width, height, 1, bitmap);
    if (!made) return made;
    for (uint32_t y = 0; y < height; ++y) thresholdRow(grey + y * greyStride, width, level, bitmap->row(y), info);
    return Status::success();
}

// ---------------------------------------------------------------- declared sizes

// Every reader checks the size a header declares before allocating for it:
// against the format's limit (images are read to be encoded, and the encoder
// takes at most 65535 x 65535 pixels) and against the bytes the file has, so a
// short file cannot make the tool ask for gigabytes.
Status checkDeclaredSize(const std::string& path, uint64_t width, uint64_t height) {
    // 65535 passes and 65536 is refused. The parameters are 64 bits wide so that a header's value
    // is compared as it was declared. Keeping both sides within 16 bits also bounds the products
    // computed from them later.
    if (width > 0xFFFF || height > 0xFFFF) {
        return Status::failure(StatusCode::unsupported,
                               path + ": the format holds at most 65535 x 65535 pixels, not " +
                                   std::to_string(width) + " x " + std::to_string(height));
    }
    return Status::success();
}

// Failure to get a size counts as 0 bytes. That errs towards refusal: the PNG and PBM checks then
// find too little data for an image of even one pixel.
uint64_t fileBytes(const std::string& path) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : uint64_t(size);
}

Status dataTooShort(const std::string& path, uint64_t width, uint64_t height) {
    return Status::failure(StatusCode::invalidData, path + ": the file is too short for the " +
                                                        std::to_string(width) + " x " +
                                                        std::to_string(height) + " pixels it declares");
}

// ---------------------------------------------------------------- PNG

Status readPng(const std::string& path, const ReadOptions& options, Bitmap* bitmap,
               ReadInfo* info) {
    png_image image;
    // libpng's simplified API expects the structure zeroed with only the version filled in. From
    // the begin call on, it holds libpng state that each early return below has to release.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        // The message lives inside the structure, so it is copied out before png_image_free.
        const std::string why = image.message;
        png_image_free(&image);
        return Status::failure(StatusCode::invalidData, path + ": not a readable PNG: " + why);
    }
    if (image.width == 0 || image.height == 0) {
        png_image_free(&image);
        return Status::failure(StatusCode::unsupported, path + ": the image is empty");
    }
    // At least one bit per pixel is coded, and deflate expands at most 1032-fold.
    Status declared = checkDeclaredSize(path, image.width, image.height);
    // Worked through: 8000 x 8000 pixels need at least 8,000,000 bytes once inflated. A 7,000-byte
    // file can give at most 7,224,000, so it is refused before the grey buffer is allocated.
    if (declared.ok() && (uint64_t(image.width) * image.height + 7) / 8 > 1032 * fileBytes(path)) {
        declared = dataTooShort(path, image.width, image.height);
    }
    if (!declared) {
        png_image_free(&image);
        return declared;
    }
    // Every colour type becomes 8-bit grey; transparency is laid on white paper.
    image.format = PNG_FORMAT_GRAY;
    std::vector<uint8_t> grey;
    // The buffer takes a byte per pixel, eight times the final bitmap, and can approach 4 GiB at
    // the size limit. Catching the failure here releases libpng's state and turns the exception
    // into a Status.
    try {
        grey.resize(std::size_t(image.width) * image.height);
    } catch (const std::bad_alloc&) {
        png_image_free(&image);
        return Status::failure(StatusCode::noMemory, path + ": image too large for memory");
    }
    const png_color white = {255, 255, 255};
    // The row stride is counted in components, and grey has one per pixel, so it equals the width;
    // a positive stride stores the top row first. This call cleans up the structure itself, so the
    // success path has no png_image_free.
    if (!png_image_finish_read(&image, &white, grey.data(), png_int_32(image.width), nullptr)) {
        const std::string why = image.message;
        png_image_free(&image);
        return Status::failure(StatusCode::invalidData, path + ": damaged PNG: " + why);
    }
    return threshold(grey.data(), image.width, image.height, image.width, options.threshold,
                     bitmap, info);
}

// Shared by writePng, which owns it, and pngError, which reaches it through libpng's error
// pointer. It lives in writePng's frame, so the message is still there after the jump back into
// writePngRows. The fixed array cuts longer texts to 255 characters.
struct PngWriteError {
    std::jmp_buf jump;
    char message[256];
};

// libpng requires its error handler not to return. The text is copied before the jump because it
// may sit in a stack frame that the jump discards.
void pngError(png_structp png, png_const_charp message) {
    auto* error = static_cast<PngWriteError*>(png_get_error_ptr(png));
    std::snprintf(error->message, sizeof error->message, "%s", message);
    std::longjmp(error->jump, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// Kept free of objects with destructors: libpng reports errors by longjmp.
bool writePngRows(std::FILE* file, const Bitmap& bitmap, PngWriteError* error) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, error, pngError, pngWarning);
    if (png == nullptr) {
        std::snprintf(error->message, sizeof error->message, "out of memory");
        return false;
    }
    png_infop pngInfo = png_create_info_struct(png);
    if (pngInfo == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(error->message, sizeof error->message, "out of memory");
        return false;
    }
    // An error in the calls below comes back here with a nonzero value. Both pointers are set
    // before setjmp and not changed until cleanup, so they still hold their values after the jump;
    // a local modified in between would be indeterminate unless volatile.
    if (setjmp(error->jump)) {
        png_destroy_write_struct(&png, &pngInfo);
        return false;
    }
    png_init_io(png, file);
    // One-bit grey has the bitmap's own layout, eight pixels to a byte with the leftmost in the
    // high bit, so rows are handed over without repacking.
    png_set_IHDR(png, pngInfo, bitmap.width, bitmap.height, 1, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, pngInfo);
    // PNG grey has 0 for black; the bitmap has 1 for black.
    png_set_invert_mono(png);
    for (uint32_t y = 0; y < bitmap.height; ++y) {
        // libpng copies the row into its own buffer before transforming it, so the inversion does
        // not reach the caller's bitmap in spite of the const_cast.
        png_write_row(png, const_cast<png_bytep>(bitmap.row(y)));
    }
    png_write_end(png, pngInfo);
    png_destroy_write_struct(&png, &pngInfo);
    return true;
}

Status writePng(const std::string& path, const Bitmap& bitmap) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return cannotWrite(path, std::strerror(errno));
    PngWriteError error;
    error.message[0] = 0;
    const bool written = writePngRows(file, bitmap, &error);
    // Flushing before the close brings out write errors, such as a full disk, that stdio was still
    // holding in its buffer. The file is closed before the results are judged, so no failure leaks
    // the handle.
    const bool flushed = std::fflush(file) == 0 && std::ferror(file) == 0;
    const int writeErrno = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written) return cannotWrite(path, error.message);
    if (!flushed || !closed) return cannotWrite(path, std::strerror(writeErrno));
    return Status::success();
}

// ---------------------------------------------------------------- TIFF

// libtiff reports through process-wide handlers; each thread keeps its own last message.
thread_local std::string tiffMessage;

// Each report replaces the one before, so the text appended to a Status is the last error on this
// thread. Text beyond 511 characters is cut.
void tiffError(const char* module, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    tiffMessage = module != nullptr && *module != 0 ? std::string(module) + ": " + text : text;
}

void tiffWarning(const char*, const char*, va_list) {}

// The static's initialiser runs once, even when several threads arrive together, and later calls
// cost only a check. readTiff and writeTiff call this first and then clear tiffMessage, so an
// earlier file's error cannot show up under the next one.
void installTiffHandlers() {
    static const bool installed = [] {
        TIFFSetErrorHandler(tiffError);
        TIFFSetWarningHandler(tiffWarning);
        return true;
    }();
    (void)installed;
}

// Lets readTiff return from its many checks without closing the file by hand. unique_ptr skips the
// deleter for a null handle, so a failed TIFFOpen needs no special case.
struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// Takes one of two routes after the size checks: plain one-bit strips are copied row by row, and
// the rest goes through libtiff's RGBA conversion and the threshold.
Status readTiff(const std::string& path, const ReadOptions& options, Bitmap* bitmap,
                ReadInfo* info) {
    installTiffHandlers();
    tiffMessage.clear();
    TiffHandle tiff(TIFFOpen(path.c_str(), "r"));
    if (!tiff) return Status::failure(StatusCode::invalidData, path + ": not a readable TIFF: " + tiffMessage);
    uint32_t width = 0, height = 0;
    uint16_t bitsPerSample = 1, samplesPerPixel = 1, photometric = PHOTOMETRIC_MINISWHITE;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    // A missing size tag leaves the zero set above, and the empty-image check then catches it. The
    // Defaulted getters supply the standard's value for a tag the file omits.
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bitsPerSample);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ORIENTATION, &orientation);
    // When the tag is missing, photometric keeps its MinIsWhite starting value, so such a file can
    // still take the direct route and its bits are not inverted.
    const bool hasPhotometric = TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric) == 1;
    info->extraPages = TIFFNumberOfDirectories(tiff.get()) > 1;
    if (width == 0 || height == 0) {
        return Status::failure(StatusCode::unsupported, path + ": the image is empty");
    }
    const Status declared = checkDeclaredSize(path, width, height);
    if (!declared) return declared;
    // The coded strips (or tiles) must lie within the file.
    uint64_t* byteCounts = nullptr;
    const bool tiled = TIFFIsTiled(tiff.get()) != 0;
    const uint32_t pieces = tiled ? TIFFNumberOfTiles(tiff.get()) : TIFFNumberOfStrips(tiff.get());
    uint64_t codedBytes = 0;
    // The array belongs to libtiff and must not be freed here; it has one entry per strip or tile,
    // which is what `pieces` counts. If the tag is missing, codedBytes stays 0 and the expansion
    // check below refuses the file unless it is fax coded.
    if (TIFFGetField(tiff.get(), tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &byteCounts) == 1 &&
        byteCounts != nullptr) {
        for (uint32_t i = 0; i < pieces; ++i) codedBytes += byteCounts[i];
    }
    if (codedBytes > fileBytes(path)) return dataTooShort(path, width, height);
    // The decoded bytes (every sample of every row, as libtiff will allocate its
    // strips for them) against the coded ones: only the fax codings expand more
    // than 4096-fold (a blank row costs them a bit or so).
    uint16_t compression = COMPRESSION_NONE, planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &planar);
    const bool fax = compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTFAX3 ||
                     compression == COMPRESSION_CCITTFAX4 || compression == COMPRESSION_CCITTRLEW;
    // With separate planes a scanline covers one sample, hence the factor; the tile count already
    // includes the planes. For 1000 x 1000 RGB at 8 bits, interleaved rows give 3000 * 1000 bytes
    // and separate ones 1000 * 1000 * 3, the same 3,000,000.
    const uint64_t decodedBytes =
        tiled ? uint64_t(TIFFTileSize64(tiff.get())) * pieces
              : uint64_t(TIFFScanlineSize64(tiff.get())) * height *
                    (planar == PLANARCONFIG_SEPARATE ? samplesPerPixel : 1u);
    // Those 3,000,000 bytes need at least 733 coded ones, since 732 * 4096 is only 2,998,272. The
    // one-bit-per-pixel figure is a floor in case the size libtiff reports is smaller. The
    // multiplication follows the file-length check, which has already bounded codedBytes.
    if (!fax && std::max<uint64_t>(decodedBytes, (uint64_t(width) * height + 7) / 8) > 4096 * codedBytes) {
        return dataTooShort(path, width, height);
    }

    // Only layouts whose rows can be copied as they are qualify: one bit, one sample, strips, and
    // columns running left to right. This route ignores the threshold and leaves info->thresholded
    // false.
    const bool bilevel = bitsPerSample == 1 && samplesPerPixel == 1 && !TIFFIsTiled(tiff.get()) &&
                         (photometric == PHOTOMETRIC_MINISWHITE ||
                          photometric == PHOTOMETRIC_MINISBLACK || !hasPhotometric) &&
                         (orientation == ORIENTATION_TOPLEFT || orientation == ORIENTATION_BOTLEFT);
    if (bilevel) {
        Status made = vork::makeBitmap(width, height, 1, bitmap);
        if (!made) return made;
        const tmsize_t lineSize = TIFFScanlineSize(tiff.get());
        // The copy below takes stride bytes from each decoded line, so a shorter line would be
        // read past its end.
        if (lineSize < tmsize_t(bitmap->stride)) {
            return Status::failure(StatusCode::invalidData, path + ": inconsistent TIFF rows");
        }
        std::vector<uint8_t> line(static_cast<std::size_t>(lineSize));
        for (uint32_t y = 0; y < height; ++y) {
            if (TIFFReadScanline(tiff.get(), line.data(), y, 0) < 0) {
                return Status::failure(StatusCode::invalidData,
                                       path + ": damaged TIFF at row " + std::to_string(y) + ": " +
                                           tiffMessage);
            }
            // A bottom-left image stores its last display row first: with 100 rows, file row 0
            // lands in bitmap row 99. Reading still runs in file order, because compressed strips
            // decode sequentially.
            const uint32_t target = orientation == ORIENTATION_BOTLEFT ? height - 1 - y : y;
            uint8_t* out = bitmap->row(target);
            std::memcpy(out, line.data(), bitmap->stride);
            // MinIsWhite (the fax default) already has 1 for black.
            if (photometric == PHOTOMETRIC_MINISBLACK) {
                for (uint32_t i = 0; i < bitmap->stride; ++i) out[i] = uint8_t(~out[i]);
            }
            // Clears the unused bits after the last pixel: for width 10 the mask is 0xFF << 6, cut
            // to 0xC0, which keeps two bits. It has to follow the inversion, which can turn zero
            // padding into ones. Without the test, a width divisible by 8 would give a mask of 0
            // and wipe eight real pixels.
            if (width % 8 != 0) out[bitmap->stride - 1] &= uint8_t(0xFF << (8 - width % 8));
        }
        return Status::success();
    }

    // Anything else (grey, colour, tiles, other orientations) through libtiff's RGBA
    // reader, in bands of rows made grey and thresholded one after the other: the
    // raster of 4 bytes a pixel stays a band's, whatever the image's size. libtiff
    // mirrors rows as before; the vertical flip is done here, band by band.
    Status made = vork::makeBitmap(width, height, 1, bitmap);
    if (!made) return made;
    // These are the orientations whose first stored row is shown at the bottom.
    const bool bottomUp = orientation == ORIENTATION_BOTRIGHT || orientation == ORIENTATION_BOTLEFT ||
                          orientation == ORIENTATION_RIGHTBOT || orientation == ORIENTATION_LEFTBOT;
    // The two set-up calls write their reason into this buffer, while TIFFRGBAImageGet reports
    // through the handler. That is why the two failures below quote different strings.
    char message[1024] = "";
    TIFFRGBAImage image;
    if (!TIFFRGBAImageOK(tiff.get(), message) || !TIFFRGBAImageBegin(&image, tiff.get(), 0, message)) {
        return Status::failure(StatusCode::unsupported, path + ": TIFF layout not supported: " + message);
    }
    // Asking for the file's own vertical direction keeps libtiff from flipping rows. It would flip
    // inside each band, which does not add up to flipping the whole image.
    image.req_orientation = bottomUp ? ORIENTATION_BOTLEFT : ORIENTATION_TOPLEFT;
    // About a million pixels per band, at least one row and at most the whole image. Width 1000
    // gives 1 + 1048 = 1049 rows, a raster of roughly 4 MB; the widest image, 65535, gives 17
    // rows.
    const uint32_t band = uint32_t(std::min<uint64_t>(height, 1 + (uint64_t(1) << 20) / width));
    std::vector<uint32_t> raster;
    std::vector<uint8_t> grey;
    try {
        raster.resize(std::size_t(width) * band);
        grey.resize(std::size_t(width) * band);
    } catch (const std::bad_alloc&) {
        // The image state has no owning wrapper, so each return after a successful begin must end
        // it by hand. The TIFF handle closes itself afterwards.
        TIFFRGBAImageEnd(&image);
        return Status::failure(StatusCode::noMemory, path + ": image too large for memory");
    }
    for (uint32_t top = 0; top < height; top += band) {
        // The last band is usually shorter: 2500 rows in bands of 1049 come as 1049, 1049 and 402.
        // row_offset tells libtiff which file row a band starts at.
        const uint32_t rows = std::min(band, height - top);
        image.row_offset = int(top);
        image.col_offset = 0;
        if (!TIFFRGBAImageGet(&image, raster.data(), width, rows)) {
            TIFFRGBAImageEnd(&image);
            return Status::failure(StatusCode::unsupported,
                                   path + ": TIFF layout not supported: " + tiffMessage);
        }
        for (std::size_t i = 0; i < std::size_t(width) * rows; ++i) {
            const uint32_t p = raster[i];
            const uint32_t a = TIFFGetA(p);
            // Composite on white, then luminance (Rec. 601 weights).
            const uint32_t r = (TIFFGetR(p) * a + 255 * (255 - a)) / 255;
            const uint32_t g = (TIFFGetG(p) * a + 255 * (255 - a)) / 255;
            const uint32_t b = (TIFFGetB(p) * a + 255 * (255 - a)) / 255;
            // The weights add up to 1000 and the 500 rounds to nearest. Opaque red gives (299 *
            // 255 + 500) / 1000 = 76, black at the default threshold. White gives exactly 255, so
            // a pure black and white image is not flagged as having grey levels.
            grey[i] = uint8_t((299 * r + 587 * g + 114 * b + 500) / 1000);
        }
        for (uint32_t j = 0; j < rows; ++j) {
            // Rows arrive in file order, so a bottom-up image fills the bitmap from its end: with
            // height 2500, the first row of the band at 1049 goes to row 1450.
            const uint32_t y = bottomUp ? height - 1 - (top + j) : top + j;
            thresholdRow(grey.data() + std::size_t(j) * width, width, options.threshold, bitmap->row(y), info);
        }
    }
    TIFFRGBAImageEnd(&image);
    return Status::success();
}

Status writeTiff(const std::string& path, const Bitmap& bitmap) {
    installTiffHandlers();
    tiffMessage.clear();
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr) return cannotWrite(path, tiffMessage);
    // The tags describe the data to libtiff's encoder, so they have to be in place before the
    // first scanline is written.
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, bitmap.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, bitmap.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);  // 1 = black, as the bitmap
    TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, bitmap.height);  // one strip, the usual G4 layout
    bool ok = true;
    std::vector<uint8_t> line(bitmap.stride);
    // The loop stops at the first failed row, which keeps tiffMessage at the error that caused it.
    for (uint32_t y = 0; y < bitmap.height && ok; ++y) {
        std::memcpy(line.data(), bitmap.row(y), bitmap.stride);  // libtiff may scribble on it
        ok = TIFFWriteScanline(tiff, line.data(), y, 0) == 1;
    }
    // Skipped once a row has failed. TIFFClose returns nothing, so this is the last point where a
    // write failure can be noticed.
    ok = ok && TIFFWriteDirectory(tiff) == 1;
    TIFFClose(tiff);
    if (!ok) return cannotWrite(path, tiffMessage.empty() ? "write failed" : tiffMessage);
    return Status::success();
}

// ---------------------------------------------------------------- PBM

// Reads the next header token of a netpbm file, skipping white space and comments.
bool pbmToken(std::FILE* file, std::string* token) {
    token->clear();
    int c = std::fgetc(file);
    for (;;) {
        while (c != EOF && std::isspace(c)) c = std::fgetc(file);
        if (c != '#') break;
        while (c != EOF && c != '\n' && c != '\r') c = std::fgetc(file);
    }
    // The white space character that ends a token is consumed with it. The P4 reader depends on
    // this, because pixel data starts right after that single character.
    while (c != EOF && !std::isspace(c) && c != '#') {
        token->push_back(char(c));
        // Bounds how much of a binary or damaged file is gathered as one token; parseDimension
        // takes at most 10 digits anyway.
        if (token->size() > 12) return false;
        c = std::fgetc(file);
    }
    // The '#' goes back so that the next call sees the comment from its start and skips it.
    // Running into the end of the file is fine as long as some characters were collected.
    if (c == '#') std::ungetc(c, file);
    return !token->empty();
}

// Accepts plain digits from 1 to 4294967295. Ten digits cannot overflow the 64-bit sum, so the
// range test afterwards is reliable. A width of 70000 passes here and is refused by
// checkDeclaredSize as unsupported, while 5000000000 counts as a bad header.
bool parseDimension(const std::string& token, uint32_t* value) {
    if (token.empty() || token.size() > 10) return false;
    uint64_t v = 0;
    for (char c : token) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v == 0 || v > 0xFFFFFFFFu) return false;
    *value = uint32_t(v);
    return true;
}

Status readPbm(const std::string& path, Bitmap* bitmap) {
    std::FILE* raw = std::fopen(path.c_str(), "rb");
    if (raw == nullptr) return unreadable(path, std::strerror(errno));
    // Closes the file on each return below; `raw` remains a plain alias for the stdio calls.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(raw, std::fclose);
    char magic[2] = {};
    if (std::fread(magic, 1, 2, raw) != 2 || magic[0] != 'P' || (magic[1] != '1' && magic[1] != '4')) {
        // sniffFormat labels P1 to P7 as PBM, so grey and colour netpbm files get this far and
        // receive a message naming their type. A file too short for the magic leaves zeros in the
        // array and falls to the general error.
        if (magic[0] == 'P' && magic[1] >= '2' && magic[1] <= '7') {
            return Status::failure(StatusCode::unsupported,
                                   path + ": a netpbm P" + std::string(1, magic[1]) +
                                       " image is not bilevel; give a PBM (P1 or P4)");
        }
        return Status::failure(StatusCode::invalidData, path + ": not a PBM file");
    }
    std::string token;
    uint32_t width = 0, height = 0;
    if (!pbmToken(raw, &token) || !parseDimension(token, &width) || !pbmToken(raw, &token) ||
        !parseDimension(token, &height)) {
        return Status::failure(StatusCode::invalidData, path + ": bad PBM header");
    }
    Status declared = checkDeclaredSize(path, width, height);
    if (!declared) return declared;
    // P4 holds every row's bytes, P1 a character per pixel: a file with fewer is
    // refused before its bitmap is made.
    const long headerEnd = std::ftell(raw);
    // The minimum keeps the unsigned subtraction from wrapping when the header's end lies beyond
    // the reported size, for instance when that size came back as 0.
    const uint64_t left = headerEnd < 0 ? 0 : fileBytes(path) - std::min<uint64_t>(fileBytes(path), uint64_t(headerEnd));
    // For 10 x 3 pixels P4 needs 2 * 3 = 6 bytes and P1 at least 30 characters. Separators in P1
    // are optional and are not counted, so a valid file is not refused.
    const uint64_t needed = magic[1] == '4' ? (uint64_t(width) + 7) / 8 * height : uint64_t(width) * height;
    if (needed > left) return dataTooShort(path, width, height);
    Status made = vork::makeBitmap(width, height, 1, bitmap);
    if (!made) return made;
    if (magic[1] == '4') {
        // The header's last token ended at one white space character, already read.
        for (uint32_t y = 0; y < height; ++y) {
            if (std::fread(bitmap->row(y), 1, bitmap->stride, raw) != bitmap->stride) {
                return Status::failure(StatusCode::invalidData,
                                       path + ": PBM data ends at row " + std::to_string(y) +
                                           " of " + std::to_string(height));
            }
            // Padding bits in a P4 file can hold anything; they are cleared with the same mask as
            // in readTiff.
            if (width % 8 != 0) bitmap->row(y)[bitmap->stride - 1] &= uint8_t(0xFF << (8 - width % 8));
        }
        return Status::success();
    }
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            int c = std::fgetc(raw);
            // Pixels may be packed together or spread out, with comments in between. A comment
            // ends on its newline, which the next turn of the loop skips as white space.
            while (c != EOF && (std::isspace(c) || c == '#')) {
                if (c == '#') {
                    while (c != EOF && c != '\n') c = std::fgetc(raw);
                } else {
                    c = std::fgetc(raw);
                }
            }
            // The end of the file lands here too, so data that runs out is reported with the row
            // it stopped in.
            if (c != '0' && c != '1') {
                return Status::failure(StatusCode::invalidData,
                                       path + ": bad PBM pixel at row " + std::to_string(y));
            }
            if (c == '1') bitmap->setPixel(x, y, true);
        }
    }
    return Status::success();
}

Status writePbm(const std::string& path, const Bitmap& bitmap) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return cannotWrite(path, std::strerror(errno));
    std::fprintf(file, "P4\n%u %u\n", bitmap.width, bitmap.height);
    // P4 rows carry no padding beyond their last byte, so the width sets the length and not the
    // bitmap's stride: 10 pixels take 2 bytes.
    const std::size_t tight = (std::size_t(bitmap.width) + 7) / 8;
    for (uint32_t y = 0; y < bitmap.height; ++y) std::fwrite(bitmap.row(y), 1, tight, file);
    // The results of fprintf and fwrite are not tested one by one, because the stream's error flag
    // stays set until this check.
    const bool ok = std::fflush(file) == 0 && std::ferror(file) == 0;
    const int writeErrno = errno;
    if (std::fclose(file) != 0 || !ok) return cannotWrite(path, std::strerror(writeErrno));
    return Status::success();
}

}  // namespace

// The format is taken as the caller gives it and the content is not sniffed again; a wrong one
// fails inside the chosen reader.
Status readImage(const std::string& path, ImageFormat format, const ReadOptions& options,
                 Bitmap* bitmap, ReadInfo* info) {
    // Stands in when the caller passes null, so the readers can write to info without testing it.
    ReadInfo local;
    if (info == nullptr) info = &local;
    *info = ReadInfo{};
    // A file that does not open is told apart from one that opens and is not an image.
    std::FILE* probe = std::fopen(path.c_str(), "rb");
    if (probe == nullptr) return unreadable(path, std::strerror(errno));
    std::fclose(probe);
    switch (format) {
        case ImageFormat::png: return readPng(path, options, bitmap, info);
        case ImageFormat::tiff: return readTiff(path, options, bitmap, info);
        case ImageFormat::pbm: return readPbm(path, bitmap);
        // Decoding VORK is not done here, so it gets the same refusal as an unknown format.
        case ImageFormat::vork:
        case ImageFormat::none: break;
    }
    return Status::failure(StatusCode::unsupported,
                           path + ": input must be PBM, PNG or TIFF");
}

// An unsuitable format is refused before a file is opened, so the path stays untouched. A failure
// inside a writer can leave a partial file there.
Status writeImage(const std::string& path, ImageFormat format, const Bitmap& bitmap) {
    switch (format) {
        case ImageFormat::png: return writePng(path, bitmap);
        case ImageFormat::tiff: return writeTiff(path, bitmap);
        case ImageFormat::pbm: return writePbm(path, bitmap);
        case ImageFormat::vork:
        case ImageFormat::none: break;
    }
    return Status::failure(StatusCode::invalidArgument, "output must be PNG, TIFF or PBM");
}

}  // namespace tool

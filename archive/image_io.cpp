/*
 * Recognises image formats by name, path or leading bytes, reads PNG, TIFF and PBM from memory
 * into a bitmap of one bit per pixel with 1 = black, and writes such bitmaps as PNG or PBM.
 * readImage hands the bytes to one reader, which checks the declared size against the format's
 * limit, the memory limit and the length of the file before it allocates the bitmap. Grey and
 * colour pixels pass through thresholdRow, which also records in ReadInfo whether the threshold
 * decided anything; bilevel TIFF and PBM keep their pixels as stored. encodeImage takes the
 * opposite way and refuses the formats that hold coded pages.
 */
#include "vork/archive/image_io.h"

#include <png.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "vork/archive.h"
#include "vork/archive/pdf_writer.h"
#include "vork/archive/g4.h"

#include "tiff_memory.h"

namespace vork {


// There is no default case, so a compiler that warns of unhandled enumerators points here when a
// format is added. ImageFormat::none ends at "unknown".
const char* formatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::png: return "png";
        case ImageFormat::tiff: return "tiff";
        case ImageFormat::pbm: return "pbm";
        case ImageFormat::vork: return "vork";
        case ImageFormat::pdf: return "pdf";
        case ImageFormat::none: break;
    }
    return "unknown";
}

const char* formatExtension(ImageFormat format) {
    return format == ImageFormat::tiff ? "tif" : formatName(format);
}

namespace {

std::string lower(std::string text) {
    // std::tolower is undefined for negative values other than EOF, and a plain char above 127 may
    // be negative, hence the cast.
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// Whole names are compared, without regard to case. Each real format's formatName and
// formatExtension lead back to that format; "unknown" and an empty name give none.
ImageFormat formatFromName(const std::string& name) {
    const std::string n = lower(name);
    if (n == "png") return ImageFormat::png;
    if (n == "tiff" || n == "tif") return ImageFormat::tiff;
    if (n == "pbm") return ImageFormat::pbm;
    if (n == "vork") return ImageFormat::vork;
    if (n == "pdf") return ImageFormat::pdf;
    return ImageFormat::none;
}

// The last dot counts only if it comes after the last slash: "scans.v2/page" has no extension,
// while "scans/page.TIF" is a TIFF. A path ending in a dot yields an empty name and so none.
ImageFormat formatFromPath(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return ImageFormat::none;
    }
    return formatFromName(path.substr(dot + 1));
}

// Each signature compared here is guarded by the number of bytes at hand, so a short or empty
// input is not read past its end.
ImageFormat sniffFormat(const std::vector<uint8_t>& bytes) {
    const std::size_t got = std::min<std::size_t>(bytes.size(), 8);
    const unsigned char* head = bytes.data();
    if (got >= 8 && png_sig_cmp(head, 0, 8) == 0) return ImageFormat::png;
    // "II" marks little-endian files and "MM" big-endian ones, so the 16-bit version number after
    // it has its bytes in the matching order: 42 for classic TIFF, 43 for BigTIFF.
    if (got >= 4 && ((head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) &&
                      head[3] == 0) ||
                     (head[0] == 'M' && head[1] == 'M' && head[2] == 0 &&
                      (head[3] == 42 || head[3] == 43)))) {
        return ImageFormat::tiff;
    }
    // Every netpbm type: the PBM reader refuses the ones that are not bilevel.
    if (got >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7') return ImageFormat::pbm;
    if (beginsAsVork(head, got)) return ImageFormat::vork;
    return ImageFormat::none;
}

namespace {

Status cannotWrite(const std::string& why) {
    return Status::failure(StatusCode::cannotWrite, "cannot write: " + why);
}

// One row of grey bytes, one per pixel, into a blank bitmap row with bit 1 = black.
void thresholdRow(const uint8_t* in, uint32_t width, int level, uint8_t* out, ReadInfo* info) {
    // Bits are only ever set, so a row that is not blank would keep its old black pixels. With
    // level 128, a value of 127 at x = 10 sets 0x80 >> 2 = 0x20 in byte 1. Values other than 0 and
    // 255 mark the image as thresholded, as their colour depends on the level.
    for (uint32_t x = 0; x < width; ++x) {
        if (in[x] != 0 && in[x] != 255) info->thresholded = true;
        if (in[x] < level) out[x / 8] |= uint8_t(0x80 >> (x % 8));
    }
}

// Grey bytes, one per pixel, into a bitmap with bit 1 = black.
Status threshold(const uint8_t* grey, uint32_t width, uint32_t height, std::size_t greyStride,
                 int level, Bitmap* bitmap, ReadInfo* info) {
    Status made = vork::makeBitmap(width, height, 1, bitmap);
    if (!made) return made;
    for (uint32_t y = 0; y < height; ++y) thresholdRow(grey + y * greyStride, width, level, bitmap->row(y), info);
    return Status::success();
}

// A header's size against the bytes the file has: a short file cannot make the
// tool ask for gigabytes before its data is found missing.
Status dataTooShort(uint64_t width, uint64_t height) {
    return Status::failure(StatusCode::invalidData, "the file is too short for the " + std::to_string(width) +
                                                        " x " + std::to_string(height) + " pixels it declares");
}

// ---------------------------------------------------------------- PNG

// Checks what a reader is about to allocate for an image of the declared size:
// the bitmap and `bytesPerPixel` bytes per pixel of working space. Images the
// format cannot hold are refused first, since the encoder would refuse them anyway.
Status checkDeclaredSize(uint32_t width, uint32_t height, uint64_t bytesPerPixel,
                         uint64_t maxMemory) {
    if (width > 0xFFFF || height > 0xFFFF) {
        return Status::failure(StatusCode::unsupported,
                               "the format holds at most 65535 x 65535 pixels, not " +
                                   std::to_string(width) + " x " + std::to_string(height));
    }
    // With both sides at most 65535, these 64-bit products cannot overflow. A 10000 x 10000 PNG at
    // 1 working byte per pixel needs 12,500,000 + 100,000,000 bytes, reported as 107 MiB. A
    // maxMemory of 0 means no limit.
    const uint64_t need = (uint64_t(width) + 7) / 8 * height + bytesPerPixel * width * height;
    if (maxMemory != 0 && need > maxMemory) {
        return Status::failure(StatusCode::overMemoryLimit,
                               "a " + std::to_string(width) + " x " + std::to_string(height) +
                                   " image needs " + std::to_string(need >> 20) +
                                   " MiB to read, over the memory limit of " +
                                   std::to_string(maxMemory >> 20) + " MiB");
    }
    return Status::success();
}

// Uses libpng's simplified interface in two steps: the first reads the header, so that the size
// can be checked, and the second decodes into a grey buffer that threshold turns into bits.
// Between the two, image owns libpng's state, so every early return has to free it.
Status readPng(const std::vector<uint8_t>& bytes, const ReadOptions& options, Bitmap* bitmap,
               ReadInfo* info) {
    png_image image;
    // libpng requires the structure to be zeroed and its version set before the first call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        const std::string why = image.message;
        png_image_free(&image);
        return Status::failure(StatusCode::invalidData, "not a readable PNG: " + why);
    }
    if (image.width == 0 || image.height == 0) {
        png_image_free(&image);
        return Status::failure(StatusCode::unsupported, "the image is empty");
    }
    Status fits = checkDeclaredSize(image.width, image.height, 1, options.maxMemory);
    // At least one bit per pixel is coded, and deflate expands at most 1032-fold.
    if (fits.ok() && (uint64_t(image.width) * image.height + 7) / 8 > 1032 * uint64_t(bytes.size())) {
        fits = dataTooShort(image.width, image.height);
    }
    if (!fits) {
        png_image_free(&image);
        return fits;
    }
    // Every colour type becomes 8-bit grey; transparency is laid on white paper.
    image.format = PNG_FORMAT_GRAY;
    std::vector<uint8_t> grey;
    try {
        // One byte per pixel with no padding between rows, which is why the width serves as the
        // row stride in both calls below.
        grey.resize(std::size_t(image.width) * image.height);
    } catch (const std::bad_alloc&) {
        png_image_free(&image);
        return Status::failure(StatusCode::noMemory, "image too large for memory");
    }
    const png_color white = {255, 255, 255};
    if (!png_image_finish_read(&image, &white, grey.data(), png_int_32(image.width), nullptr)) {
        const std::string why = image.message;
        png_image_free(&image);
        return Status::failure(StatusCode::invalidData, "damaged PNG: " + why);
    }
    return threshold(grey.data(), image.width, image.height, image.width, options.threshold,
                     bitmap, info);
}

// Carries an error from pngError back to writePngRows. The message has a fixed size, so reporting
// a lack of memory needs no memory.
struct PngWriteError {
    std::jmp_buf jump;
    char message[256];
};

// libpng does not allow an error handler to return. The text is copied before the jump, because
// the branch it lands in destroys the libpng state; anything past 255 characters is cut.
void pngError(png_structp png, png_const_charp message) {
    auto* error = static_cast<PngWriteError*>(png_get_error_ptr(png));
    std::snprintf(error->message, sizeof error->message, "%s", message);
    std::longjmp(error->jump, 1);
}

// Without a handler of our own, libpng would print its warnings to stderr.
void pngWarning(png_structp, png_const_charp) {}

// Called by libpng for each piece of output. A C++ exception must not travel through libpng's C
// frames, so a failed allocation is caught and becomes a libpng error.
void pngAppend(png_structp png, png_bytep data, png_size_t size) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    bool grown = true;
    try {
        out->insert(out->end(), data, data + size);
    } catch (const std::bad_alloc&) {
        grown = false;
    }
    // Outside the handler: png_error does not return.
    if (!grown) png_error(png, "out of memory");
}

// The output is a vector, so there is nothing to flush; passing no function would make libpng use
// its own, which expects a FILE.
void pngFlush(png_structp) {}

// Kept free of objects with destructors: libpng reports errors by longjmp.
bool writePngRows(std::vector<uint8_t>* out, const Bitmap& bitmap, const ImageNotes& notes,
                  const std::string& xmp, PngWriteError* error) {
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
    // Later libpng errors come back here with a nonzero value. png and pngInfo are set before
    // setjmp and not changed between it and a jump; otherwise their values would be indeterminate
    // here.
    if (setjmp(error->jump)) {
        png_destroy_write_struct(&png, &pngInfo);
        return false;
    }
    png_set_write_fn(png, out, pngAppend, pngFlush);
    png_set_IHDR(png, pngInfo, bitmap.width, bitmap.height, 1, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // 300 dpi gives 300 / 0.0254 + 0.5 = 11811.5, cut to 11811. A dpi of 0 writes no pHYs chunk,
    // leaving the resolution unknown.
    if (notes.dpi != 0) {
        // pHYs counts pixels per metre.
        const png_uint_32 perMetre = png_uint_32(notes.dpi / 0.0254 + 0.5);
        png_set_pHYs(png, pngInfo, perMetre, perMetre, PNG_RESOLUTION_METER);
    }
    // Room for the two texts that can follow; the array must grow if a third is added. Zeroing it
    // gives the fields not set below a defined value.
    png_text text[2];
    std::memset(text, 0, sizeof text);
    int texts = 0;
    if (!notes.description.empty()) {
        text[texts].compression = PNG_TEXT_COMPRESSION_NONE;
        text[texts].key = const_cast<png_charp>("Description");
        text[texts].text = const_cast<png_charp>(notes.description.c_str());
        ++texts;
    }
    if (!xmp.empty()) {
        // Uncompressed, as XMP embedded in a PNG must be.
        text[texts].compression = PNG_ITXT_COMPRESSION_NONE;
        // XMP readers look for exactly this keyword, so it must not be altered.
        text[texts].key = const_cast<png_charp>("XML:com.adobe.xmp");
        text[texts].text = const_cast<png_charp>(xmp.c_str());
        text[texts].lang = const_cast<png_charp>("");
        text[texts].lang_key = const_cast<png_charp>("");
        ++texts;
    }
    if (texts > 0) png_set_text(png, pngInfo, text, texts);
    if (notes.provenance.sourceTime != 0) {
        png_time when;
        // The conversion gives UTC, which is what tIME holds.
        png_convert_from_time_t(&when, notes.provenance.sourceTime);
        png_set_tIME(png, pngInfo, &when);
    }
    // Writes the header and the chunks set above, so those calls have to come before it.
    png_write_info(png, pngInfo);
    // PNG grey has 0 for black; the bitmap has 1 for black.
    png_set_invert_mono(png);
    for (uint32_t y = 0; y < bitmap.height; ++y) {
        // The cast only satisfies libpng's signature: the inversion is done in libpng's own copy
        // of the row, and the bitmap stays as it is.
        png_write_row(png, const_cast<png_bytep>(bitmap.row(y)));
    }
    png_write_end(png, pngInfo);
    png_destroy_write_struct(&png, &pngInfo);
    return true;
}

// The error and the XMP string live in this frame, which the longjmp does not leave, so the
// message can still be read and the string is destroyed normally. After a failure out may hold the
// beginning of a PNG.
Status writePng(const Bitmap& bitmap, const ImageNotes& notes, std::vector<uint8_t>* out) {
    PngWriteError error;
    error.message[0] = 0;
    const std::string xmp = notes.provenance.known() ? provenanceXmp(notes.provenance) : std::string();
    if (!writePngRows(out, bitmap, notes, xmp, &error)) return cannotWrite(error.message);
    return Status::success();
}

// ---------------------------------------------------------------- TIFF

using detail::MemoryTiff;
using detail::openMemoryTiff;
using detail::TiffHandle;
using detail::TiffMessages;

// Reads the first page only and reports through extraPages whether there are more. Plain bilevel
// pages are copied row by row without a threshold; every other layout goes through libtiff's RGBA
// reader and thresholdRow.
Status readTiff(const std::vector<uint8_t>& bytes, const ReadOptions& options, Bitmap* bitmap,
                ReadInfo* info) {
    TiffMessages messages;
    MemoryTiff memory;
    memory.input = bytes.data();
    memory.inputSize = bytes.size();
    // Declared after messages and memory, so it is destroyed before them: the open TIFF uses both.
    TiffHandle tiff(openMemoryTiff(&memory, "r", &messages));
    if (!tiff) return Status::failure(StatusCode::invalidData, "not a readable TIFF: " + messages.last());
    // These values stand when a tag is absent: a missing width or height stays 0 and is refused
    // below as an empty image, and a missing photometric is taken as MinIsWhite.
    uint32_t width = 0, height = 0;
    uint16_t bitsPerSample = 1, samplesPerPixel = 1, photometric = PHOTOMETRIC_MINISWHITE;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bitsPerSample);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ORIENTATION, &orientation);
    const bool hasPhotometric = TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric) == 1;
    info->extraPages = TIFFNumberOfDirectories(tiff.get()) > 1;
    if (width == 0 || height == 0) {
        return Status::failure(StatusCode::unsupported, "the image is empty");
    }
    // The coded strips (or tiles) must lie within the file.
    uint64_t* byteCounts = nullptr;
    const bool tiled = TIFFIsTiled(tiff.get()) != 0;
    const uint32_t pieces = tiled ? TIFFNumberOfTiles(tiff.get()) : TIFFNumberOfStrips(tiff.get());
    uint64_t codedBytes = 0;
    // The array belongs to libtiff and must not be freed. If the counts are absent, codedBytes
    // stays 0, and the expansion check below then refuses any file that is not fax coded.
    if (TIFFGetField(tiff.get(), tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &byteCounts) == 1 &&
        byteCounts != nullptr) {
        for (uint32_t i = 0; i < pieces; ++i) codedBytes += byteCounts[i];
    }
    if (codedBytes > bytes.size()) return dataTooShort(width, height);
    // The decoded bytes (every sample of every row, as libtiff will allocate its
    // strips for them) against the coded ones: only the fax codings expand more
    // than 4096-fold (a blank row costs them a bit or so).
    uint16_t compression = COMPRESSION_NONE, planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &planar);
    const bool fax = compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTFAX3 ||
                     compression == COMPRESSION_CCITTFAX4 || compression == COMPRESSION_CCITTRLEW;
    // With separate planes a scanline covers one sample only, so it is multiplied by the number of
    // samples; the tile count already includes every plane.
    const uint64_t decodedBytes =
        tiled ? uint64_t(TIFFTileSize64(tiff.get())) * pieces
              : uint64_t(TIFFScanlineSize64(tiff.get())) * height *
                    (planar == PLANARCONFIG_SEPARATE ? samplesPerPixel : 1u);
    // A 1000 x 1000 bilevel image decodes to 125,000 bytes: 31 coded bytes pass (4096 * 31 =
    // 126,976), 30 do not (122,880).
    if (!fax && std::max<uint64_t>(decodedBytes, (uint64_t(width) * height + 7) / 8) > 4096 * codedBytes) {
        return dataTooShort(width, height);
    }

    // The direct path can reverse the order of rows but not mirror or turn them, so of the
    // orientations only top-left and bottom-left qualify.
    const bool bilevel = bitsPerSample == 1 && samplesPerPixel == 1 && !TIFFIsTiled(tiff.get()) &&
                         (photometric == PHOTOMETRIC_MINISWHITE ||
                          photometric == PHOTOMETRIC_MINISBLACK || !hasPhotometric) &&
                         (orientation == ORIENTATION_TOPLEFT || orientation == ORIENTATION_BOTLEFT);
    // The bilevel path needs the bitmap only; the grey one works in bands of about a
    // million pixels (or whole strips, below).
    Status fits = checkDeclaredSize(width, height, 0, options.maxMemory);
    if (!fits) return fits;
    if (bilevel) {
        Status made = vork::makeBitmap(width, height, 1, bitmap);
        if (!made) return made;
        const tmsize_t lineSize = TIFFScanlineSize(tiff.get());
        // The copy below takes stride bytes from every line, so a shorter line would be read past
        // its end.
        if (lineSize < tmsize_t(bitmap->stride)) {
            return Status::failure(StatusCode::invalidData, "inconsistent TIFF rows");
        }
        std::vector<uint8_t> line(static_cast<std::size_t>(lineSize));
        // Rows are read in stored order, since libtiff decodes a compressed strip from its start;
        // only the target changes. In a bottom-left image of 100 rows, stored row 0 goes to row
        // 99.
        for (uint32_t y = 0; y < height; ++y) {
            if (TIFFReadScanline(tiff.get(), line.data(), y, 0) < 0) {
                return Status::failure(StatusCode::invalidData,
                                       "damaged TIFF at row " + std::to_string(y) + ": " +
                                           messages.last());
            }
            const uint32_t target = orientation == ORIENTATION_BOTLEFT ? height - 1 - y : y;
            uint8_t* out = bitmap->row(target);
            std::memcpy(out, line.data(), bitmap->stride);
            // MinIsWhite (the fax default) already has 1 for black.
            if (photometric == PHOTOMETRIC_MINISBLACK) {
                for (uint32_t i = 0; i < bitmap->stride; ++i) out[i] = uint8_t(~out[i]);
            }
            // Clears the unused bits after the last pixel, which the inversion may just have set.
            // At a width of 10 the mask is 0xC0, keeping two bits of the second byte. This must
            // stay after the inversion.
            if (width % 8 != 0) out[bitmap->stride - 1] &= uint8_t(0xFF << (8 - width % 8));
        }
        return Status::success();
    }

    // Anything else (grey, colour, tiles, other orientations) through libtiff's RGBA
    // reader, in bands of rows made grey and thresholded one after the other: the
    // raster of 4 bytes a pixel stays a band's, whatever the image's size. libtiff
    // mirrors rows as before; the vertical flip is done here, band by band.
    //
    // libtiff decodes a whole strip (or row of tiles) for every band that touches
    // it, so a band shorter than a strip decodes that strip again for each band in
    // it (a fax strip of 65,000 rows in 2 KB: over a hundred seconds): bands hold
    // whole strips, as long as the band fits the memory bound.
    uint32_t pieceRows = height;
    if (tiled) {
        TIFFGetField(tiff.get(), TIFFTAG_TILELENGTH, &pieceRows);
    } else {
        TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ROWSPERSTRIP, &pieceRows);
    }
    // The default for rows per strip is 2^32 - 1, meaning one strip for the whole image, and is
    // cut to the height here. A value of 0 becomes 1, as the band computation divides by it.
    pieceRows = std::clamp<uint32_t>(pieceRows, 1, height);
    // About a million pixels, rounded up to whole strips: at a width of 2000, least is 1 + 524 =
    // 525 rows, and with strips of 100 rows the band becomes 600. The height caps both.
    const uint64_t least = std::min<uint64_t>(height, 1 + (uint64_t(1) << 20) / width);
    const uint32_t band =
        uint32_t(std::min<uint64_t>(height, (least + pieceRows - 1) / pieceRows * pieceRows));
    // A second check of the memory limit, because the working space depends on the band: 4 bytes
    // of raster and 1 of grey per pixel. One strip holding the whole image makes the band as high
    // as the image.
    const uint64_t need = (uint64_t(width) + 7) / 8 * height + 5 * uint64_t(width) * band;  // + raster, grey
    if (options.maxMemory != 0 && need > options.maxMemory) {
        return Status::failure(StatusCode::overMemoryLimit,
                               "a " + std::to_string(width) + " x " + std::to_string(height) +
                                   " TIFF in strips of " + std::to_string(pieceRows) + " rows needs " +
                                   std::to_string(need >> 20) + " MiB to read, over the memory limit of " +
                                   std::to_string(options.maxMemory >> 20) + " MiB");
    }
    Status made = vork::makeBitmap(width, height, 1, bitmap);
    if (!made) return made;
    const bool bottomUp = orientation == ORIENTATION_BOTRIGHT || orientation == ORIENTATION_BOTLEFT ||
                          orientation == ORIENTATION_RIGHTBOT || orientation == ORIENTATION_LEFTBOT;
    // libtiff expects at least 1024 characters for this message.
    char message[1024] = "";
    TIFFRGBAImage image;
    if (!TIFFRGBAImageOK(tiff.get(), message) || !TIFFRGBAImageBegin(&image, tiff.get(), 0, message)) {
        return Status::failure(StatusCode::unsupported, std::string("TIFF layout not supported: ") + message);
    }
    // Asks for the vertical direction the file already has, so libtiff leaves the rows of a band
    // in stored order. A vertical flip by libtiff would turn round each band by itself and not the
    // image.
    image.req_orientation = bottomUp ? ORIENTATION_BOTLEFT : ORIENTATION_TOPLEFT;
    std::vector<uint32_t> raster;
    std::vector<uint8_t> grey;
    // Once TIFFRGBAImageBegin has succeeded, every way out has to call TIFFRGBAImageEnd, so this
    // failure is caught here and not passed on.
    try {
        raster.resize(std::size_t(width) * band);
        grey.resize(std::size_t(width) * band);
    } catch (const std::bad_alloc&) {
        TIFFRGBAImageEnd(&image);
        return Status::failure(StatusCode::noMemory, "image too large for memory");
    }
    for (uint32_t top = 0; top < height; top += band) {
        // The last band may be shorter: 1300 rows in bands of 600 are read as 600, 600 and 100.
        const uint32_t rows = std::min(band, height - top);
        image.row_offset = int(top);
        image.col_offset = 0;
        if (!TIFFRGBAImageGet(&image, raster.data(), width, rows)) {
            TIFFRGBAImageEnd(&image);
            return Status::failure(StatusCode::unsupported, "TIFF layout not supported: " + messages.last());
        }
        for (std::size_t i = 0; i < std::size_t(width) * rows; ++i) {
            const uint32_t p = raster[i];
            const uint32_t a = TIFFGetA(p);
            // Composite on white, then luminance (Rec. 601 weights).
            const uint32_t r = (TIFFGetR(p) * a + 255 * (255 - a)) / 255;
            const uint32_t g = (TIFFGetG(p) * a + 255 * (255 - a)) / 255;
            const uint32_t b = (TIFFGetB(p) * a + 255 * (255 - a)) / 255;
            // The weights add up to 1000 and the 500 rounds to nearest, so pure white stays 255
            // and pure black 0. An image of only these two is therefore not reported as
            // thresholded.
            grey[i] = uint8_t((299 * r + 587 * g + 114 * b + 500) / 1000);
        }
        for (uint32_t j = 0; j < rows; ++j) {
            // In a bottom-up image of 1300 rows, the first row of the band at 600 goes to row 1300
            // - 1 - 600 = 699.
            const uint32_t y = bottomUp ? height - 1 - (top + j) : top + j;
            thresholdRow(grey.data() + std::size_t(j) * width, width, options.threshold, bitmap->row(y), info);
        }
    }
    TIFFRGBAImageEnd(&image);
    return Status::success();
}

// ---------------------------------------------------------------- PBM

// Reads the next header token of a netpbm file, skipping white space and comments.
bool pbmToken(std::FILE* file, std::string* token) {
    token->clear();
    int c = std::fgetc(file);
    // Goes round again after each comment, as white space or another comment may follow it. At the
    // end of the file the token stays empty, and the result is false.
    for (;;) {
        while (c != EOF && std::isspace(c)) c = std::fgetc(file);
        if (c != '#') break;
        while (c != EOF && c != '\n' && c != '\r') c = std::fgetc(file);
    }
    while (c != EOF && !std::isspace(c) && c != '#') {
        token->push_back(char(c));
        // Bounds what is collected from a file with no white space after its magic number;
        // parseDimension accepts at most 10 characters anyway.
        if (token->size() > 12) return false;
        c = std::fgetc(file);
    }
    // A '#' that ends a token is put back so that the next call skips its comment. White space
    // that ends a token stays consumed, and the P4 branch of readPbm relies on that to start at
    // the first pixel byte.
    if (c == '#') std::ungetc(c, file);
    return !token->empty();
}

// Ten digits cannot overflow 64 bits, so the range is checked once at the end: 4294967295 passes,
// 4294967296 does not. Zero, signs and any other characters are refused.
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

Status readPbm(const std::vector<uint8_t>& bytes, const ReadOptions& options, Bitmap* bitmap) {
    if (bytes.size() < 2) return Status::failure(StatusCode::invalidData, "not a PBM file");
    // The stream reads the caller's bytes in place, so they must outlive it. The cast is needed
    // because fmemopen takes a pointer to non-const; the stream is opened for reading only.
    std::FILE* raw = fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb");
    if (raw == nullptr) return Status::failure(StatusCode::noMemory, "no memory to read the PBM");
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(raw, std::fclose);
    char magic[2] = {};
    if (std::fread(magic, 1, 2, raw) != 2 || magic[0] != 'P' || (magic[1] != '1' && magic[1] != '4')) {
        if (magic[0] == 'P' && magic[1] >= '2' && magic[1] <= '7') {
            return Status::failure(StatusCode::unsupported,
                                   "a netpbm P" + std::string(1, magic[1]) +
                                       " image is not bilevel; give a PBM (P1 or P4)");
        }
        return Status::failure(StatusCode::invalidData, "not a PBM file");
    }
    std::string token;
    uint32_t width = 0, height = 0;
    if (!pbmToken(raw, &token) || !parseDimension(token, &width) || !pbmToken(raw, &token) ||
        !parseDimension(token, &height)) {
        return Status::failure(StatusCode::invalidData, "bad PBM header");
    }
    Status fits = checkDeclaredSize(width, height, 0, options.maxMemory);
    if (!fits) return fits;
    // The pixels must be there, a byte per 8 (P4) or at least a character per pixel
    // (P1): a short file is refused before its size is allocated.
    const long here = std::ftell(raw);
    // A 10 x 3 image needs 2 * 3 = 6 bytes as P4 but 30 characters as P1.
    const uint64_t least = magic[1] == '4' ? (uint64_t(width) + 7) / 8 * height
                                           : uint64_t(width) * height;
    // If ftell fails this check is skipped, and the loops below still notice data that ends early.
    if (here >= 0 && bytes.size() - std::size_t(here) < least) {
        return Status::failure(StatusCode::invalidData,
                               "PBM data ends before the " + std::to_string(width) + " x " +
                                   std::to_string(height) + " pixels its header declares");
    }
    Status made = vork::makeBitmap(width, height, 1, bitmap);
    if (!made) return made;
    if (magic[1] == '4') {
        // The header's last token ended at one white space character, already read.
        for (uint32_t y = 0; y < height; ++y) {
            if (std::fread(bitmap->row(y), 1, bitmap->stride, raw) != bitmap->stride) {
                return Status::failure(StatusCode::invalidData,
                                       "PBM data ends at row " + std::to_string(y) +
                                           " of " + std::to_string(height));
            }
            // The file may hold anything in the unused bits at the end of a row; they are cleared
            // as in readTiff.
            if (width % 8 != 0) bitmap->row(y)[bitmap->stride - 1] &= uint8_t(0xFF << (8 - width % 8));
        }
        return Status::success();
    }
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // White space between P1 pixels is optional, so each digit is a pixel by itself:
            // "0110" is four of them. The end of the file leaves EOF in c, which then fails as a
            // bad pixel.
            int c = std::fgetc(raw);
            while (c != EOF && (std::isspace(c) || c == '#')) {
                if (c == '#') {
                    while (c != EOF && c != '\n') c = std::fgetc(raw);
                } else {
                    c = std::fgetc(raw);
                }
            }
            if (c != '0' && c != '1') {
                return Status::failure(StatusCode::invalidData,
                                       "bad PBM pixel at row " + std::to_string(y));
            }
            if (c == '1') bitmap->setPixel(x, y, true);
        }
    }
    return Status::success();
}

Status writePbm(const Bitmap& bitmap, const ImageNotes& notes, std::vector<uint8_t>* out) {
    // A netpbm comment holds the description; PBM has no place for a resolution.
    std::string head = "P4\n";
    if (!notes.description.empty()) head += "# " + notes.description + "\n";
    if (notes.provenance.known()) head += "#" + provenanceAttributes(notes.provenance) + "\n";
    head += std::to_string(bitmap.width) + " " + std::to_string(bitmap.height) + "\n";
    // PBM rows end at the next whole byte, while a bitmap's stride may be wider. At a width of 10,
    // two bytes of each row are written, whatever the stride.
    const std::size_t tight = (std::size_t(bitmap.width) + 7) / 8;
    try {
        out->assign(head.begin(), head.end());
        // Reserved once for all rows, so the inserts below do not reallocate.
        out->reserve(head.size() + tight * bitmap.height);
        for (uint32_t y = 0; y < bitmap.height; ++y) {
            out->insert(out->end(), bitmap.row(y), bitmap.row(y) + tight);
        }
    } catch (const std::bad_alloc&) {
        return Status::failure(StatusCode::noMemory, "no memory for the PBM");
    }
    return Status::success();
}

}  // namespace

// The format is the caller's choice and is not sniffed here. info may be null, and it is reset
// first, so it holds defaults for PBM, whose reader does not receive it. A reader can fail after
// it has filled some rows, so the bitmap is to be used only on success.
Status readImage(const std::vector<uint8_t>& bytes, ImageFormat format, const ReadOptions& options,
                 Bitmap* bitmap, ReadInfo* info) {
    ReadInfo local;
    if (info == nullptr) info = &local;
    *info = ReadInfo{};
    switch (format) {
        case ImageFormat::png: return readPng(bytes, options, bitmap, info);
        case ImageFormat::tiff: return readTiff(bytes, options, bitmap, info);
        case ImageFormat::pbm: return readPbm(bytes, options, bitmap);
        case ImageFormat::pdf:
        case ImageFormat::vork:
        case ImageFormat::none: break;
    }
    return Status::failure(StatusCode::unsupported, "input must be PBM, PNG or TIFF");
}

// out must not be null. It is cleared before the format is looked at, so a refused format leaves
// it empty and the writers start from an empty vector.
Status encodeImage(ImageFormat format, const Bitmap& bitmap, const ImageNotes& notes,
                   std::vector<uint8_t>* out) {
    out->clear();
    switch (format) {
        case ImageFormat::png: return writePng(bitmap, notes, out);
        case ImageFormat::pbm: return writePbm(bitmap, notes, out);
        case ImageFormat::tiff:
        case ImageFormat::pdf:
        case ImageFormat::vork:
        case ImageFormat::none: break;
    }
    return Status::failure(StatusCode::invalidArgument,
                           "a bitmap is written as PNG or PBM; TIFF and PDF hold coded pages (writePage)");
}

}  // namespace vork

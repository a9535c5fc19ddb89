// The public library over the decoder core (the same code the filter DLL runs)
// and the encoder. The core reads through DecoderIo functions; here they read
// from a byte buffer, so a file is read once into memory and decoded from there.
#include "vork/vork.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "decoder/decoder.h"
#include "decoder/memory_input.h"
#include "format/header.h"
#include "lib/encode_bridge.h"

namespace vork {

const char* statusCodeName(StatusCode code) {
    switch (code) {
        case StatusCode::ok: return "ok";
        case StatusCode::unreadable: return "unreadable";
        case StatusCode::notVork: return "not-vork";
        case StatusCode::invalidData: return "invalid-data";
        case StatusCode::noMemory: return "no-memory";
        case StatusCode::unsupported: return "unsupported";
        case StatusCode::invalidArgument: return "invalid-argument";
        case StatusCode::cannotWrite: return "cannot-write";
    }
    return "unknown";
}

const char* versionString() { return VORK_VERSION_STRING; }

// ---------------------------------------------------------------- header

Status probeBuffer(const uint8_t* data, std::size_t size, HeaderInfo* info) {
    *info = HeaderInfo{};
    if (data == nullptr || size < kHeaderSize) {
        return Status::failure(StatusCode::notVork,
                               "too short for a header: " + std::to_string(size) + " of " +
                                   std::to_string(kHeaderSize) + " bytes");
    }
    std::memcpy(info->raw, data, kHeaderSize);
    info->isVork = detail::headerIsVork(data);
    info->format = info->isVork ? kFormatNumber : 0;
    static_assert(kFormatNumber == detail::kFormatNumber && kHeaderSize == detail::kHeaderSize,
                  "the public header's format facts");
    info->width = detail::headerU16(data + detail::kHeaderWidth);
    info->height = detail::headerU16(data + detail::kHeaderHeight);
    info->version = data[detail::kHeaderVersion];
    info->flags = data[detail::kHeaderFlags];
    info->variant = detail::headerU16(data + detail::kHeaderVariant);
    // Rows padded to 4 bytes, as the probe reports the image size.
    info->imageSize = detail::paddedImageSize(info->width, info->height);
    info->orientation = detail::orientationFromFlags(info->flags) == detail::kOrientationBottomUp
                            ? Orientation::bottomUp
                            : Orientation::topDown;
    detail::paletteFromFlags(info->flags, info->paletteEntries);
    info->palette = info->paletteEntries[0] == 0xFF ? PaletteOrder::blackIsOne
                                                    : PaletteOrder::blackIsZero;
    info->escapeWidth = detail::shortEscapesFromFlags(info->flags) ? 3 : 6;
    info->pairFlags = detail::variantHasPairFlags(info->variant);
    if (info->isVork) {
        info->compression = detail::kCompressionText;
    } else if (std::memcmp(data, "VORK", 4) == 0) {
        info->refusal = "unknown version " + std::to_string(info->version);
    } else {
        info->refusal = "no VORK magic";
    }
    return Status::success();
}

namespace {

Status readWholeFile(const std::string& path, std::vector<uint8_t>* bytes) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return Status::failure(StatusCode::unreadable,
                               "cannot open " + path + ": " + std::strerror(errno));
    }
    bytes->clear();
    uint8_t chunk[65536];
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
        bytes->insert(bytes->end(), chunk, chunk + got);
        if (got < sizeof chunk) break;
    }
    const bool failed = std::ferror(file) != 0;
    const int readErrno = errno;
    std::fclose(file);
    if (failed) {
        return Status::failure(StatusCode::unreadable,
                               "cannot read " + path + ": " + std::strerror(readErrno));
    }
    return Status::success();
}

}  // namespace

Status probeFile(const std::string& path, HeaderInfo* info) {
    *info = HeaderInfo{};
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return Status::failure(StatusCode::unreadable,
                               "cannot open " + path + ": " + std::strerror(errno));
    }
    uint8_t header[kHeaderSize];
    const std::size_t got = std::fread(header, 1, sizeof header, file);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return Status::failure(StatusCode::unreadable, "cannot read " + path);
    return probeBuffer(header, got, info);
}

// ---------------------------------------------------------------- bitmaps

Status makeBitmap(uint32_t width, uint32_t height, uint32_t rowAlignment, Bitmap* bitmap) {
    if (rowAlignment != 1 && rowAlignment != 2 && rowAlignment != 4 && rowAlignment != 8) {
        return Status::failure(StatusCode::invalidArgument,
                               "row alignment must be 1, 2, 4 or 8, not " +
                                   std::to_string(rowAlignment));
    }
    const uint64_t tight = (uint64_t(width) + 7) / 8;
    const uint64_t stride = (tight + rowAlignment - 1) / rowAlignment * rowAlignment;
    if (stride > 0xFFFFFFFFu) {
        return Status::failure(StatusCode::invalidArgument, "bitmap too wide");
    }
    bitmap->width = width;
    bitmap->height = height;
    bitmap->stride = uint32_t(stride);
    try {
        bitmap->pixels.assign(std::size_t(stride) * height, 0);
    } catch (const std::bad_alloc&) {
        *bitmap = Bitmap{};
        return Status::failure(StatusCode::noMemory,
                               "no memory for a " + std::to_string(width) + " x " +
                                   std::to_string(height) + " bitmap");
    } catch (const std::length_error&) {
        *bitmap = Bitmap{};
        return Status::failure(StatusCode::noMemory, "bitmap too large");
    }
    return Status::success();
}

namespace {

// Clears the bits past the width in every row, so equal images compare equal.
void clearPadding(Bitmap* bitmap) {
    if (bitmap->stride == 0) return;
    const uint32_t fullBytes = bitmap->width / 8;
    const uint32_t spare = bitmap->width % 8;
    for (uint32_t y = 0; y < bitmap->height; ++y) {
        uint8_t* row = bitmap->row(y);
        uint32_t x = fullBytes;
        if (spare != 0) {
            row[x] &= uint8_t(0xFF << (8 - spare));
            ++x;
        }
        std::fill(row + x, row + bitmap->stride, uint8_t(0));
    }
}

void invertBits(Bitmap* bitmap) {
    for (uint8_t& byte : bitmap->pixels) byte = uint8_t(~byte);
    clearPadding(bitmap);
}

void flipRows(Bitmap* bitmap) {
    // Rows of no bytes (a zero width) have nothing to move, and their empty
    // buffers have no address that memcpy may be given.
    if (bitmap->height < 2 || bitmap->stride == 0) return;
    std::vector<uint8_t> swap(bitmap->stride);
    for (uint32_t top = 0, bottom = bitmap->height - 1; top < bottom; ++top, --bottom) {
        std::memcpy(swap.data(), bitmap->row(top), bitmap->stride);
        std::memcpy(bitmap->row(top), bitmap->row(bottom), bitmap->stride);
        std::memcpy(bitmap->row(bottom), swap.data(), bitmap->stride);
    }
}

// The bit reader asks for more only when it has used every bit it has, so the
// rows delivered before the first read at the end of the data were all decoded
// from real data.
struct ExhaustionWatch {
    std::size_t size;
    const uint32_t* rowsDelivered;  // the collector's count
    int64_t rowsAtExhaustion;       // rows delivered when the data first ran out, -1 before
};

void watchRead(void* watcher, int32_t count, std::size_t position) {
    auto* watch = static_cast<ExhaustionWatch*>(watcher);
    if (count > 0 && position >= watch->size && position >= detail::kHeaderSize &&
        watch->rowsAtExhaustion < 0) {
        watch->rowsAtExhaustion = *watch->rowsDelivered;
    }
}

struct Collector {
    Bitmap* bitmap;
    uint32_t rowsDelivered;
};

void collectOrientation(void*, uint32_t) {}
void collectPalette(void*, const uint8_t*) {}

void collectRow(void* context, uint8_t* row, int32_t, int32_t rowIndex) {
    auto* collector = static_cast<Collector*>(context);
    ++collector->rowsDelivered;
    Bitmap* bitmap = collector->bitmap;
    if (rowIndex < 0 || uint32_t(rowIndex) >= bitmap->height || bitmap->stride == 0) return;
    std::memcpy(bitmap->row(uint32_t(rowIndex)), row, bitmap->stride);
}

}  // namespace

Status decodeBuffer(const uint8_t* data, std::size_t size, const DecodeOptions& options,
                    Bitmap* bitmap, DecodeResult* resultOut) {
    DecodeResult local;
    DecodeResult& result = resultOut != nullptr ? *resultOut : local;
    result = DecodeResult{};
    result.fileSize = size;
    *bitmap = Bitmap{};

    Status probed = probeBuffer(data, size, &result.header);
    if (!probed) {
        result.loadResult = detail::kDecodeShortHeader;  // the loader's header read comes up short
        return probed;
    }
    const HeaderInfo& header = result.header;
    if (!header.isVork) {
        // The toolkit's probe refuses the file, so its loader is never called.
        return Status::failure(StatusCode::notVork, header.refusal);
    }

    Status made = makeBitmap(header.width, header.height, options.rowAlignment, bitmap);
    if (!made) return made;
    // Rows the data never reaches keep this: palette index 1, the colour every row
    // starts with.
    std::fill(bitmap->pixels.begin(), bitmap->pixels.end(), uint8_t(0xFF));

    Collector collector{bitmap, 0};
    ExhaustionWatch watch{size, &collector.rowsDelivered, -1};
    detail::MemoryInput input;
    input.data = data;
    input.size = size;
    input.watchRead = watchRead;
    input.watcher = &watch;
    const detail::DecoderIo io = detail::memoryInputIo(&input);
    detail::DecoderOutput output{};
    output.width = header.width;
    output.height = int32_t(header.height);
    // A zero-width image still gets a one-byte row: the decoder's buffers are sized from it.
    output.bytesPerLine = std::max<uint32_t>(bitmap->stride, 1);
    output.lastRowHeight = int32_t(header.height);
    output.setOrientation = collectOrientation;
    output.setPalette = collectPalette;
    output.deliverRow = collectRow;
    output.context = &collector;

    detail::DecodeReport report;
    const int32_t loadResult = detail::decodeImage("", &io, &output, &report);
    result.loadResult = loadResult;
    result.rowsDecoded = uint32_t(std::max(report.rowsDelivered, 0));
    result.rowsCoded = uint32_t(std::max(report.rowsCoded, 0));
    result.failedRow = report.failedRow;
    result.rowsIntact = watch.rowsAtExhaustion >= 0 ? uint32_t(watch.rowsAtExhaustion) : result.rowsDecoded;

    Status status;
    switch (report.end) {
        case detail::kEndComplete: result.end = DecodeEnd::complete; break;
        case detail::kEndDataExhausted: result.end = DecodeEnd::dataEnded; break;
        case detail::kEndInvalidMode:
        case detail::kEndTreeOverflow:
            // Once the data has run out the decoder reads zero bits, which can trip a
            // refusal before its next end-of-data test: the file is cut off, not invalid.
            if (watch.rowsAtExhaustion >= 0) {
                result.end = DecodeEnd::dataEnded;
                break;
            }
            result.end = DecodeEnd::invalidData;
            status = Status::failure(
                StatusCode::invalidData,
                std::string(report.end == detail::kEndInvalidMode ? "invalid mode value"
                                                          : "escape beyond the tree's symbols") +
                    " in row " + std::to_string(report.failedRow) + " of " +
                    std::to_string(header.height));
            break;
        case detail::kEndNoMemory:
            result.end = DecodeEnd::notDecoded;
            status = Status::failure(StatusCode::noMemory, "the decoder ran out of memory");
            break;
        case detail::kEndBadGeometry:
            result.end = DecodeEnd::notDecoded;
            status = Status::failure(StatusCode::invalidData, "image geometry out of range");
            break;
        case detail::kEndShortHeader:
        case detail::kEndOpenFailed:
            result.end = DecodeEnd::notDecoded;
            status = Status::failure(StatusCode::unreadable, "the decoder could not read the header");
            break;
    }

    // The decoded bits are palette indices; a bitmap the caller asked for in black
    // and white is inverted when the palette puts black at index 0.
    if (options.values == PixelValues::blackIsOne && header.palette == PaletteOrder::blackIsZero) {
        invertBits(bitmap);
    } else {
        clearPadding(bitmap);
    }
    if (options.applyOrientation && header.orientation == Orientation::bottomUp) flipRows(bitmap);
    return status;
}

Status decodeFile(const std::string& path, const DecodeOptions& options, Bitmap* bitmap,
                  DecodeResult* resultOut) {
    DecodeResult local;
    DecodeResult& result = resultOut != nullptr ? *resultOut : local;
    *bitmap = Bitmap{};
    result = DecodeResult{};
    // The header first: a file the probe refuses is never read whole.
    HeaderInfo header;
    Status read = probeFile(path, &header);
    if (read.code == StatusCode::unreadable) {
        result.loadResult = detail::kDecodeOpenFailed;
        return read;
    }
    if (!read.ok() || !header.isVork) {
        const Status refused = decodeBuffer(header.raw, read.ok() ? kHeaderSize : 0, options,
                                            bitmap, &result);
        return read.ok() ? refused : (result.loadResult = detail::kDecodeShortHeader, read);
    }
    std::vector<uint8_t> bytes;
    try {
        read = readWholeFile(path, &bytes);
    } catch (const std::bad_alloc&) {
        read = Status::failure(StatusCode::noMemory, "no memory to read " + path);
    }
    if (!read) {
        result.loadResult = read.code == StatusCode::unreadable ? detail::kDecodeOpenFailed : detail::kDecodeNoMemory;
        return read;
    }
    return decodeBuffer(bytes.data(), bytes.size(), options, bitmap, &result);
}

// ---------------------------------------------------------------- encoding

Status encode(const Bitmap& bitmap, const EncodeOptions& options, std::vector<uint8_t>* out,
              EncodeStats* stats) {
    EncodeStats local;
    if (stats == nullptr) stats = &local;
    *stats = EncodeStats{};
    out->clear();
    if (bitmap.width == 0 || bitmap.height == 0) {
        return Status::failure(StatusCode::unsupported, "an empty image cannot be coded");
    }
    if (bitmap.width > 0xFFFF || bitmap.height > 0xFFFF) {
        return Status::failure(StatusCode::unsupported,
                               "the format holds at most 65535 x 65535 pixels, not " +
                                   std::to_string(bitmap.width) + " x " +
                                   std::to_string(bitmap.height));
    }
    if (bitmap.stride < (bitmap.width + 7) / 8 ||
        bitmap.pixels.size() < std::size_t(bitmap.stride) * bitmap.height) {
        return Status::failure(StatusCode::invalidArgument, "bitmap rows do not fit its pixels");
    }
    if (options.variant > 0xFFFF) {
        return Status::failure(StatusCode::invalidArgument,
                               "variant must be 0 to 65535, not " + std::to_string(options.variant));
    }
    if (options.escapeWidth != 3 && options.escapeWidth != 6) {
        return Status::failure(StatusCode::invalidArgument,
                               "escape width must be 3 or 6, not " +
                                   std::to_string(options.escapeWidth));
    }
    try {
        // Stored bits are palette indices, stored rows in the file's order.
        Bitmap stored = bitmap;
        if (options.palette == PaletteOrder::blackIsZero) {
            invertBits(&stored);
        } else {
            clearPadding(&stored);
        }
        if (options.orientation == Orientation::bottomUp) flipRows(&stored);
        return encodeStored(stored, options, out, stats);
    } catch (const std::bad_alloc&) {
        out->clear();
        return Status::failure(StatusCode::noMemory, "no memory to encode the image");
    }
}

}  // namespace vork

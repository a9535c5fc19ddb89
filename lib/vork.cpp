// The public library: status names, the header probe, bitmaps and encoding. The
// decoder is in decoder_stream.cpp.
#include "vork/vork.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "format/header.h"
#include "lib/encode_bridge.h"

namespace vork {

// The names are string literals, so the pointer stays valid for the whole run and nobody frees it.
// The switch has no default, which lets a compiler warn when a new code has no case here.
const char* statusCodeName(StatusCode code) noexcept {
    switch (code) {
        case StatusCode::ok: return "ok";
        case StatusCode::unreadable: return "unreadable";
        case StatusCode::notVork: return "not-vork";
        case StatusCode::invalidData: return "invalid-data";
        case StatusCode::noMemory: return "no-memory";
        case StatusCode::unsupported: return "unsupported";
        case StatusCode::invalidArgument: return "invalid-argument";
        case StatusCode::cannotWrite: return "cannot-write";
        case StatusCode::overMemoryLimit: return "over-memory-limit";
        case StatusCode::cancelled: return "cancelled";
        case StatusCode::truncated: return "truncated";
    }
    // Reached only by a value cast into the enum that matches no case.
    return "unknown";
}

// Built like statusCodeName: literals only, and "unknown" for a value outside the cases.
const char* verdictName(Verdict verdict) noexcept {
    switch (verdict) {
        case Verdict::complete: return "complete";
        case Verdict::truncated: return "truncated";
        case Verdict::invalid: return "invalid";
        case Verdict::notVork: return "not-vork";
        case Verdict::empty: return "empty";
        case Verdict::noImage: return "no-image";
        case Verdict::unreadable: return "unreadable";
        case Verdict::noMemory: return "no-memory";
        case Verdict::overMemoryLimit: return "over-memory-limit";
        case Verdict::cancelled: return "cancelled";
    }
    return "unknown";
}

const char* versionString() noexcept { return VORK_VERSION_STRING; }

namespace {

Status nullArgument(const char* what) {
    return Status::failure(StatusCode::invalidArgument, std::string(what) + " is null");
}

}  // namespace

// ---------------------------------------------------------------- header

Status probeBuffer(const uint8_t* data, std::size_t size, HeaderInfo* info) {
    // Tested before the reset below, which already writes through info.
    if (info == nullptr) return nullArgument("the header output");
    *info = HeaderInfo{};
    // Null data with size 0 is an empty input, not a misuse: it goes on to the short branch, where
    // no byte of it is read.
    if (data == nullptr && size != 0) return nullArgument("the data");
    if (size < kHeaderSize) {
        if (size > 0) std::memcpy(info->raw, data, size);
        const std::string got = std::to_string(size) + " of " + std::to_string(kHeaderSize) + " bytes";
        // Bytes that agree with a Vork header as far as they go mean a cut-off file, anything else
        // a foreign one. Empty input is notVork here, and detail::verdictFor turns that into
        // Verdict::empty when the file size is 0 as well.
        if (size > 0 && detail::headerPrefixIsVork(data, uint32_t(size))) {
            return Status::failure(StatusCode::truncated, "data ends early in the header: " + got);
        }
        return Status::failure(StatusCode::notVork,
                               size == 0 ? std::string("the input holds no byte") : "too short for a header: " + got);
    }
    // Kept exactly as read: State::ioRead replays these bytes to the decoder core in place of the
    // input's first ones.
    std::memcpy(info->raw, data, kHeaderSize);
    // A full-size header that is not Vork does not end the probe: the fields below are still
    // filled from its bytes, and refusal says why it was turned down.
    info->isVork = detail::headerIsVork(data);
    info->format = info->isVork ? kFormatNumber : 0;
    static_assert(kFormatNumber == detail::kFormatNumber && kHeaderSize == detail::kHeaderSize,
                  "the public header's format facts");
    // Two 16-bit fields, so each side is 0 to 65535. A side of 0 passes here; it is State::finish
    // that reports such an image as empty.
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
    // A first entry of 0xFF makes index 0 white, so index 1 is the black one; any other value
    // there counts as black at index 0.
    info->palette = info->paletteEntries[0] == 0xFF ? PaletteOrder::blackAtIndex1
                                                       : PaletteOrder::blackAtIndex0;
    info->escapeWidth = detail::shortEscapesFromFlags(info->flags) ? 3 : 6;
    info->pairFlags = detail::variantHasPairFlags(info->variant);
    if (info->isVork) {
        info->compression = detail::kCompressionText;
    } else if (std::memcmp(data, "VORK", 4) == 0) {
        // The magic is right but headerIsVork still said no, so the message names the version.
        info->refusal = "unknown version " + std::to_string(info->version);
    } else {
        info->refusal = "no VORK magic";
    }
    // Success means only that a whole header was there. Callers must test isVork too, as
    // State::start does, before they use the fields as an image's.
    return Status::success();
}

// Reads no more than a header's worth and leaves the judgement to probeBuffer, so a file and a
// buffer with the same bytes get the same answer.
Status probeFile(const std::string& path, HeaderInfo* info) {
    if (info == nullptr) return nullArgument("the header output");
    *info = HeaderInfo{};
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return Status::failure(StatusCode::unreadable,
                               "cannot open " + path + ": " + std::strerror(errno));
    }
    uint8_t header[kHeaderSize];
    const std::size_t got = std::fread(header, 1, sizeof header, file);
    // Asked before fclose, after which the stream may not be used. A file that is merely short is
    // no error here: got tells probeBuffer how much came.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return Status::failure(StatusCode::unreadable, "cannot read " + path);
    return probeBuffer(header, got, info);
}

// ---------------------------------------------------------------- bitmaps

Status makeBitmap(uint32_t width, uint32_t height, uint32_t rowAlignment, Bitmap* bitmap) {
    if (bitmap == nullptr) return nullArgument("the bitmap");
    if (rowAlignment != 1 && rowAlignment != 2 && rowAlignment != 4 && rowAlignment != 8) {
        return Status::failure(StatusCode::invalidArgument,
                               "row alignment must be 1, 2, 4 or 8, not " +
                                   std::to_string(rowAlignment));
    }
    // Widened to 64 bits first, since width + 7 would wrap for widths near the 32-bit limit. For
    // example, width 100 with alignment 4 gives 13 tight bytes, and (13 + 3) / 4 * 4 makes a
    // stride of 16.
    const uint64_t tight = (uint64_t(width) + 7) / 8;
    const uint64_t stride = (tight + rowAlignment - 1) / rowAlignment * rowAlignment;
    if (stride > 0xFFFFFFFFu) {
        return Status::failure(StatusCode::invalidArgument, "bitmap too wide");
    }
    bitmap->width = width;
    bitmap->height = height;
    bitmap->stride = uint32_t(stride);
    try {
        // Every pixel and padding bit starts at 0. When the allocation fails, the handlers reset
        // the whole bitmap, so that its sizes never describe pixels it does not have.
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
    // Rows must hold at least (width + 7) / 8 bytes, which encode checks before it comes here.
    if (bitmap->stride == 0) return;
    const uint32_t fullBytes = bitmap->width / 8;
    const uint32_t spare = bitmap->width % 8;
    for (uint32_t y = 0; y < bitmap->height; ++y) {
        uint8_t* row = bitmap->row(y);
        uint32_t x = fullBytes;
        if (spare != 0) {
            // The leftmost pixel is the high bit. With width 13 and stride 4, fullBytes is 1 and
            // spare is 5: the mask 0xF8 keeps the top five bits of byte 1, and the fill then
            // clears bytes 2 and 3. With width 16 there is no partial byte, and the fill starts at
            // byte 2.
            row[x] &= uint8_t(0xFF << (8 - spare));
            ++x;
        }
        std::fill(row + x, row + bitmap->stride, uint8_t(0));
    }
}

// Inverting whole bytes also turns zero padding into ones, so the padding has to be cleared
// afterwards, not before.
void invertBits(Bitmap* bitmap) {
    for (uint8_t& byte : bitmap->pixels) byte = uint8_t(~byte);
    clearPadding(bitmap);
}

void flipRows(Bitmap* bitmap) {
    // Rows of no bytes (a zero width) have nothing to move, and their empty
    // buffers have no address that memcpy may be given.
    if (bitmap->height < 2 || bitmap->stride == 0) return;
    std::vector<uint8_t> swap(bitmap->stride);
    // The two indices close in on each other and a middle row stays put: height 5 swaps 0 with 4
    // and 1 with 3. The test above also keeps height - 1 from wrapping at height 0.
    for (uint32_t top = 0, bottom = bitmap->height - 1; top < bottom; ++top, --bottom) {
        std::memcpy(swap.data(), bitmap->row(top), bitmap->stride);
        std::memcpy(bitmap->row(top), bitmap->row(bottom), bitmap->stride);
        std::memcpy(bitmap->row(bottom), swap.data(), bitmap->stride);
    }
}

}  // namespace


// ---------------------------------------------------------------- encoding

Status encode(const Bitmap& bitmap, const EncodeOptions& options, std::vector<uint8_t>* out,
              EncodeStats* stats) {
    if (out == nullptr) return nullArgument("the output");
    EncodeStats local;
    // Lets the rest write through stats without testing it each time.
    if (stats == nullptr) stats = &local;
    *stats = EncodeStats{};
    // Emptied before the checks, so a refused call does not leave an earlier result in out.
    out->clear();
    if (bitmap.width == 0 || bitmap.height == 0) {
        return Status::failure(StatusCode::unsupported, "an empty image cannot be coded");
    }
    // The header has 16 bits for each side. The bound also keeps width + 7 in the next check from
    // wrapping.
    if (bitmap.width > 0xFFFF || bitmap.height > 0xFFFF) {
        return Status::failure(StatusCode::unsupported,
                               "the format holds at most 65535 x 65535 pixels, not " +
                                   std::to_string(bitmap.width) + " x " +
                                   std::to_string(bitmap.height));
    }
    // A wider stride or extra pixels at the end are accepted; too little of either would send the
    // row helpers past the buffer.
    if (bitmap.stride < (bitmap.width + 7) / 8 ||
        bitmap.pixels.size() < std::size_t(bitmap.stride) * bitmap.height) {
        return Status::failure(StatusCode::invalidArgument, "bitmap rows do not fit its pixels");
    }
    if (options.variant > 0xFFFF) {
        return Status::failure(StatusCode::invalidArgument,
                               "variant must be 0 to 65535, not " + std::to_string(options.variant));
    }
    // Values cast into the enums would be stored as neither order nor orientation.
    if (options.palette != PaletteOrder::blackAtIndex0 && options.palette != PaletteOrder::blackAtIndex1) {
        return Status::failure(StatusCode::invalidArgument,
                               "unknown palette order " + std::to_string(int(options.palette)));
    }
    if (options.orientation != Orientation::topDown && options.orientation != Orientation::bottomUp) {
        return Status::failure(StatusCode::invalidArgument,
                               "unknown orientation " + std::to_string(uint32_t(options.orientation)));
    }
    if (options.escapeWidth != 0 && options.escapeWidth != 3 && options.escapeWidth != 6) {
        return Status::failure(StatusCode::invalidArgument,
                               "escape width must be 3 or 6 (or 0: chosen), not " +
                                   std::to_string(options.escapeWidth));
    }
    // Counts just the working copy made below. A copy of exactly the limit is refused too, as
    // nothing would be left for the coding: 1728 x 1000 pixels at stride 216 take 216000 bytes, so
    // a limit of 216000 fails. A limit of 0 means none.
    const uint64_t copyBytes = uint64_t(bitmap.stride) * bitmap.height;
    if (options.maxMemory != 0 && copyBytes >= options.maxMemory) {
        return Status::failure(StatusCode::overMemoryLimit,
                               "the encode needs more than the memory limit of " +
                                   std::to_string(options.maxMemory) + " bytes (" + std::to_string(copyBytes) +
                                   " for the image alone)");
    }
    // Covers the copy, the row buffer in flipRows and the coding itself, all of which may
    // allocate.
    try {
        // Stored bits are palette indices, stored rows in the file's order.
        Bitmap stored = bitmap;
        // The caller's 1 bits are black. With black at index 0 they must be stored as 0, hence the
        // inversion; with black at index 1 they are the indices already. Both branches clear the
        // padding, so stray bits there do not reach the encoder.
        if (options.palette == PaletteOrder::blackAtIndex0) {
            invertBits(&stored);
        } else {
            clearPadding(&stored);
        }
        // The file's first row is then the image's bottom one, which State::rowY undoes on
        // decoding with height - 1 - stored.
        if (options.orientation == Orientation::bottomUp) flipRows(&stored);
        return encodeStored(stored, options, out, stats);
    } catch (const std::bad_alloc&) {
        // Drops whatever was written before memory ran out, so that no partial file is handed
        // back.
        out->clear();
        return Status::failure(StatusCode::noMemory, "no memory to encode the image");
    }
}

}  // namespace vork

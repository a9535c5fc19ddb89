// The public library: header fields, the bitmap it decodes into (values, palette,
// orientation, stride), early ends, and error values instead of crashes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <random>
#include <vector>

#include "tests/tools/harness.h"
#include "vork/vork.h"

namespace {

std::vector<uint8_t> header(uint16_t width, uint16_t height, uint8_t flags, uint16_t variant,
                            uint8_t version = 1) {
    std::vector<uint8_t> bytes = {'V', 'O', 'R', 'K', 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    bytes.push_back(uint8_t(width));
    bytes.push_back(uint8_t(width >> 8));
    bytes.push_back(uint8_t(height));
    bytes.push_back(uint8_t(height >> 8));
    bytes.push_back(version);
    bytes.push_back(flags);
    bytes.push_back(uint8_t(variant));
    bytes.push_back(uint8_t(variant >> 8));
    return bytes;
}

TEST(Probe, HeaderFieldsByFlagsAndVariant) {
    struct Case {
        uint8_t flags;
        uint16_t variant;
        vork::PaletteOrder palette;
        vork::Orientation orientation;
        uint32_t escapeWidth;
        bool pairFlags;
    };
    using P = vork::PaletteOrder;
    using O = vork::Orientation;
    const Case cases[] = {
        {0x00, 0, P::blackAtIndex0, O::topDown, 3, false},
        {0x01, 1, P::blackAtIndex1, O::topDown, 3, false},
        {0x0F, 2, P::blackAtIndex1, O::topDown, 3, true},
        {0xF0, 256, P::blackAtIndex0, O::bottomUp, 6, true},
        {0x10, 0, P::blackAtIndex0, O::topDown, 3, false},
        {0x20, 0, P::blackAtIndex0, O::bottomUp, 3, false},
        {0x40, 0, P::blackAtIndex0, O::topDown, 6, false},
        {0x80, 0, P::blackAtIndex0, O::topDown, 6, false},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes = header(1728, 2200, c.flags, c.variant);
        vork::HeaderInfo info;
        ASSERT_TRUE(vork::probeBuffer(bytes.data(), bytes.size(), &info).ok());
        EXPECT_TRUE(info.isVork);
        EXPECT_EQ(info.format, 31u);
        EXPECT_EQ(info.width, 1728u);
        EXPECT_EQ(info.height, 2200u);
        EXPECT_EQ(info.imageSize, 216u * 2200u);
        EXPECT_EQ(info.compression, "VORK Proprietary");
        EXPECT_EQ(info.palette, c.palette) << int(c.flags);
        EXPECT_EQ(info.paletteEntries[0], c.palette == P::blackAtIndex1 ? 0xFF : 0x00);
        EXPECT_EQ(info.orientation, c.orientation) << int(c.flags);
        EXPECT_EQ(info.escapeWidth, c.escapeWidth) << int(c.flags);
        EXPECT_EQ(info.pairFlags, c.pairFlags) << c.variant;
    }
}

TEST(Probe, RefusesWhatTheToolkitRefuses) {
    vork::HeaderInfo info;
    std::vector<uint8_t> bytes = header(10, 10, 0, 0, 2);
    ASSERT_TRUE(vork::probeBuffer(bytes.data(), bytes.size(), &info).ok());
    EXPECT_FALSE(info.isVork);
    EXPECT_EQ(info.format, 0u);
    bytes = header(10, 10, 0, 0);
    // The probe wants 24 bytes; fewer that begin as a header are a file cut off.
    EXPECT_EQ(vork::probeBuffer(bytes.data(), 23, &info).code, vork::StatusCode::truncated);
    EXPECT_EQ(vork::probeBuffer(nullptr, 24, &info).code, vork::StatusCode::invalidArgument);
    bytes[0] = 'W';
    EXPECT_EQ(vork::probeBuffer(bytes.data(), 23, &info).code, vork::StatusCode::notVork);
    ASSERT_TRUE(vork::probeBuffer(bytes.data(), bytes.size(), &info).ok());
    EXPECT_FALSE(info.isVork);
    EXPECT_EQ(vork::probeFile("/nonexistent/x.vork", &info).code, vork::StatusCode::unreadable);
}

// Decoding into palette indices, black-is-one, stored or display order and padded
// strides gives the same pixels, related as the header says.
TEST(Decode, ValuesOrientationAndStride) {
    const vork::Bitmap image = harness::pageImage(45, 23, 5);
    vork::EncodeOptions options;
    options.palette = vork::PaletteOrder::blackAtIndex0;
    options.orientation = vork::Orientation::bottomUp;
    std::vector<uint8_t> file;
    ASSERT_TRUE(vork::encode(image, options, &file).ok());

    vork::Bitmap display, stored;
    vork::DecodeResult result;
    ASSERT_TRUE(vork::decodeBuffer(file.data(), file.size(), {}, &display, &result).ok());
    EXPECT_EQ(harness::compareBitmaps(image, display), "");
    EXPECT_EQ(result.toolkitResult, 1);
    EXPECT_EQ(result.rowsDecoded, 23u);

    vork::DecodeOptions raw;
    raw.values = vork::PixelValues::paletteIndex;
    raw.applyOrientation = false;
    raw.rowAlignment = 4;
    ASSERT_TRUE(vork::decodeBuffer(file.data(), file.size(), raw, &stored, nullptr).ok());
    EXPECT_EQ(stored.stride, 8u);
    for (uint32_t y = 0; y < 23; ++y) {
        for (uint32_t x = 0; x < 45; ++x) {
            // Palette black, white: index 0 is black; rows stored bottom row first.
            ASSERT_EQ(stored.pixel(x, y), !image.pixel(x, 22 - y)) << x << ", " << y;
        }
        for (uint32_t x = 45; x < 64; ++x) ASSERT_FALSE(stored.pixel(x, y)) << "padding";
    }
}

// Rows the data never reached hold palette index 1; the result is still 1. With
// pair flags, the first flag read finds no data and no row is coded.
TEST(Decode, EarlyEndFillsWithIndexOne) {
    const std::vector<uint8_t> empty = header(20, 6, 0x01, 2);
    vork::DecodeOptions raw;
    raw.values = vork::PixelValues::paletteIndex;
    vork::Bitmap bitmap;
    vork::DecodeResult result;
    ASSERT_TRUE(vork::decodeBuffer(empty.data(), empty.size(), raw, &bitmap, &result).ok());
    EXPECT_EQ(result.toolkitResult, 1);
    EXPECT_TRUE(result.truncated());
    EXPECT_EQ(result.failedStoredRow, 0);
    EXPECT_EQ(result.rowsDecoded, 0u);
    EXPECT_EQ(result.rowsIntact, 0u);
    for (uint32_t y = 0; y < 6; ++y) {
        for (uint32_t x = 0; x < 20; ++x) ASSERT_TRUE(bitmap.pixel(x, y));
    }
    // flags 0x01: index 1 is black.
    ASSERT_TRUE(vork::decodeBuffer(empty.data(), empty.size(), {}, &bitmap, &result).ok());
    EXPECT_TRUE(bitmap.pixel(0, 0));
}

// A header may declare a width of 0: an image of empty rows, in either orientation,
// decoded whole or row by row.
TEST(Decode, ZeroWidthInBothOrientations) {
    for (const uint8_t flags : {uint8_t(0x00), uint8_t(0x30)}) {
        const std::vector<uint8_t> empty = header(0, 5, flags, 0);
        vork::Bitmap bitmap;
        vork::DecodeResult result;
        // Decoded as the toolkit does (it loads the rows, of no bytes), but no image.
        const vork::Status status = vork::decodeBuffer(empty.data(), empty.size(), {}, &bitmap, &result);
        EXPECT_EQ(status.code, vork::StatusCode::invalidData) << int(flags);
        EXPECT_EQ(result.verdict, vork::Verdict::noImage);
        EXPECT_EQ(result.toolkitResult, 1);
        EXPECT_EQ(bitmap.width, 0u);
        EXPECT_EQ(bitmap.height, 5u);
        EXPECT_TRUE(bitmap.pixels.empty());
        // Row by row: the same rows, of no bytes.
        vork::Decoder decoder;
        ASSERT_TRUE(decoder.openMemory(empty.data(), empty.size()).ok()) << int(flags);
        EXPECT_EQ(decoder.rowBytes(), 0u);
        uint32_t rows = 0;
        EXPECT_EQ(decoder.decodeRows([&](const vork::Row&) { return ++rows > 0; }).code,
                  vork::StatusCode::invalidData) << int(flags);
        EXPECT_EQ(decoder.result().verdict, vork::Verdict::noImage);
        EXPECT_EQ(rows, result.rowsDecoded) << int(flags);
        EXPECT_GT(rows, 0u) << int(flags);
    }
}

// whitenUnrecovered: the rows the decoder finished with zero bits or never reached
// come back white, in every palette, orientation and pixel value; the intact rows
// are the image's.
TEST(Decode, WhitenUnrecoveredLeavesOnlyTheIntactRows) {
    const vork::Bitmap image = harness::pageImage(61, 40, 9);
    for (const vork::PaletteOrder palette : {vork::PaletteOrder::blackAtIndex0, vork::PaletteOrder::blackAtIndex1}) {
        for (const vork::Orientation orientation : {vork::Orientation::topDown, vork::Orientation::bottomUp}) {
            for (const vork::PixelValues values : {vork::PixelValues::blackIsOne, vork::PixelValues::paletteIndex}) {
                vork::EncodeOptions encodeOptions;
                encodeOptions.palette = palette;
                encodeOptions.orientation = orientation;
                std::vector<uint8_t> bytes;
                ASSERT_TRUE(vork::encode(image, encodeOptions, &bytes).ok());
                const std::size_t cut = vork::kHeaderSize + (bytes.size() - vork::kHeaderSize) / 2;
                vork::DecodeOptions options;
                options.values = values;
                options.whitenUnrecovered = true;
                vork::Bitmap whole, cutOff;
                vork::DecodeResult result;
                ASSERT_TRUE(vork::decodeBuffer(bytes.data(), bytes.size(), options, &whole).ok());
                ASSERT_TRUE(vork::decodeBuffer(bytes.data(), cut, options, &cutOff, &result).ok());
                ASSERT_TRUE(result.truncated());
                ASSERT_GT(result.rowsIntact, 0u);
                ASSERT_LT(result.rowsIntact, image.height);
                const bool white1 = values == vork::PixelValues::paletteIndex &&
                                    palette == vork::PaletteOrder::blackAtIndex0;
                for (uint32_t stored = 0; stored < image.height; ++stored) {
                    const uint32_t y = orientation == vork::Orientation::bottomUp ? image.height - 1 - stored : stored;
                    for (uint32_t x = 0; x < image.width; ++x) {
                        const bool expected = stored < result.rowsIntact ? whole.pixel(x, y) : white1;
                        ASSERT_EQ(cutOff.pixel(x, y), expected) << "stored row " << stored << " x " << x;
                    }
                }
            }
        }
    }
}

// A file cut anywhere after its header is truncated, never invalid: the zero bits
// read past the end can trip a refusal before the decoder's next end-of-data test.
// The rows before the cut are the image's.
TEST(Decode, EveryCutOffPrefixIsTruncated) {
    const vork::Bitmap image = harness::pageImage(400, 100, 5);
    int refusedAfterTheEnd = 0;
    for (const uint32_t variant : {0u, 2u}) {
        for (const uint32_t escapeWidth : {3u, 6u}) {
            vork::EncodeOptions options;
            options.variant = variant;
            options.escapeWidth = escapeWidth;
            std::vector<uint8_t> bytes;
            ASSERT_TRUE(vork::encode(image, options, &bytes).ok());
            for (std::size_t size = vork::kHeaderSize; size < bytes.size(); ++size) {
                vork::Bitmap bitmap;
                vork::DecodeResult result;
                const vork::Status status = vork::decodeBuffer(bytes.data(), size, {}, &bitmap, &result);
                ASSERT_TRUE(status.ok()) << size << ": " << status.message;
                ASSERT_EQ(result.end, vork::DecodeEnd::dataEnded) << size;
                if (result.toolkitResult == 0) ++refusedAfterTheEnd;
                ASSERT_LT(result.rowsIntact, image.height) << size;
                ASSERT_LE(result.rowsIntact, result.rowsDecoded) << size;
                ASSERT_EQ(result.failedStoredRow, int32_t(result.rowsIntact)) << size;
                for (uint32_t y = 0; y < result.rowsIntact; ++y) {
                    ASSERT_EQ(std::memcmp(bitmap.row(y), image.row(y), image.stride), 0)
                        << size << " row " << y;
                }
            }
        }
    }
    // The case this test is about occurs among the cuts.
    EXPECT_GT(refusedAfterTheEnd, 0);
}

// One name per state of a file, the same from a buffer and from a reader, with
// the Status code that goes with it.
TEST(Decode, EveryStateHasOneVerdict) {
    const vork::Bitmap image = harness::pageImage(400, 100, 5);
    std::vector<uint8_t> good;
    ASSERT_TRUE(vork::encode(image, {}, &good).ok());
    std::vector<uint8_t> invalid(good.begin(), good.begin() + 200);
    invalid.insert(invalid.end(), 2000, 0xFF);
    std::vector<uint8_t> version2 = good;
    version2[20] = 2;
    std::vector<uint8_t> huge = header(65535, 65535, 0, 2);
    huge.resize(4000, 0x55);
    using C = vork::StatusCode;
    using V = vork::Verdict;
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        C code;
        V verdict;
    } cases[] = {
        {"complete", good, C::ok, V::complete},
        {"cut in the data", {good.begin(), good.begin() + 300}, C::ok, V::truncated},
        {"cut after the magic", {good.begin(), good.begin() + 4}, C::truncated, V::truncated},
        {"cut before the version", {good.begin(), good.begin() + 20}, C::truncated, V::truncated},
        {"cut after the version", {good.begin(), good.begin() + 23}, C::truncated, V::truncated},
        {"short, another version", {version2.begin(), version2.begin() + 23}, C::notVork, V::notVork},
        {"short, part of the magic", {'V', 'O', 'R'}, C::notVork, V::notVork},
        {"invalid", invalid, C::invalidData, V::invalid},
        {"empty", {}, C::notVork, V::empty},
        {"13 x 0", header(13, 0, 0, 2), C::invalidData, V::noImage},
        {"0 x 3", header(0, 3, 0, 2), C::invalidData, V::noImage},
        {"foreign", std::vector<uint8_t>(100, 'x'), C::notVork, V::notVork},
        {"another version", version2, C::notVork, V::notVork},
        {"over the memory bound", huge, C::overMemoryLimit, V::overMemoryLimit},
    };
    for (const auto& c : cases) {
        vork::Bitmap bitmap;
        vork::DecodeResult result;
        const vork::Status status = vork::decodeBuffer(c.bytes.data(), c.bytes.size(), {}, &bitmap, &result);
        EXPECT_EQ(status.code, c.code) << c.what << ": " << status.message;
        EXPECT_EQ(result.verdict, c.verdict) << c.what << ": " << vork::verdictName(result.verdict);
        // Through a reader, which knows no size in advance.
        struct Source {
            const std::vector<uint8_t>* bytes;
            std::size_t at = 0;
            static int64_t read(void* self, uint8_t* buffer, std::size_t count) {
                auto* s = static_cast<Source*>(self);
                const std::size_t n = std::min(count, s->bytes->size() - s->at);
                if (n > 0) std::memcpy(buffer, s->bytes->data() + s->at, n);
                s->at += n;
                return int64_t(n);
            }
        } source{&c.bytes};
        vork::DecodeResult streamed;
        EXPECT_EQ(vork::decodeReader(Source::read, &source, {}, &bitmap, &streamed).code, c.code) << c.what;
        EXPECT_EQ(streamed.verdict, c.verdict) << c.what;
    }
    EXPECT_STREQ(vork::verdictName(V::noImage), "no-image");
    EXPECT_STREQ(vork::verdictName(V::overMemoryLimit), "over-memory-limit");
}

// Whatever the bytes, the answer is a value: random headers and bodies, cut anywhere.
TEST(Decode, GarbageGivesErrorValues) {
    std::mt19937 random(99);
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> bytes = header(uint16_t(random() % 300), uint16_t(random() % 300),
                                            uint8_t(random()), uint16_t(random() % 4));
        const std::size_t body = random() % 120;
        for (std::size_t b = 0; b < body; ++b) bytes.push_back(uint8_t(random()));
        bytes.resize(random() % (bytes.size() + 1));
        vork::Bitmap bitmap;
        vork::DecodeResult result;
        const vork::Status status =
            vork::decodeBuffer(bytes.data(), bytes.size(), {}, &bitmap, &result);
        if (!status.ok()) {
            ++refused;
            EXPECT_FALSE(status.message.empty());
        } else if (result.toolkitResult != 1) {
            // A cut-off body whose zero bits past the end read as invalid: the
            // toolkit says invalid, the library says the data ended.
            EXPECT_EQ(result.toolkitResult, 0);
            EXPECT_EQ(result.end, vork::DecodeEnd::dataEnded);
        } else {
            EXPECT_EQ(bitmap.pixels.size(), std::size_t(bitmap.stride) * bitmap.height);
        }
    }
    EXPECT_GT(refused, 0);
}

TEST(Encode, RefusesBadOptionsAndSizes) {
    vork::Bitmap bitmap;
    ASSERT_TRUE(vork::makeBitmap(8, 2, 1, &bitmap).ok());
    std::vector<uint8_t> out;
    vork::EncodeOptions options;
    options.escapeWidth = 4;
    EXPECT_EQ(vork::encode(bitmap, options, &out).code, vork::StatusCode::invalidArgument);
    options = {};
    options.variant = 65536;
    EXPECT_EQ(vork::encode(bitmap, options, &out).code, vork::StatusCode::invalidArgument);
    // Values cast into the enums are neither order nor orientation.
    options = {};
    options.palette = vork::PaletteOrder(9);
    EXPECT_EQ(vork::encode(bitmap, options, &out).code, vork::StatusCode::invalidArgument);
    options = {};
    options.orientation = vork::Orientation(2);
    EXPECT_EQ(vork::encode(bitmap, options, &out).code, vork::StatusCode::invalidArgument);
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(vork::makeBitmap(70000, 1, 1, &bitmap).ok());
    EXPECT_EQ(vork::encode(bitmap, {}, &out).code, vork::StatusCode::unsupported);
    EXPECT_TRUE(out.empty());
}

// Into the caller's memory at its stride: the bytes decodeBuffer gives, the bytes
// between rows untouched, a buffer too small refused before anything is written.
TEST(Decode, IntoTheCallersBuffer) {
    const vork::Bitmap image = harness::pageImage(203, 57, 4);
    std::vector<uint8_t> bytes;
    vork::EncodeOptions encodeOptions;
    encodeOptions.orientation = vork::Orientation::bottomUp;
    ASSERT_TRUE(vork::encode(image, encodeOptions, &bytes).ok());
    const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + long(bytes.size() / 2));
    for (const std::vector<uint8_t>* input : {static_cast<const std::vector<uint8_t>*>(&bytes), &cut}) {
        vork::DecodeOptions options;
        options.whitenUnrecovered = input == &cut;
        vork::Bitmap expected;
        vork::DecodeResult expectedResult;
        ASSERT_TRUE(vork::decodeBuffer(input->data(), input->size(), options, &expected, &expectedResult).ok());
        const std::size_t rowBytes = 26, stride = 40;
        const std::size_t size = stride * 56 + rowBytes;
        std::vector<uint8_t> pixels(size, 0xA5);
        vork::DecodeResult result;
        ASSERT_TRUE(vork::decodeInto(input->data(), input->size(), options, pixels.data(), stride, size, &result).ok());
        EXPECT_EQ(result.verdict, expectedResult.verdict);
        EXPECT_EQ(result.rowsIntact, expectedResult.rowsIntact);
        for (uint32_t y = 0; y < 57; ++y) {
            ASSERT_EQ(std::memcmp(pixels.data() + y * stride, expected.row(y), rowBytes), 0) << y;
            if (y < 56) {
                ASSERT_EQ(pixels[y * stride + rowBytes], 0xA5) << y;
                ASSERT_EQ(pixels[y * stride + stride - 1], 0xA5) << y;
            }
        }
        std::vector<uint8_t> small(size - 1, 0xA5);
        EXPECT_EQ(vork::decodeInto(input->data(), input->size(), options, small.data(), stride, small.size(), &result).code,
                  vork::StatusCode::invalidArgument);
        EXPECT_EQ(vork::decodeInto(input->data(), input->size(), options, pixels.data(), 25, size, &result).code,
                  vork::StatusCode::invalidArgument);
        EXPECT_EQ(small, std::vector<uint8_t>(size - 1, 0xA5));
        EXPECT_EQ(vork::decodeInto(input->data(), input->size(), options, nullptr, stride, size, &result).code,
                  vork::StatusCode::invalidArgument);
    }
}

// A decode whose first rows the caller took with nextRow, then finished with
// Decoder::decodeInto: the rows taken stay blank there (they went to the caller),
// a row already decoded but not yet taken (the second of a pair) and every later
// one land in their places, in either orientation.
TEST(Decode, IntoTheCallersBufferAfterRowsTaken) {
    const vork::Bitmap image = harness::pageImage(203, 57, 4);
    for (const vork::Orientation orientation : {vork::Orientation::topDown, vork::Orientation::bottomUp}) {
        std::vector<uint8_t> bytes;
        vork::EncodeOptions encodeOptions;
        encodeOptions.orientation = orientation;
        ASSERT_TRUE(vork::encode(image, encodeOptions, &bytes).ok());
        vork::Bitmap expected;
        ASSERT_TRUE(vork::decodeBuffer(bytes.data(), bytes.size(), {}, &expected).ok());
        for (const uint32_t taken : {0u, 1u, 4u, 57u}) {
            vork::Decoder decoder;
            ASSERT_TRUE(decoder.openMemory(bytes.data(), bytes.size()).ok());
            std::vector<bool> wasTaken(57, false);
            vork::Row row;
            for (uint32_t i = 0; i < taken; ++i) {
                ASSERT_TRUE(decoder.nextRow(&row));
                wasTaken[row.y] = true;
            }
            const std::size_t stride = 26;
            std::vector<uint8_t> pixels(stride * 57, 0xA5);
            ASSERT_TRUE(decoder.decodeInto(pixels.data(), stride, pixels.size()).ok());
            for (uint32_t y = 0; y < 57; ++y) {
                std::vector<uint8_t> want(expected.row(y), expected.row(y) + stride);
                if (wasTaken[y]) {
                    std::fill(want.begin(), want.end(), decoder.blankByte());
                    want.back() &= uint8_t(0xFF << 5);  // 203 pixels: 3 in the last byte
                }
                ASSERT_EQ(std::vector<uint8_t>(pixels.begin() + long(y * stride), pixels.begin() + long((y + 1) * stride)), want)
                    << int(orientation) << " " << taken << " " << y;
            }
        }
    }
}

// The escape width when none is given: 3, or 6 where a run needs it (a white row
// of 4129 pixels and more: a 600 dpi page); a width given is kept, and 3 refuses
// such a run with a hint.
TEST(Encode, ChoosesTheEscapeWidthUnlessGiven) {
    struct Case {
        uint32_t width;
        uint32_t given;
        vork::StatusCode code;
        uint32_t written;
    };
    const Case cases[] = {
        {4128, 0, vork::StatusCode::ok, 3},          {4149, 0, vork::StatusCode::ok, 6},
        {4149, 6, vork::StatusCode::ok, 6},          {4128, 6, vork::StatusCode::ok, 6},
        {4149, 3, vork::StatusCode::unsupported, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " wide, width " << c.given);
        // 3 white, 2 black, a white run of width - 20 and 15 black, under a white row:
        // too many black for a vertical step from the end of the reference, so the
        // long run must be spelled.
        vork::Bitmap image;
        ASSERT_TRUE(vork::makeBitmap(c.width, 2, 1, &image).ok());
        std::fill(image.pixels.begin(), image.pixels.end(), 0);
        auto black = [&](uint32_t x) { image.pixels[image.stride + x / 8] |= uint8_t(0x80 >> (x % 8)); };
        black(3);
        black(4);
        for (uint32_t x = c.width - 15; x < c.width; ++x) black(x);
        vork::EncodeOptions options;
        options.escapeWidth = c.given;
        std::vector<uint8_t> bytes;
        vork::EncodeStats stats;
        const vork::Status status = vork::encode(image, options, &bytes, &stats);
        ASSERT_EQ(status.code, c.code) << status.message;
        if (!status.ok()) {
            EXPECT_NE(status.message.find("escape width of 6"), std::string::npos) << status.message;
            continue;
        }
        EXPECT_EQ(stats.escapeWidth, c.written);
        vork::Bitmap back;
        ASSERT_TRUE(vork::decodeBuffer(bytes.data(), bytes.size(), {}, &back).ok());
        EXPECT_EQ(back.pixels, image.pixels);
    }
}

// Progress as rows are coded, a cancel that stops the encode, and a memory bound
// that covers the encode (the bitmap's copy and the coded file included).
TEST(Encode, ProgressCancelAndMemoryBound) {
    const vork::Bitmap image = harness::pageImage(1200, 900, 3);
    vork::EncodeOptions options;
    std::vector<uint32_t> done;
    options.progress = [&](uint32_t rows, uint32_t height) {
        EXPECT_EQ(height, 900u);
        done.push_back(rows);
        return true;
    };
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(vork::encode(image, options, &bytes).ok());
    ASSERT_FALSE(done.empty());
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
    EXPECT_EQ(done.back(), 900u);

    options.progress = [](uint32_t rows, uint32_t) { return rows < 300; };
    std::vector<uint8_t> cancelled;
    EXPECT_EQ(vork::encode(image, options, &cancelled).code, vork::StatusCode::cancelled);
    EXPECT_TRUE(cancelled.empty());

    options.progress = nullptr;
    options.maxMemory = image.pixels.size() + (4u << 20);
    std::vector<uint8_t> bounded;
    ASSERT_TRUE(vork::encode(image, options, &bounded).ok());
    EXPECT_EQ(bounded, bytes);
    for (const uint64_t bound : {uint64_t(image.pixels.size()), uint64_t(image.pixels.size() + bytes.size() / 2)}) {
        options.maxMemory = bound;
        std::vector<uint8_t> refused;
        const vork::Status status = vork::encode(image, options, &refused);
        EXPECT_EQ(status.code, vork::StatusCode::overMemoryLimit) << bound << ": " << status.message;
        EXPECT_TRUE(refused.empty());
    }
}

}  // namespace

// The push decoder against the pull decoder: the same rows in the same order, the
// same verdict, Status and result, whatever the pieces the bytes come in; its
// events; the bytes it holds; its misuse.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/push_tuning.h"
#include "tests/tools/harness.h"
#include "vork/vork.h"

namespace {

// What a decode gave: the rows by stored index, and how it ended.
struct Decoded {
    std::vector<std::vector<uint8_t>> rows;
    std::vector<uint32_t> ys;
    vork::StatusCode code = vork::StatusCode::ok;
    vork::DecodeResult result;
    uint32_t width = 0, height = 0;
};

Decoded pulled(const std::vector<uint8_t>& bytes, const vork::DecodeOptions& options) {
    Decoded out;
    vork::Decoder decoder;
    const vork::Status opened = decoder.openMemory(bytes.data(), bytes.size(), options);
    vork::Row row;
    while (opened && decoder.nextRow(&row)) {
        out.rows.emplace_back(row.pixels, row.pixels + decoder.rowBytes());
        out.ys.push_back(row.y);
    }
    out.code = opened ? decoder.status().code : opened.code;
    out.result = decoder.result();
    out.width = decoder.header().width;
    out.height = decoder.header().height;
    return out;
}

// Pushes the bytes `piece` at a time, taking every event after each push; also
// how many bytes it held at most.
Decoded pushed(const std::vector<uint8_t>& bytes, std::size_t piece, const vork::DecodeOptions& options,
               std::size_t* mostHeld = nullptr) {
    Decoded out;
    vork::PushDecoder decoder;
    EXPECT_TRUE(decoder.open(options).ok());
    bool ended = false;
    int headers = 0;
    auto drain = [&] {
        vork::Row row;
        for (;;) {
            const vork::PushEvent event = decoder.next(&row);
            if (event == vork::PushEvent::needsInput) return;
            if (event == vork::PushEvent::end) {
                ended = true;
                return;
            }
            if (event == vork::PushEvent::header) {
                ++headers;
                EXPECT_TRUE(out.rows.empty());
                continue;
            }
            out.rows.emplace_back(row.pixels, row.pixels + decoder.rowBytes());
            out.ys.push_back(row.y);
            EXPECT_EQ(row.storedIndex + 1, out.rows.size());
        }
    };
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::size_t size = std::min(piece, bytes.size() - at);
        EXPECT_TRUE(decoder.push(bytes.data() + at, size).ok());
        if (mostHeld != nullptr) *mostHeld = std::max(*mostHeld, decoder.bufferedBytes());
        if (!ended) drain();
    }
    decoder.finish();
    drain();
    EXPECT_TRUE(ended);
    EXPECT_LE(headers, 1);
    EXPECT_EQ(headers == 1, decoder.headerKnown());
    EXPECT_FALSE(decoder.isOpen());
    out.code = decoder.status().code;
    out.result = decoder.result();
    out.width = decoder.header().width;
    out.height = decoder.header().height;
    return out;
}

void expectSame(const Decoded& actual, const Decoded& expected) {
    EXPECT_EQ(actual.code, expected.code);
    EXPECT_EQ(actual.result.verdict, expected.result.verdict)
        << vork::verdictName(actual.result.verdict) << " for " << vork::verdictName(expected.result.verdict);
    EXPECT_EQ(actual.result.end, expected.result.end);
    EXPECT_EQ(actual.result.toolkitResult, expected.result.toolkitResult);
    EXPECT_EQ(actual.result.rowsDecoded, expected.result.rowsDecoded);
    EXPECT_EQ(actual.result.rowsCoded, expected.result.rowsCoded);
    EXPECT_EQ(actual.result.rowsIntact, expected.result.rowsIntact);
    EXPECT_EQ(actual.result.failedStoredRow, expected.result.failedStoredRow);
    EXPECT_EQ(actual.result.fileSize, expected.result.fileSize);
    EXPECT_EQ(actual.width, expected.width);
    EXPECT_EQ(actual.height, expected.height);
    EXPECT_EQ(actual.ys, expected.ys);
    EXPECT_TRUE(actual.rows == expected.rows) << "rows differ";
}

std::vector<uint8_t> encoded(const vork::Bitmap& image, vork::EncodeOptions options = {}) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(vork::encode(image, options, &bytes).ok());
    return bytes;
}

// Pixels chosen at random: the coded rows are longer than the raw ones, so a row
// pair can ask for more bytes than the decoder waits for, and it has to go back.
vork::Bitmap noise(uint32_t width, uint32_t height, uint32_t seed) {
    vork::Bitmap bitmap;
    EXPECT_TRUE(vork::makeBitmap(width, height, 1, &bitmap).ok());
    std::mt19937 random(seed);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) bitmap.setPixel(x, y, random() & 1);
    }
    return bitmap;
}

// Files of every kind: whole pages in both orders and palettes, noise, cuts in
// the header and in the data, damage, and what is no VORK file at all.
std::vector<std::pair<std::string, std::vector<uint8_t>>> files() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    const std::vector<uint8_t> pageBytes = encoded(harness::pageImage(400, 100, 5));
    out.push_back({"page", pageBytes});
    vork::EncodeOptions flipped;
    flipped.orientation = vork::Orientation::bottomUp;
    flipped.palette = vork::PaletteOrder::blackAtIndex1;
    flipped.variant = 0;
    out.push_back({"bottom-up, palette 1, variant 0", encoded(harness::pageImage(203, 151, 2), flipped)});
    out.push_back({"noise", encoded(noise(61, 300, 1))});
    vork::EncodeOptions wide;
    wide.escapeWidth = 6;
    out.push_back({"wide noise", encoded(noise(1200, 40, 2), wide)});
    out.push_back({"1 x 1", encoded(noise(1, 1, 3))});
    for (std::size_t cut : {std::size_t(0), std::size_t(3), std::size_t(4), std::size_t(23),
                            std::size_t(24), std::size_t(25), std::size_t(300), pageBytes.size() - 1}) {
        out.push_back({"cut at " + std::to_string(cut), {pageBytes.begin(), pageBytes.begin() + long(cut)}});
    }
    std::mt19937 random(7);
    for (int i = 0; i < 6; ++i) {
        std::vector<uint8_t> damaged = pageBytes;
        damaged[24 + random() % (damaged.size() - 24)] ^= uint8_t(1 + random() % 255);
        out.push_back({"damaged " + std::to_string(i), damaged});
    }
    std::vector<uint8_t> garbage(pageBytes.begin(), pageBytes.begin() + 24);
    for (int i = 0; i < 3000; ++i) garbage.push_back(uint8_t(random()));
    out.push_back({"garbage after a header", garbage});
    std::vector<uint8_t> trailing = pageBytes;
    trailing.resize(trailing.size() + 5000, 0xA5);
    out.push_back({"bytes after the image", trailing});
    out.push_back({"foreign", std::vector<uint8_t>(100, 'x')});
    return out;
}

// Also with the decoder made to step on too few bytes, so that row pairs run out
// and it goes back, over and over.
TEST(PushDecoder, EveryFileInEveryPieceSizeDecodesAsPulled) {
    for (const uint64_t stepBytes : {uint64_t(0), uint64_t(1)}) {
    vork::detail::pushStepBytesForTests() = stepBytes;
    for (const auto& [what, bytes] : files()) {
        for (const vork::PixelValues values : {vork::PixelValues::blackIsOne, vork::PixelValues::paletteIndex}) {
            vork::DecodeOptions options;
            options.values = values;
            const Decoded expected = pulled(bytes, options);
            for (std::size_t piece : {std::size_t(1), std::size_t(5), std::size_t(64), std::size_t(1000),
                                      bytes.size() + 1}) {
                SCOPED_TRACE(what + ", pieces of " + std::to_string(piece) +
                             (stepBytes != 0 ? ", stepping on too few bytes" : ""));
                expectSame(pushed(bytes, piece, options), expected);
            }
        }
    }
    }
    vork::detail::pushStepBytesForTests() = 0;
}

// The bytes held stay near the decoder's look-ahead however large the file: a
// step's worth, the bytes since the state kept to go back to, and a piece.
TEST(PushDecoder, HoldsOnlyTheBytesItMayStillRead) {
    const std::vector<uint8_t> bytes = encoded(noise(2000, 1600, 4));
    ASSERT_GT(bytes.size(), 300000u);
    std::size_t mostHeld = 0;
    const Decoded result = pushed(bytes, 4096, {}, &mostHeld);
    EXPECT_EQ(result.result.verdict, vork::Verdict::complete);
    EXPECT_EQ(result.rows.size(), 1600u);
    // Rows of 250 bytes: reads of 1250, snapshots every 64 KiB.
    EXPECT_LE(mostHeld, std::size_t(3 * 64 * 1024));
}

TEST(PushDecoder, EventsAndMisuse) {
    const std::vector<uint8_t> bytes = encoded(harness::pageImage(300, 50, 1));
    vork::PushDecoder decoder;
    vork::Row row;
    EXPECT_EQ(decoder.push(bytes.data(), 10).code, vork::StatusCode::invalidArgument);  // not open
    EXPECT_EQ(decoder.next(&row), vork::PushEvent::end);
    ASSERT_TRUE(decoder.open().ok());
    EXPECT_EQ(decoder.push(nullptr, 3).code, vork::StatusCode::invalidArgument);
    ASSERT_TRUE(decoder.push(bytes.data(), 23).ok());
    EXPECT_EQ(decoder.next(&row), vork::PushEvent::needsInput);
    EXPECT_FALSE(decoder.headerKnown());
    ASSERT_TRUE(decoder.push(bytes.data() + 23, 1).ok());
    EXPECT_EQ(decoder.next(&row), vork::PushEvent::header);
    EXPECT_EQ(decoder.header().width, 300u);
    EXPECT_EQ(decoder.rowBytes(), 38u);
    EXPECT_EQ(decoder.next(&row), vork::PushEvent::needsInput);
    ASSERT_TRUE(decoder.push(bytes.data() + 24, bytes.size() - 24).ok());
    EXPECT_EQ(decoder.next(&row), vork::PushEvent::row);
    // A null row ends the decode as the caller's fault.
    EXPECT_EQ(decoder.next(nullptr), vork::PushEvent::end);
    EXPECT_EQ(decoder.status().code, vork::StatusCode::invalidArgument);
    EXPECT_EQ(decoder.result().verdict, vork::Verdict::cancelled);

    ASSERT_TRUE(decoder.open().ok());
    EXPECT_EQ(decoder.next(nullptr), vork::PushEvent::end);  // before the header too
    EXPECT_EQ(decoder.status().code, vork::StatusCode::invalidArgument);
    EXPECT_FALSE(decoder.isOpen());

    // Closed early: cancelled. Bytes after finish() are refused.
    ASSERT_TRUE(decoder.open().ok());
    ASSERT_TRUE(decoder.push(bytes.data(), bytes.size()).ok());
    EXPECT_EQ(decoder.next(&row), vork::PushEvent::header);
    decoder.close();
    EXPECT_EQ(decoder.status().code, vork::StatusCode::cancelled);
    EXPECT_EQ(decoder.bufferedBytes(), 0u);
    ASSERT_TRUE(decoder.open().ok());
    decoder.finish();
    EXPECT_EQ(decoder.push(bytes.data(), 1).code, vork::StatusCode::invalidArgument);
    EXPECT_EQ(decoder.next(&row), vork::PushEvent::end);
    EXPECT_EQ(decoder.result().verdict, vork::Verdict::empty);
}

}  // namespace

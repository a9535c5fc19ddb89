// A damaged page shown row by row is the page a whole-image decode with
// whitenUnrecovered gives, whichever way the consumer paints it; the one wording
// of data that ends early.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/tools/harness.h"
#include "vork/vork.h"

namespace {

struct Page {
    std::vector<uint8_t> pixels;  // rows of rowBytes, display order as the options place them
    vork::DecodeResult result;
};

void whiten(const vork::RowBand& band, uint32_t rowBytes, std::vector<uint8_t>* pixels) {
    for (uint32_t y = band.top; y < band.top + band.count; ++y) {
        std::memset(pixels->data() + std::size_t(y) * rowBytes, 0x00, rowBytes);
    }
}

// A viewer that paints each row once, as it comes from a push decoder fed in
// small pieces, on a page that starts white.
Page paintedOnce(const std::vector<uint8_t>& bytes, const vork::DecodeOptions& options) {
    Page page;
    vork::PushDecoder decoder;
    EXPECT_TRUE(decoder.open(options).ok());
    vork::Row row;
    bool ended = false;
    auto drain = [&] {
        for (vork::PushEvent e; !ended && (e = decoder.next(&row)) != vork::PushEvent::needsInput;) {
            if (e == vork::PushEvent::end) ended = true;
            if (e == vork::PushEvent::header) page.pixels.assign(std::size_t(decoder.rowBytes()) * decoder.header().height, 0);
            if (e == vork::PushEvent::row && vork::isRecovered(row, decoder.rowsIntact())) {
                std::memcpy(page.pixels.data() + std::size_t(row.y) * decoder.rowBytes(), row.pixels, decoder.rowBytes());
            }
        }
    };
    for (std::size_t at = 0; at < bytes.size(); at += 37) {
        EXPECT_TRUE(decoder.push(bytes.data() + at, std::min<std::size_t>(37, bytes.size() - at)).ok());
        drain();
    }
    decoder.finish();
    drain();
    page.result = decoder.result();
    return page;
}

// A viewer that paints every row it gets from a pull decoder on a page that
// starts as `background`, then whitens what unrecoveredRows says for the rows it
// received (wholeBand: every row, for a background that is not white).
Page paintedThenWhitened(const std::vector<uint8_t>& bytes, const vork::DecodeOptions& options,
                         uint8_t background, bool wholeBand) {
    Page page;
    vork::Decoder decoder;
    EXPECT_TRUE(decoder.openMemory(bytes.data(), bytes.size(), options).ok());
    const uint32_t rowBytes = decoder.rowBytes();
    page.pixels.assign(std::size_t(rowBytes) * decoder.header().height, background);
    vork::Row row;
    while (decoder.nextRow(&row)) std::memcpy(page.pixels.data() + std::size_t(row.y) * rowBytes, row.pixels, rowBytes);
    page.result = decoder.result();
    const uint32_t received = wholeBand ? page.result.header.height : page.result.rowsDecoded;
    whiten(vork::unrecoveredRows(page.result, received, options.applyOrientation), rowBytes, &page.pixels);
    return page;
}

}  // namespace

// Truncated, invalid and complete pages, both orientations, flipped for display
// or left as stored: every way of painting row by row gives the whole-image
// decode's pixels, partly decoded rows and rows never reached white.
TEST(Damage, RowByRowPagesAreTheWhitenedWholeImage) {
    const vork::Bitmap image = harness::pageImage(203, 90, 4);
    int partlyDecoded = 0;
    for (const vork::Orientation orientation : {vork::Orientation::topDown, vork::Orientation::bottomUp}) {
        vork::EncodeOptions encodeOptions;
        encodeOptions.orientation = orientation;
        std::vector<uint8_t> whole;
        ASSERT_TRUE(vork::encode(image, encodeOptions, &whole).ok());
        const std::size_t coded = whole.size() - vork::kHeaderSize;
        std::vector<std::vector<uint8_t>> files = {whole};
        for (const std::size_t eighths : {1, 3, 5, 7}) {
            files.emplace_back(whole.begin(), whole.begin() + long(vork::kHeaderSize + coded * eighths / 8));
        }
        std::vector<uint8_t> invalid(whole.begin(), whole.begin() + long(vork::kHeaderSize + coded / 2));
        invalid.insert(invalid.end(), 400, 0xFF);
        files.push_back(invalid);
        for (const bool applyOrientation : {true, false}) {
            vork::DecodeOptions options;
            options.applyOrientation = applyOrientation;
            for (std::size_t i = 0; i < files.size(); ++i) {
                SCOPED_TRACE("bottom-up " + std::to_string(orientation == vork::Orientation::bottomUp) +
                             ", flipped " + std::to_string(applyOrientation) + ", file " + std::to_string(i));
                const std::vector<uint8_t>& bytes = files[i];
                vork::DecodeOptions whitened = options;
                whitened.whitenUnrecovered = true;
                vork::Bitmap expected;
                vork::DecodeResult result;
                (void)vork::decodeBuffer(bytes.data(), bytes.size(), whitened, &expected, &result);
                ASSERT_TRUE(result.verdict == vork::Verdict::complete || vork::hasRecoveredRows(result.verdict))
                    << vork::verdictName(result.verdict);
                if (result.rowsDecoded > result.rowsIntact) ++partlyDecoded;
                const Page pages[] = {paintedOnce(bytes, options), paintedThenWhitened(bytes, options, 0x00, false),
                                      paintedThenWhitened(bytes, options, 0x5A, true)};
                for (const Page& page : pages) {
                    EXPECT_EQ(page.result.verdict, result.verdict);
                    EXPECT_EQ(page.result.rowsIntact, result.rowsIntact);
                    EXPECT_TRUE(page.pixels == expected.pixels);
                }
            }
        }
    }
    EXPECT_GT(partlyDecoded, 0) << "no cut left a row finished with zero bits: the band was never tried";
}

// The band in display rows: the received rows from rowsIntact on, at the bottom
// of a top-down page, at the top of a flipped bottom-up one.
TEST(Damage, UnrecoveredRowsAreOneBandInDisplayOrder) {
    struct Case {
        vork::Orientation orientation;
        bool applyOrientation;
        uint32_t rowsIntact, received;
        vork::RowBand band;
    };
    const Case cases[] = {
        {vork::Orientation::topDown, true, 4, 7, {4, 3}},
        {vork::Orientation::bottomUp, true, 4, 7, {3, 3}},
        {vork::Orientation::bottomUp, false, 4, 7, {4, 3}},
        {vork::Orientation::topDown, true, 4, 10, {4, 6}},
        {vork::Orientation::bottomUp, true, 4, 10, {0, 6}},
        {vork::Orientation::bottomUp, true, 4, 99, {0, 6}},  // never more than the page
        {vork::Orientation::topDown, true, 4, 3, {3, 0}},    // all received rows intact
        {vork::Orientation::bottomUp, true, 10, 10, {0, 0}},  // complete
        {vork::Orientation::topDown, true, 0, 10, {0, 10}},
    };
    for (const Case& c : cases) {
        vork::DecodeResult result;
        result.header.height = 10;
        result.header.orientation = c.orientation;
        result.rowsIntact = c.rowsIntact;
        const vork::RowBand band = vork::unrecoveredRows(result, c.received, c.applyOrientation);
        EXPECT_EQ(band.count, c.band.count) << c.rowsIntact << " intact, " << c.received << " received";
        if (c.band.count > 0) {
            EXPECT_EQ(band.top, c.band.top) << c.rowsIntact << " intact, " << c.received << " received";
        }
    }
    const vork::RowBand band{3, 2};
    EXPECT_FALSE(band.contains(2));
    EXPECT_TRUE(band.contains(3));
    EXPECT_TRUE(band.contains(4));
    EXPECT_FALSE(band.contains(5));
    EXPECT_FALSE(vork::RowBand{}.contains(0));
}

// The one wording of data that ends in the coded rows, which the tool, the
// archive layer's reports and the viewers all give.
TEST(Damage, TruncationTextSaysWhereAndWhatIsLeft) {
    struct Case {
        vork::Orientation orientation;
        uint32_t rowsIntact, rowsDecoded;
        const char* text;
    };
    const Case cases[] = {
        {vork::Orientation::topDown, 812, 813,
         "data ends early in row 812 of 2200: 812 rows complete, 1 partly decoded, the rest left blank"},
        {vork::Orientation::bottomUp, 812, 812,
         "data ends early in row 812 of 2200 (rows counted as stored, bottom row first): 812 rows complete, "
         "the rest left blank"},
        {vork::Orientation::topDown, 2198, 2200, "data ends early in row 2198 of 2200: 2198 rows complete, 2 partly decoded"},
    };
    for (const Case& c : cases) {
        vork::DecodeResult result;
        result.header.height = 2200;
        result.header.orientation = c.orientation;
        result.rowsIntact = c.rowsIntact;
        result.rowsDecoded = c.rowsDecoded;
        EXPECT_EQ(vork::truncationText(result), c.text);
    }
}

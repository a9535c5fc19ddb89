// The streaming decoder: rows one at a time and through a callback, from memory,
// a file and a caller's reader, against the whole-image decode; cancelling; the
// memory bound; input errors; null outputs. (Cut-off files: library_test.cpp.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "vork/vork.h"

namespace {

// Blocks, rules and blank bands, so that pairs repeat and runs line up.
vork::Bitmap page(uint32_t width, uint32_t height, uint32_t seed) {
    vork::Bitmap bitmap;
    EXPECT_TRUE(vork::makeBitmap(width, height, 1, &bitmap).ok());
    std::mt19937 random(seed);
    for (int block = 0; block < 40; ++block) {
        const uint32_t x0 = random() % width, y0 = random() % height;
        const uint32_t w = 1 + random() % (width / 4 + 1), h = 1 + random() % 12;
        for (uint32_t y = y0; y < std::min(height, y0 + h); ++y) {
            for (uint32_t x = x0; x < std::min(width, x0 + w); ++x) {
                if ((x * 7 + y * 3 + seed) % 5 != 0) bitmap.setPixel(x, y, true);
            }
        }
    }
    return bitmap;
}

std::vector<uint8_t> encoded(const vork::Bitmap& bitmap, const vork::EncodeOptions& options) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(vork::encode(bitmap, options, &bytes).ok());
    return bytes;
}

std::vector<uint8_t> bareHeader(uint16_t width, uint16_t height) {
    std::vector<uint8_t> bytes = {'V', 'O', 'R', 'K', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (uint16_t v : {width, height}) {
        bytes.push_back(uint8_t(v));
        bytes.push_back(uint8_t(v >> 8));
    }
    bytes.insert(bytes.end(), {1, 0, 2, 0});
    return bytes;
}

// Rows of a streaming decode placed by Row::y into a bitmap that starts blank.
vork::Bitmap collectRows(vork::Decoder& decoder, std::vector<uint32_t>* storedOrder = nullptr) {
    vork::Bitmap bitmap;
    EXPECT_TRUE(vork::makeBitmap(decoder.header().width, decoder.header().height, 1, &bitmap).ok());
    std::fill(bitmap.pixels.begin(), bitmap.pixels.end(), decoder.blankByte());
    vork::Row row;
    while (decoder.nextRow(&row)) {
        EXPECT_EQ(row.height, decoder.header().height);
        std::memcpy(bitmap.row(row.y), row.pixels, decoder.rowBytes());
        if (storedOrder != nullptr) storedOrder->push_back(row.storedIndex);
    }
    return bitmap;
}

std::string tempPath(const char* name) {
    return ::testing::TempDir() + "vork_lib_" + std::to_string(getpid()) + "_" + name;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::fclose(file);
}

// A reader over memory that gives at most `piece` bytes a call and counts every
// byte it gives: the decoder must take each byte once, front to back.
struct PieceReader {
    const std::vector<uint8_t>* bytes;
    std::size_t piece;
    std::size_t position = 0;
    int failAtCall = -1;  // >= 0: that call reports a read error
    int calls = 0;

    static int64_t read(void* self, uint8_t* buffer, std::size_t count) {
        auto* r = static_cast<PieceReader*>(self);
        if (r->calls++ == r->failAtCall) return -1;
        const std::size_t take =
            std::min({count, r->piece, r->bytes->size() - r->position});
        std::memcpy(buffer, r->bytes->data() + r->position, take);
        r->position += take;
        return int64_t(take);
    }
};

// Every input and both orders and palettes: the streamed rows, placed by Row::y,
// are the whole-image decode, and the image encoded.
TEST(DecoderStream, RowsFromEveryInputMatchTheWholeImageDecode) {
    struct Case {
        vork::Orientation orientation;
        vork::PaletteOrder palette;
        vork::PixelValues values;
        uint32_t width, height;
    };
    using O = vork::Orientation;
    using P = vork::PaletteOrder;
    using V = vork::PixelValues;
    const Case cases[] = {
        {O::topDown, P::blackAtIndex0, V::blackIsOne, 203, 151},
        {O::bottomUp, P::blackAtIndex1, V::blackIsOne, 64, 90},
        {O::bottomUp, P::blackAtIndex0, V::paletteIndex, 13, 7},
        {O::topDown, P::blackAtIndex1, V::paletteIndex, 1, 1},
    };
    const std::string path = tempPath("rows.vork");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        const vork::Bitmap image = page(c.width, c.height, c.width);
        vork::EncodeOptions encodeOptions;
        encodeOptions.orientation = c.orientation;
        encodeOptions.palette = c.palette;
        const std::vector<uint8_t> bytes = encoded(image, encodeOptions);
        vork::DecodeOptions options;
        options.values = c.values;

        vork::Bitmap whole;
        vork::DecodeResult wholeResult;
        ASSERT_TRUE(vork::decodeBuffer(bytes.data(), bytes.size(), options, &whole, &wholeResult).ok());
        ASSERT_EQ(wholeResult.end, vork::DecodeEnd::complete);
        if (c.values == V::blackIsOne) {
            EXPECT_EQ(whole.pixels, image.pixels);
        }

        vork::Decoder fromMemory;
        ASSERT_TRUE(fromMemory.openMemory(bytes.data(), bytes.size(), options).ok());
        std::vector<uint32_t> order;
        EXPECT_EQ(collectRows(fromMemory, &order).pixels, whole.pixels);
        ASSERT_EQ(order.size(), c.height);
        for (uint32_t i = 0; i < c.height; ++i) ASSERT_EQ(order[i], i);  // as stored
        EXPECT_TRUE(fromMemory.status().ok());
        EXPECT_EQ(fromMemory.result().rowsDecoded, c.height);
        EXPECT_EQ(fromMemory.progress(), 1.0);

        writeFile(path, bytes);
        vork::Decoder fromFile;
        ASSERT_TRUE(fromFile.openFile(path, options).ok());
        EXPECT_EQ(collectRows(fromFile).pixels, whole.pixels);
        EXPECT_EQ(fromFile.result().fileSize, bytes.size());

        for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(4096)}) {
            PieceReader reader{&bytes, piece};
            vork::Decoder fromReader;
            ASSERT_TRUE(fromReader.openReader(PieceReader::read, &reader, options).ok());
            EXPECT_EQ(fromReader.header().width, c.width);
            EXPECT_EQ(collectRows(fromReader).pixels, whole.pixels) << piece;
            EXPECT_EQ(fromReader.result().toolkitResult, 1);
            EXPECT_LE(reader.position, bytes.size());
        }
    }
    std::remove(path.c_str());
}

// The header comes before any coded data is read; rows come as they are needed,
// so a tall image is read a few rows ahead of the rows handed out.
TEST(DecoderStream, ReadsTheInputOnceAndOnlyAsFarAsTheRowsNeed) {
    const vork::Bitmap image = page(800, 2000, 5);
    const std::vector<uint8_t> bytes = encoded(image, {});
    PieceReader reader{&bytes, 1 << 20};
    vork::Decoder decoder;
    ASSERT_TRUE(decoder.openReader(PieceReader::read, &reader).ok());
    EXPECT_EQ(reader.position, vork::kHeaderSize);
    EXPECT_EQ(decoder.header().height, 2000u);
    vork::Row row;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(decoder.nextRow(&row));
    // Five rows of 100 bytes a refill: far from the whole file.
    EXPECT_LE(reader.position, vork::kHeaderSize + 2 * 5 * 100);
    EXPECT_LT(decoder.progress(), 0.01);
    while (decoder.nextRow(&row)) {
    }
    EXPECT_TRUE(decoder.status().ok());
    EXPECT_EQ(decoder.result().end, vork::DecodeEnd::complete);
}

// Cut off anywhere, with and without pair flags: a reader's whole-image decode is
// the memory one, and rowsIntact() tells of every row as it is handed out whether
// it came wholly from the data, the count ending at result().rowsIntact.
TEST(DecoderStream, CutOffInputsTellTheIntactRowsAsTheyCome) {
    const vork::Bitmap image = page(97, 61, 3);
    for (const uint32_t variant : {0u, 2u}) {
        vork::EncodeOptions encodeOptions;
        encodeOptions.variant = variant;
        const std::vector<uint8_t> whole = encoded(image, encodeOptions);
        for (std::size_t length = vork::kHeaderSize; length <= whole.size(); length += 3) {
            SCOPED_TRACE("variant " + std::to_string(variant) + ", " + std::to_string(length) + " bytes");
            const std::vector<uint8_t> bytes(whole.begin(), whole.begin() + long(length));
            vork::Bitmap expected, actual;
            vork::DecodeResult expectedResult, actualResult;
            const vork::Status inMemory =
                vork::decodeBuffer(bytes.data(), bytes.size(), {}, &expected, &expectedResult);
            PieceReader reader{&bytes, 7};
            const vork::Status fromReader =
                vork::decodeReader(PieceReader::read, &reader, {}, &actual, &actualResult);
            EXPECT_EQ(fromReader.code, inMemory.code);
            EXPECT_EQ(actual.pixels, expected.pixels);
            EXPECT_EQ(actualResult.end, expectedResult.end);
            EXPECT_EQ(actualResult.rowsIntact, expectedResult.rowsIntact);
            // A cut input is read to its end: its size is every byte read, not the header's.
            if (expectedResult.verdict == vork::Verdict::truncated) EXPECT_EQ(actualResult.fileSize, bytes.size());

            vork::Decoder decoder;
            ASSERT_TRUE(decoder.openMemory(bytes.data(), bytes.size()).ok());
            uint32_t intact = 0, delivered = 0;
            bool intactSoFar = true;
            vork::Row row;
            while (decoder.nextRow(&row)) {
                const bool isIntact = row.storedIndex < decoder.rowsIntact();
                EXPECT_TRUE(intactSoFar || !isIntact) << "an intact row after one that is not";
                intactSoFar = isIntact;
                intact += isIntact;
                ++delivered;
            }
            EXPECT_EQ(intact, decoder.result().rowsIntact);
            EXPECT_EQ(decoder.rowsIntact(), decoder.result().rowsIntact);
            EXPECT_EQ(delivered, decoder.result().rowsDecoded);
        }
    }
}

// What a decode hands to the row-changes function, one entry per call.
struct ChangesSeen {
    std::vector<uint32_t> stored;
    std::vector<std::vector<uint16_t>> positions;
    std::vector<uint8_t> before;

    static void take(void* data, const vork::RowChanges& row) {
        auto* self = static_cast<ChangesSeen*>(data);
        self->stored.push_back(row.storedIndex);
        self->positions.emplace_back(row.positions, row.positions + row.count);
        self->before.push_back(row.valueBefore);
    }
};

// The changes of a bitmap row, pixel by pixel, `before` standing before it.
std::vector<uint16_t> pixelChanges(const vork::Bitmap& bitmap, uint32_t y, bool before) {
    std::vector<uint16_t> changes;
    for (uint32_t x = 0; x < bitmap.width; ++x) {
        if (bitmap.pixel(x, y) != before) changes.push_back(uint16_t(x));
        before = bitmap.pixel(x, y);
    }
    return changes;
}

// Every delivered row's changes, in either pixel values, palette and orientation,
// whole or cut off, are its pixels' own, and asking for them changes nothing of
// the decode; rows wider than the listed width get none.
TEST(DecoderStream, RowChangesDescribeTheDeliveredRows) {
    const vork::PaletteOrder palettes[] = {vork::PaletteOrder::blackAtIndex0, vork::PaletteOrder::blackAtIndex1};
    const vork::Orientation orientations[] = {vork::Orientation::topDown, vork::Orientation::bottomUp};
    const vork::PixelValues values[] = {vork::PixelValues::blackIsOne, vork::PixelValues::paletteIndex};
    for (const uint32_t width : {1u, 13u, 64u, 97u, vork::kMaxListedWidth, vork::kMaxListedWidth + 1}) {
        const vork::Bitmap image = page(width, 23, width);
        for (const uint32_t variant : {0u, 2u}) {
            for (const vork::PaletteOrder palette : palettes) {
                for (const vork::Orientation orientation : orientations) {
                    vork::EncodeOptions encodeOptions;
                    encodeOptions.variant = variant;
                    encodeOptions.palette = palette;
                    encodeOptions.orientation = orientation;
                    const std::vector<uint8_t> whole = encoded(image, encodeOptions);
                    for (const std::size_t length : {whole.size(), whole.size() * 2 / 3}) {
                        const std::vector<uint8_t> bytes(whole.begin(), whole.begin() + long(length));
                        for (const vork::PixelValues value : values) {
                            SCOPED_TRACE("width " + std::to_string(width) + ", variant " + std::to_string(variant) +
                                         ", palette " + std::to_string(int(palette)) + ", orientation " +
                                         std::to_string(int(orientation)) + ", values " +
                                         std::to_string(int(value)) + ", " + std::to_string(length) + " bytes");
                            vork::DecodeOptions options;
                            options.values = value;
                            options.whitenUnrecovered = true;
                            vork::Bitmap plain, decoded;
                            vork::DecodeResult plainResult, result;
                            PieceReader plainReader{&bytes, 1000};
                            const vork::Status plainStatus =
                                vork::decodeReader(PieceReader::read, &plainReader, options, &plain, &plainResult);
                            ChangesSeen seen;
                            PieceReader reader{&bytes, 1000};
                            const vork::Status status = vork::decodeReader(
                                PieceReader::read, &reader, options, &ChangesSeen::take, &seen, &decoded, &result);
                            EXPECT_EQ(status.code, plainStatus.code);
                            EXPECT_EQ(result.rowsIntact, plainResult.rowsIntact);
                            ASSERT_EQ(decoded.pixels, plain.pixels);
                            if (width > vork::kMaxListedWidth) {
                                EXPECT_TRUE(seen.stored.empty());
                                continue;
                            }
                            ASSERT_EQ(seen.stored.size(), result.rowsDecoded);
                            for (uint32_t k = 0; k < seen.stored.size(); ++k) {
                                if (k >= result.rowsIntact) break;  // whitened since
                                ASSERT_EQ(seen.stored[k], k);
                                const uint32_t y = orientation == vork::Orientation::bottomUp
                                                       ? image.height - 1 - k : k;
                                ASSERT_EQ(seen.positions[k], pixelChanges(decoded, y, seen.before[k] != 0))
                                    << "stored row " << k;
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(DecoderStream, CallbackGivesProgressAndCancels) {
    const vork::Bitmap image = page(300, 120, 9);
    const std::vector<uint8_t> bytes = encoded(image, {});
    vork::Decoder decoder;
    ASSERT_TRUE(decoder.openMemory(bytes.data(), bytes.size()).ok());
    std::vector<double> progress;
    const vork::Status status = decoder.decodeRows([&](const vork::Row& row) {
        progress.push_back(double(row.storedIndex + 1) / row.height);
        EXPECT_EQ(std::memcmp(row.pixels, image.row(row.y), decoder.rowBytes()), 0);
        return row.storedIndex < 40;
    });
    EXPECT_EQ(status.code, vork::StatusCode::cancelled);
    EXPECT_EQ(decoder.result().end, vork::DecodeEnd::cancelled);
    EXPECT_EQ(progress.size(), 41u);  // rows 0 to 40: row 40 returned false
    EXPECT_FALSE(decoder.isOpen());
    vork::Row row;
    EXPECT_FALSE(decoder.nextRow(&row));

    // Closing early is a cancel too; a decode run to the end is not.
    vork::Decoder early;
    ASSERT_TRUE(early.openMemory(bytes.data(), bytes.size()).ok());
    ASSERT_TRUE(early.nextRow(&row));
    early.close();
    EXPECT_EQ(early.status().code, vork::StatusCode::cancelled);
    vork::Decoder full;
    ASSERT_TRUE(full.openMemory(bytes.data(), bytes.size()).ok());
    EXPECT_TRUE(full.decodeRows([](const vork::Row&) { return true; }).ok());
    full.close();
    EXPECT_TRUE(full.status().ok());
}

// A 24-byte file claiming 65535 x 65535: the whole-image decode refuses it by the
// bound before allocating, the streaming decode needs a few rows and runs.
TEST(DecoderStream, MemoryBoundRefusesHugeHeadersFast) {
    const std::vector<uint8_t> bytes = bareHeader(65535, 65535);
    vork::Bitmap bitmap;
    vork::DecodeResult result;
    vork::Status status = vork::decodeBuffer(bytes.data(), bytes.size(), {}, &bitmap, &result);
    EXPECT_EQ(status.code, vork::StatusCode::overMemoryLimit) << status.message;
    EXPECT_TRUE(bitmap.pixels.empty());
    EXPECT_EQ(result.end, vork::DecodeEnd::notDecoded);
    EXPECT_EQ(result.header.width, 65535u);

    vork::DecodeOptions unbounded;
    unbounded.maxMemory = 0;
    unbounded.maxPixels = 0;
    vork::Decoder streaming;
    ASSERT_TRUE(streaming.openMemory(bytes.data(), bytes.size(), unbounded).ok());
    vork::Row row;
    EXPECT_FALSE(streaming.nextRow(&row));  // no data at all
    EXPECT_TRUE(streaming.status().ok());
    EXPECT_EQ(streaming.result().end, vork::DecodeEnd::dataEnded);

    // The pixel limit refuses what the memory bound of a streaming decode lets
    // through: the largest header by default, a 600 dpi A0 page not; before any
    // byte past the header is read.
    for (const auto& [width, height, limit, refused] :
         {std::tuple{65535, 65535, vork::kDefaultMaxPixels, true},
          std::tuple{19866, 28087, vork::kDefaultMaxPixels, false},
          std::tuple{28087, 19866, vork::kDefaultMaxPixels, false},
          std::tuple{1000, 1000, uint64_t(999999), true}, std::tuple{1000, 1000, uint64_t(1000000), false}}) {
        vork::DecodeOptions limited;
        limited.maxMemory = 0;
        limited.maxPixels = limit;
        const std::vector<uint8_t> header = bareHeader(uint16_t(std::min(width, 65535)), uint16_t(height));
        const vork::Status opened = streaming.openMemory(header.data(), header.size(), limited);
        EXPECT_EQ(opened.code, refused ? vork::StatusCode::overMemoryLimit : vork::StatusCode::ok)
            << width << " x " << height << ": " << opened.message;
        if (refused) {
            EXPECT_EQ(streaming.result().verdict, vork::Verdict::overMemoryLimit);
            EXPECT_NE(opened.message.find("pixel limit"), std::string::npos) << opened.message;
        }
        vork::PushDecoder pushed;
        ASSERT_TRUE(pushed.open(limited).ok());
        ASSERT_TRUE(pushed.push(header.data(), header.size()).ok());
        vork::Row row;
        EXPECT_EQ(pushed.next(&row), refused ? vork::PushEvent::end : vork::PushEvent::header);
        EXPECT_EQ(pushed.status().code, opened.code);
    }

    vork::DecodeOptions tight;
    tight.maxMemory = 64 * 1024;
    EXPECT_EQ(streaming.openMemory(bytes.data(), bytes.size(), tight).code,
              vork::StatusCode::overMemoryLimit);
    // Within the bound: a 1000 x 1000 image needs 125 000 bytes.
    const std::vector<uint8_t> small = encoded(page(1000, 1000, 3), {});
    tight.maxMemory = 200 * 1000;
    EXPECT_TRUE(vork::decodeBuffer(small.data(), small.size(), tight, &bitmap).ok());
    tight.maxMemory = 100 * 1000;
    EXPECT_EQ(vork::decodeBuffer(small.data(), small.size(), tight, &bitmap).code,
              vork::StatusCode::overMemoryLimit);
}

TEST(DecoderStream, InputErrorsAndRefusals) {
    const std::vector<uint8_t> bytes = encoded(page(200, 200, 2), {});
    // A read error in the middle: unreadable, the rows before it delivered.
    PieceReader failing{&bytes, 64, 0, 3};
    vork::Decoder decoder;
    ASSERT_TRUE(decoder.openReader(PieceReader::read, &failing).ok());
    vork::Row row;
    while (decoder.nextRow(&row)) {
    }
    EXPECT_EQ(decoder.status().code, vork::StatusCode::unreadable);
    // At the header: unreadable before any row.
    PieceReader atHeader{&bytes, 64, 0, 0};
    EXPECT_EQ(decoder.openReader(PieceReader::read, &atHeader).code, vork::StatusCode::unreadable);

    std::vector<uint8_t> foreign = bytes;
    foreign[0] = 'W';
    EXPECT_EQ(decoder.openMemory(foreign.data(), foreign.size()).code, vork::StatusCode::notVork);
    EXPECT_EQ(decoder.openMemory(bytes.data(), 23).code, vork::StatusCode::truncated);
    EXPECT_EQ(decoder.result().toolkitResult, -7);
    EXPECT_EQ(decoder.openMemory(foreign.data(), 23).code, vork::StatusCode::notVork);
    EXPECT_EQ(decoder.result().toolkitResult, -7);
    EXPECT_EQ(decoder.openFile("/nonexistent/x.vork").code, vork::StatusCode::unreadable);
    EXPECT_EQ(decoder.result().toolkitResult, -14);
    EXPECT_FALSE(decoder.nextRow(&row));
}

TEST(Library, NullOutputsAreInvalidArguments) {
    const std::vector<uint8_t> bytes = encoded(page(16, 16, 1), {});
    const auto invalid = vork::StatusCode::invalidArgument;
    vork::Bitmap bitmap;
    EXPECT_EQ(vork::decodeFile("x.vork", {}, nullptr, nullptr).code, invalid);
    EXPECT_EQ(vork::decodeBuffer(bytes.data(), bytes.size(), {}, nullptr).code, invalid);
    EXPECT_EQ(vork::probeBuffer(bytes.data(), bytes.size(), nullptr).code, invalid);
    EXPECT_EQ(vork::probeFile("x.vork", nullptr).code, invalid);
    EXPECT_EQ(vork::makeBitmap(8, 8, 1, nullptr).code, invalid);
    ASSERT_TRUE(vork::makeBitmap(8, 8, 1, &bitmap).ok());
    EXPECT_EQ(vork::encode(bitmap, {}, nullptr).code, invalid);
    vork::Decoder decoder;
    EXPECT_EQ(decoder.openReader(nullptr, nullptr).code, invalid);
    EXPECT_EQ(decoder.openMemory(nullptr, 10).code, invalid);
    EXPECT_EQ(decoder.decodeRows(nullptr).code, invalid);
    EXPECT_EQ(decoder.status().code, invalid);
    // A null row ends the decode with a failure, not as a decode that came to its end.
    ASSERT_TRUE(decoder.openMemory(bytes.data(), bytes.size()).ok());
    EXPECT_FALSE(decoder.nextRow(nullptr));
    EXPECT_EQ(decoder.status().code, invalid);
    EXPECT_EQ(decoder.result().verdict, vork::Verdict::cancelled);
    vork::Row row;
    EXPECT_FALSE(decoder.nextRow(&row));
    // Optional outputs may be null.
    EXPECT_TRUE(vork::decodeBuffer(bytes.data(), bytes.size(), {}, &bitmap, nullptr).ok());
}

}  // namespace

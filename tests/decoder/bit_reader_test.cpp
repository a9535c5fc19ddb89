// The bit reader: order of bits, the end of the data, and refill sizes that
// follow what the read function returned.
#include <gtest/gtest.h>

#include <vector>

#include "decoder/bit_reader.h"
#include "decoder/decoder.h"

using namespace vork::detail;

namespace {

// Serves bytes in pieces of at most `split` and records every request.
struct Source {
    std::vector<uint8_t> bytes;
    int32_t split = 0;
    size_t served = 0;
    std::vector<int32_t> requests;
    static int32_t read(void* context, int32_t, uint8_t* buffer, int32_t count) {
        auto* self = static_cast<Source*>(context);
        self->requests.push_back(count);
        int32_t n = 0;
        const int32_t limit = self->split > 0 && self->split < count ? self->split : count;
        while (n < limit && self->served < self->bytes.size()) buffer[n++] = self->bytes[self->served++];
        return n;
    }
};

struct Reader {
    Source source;
    DecoderIo io{nullptr, &Source::read, nullptr, &source};
    std::vector<uint8_t> buffer;
    BitReader reader{};
    Reader(std::vector<uint8_t> bytes, int32_t capacity, int32_t split = 0) : buffer(size_t(capacity)) {
        source.bytes = std::move(bytes);
        source.split = split;
        startBitReader(&reader, buffer.data(), capacity, 7, &io);
    }
};

TEST(BitReader, EmptyDataReadsOnceThenGivesZerosForEver) {
    Reader r({}, 40);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(readBit(&r.reader), 0);
    EXPECT_EQ(r.source.requests, std::vector<int32_t>{40});
    EXPECT_EQ(r.reader.endOfData, 1);
    EXPECT_EQ(r.reader.bytesValid, 0);
    EXPECT_EQ(r.reader.bytePos, 0);
    EXPECT_EQ(r.reader.window, 0u);
}

TEST(BitReader, MostSignificantBitFirstAndLastByteReadWhole) {
    Reader r({0xA0}, 40);
    const int expected[] = {1, 0, 1, 0, 0, 0, 0, 0};
    for (int bit : expected) EXPECT_EQ(readBit(&r.reader), bit);
    EXPECT_EQ(r.reader.endOfData, 0) << "the end is found only when a bit beyond it is asked for";
    EXPECT_EQ(readBit(&r.reader), 0);
    EXPECT_EQ(r.reader.endOfData, 1);
}

TEST(BitReader, RefillAsksForWhatTheLastRefillBrought) {
    std::vector<uint8_t> bytes(20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 37 + 5);
    Reader r(bytes, 40, 7);
    std::vector<uint8_t> got;
    for (size_t i = 0; i < bytes.size(); ++i) got.push_back(uint8_t(readBits(&r.reader, 8)));
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(readBit(&r.reader), 0);
    // 40 first, then the previous count each time: 7, 7, then 6 (what the third brought), then 0.
    EXPECT_EQ(r.source.requests, (std::vector<int32_t>{40, 7, 7, 6}));
}

TEST(BitReader, BitsDoNotDependOnTheSplit) {
    std::vector<uint8_t> bytes(301);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t((i * 2654435761u) >> 13);
    std::vector<int> whole;
    {
        Reader r(bytes, 50);
        for (size_t i = 0; i < bytes.size() * 8 + 16; ++i) whole.push_back(readBit(&r.reader));
    }
    std::vector<int> expected;
    for (uint8_t byte : bytes) {
        for (int b = 7; b >= 0; --b) expected.push_back((byte >> b) & 1);
    }
    expected.resize(expected.size() + 16, 0);
    EXPECT_EQ(whole, expected);
    // Pieces shorter than, as long as and longer than what one window load takes.
    for (int32_t split : {1, 2, 3, 4, 7, 8, 9, 15, 16, 49, 50}) {
        Reader r(bytes, 50, split);
        std::vector<int> bits;
        for (size_t i = 0; i < bytes.size() * 8 + 16; ++i) bits.push_back(readBit(&r.reader));
        EXPECT_EQ(bits, whole) << "split " << split;
    }
    // Buffers shorter than, as long as and longer than a window load: a load starts at
    // every bit of a byte and meets the buffer's end with every count of bits left.
    for (int32_t capacity = 1; capacity <= 18; ++capacity) {
        Reader r(bytes, capacity);
        std::vector<int> bits;
        for (size_t i = 0; i < bytes.size() * 8 + 16; ++i) bits.push_back(readBit(&r.reader));
        EXPECT_EQ(bits, whole) << "capacity " << capacity;
    }
}

TEST(BitReader, ReadBitsCounts) {
    struct Case {
        std::vector<uint8_t> bytes;
        int32_t skip;  // bits read first
        int32_t n;
        uint32_t value;
    };
    const Case cases[] = {
        {{0xFF}, 0, 0, 0},              // n = 0: nothing consumed
        {{0xFF}, 0, -5, 0},             // n < 0 likewise
        {{0x03}, 6, 6, 0b110000},       // 2 bits left before the end, then zeros
        {{0xB4, 0xC0}, 0, 10, 0x2D3},
    };
    for (const Case& c : cases) {
        Reader r(c.bytes, 8);
        readBits(&r.reader, c.skip);
        EXPECT_EQ(readBits(&r.reader, c.n), c.value);
        if (c.n <= 0) {
            EXPECT_EQ(r.source.requests.size(), 0u);
        }
    }
}

TEST(BitReader, OversizedReadResultIsCappedAtTheRequest) {
    // A read function that claims more bytes than it was asked for must not move
    // the reader past its buffer.
    struct Liar {
        static int32_t read(void*, int32_t, uint8_t* buffer, int32_t count) {
            for (int32_t i = 0; i < count; ++i) buffer[i] = 0xFF;
            return count + 1000;
        }
    };
    DecoderIo io{nullptr, &Liar::read, nullptr, nullptr};
    std::vector<uint8_t> buffer(4);
    BitReader r{};
    startBitReader(&r, buffer.data(), 4, 0, &io);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(readBit(&r), 1);
    EXPECT_EQ(r.bytesValid, 4);
}

}  // namespace

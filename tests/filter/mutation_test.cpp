// Damaged copies of one real page through fltInfo and fltLoad: every truncation,
// and seeded bit flips and byte corruptions of the coded data. Each must end with
// a result the entry point may give for damaged data (1 or 0; -7 for a header cut
// short), every row promise kept, every block given back and the file closed. In
// the sanitize preset a sanitizer report fails the test as well.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/filter/memory_host.h"

namespace {

// The sample page: rendered at 200 dpi and written by our encoder.
const std::vector<uint8_t>& page() {
    static const std::vector<uint8_t> bytes = [] {
        std::ifstream in(VORK_SAMPLE_FILE, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }();
    return bytes;
}

uint32_t u16(const std::vector<uint8_t>& file, size_t at) { return uint32_t(file[at]) | uint32_t(file[at + 1]) << 8; }

// The host's bitmap for the page's header, rows padded to 4 bytes.
memoryhost::Bitmap hostBitmap() {
    const uint32_t width = u16(page(), 16);
    return memoryhost::Bitmap{width, int32_t(u16(page(), 18)), 4 * ((width + 31) / 32)};
}

// Runs one damaged copy; returns its load result after checking the frame.
int32_t load(const std::vector<uint8_t>& file, const std::string& what) {
    const memoryhost::Run run = memoryhost::probeAndLoad(file.data(), file.size(), hostBitmap(), {},
                                                         memoryhost::Settings::memoryBlock, 0);
    EXPECT_TRUE(run.broken.empty()) << what << ": " << run.broken;
    EXPECT_EQ(run.blocksLeft, 0) << what;
    EXPECT_EQ(run.badFrees, 0) << what;
    EXPECT_EQ(run.opens, run.closes) << what;
    return run.loadResult;
}

TEST(Mutation, ThePageItselfDecodes) {
    ASSERT_GT(page().size(), 24u) << VORK_SAMPLE_FILE;
    EXPECT_EQ(load(page(), "the page"), 1);
}

// Every length of the file, in shards that CTest runs side by side.
class Truncation : public ::testing::TestWithParam<int> {};
constexpr int kTruncationShards = 8;

// A cut header is a short header; past a cut in the data the decoder reads zero
// bits, which end it (1) or trip a refusal first (0).
TEST_P(Truncation, EveryLengthEndsAsDataEndedOrShortHeader) {
    ASSERT_GT(page().size(), 24u);
    for (size_t length = size_t(GetParam()); length < page().size(); length += kTruncationShards) {
        const std::vector<uint8_t> cut(page().begin(), page().begin() + long(length));
        const int32_t result = load(cut, "length " + std::to_string(length));
        if (length < 24) {
            ASSERT_EQ(result, -7) << "length " << length;
        } else {
            ASSERT_TRUE(result == 1 || result == 0) << "length " << length << ": " << result;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, Truncation, ::testing::Range(0, kTruncationShards));

// Damage after the header: seeded, so a failure names a reproducible case.
struct Damage {
    const char* name;
    uint32_t seed;
    int cases;
    void (*apply)(std::vector<uint8_t>* file, std::mt19937* rng);
};

void flipBit(std::vector<uint8_t>* file, std::mt19937* rng) {
    const size_t at = 24 + (*rng)() % (file->size() - 24);
    (*file)[at] ^= uint8_t(1u << ((*rng)() % 8));
}

void corruptBytes(std::vector<uint8_t>* file, std::mt19937* rng) {
    const size_t at = 24 + (*rng)() % (file->size() - 24);
    const size_t count = 1 + (*rng)() % 8;
    for (size_t i = at; i < at + count && i < file->size(); ++i) (*file)[i] = uint8_t((*rng)());
}

class Corruption : public ::testing::TestWithParam<Damage> {};

TEST_P(Corruption, EndsAsDecodedOrInvalid) {
    const Damage& damage = GetParam();
    ASSERT_GT(page().size(), 24u);
    std::mt19937 rng(damage.seed);
    int invalid = 0;
    for (int i = 0; i < damage.cases; ++i) {
        std::vector<uint8_t> file = page();
        damage.apply(&file, &rng);
        const int32_t result = load(file, std::string(damage.name) + " case " + std::to_string(i));
        ASSERT_TRUE(result == 1 || result == 0) << damage.name << " case " << i << ": " << result;
        invalid += result == 0;
    }
    // Damage this widespread must reach the invalid-data exits, not only the early ends.
    EXPECT_GT(invalid, 0) << damage.name;
}

INSTANTIATE_TEST_SUITE_P(Seeded, Corruption,
                         ::testing::Values(Damage{"bit_flips_a", 11, 1000, flipBit},
                                           Damage{"bit_flips_b", 12, 1000, flipBit},
                                           Damage{"byte_corruptions_a", 21, 1000, corruptBytes},
                                           Damage{"byte_corruptions_b", 22, 1000, corruptBytes}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

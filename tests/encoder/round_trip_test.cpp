// Encoder round trips: every file the encoder makes must decode, through the decoder
// core, to exactly the pixels it was made from, whatever coding the encoder chose.
// Seeded codings pick at random among the valid ones; the statistics they report
// show that the runs below reach every path of the decoder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "document_pages.h"
#include "encoder/row_planner.h"
#include "format/header.h"
#include "test_images.h"

using namespace vork::detail;

using testsupport::Bitmap;

namespace {

const uint16_t kVariants[] = {0, 1, 2, 256};
// Palette, orientation and both escape widths of the third run-length digit.
const uint8_t kFlags[] = {0x00, 0x01, 0x6F, 0xB0, 0xC0};
const uint64_t kSeeds[] = {1, 2, 3, 4, 5, 6};

// Encodes, decodes (whole and in reads of 7 bytes) and compares every pixel.
void roundTrip(const Bitmap& image, const EncoderOptions& options, EncoderStats* stats = nullptr,
               std::vector<uint8_t>* fileOut = nullptr) {
    std::vector<uint8_t> file;
    std::string error;
    EncoderStats local;
    ASSERT_TRUE(encodeVork(image.view(), options, &file, &local, &error)) << error;
    for (int32_t split : {0, 7}) {
        testsupport::DecodeOptions decode;
        decode.readSplit = split;
        const testsupport::DecodedFile decoded = testsupport::decodeVork(file, decode);
        ASSERT_EQ(decoded.result, kDecodeOk);
        ASSERT_EQ(decoded.report.end, kEndComplete) << "the decoder ran out of data";
        ASSERT_EQ(decoded.report.rowsDelivered, int32_t(image.height));
        ASSERT_EQ(testsupport::firstDifference(decoded.image, image), "");
        ASSERT_EQ(decoded.report.rowsCoded, int32_t(local.rowsCoded));
    }
    EXPECT_EQ(file.size(), kHeaderSize + (local.bitsWritten + 7) / 8);
    if (stats) *stats += local;
    if (fileOut) *fileOut = std::move(file);
}

std::vector<Bitmap> syntheticImages() {
    std::vector<Bitmap> images;
    uint64_t seed = 100;
    for (uint32_t w = 1; w <= 17; w += 2) {
        for (uint32_t h = 0; h <= 5; ++h) images.push_back(testsupport::noise(w, h, 0.5, ++seed));
    }
    images.push_back(Bitmap(40, 150, 1));  // long runs of mode 4, carries through all-ones rows
    images.push_back(Bitmap(33, 9, 0));
    images.push_back(testsupport::identicalPairs(37, 12, 0.3, 7));
    images.push_back(testsupport::noise(64, 16, 0.08, 8));
    images.push_back(testsupport::noise(61, 16, 0.92, 9));
    images.push_back(testsupport::shapes(300, 60, 10));
    images.push_back(testsupport::shapes(129, 33, 11, true));
    // Lengths whose spellings can use END as e (1556) and must use it as f (33000).
    images.push_back(testsupport::runRows(40000, {{5, 33000, 7}, {3, 1556, 3, 1556}, {40000}}, 1));
    return images;
}

bool carriesAtEnd(int m) { return m <= 3 || m == 10; }

TEST(EncoderRoundTrip, SyntheticImagesEveryVariantFlagsAndCoding) {
    const std::vector<Bitmap> images = syntheticImages();
    EncoderStats seeded[2];  // [variant != 0]
    EncoderStats pairFlagged;
    for (size_t i = 0; i < images.size(); ++i) {
        for (uint16_t variant : kVariants) {
            for (uint8_t flags : kFlags) {
                for (int coding = -1; coding < int(std::size(kSeeds)); ++coding) {
                    SCOPED_TRACE(testing::Message() << "image " << i << " (" << images[i].width << "x"
                                                    << images[i].height << ") variant " << variant << " flags "
                                                    << int(flags) << " seed " << coding);
                    EncoderOptions options;
                    options.variant = variant;
                    options.flags = flags;
                    options.seeded = coding >= 0;
                    options.seed = coding >= 0 ? kSeeds[coding] : 0;
                    EncoderStats stats;
                    roundTrip(images[i], options, &stats);
                    if (HasFatalFailure()) return;
                    if (options.seeded) seeded[variant != 0] += stats;
                    if (variantHasPairFlags(variant) && options.seeded) pairFlagged += stats;
                    // Without pair flags no pair is ever flagged.
                    if (!variantHasPairFlags(variant)) {
                        EXPECT_EQ(stats.flaggedPairs + stats.unflaggedIdenticalPairs, 0u);
                    }
                }
            }
        }
    }
    EncoderStats all = seeded[0];
    all += seeded[1];
    for (int m = 0; m <= 10; ++m) EXPECT_GT(all.steps[m], 0u) << "mode " << m;
    for (int m = 5; m <= 8; ++m) EXPECT_GT(all.clampedVertical[m], 0u) << "mode " << m << " clamped at a0";
    for (int m = 0; m <= 10; ++m) {
        if (carriesAtEnd(m)) {
            EXPECT_GT(seeded[0].carries[m], 0u) << "variant 0 carry of mode " << m;
            EXPECT_GT(seeded[1].carries[m], 0u) << "nonzero variant carry of mode " << m;
        } else if (m >= 5 && m <= 8) {
            EXPECT_EQ(seeded[0].carries[m], 0u) << "variant 0 never carries mode " << m;
            EXPECT_GT(seeded[1].carries[m], 0u) << "nonzero variant carry of mode " << m;
        } else {
            EXPECT_EQ(all.carries[m], 0u) << "mode " << m << " is never carried";
        }
    }
    EXPECT_GT(all.streamedModes[11], 0u);
    EXPECT_GT(all.repeatRuns, 0u);
    EXPECT_GT(all.repeatCountOne, 0u);
    EXPECT_GT(all.repeatCountEnd, 0u);
    EXPECT_GT(all.restOfRow, 0u);
    EXPECT_GT(all.pastWidth, 0u);
    for (int d = 0; d < 3; ++d) {
        EXPECT_GT(all.spellings[d], 0u) << d + 1 << " digits";
        EXPECT_GT(all.endDigits[d], 0u) << "digit " << d << " as END";
    }
    EXPECT_GT(all.longSpellings, 0u);
    EXPECT_GT(all.endPairHalves, 0u);
    EXPECT_GT(all.escapes66, 0u);
    EXPECT_GT(all.escapes190, 0u);
    EXPECT_GT(all.halfEscapes, 0u);
    EXPECT_GT(all.halfCodes, 0u);
    EXPECT_GT(pairFlagged.flaggedPairs, 0u);
    EXPECT_GT(pairFlagged.unflaggedIdenticalPairs, 0u);
}

// Each row's first run and then the ones after: a row of runs of colour 1, 0, 1, 0
// against the all-ones start row must be coded with horizontal steps, so its
// 1-runs test the longest lengths one run can take.
TEST(EncoderRoundTrip, LongestRunsOfEachEscapeWidth) {
    struct Case {
        uint8_t flags;
        uint32_t length;
        bool codable;
    };
    const Case cases[] = {
        {0x00, 4095, true},  {0x00, 4128, true},   {0x00, 4129, false}, {0x00, 4607, false},
        {0x00, 4640, true},  {0x00, 5152, true},   {0x00, 5153, false}, {0x00, 32768, true},
        {0x00, 34336, true}, {0x40, 32767, true},  {0x40, 33312, true}, {0x40, 33313, false},
        {0xC0, 33824, true}, {0xC0, 34336, true},  {0x80, 34337, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << int(c.flags) << " run " << c.length);
        EXPECT_EQ(runLengthCodable(c.length, c.flags), c.codable);
        // Runs: 3 of colour 1, 2 of colour 0, the long run of 1, and 15 of 0 (too many
        // for a vertical step to reach from the end of the reference).
        const Bitmap image = testsupport::runRows(c.length + 20, {{3, 2, c.length}}, 1);
        for (int coding = -1; coding < 3; ++coding) {
            EncoderOptions options;
            options.flags = c.flags;
            options.seeded = coding >= 0;
            options.seed = uint64_t(coding + 1);
            if (c.codable) {
                roundTrip(image, options);
            } else {
                std::vector<uint8_t> file{1, 2, 3};
                std::string error;
                EXPECT_FALSE(encodeVork(image.view(), options, &file, nullptr, &error));
                EXPECT_NE(error.find("run of " + std::to_string(c.length) + " pixels"), std::string::npos) << error;
                EXPECT_EQ(file.size(), 3u) << "a failed encode leaves the output alone";
            }
        }
    }
    EXPECT_EQ(longestRunLength(0x00), 34336u);
    EXPECT_EQ(longestRunLength(0x40), 34336u);
}

// Rows up to the widest the header holds: runs far longer than one horizontal run
// can take. A long run of 0 after a run of 1 is split (the second run of a step
// stops short and the next step goes on with r1 = 0); a long run of 1 in the middle
// of a row needs changes in the row above to pass over.
TEST(EncoderRoundTrip, WideRows) {
    std::vector<uint32_t> stripes;
    for (uint32_t x = 0; x + 2003 <= 65535; x += 2003) stripes.insert(stripes.end(), {2000, 3});
    const Bitmap wide = testsupport::runRows(65535, {{5, 60000, 7}, {65535}, stripes, {1, 1, 64000}, {7, 40000}}, 1);
    for (uint8_t flags : {uint8_t(0x00), uint8_t(0xC0)}) {
        for (int coding = -1; coding < 2; ++coding) {
            EncoderOptions options;
            options.flags = flags;
            options.variant = 2;
            options.seeded = coding >= 0;
            options.seed = uint64_t(coding + 11);
            roundTrip(wide, options);
        }
    }
}

TEST(EncoderRoundTrip, EmptyDimensions) {
    // Width 0: every row still takes one step (and carries go on from row to row).
    for (uint32_t height : {0u, 1u, 2u, 5u}) {
        for (uint16_t variant : kVariants) {
            for (int coding = -1; coding < 4; ++coding) {
                EncoderOptions options;
                options.variant = variant;
                options.seeded = coding >= 0;
                options.seed = uint64_t(coding);
                EncoderStats stats;
                roundTrip(Bitmap(0, height), options, &stats);
                roundTrip(Bitmap(9, 0), options);
                uint64_t steps = 0;
                for (uint64_t n : stats.steps) steps += n;
                EXPECT_EQ(steps, stats.rowsCoded) << "one step per row";
            }
        }
    }
    std::vector<uint8_t> file;
    EncoderOptions options;
    ASSERT_TRUE(encodeVork(Bitmap(0, 0).view(), options, &file, nullptr, nullptr));
    EXPECT_EQ(file.size(), size_t(kHeaderSize)) << "no rows, no coded data";
}

TEST(EncoderRoundTrip, RefusesWhatTheHeaderCannotHold) {
    const uint8_t row[16] = {};
    struct Case {
        EncoderImage image;
        const char* what;
    };
    const Case cases[] = {
        {{65536, 1, 8192, nullptr}, "65535"},
        {{8, 65536, 1, row}, "65535"},
        {{17, 1, 2, row}, "cannot hold"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> file;
        std::string error;
        EXPECT_FALSE(encodeVork(c.image, EncoderOptions{}, &file, nullptr, &error));
        EXPECT_NE(error.find(c.what), std::string::npos) << error;
        EXPECT_TRUE(file.empty());
    }
}

TEST(EncoderRoundTrip, HeaderFields) {
    const Bitmap image = testsupport::noise(300, 7, 0.4, 3);
    EncoderOptions options;
    options.flags = 0xA5;
    options.variant = 0x1234;
    for (int i = 0; i < 12; ++i) options.filler[i] = uint8_t(0xE0 + i);
    std::vector<uint8_t> file;
    roundTrip(image, options, nullptr, &file);
    ASSERT_GE(file.size(), size_t(kHeaderSize));
    EXPECT_EQ(std::memcmp(file.data(), "VORK", 4), 0);
    EXPECT_EQ(std::memcmp(file.data() + 4, options.filler, 12), 0);
    EXPECT_EQ(headerU16(&file[kHeaderWidth]), 300u);
    EXPECT_EQ(headerU16(&file[kHeaderHeight]), 7u);
    EXPECT_EQ(file[kHeaderVersion], 1);
    EXPECT_EQ(file[kHeaderFlags], 0xA5);
    EXPECT_EQ(file[kHeaderVariant], 0x34);
    EXPECT_EQ(file[kHeaderVariant + 1], 0x12);
    EXPECT_TRUE(headerIsVork(file.data()));

    // The decoder takes palette and orientation from the flags as written.
    const testsupport::DecodedFile decoded = testsupport::decodeVork(file);
    EXPECT_EQ(decoded.orientation, uint32_t(kOrientationBottomUp));
    const uint8_t whiteFirst[8] = {0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(decoded.palette, whiteFirst, 8), 0);

    // The same input gives the same bytes.
    std::vector<uint8_t> again;
    ASSERT_TRUE(encodeVork(image.view(), options, &again, nullptr, nullptr));
    EXPECT_EQ(again, file);
}

// Real pages, rendered from the PDF manuals on the machine, at 200 and 300 dpi. Each
// page is coded twice: the default coding and a seeded one, the variants taking turns.
TEST(EncoderRoundTrip, DocumentPages) {
    EncoderStats seeded300;
    std::vector<Bitmap> dense;
    for (int dpi : {200, 300}) {
        std::string why;
        const std::vector<testsupport::DocumentPage> pages = testsupport::documentPages(dpi, 4, &why);
        ASSERT_FALSE(pages.empty()) << why;
        for (size_t i = 0; i < pages.size(); ++i) {
            const auto& page = pages[i];
            SCOPED_TRACE(page.name);
            EncoderOptions options;
            options.variant = kVariants[i % 4];
            options.flags = uint8_t(i % 2 ? 0x01 : 0xC0);
            std::vector<uint8_t> file;
            roundTrip(page.image, options, nullptr, &file);
            EXPECT_LT(file.size(), page.image.bits.size() / 10) << "a text page codes to a tenth or less";

            // The same page without mode 11: every mode 4 step streamed on its own.
            EncoderOptions plain = options;
            plain.repeats = false;
            EncoderStats plainStats;
            roundTrip(page.image, plain, &plainStats);
            EXPECT_EQ(plainStats.repeatRuns + plainStats.streamedModes[kModeRepeat], 0u);

            options.variant = kVariants[(i + 1) % 4];
            options.seeded = true;
            options.seed = 77 + i;
            roundTrip(page.image, options, dpi == 300 ? &seeded300 : nullptr);
        }
        if (dpi == 300) {
            for (size_t i = 0; i < pages.size() && i < 2; ++i) dense.push_back(pages[i].image);
        }
    }
    // Seeded codings of full pages already reach the total at which a tree is halved
    // and rebuilt; the default coding, with fewer symbols, does on a large page: the
    // two densest 300-dpi pages one below the other.
    EXPECT_GT(seeded300.totalRebuilds(), 0u);
    // (A single fallback page is stacked with itself.)
    while (dense.size() < 2) dense.push_back(dense.front());
    uint32_t width = 0, height = 0;
    for (const Bitmap& b : dense) {
        width = std::max(width, b.width);
        height += b.height;
    }
    Bitmap large(width, height);
    uint32_t y = 0;
    for (const Bitmap& b : dense) {
        for (uint32_t r = 0; r < b.height; ++r, ++y) {
            std::memcpy(large.bits.data() + size_t(y) * large.stride, b.row(r), b.stride);
        }
    }
    EncoderOptions options;
    options.variant = 256;
    EncoderStats stats;
    roundTrip(large, options, &stats);
    EXPECT_GT(stats.totalRebuilds(), 0u);
    EXPECT_GT(stats.rebuildsRepeatTree, 0u);
}

// The planner's view of a row: its colour changes, found 64 pixels at a time.
// Widths around whole bytes and words, changes at both ends, and bits past the
// width (which are not the row's) set.
TEST(EncoderPlanning, RowChangesOfPackedRows) {
    for (uint32_t width : {1u, 7u, 8u, 9u, 63u, 64u, 65u, 127u, 128u, 200u}) {
        for (uint64_t seed = 1; seed <= 4; ++seed) {
            Bitmap image = testsupport::noise(width, 1, seed == 1 ? 1.0 : seed == 2 ? 0.0 : 0.5, seed);
            // Junk past the width, up to a whole word further.
            std::vector<uint8_t> row(image.stride + 8, 0xFF);
            std::memcpy(row.data(), image.row(0), image.stride);
            if (width % 8) row[image.stride - 1] |= uint8_t(0xFF >> (width % 8));
            std::vector<uint32_t> expected;
            int before = 1;  // a pixel of colour 1 stands before the row
            for (uint32_t x = 0; x < width; ++x) {
                if (image.pixel(x, 0) != before) expected.push_back(x);
                before = image.pixel(x, 0);
            }
            std::vector<uint32_t> changes{99};
            rowChanges(row.data(), width, &changes);
            EXPECT_EQ(changes, expected) << "width " << width << " seed " << seed;
        }
    }
    std::vector<uint32_t> changes{1, 2};
    rowChanges(nullptr, 50, &changes);
    EXPECT_TRUE(changes.empty()) << "the all-ones row above the first";
}

// A row's planned positions: 0, every change of either row, the width, and the
// split points of target runs longer than any spelling (where the positions come
// from a merge rather than from the rows' change bits). Bits past the width set;
// the reference's changes passed in or found from its bits.
TEST(EncoderPlanning, PlannedPositionsOfTwoRows) {
    struct Case {
        uint32_t width;
        double targetDensity, referenceDensity;  // 1.0: one colour throughout
    };
    const uint32_t limit = contiguousRunLimit(3);
    const Case cases[] = {{1, 0.5, 0.5},   {63, 0.5, 0.5},   {64, 0.5, 0.1},    {65, 0.1, 0.5},
                          {200, 0.5, 1.0}, {200, 1.0, 0.5},  {2 * limit + 50, 1.0, 0.5}, {limit + 1, 0.5, 1.0}};
    for (const Case& c : cases) {
        for (uint64_t seed = 1; seed <= 3; ++seed) {
            const Bitmap target = testsupport::noise(c.width, 1, c.targetDensity, seed);
            const Bitmap reference = testsupport::noise(c.width, 1, c.referenceDensity, seed + 10);
            std::vector<uint8_t> rows[2];
            for (int k = 0; k < 2; ++k) {
                const Bitmap& image = k == 0 ? target : reference;
                rows[k].assign(image.stride + 8, 0xFF);
                std::memcpy(rows[k].data(), image.row(0), image.stride);
                if (c.width % 8) rows[k][image.stride - 1] |= uint8_t(0xFF >> (c.width % 8));
            }
            std::vector<uint32_t> targetChanges, referenceChanges;
            rowChanges(rows[0].data(), c.width, &targetChanges);
            rowChanges(rows[1].data(), c.width, &referenceChanges);
            std::vector<uint32_t> expected = {0, c.width};
            expected.insert(expected.end(), targetChanges.begin(), targetChanges.end());
            expected.insert(expected.end(), referenceChanges.begin(), referenceChanges.end());
            for (size_t k = 0; k <= targetChanges.size(); ++k) {
                const uint32_t x = k == 0 ? 0 : targetChanges[k - 1];
                const uint32_t end = k < targetChanges.size() ? targetChanges[k] : c.width;
                for (uint32_t q = x + limit; q < end; q += limit) expected.push_back(q);
            }
            std::sort(expected.begin(), expected.end());
            expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
            for (bool given : {false, true}) {
                PlanCosts costs(3);
                RowGraph graph;
                graph.build(rows[0].data(), rows[1].data(), PlannerConfig{c.width, false, 3}, costs,
                            given ? &referenceChanges : nullptr);
                std::vector<uint32_t> positions;
                for (uint32_t i = 0; positions.empty() || positions.back() < c.width; ++i) {
                    positions.push_back(graph.position(i));
                }
                EXPECT_EQ(positions, expected) << "width " << c.width << " seed " << seed << " given " << given;
            }
        }
    }
}

bool countRows(void* context, uint32_t rowsDone, uint32_t height) {
    auto* calls = static_cast<std::vector<std::pair<uint32_t, uint32_t>>*>(context);
    calls->push_back({rowsDone, height});
    return true;
}

// Cancels once 40 rows are done, and counts the calls after that.
bool stopAt40(void* context, uint32_t rowsDone, uint32_t) {
    auto* state = static_cast<std::pair<bool, int>*>(context);
    if (state->first) ++state->second;
    state->first = state->first || rowsDone >= 40;
    return !state->first;
}

// Rows are planned and written in pieces: the progress callback hears of every
// planned row, in order, up to the height (a flagged pair counts two), and may
// cancel; the same image gives the same bytes with or without it.
TEST(EncoderPlanning, ProgressAndCancel) {
    const Bitmap image = testsupport::identicalPairs(300, 101, 0.2, 5);
    for (bool seeded : {false, true}) {
        EncoderOptions options;
        options.seeded = seeded;
        options.seed = 9;
        std::vector<uint8_t> plain, reported;
        ASSERT_TRUE(encodeVork(image.view(), options, &plain, nullptr, nullptr));
        std::vector<std::pair<uint32_t, uint32_t>> calls;
        options.progress = countRows;
        options.progressContext = &calls;
        ASSERT_TRUE(encodeVork(image.view(), options, &reported, nullptr, nullptr));
        EXPECT_EQ(reported, plain);
        ASSERT_FALSE(calls.empty());
        for (size_t i = 1; i < calls.size(); ++i) EXPECT_LT(calls[i - 1].first, calls[i].first);
        EXPECT_EQ(calls.back(), std::make_pair(101u, 101u));

        std::pair<bool, int> stopped{false, 0};
        options.progress = stopAt40;
        options.progressContext = &stopped;
        std::vector<uint8_t> file{7};
        std::string error;
        EncoderFailure failure = EncoderFailure::none;
        EXPECT_FALSE(encodeVork(image.view(), options, &file, nullptr, &error, &failure));
        EXPECT_EQ(failure, EncoderFailure::cancelled) << error;
        EXPECT_EQ(file, std::vector<uint8_t>{7}) << "a cancelled encode leaves the output alone";
        EXPECT_TRUE(stopped.first);
        EXPECT_EQ(stopped.second, 0) << "no row is planned after the cancel";
    }
}

// The encoder's own accounting: it plans and writes in pieces of rows, so a page
// of 2 M colour changes (whose whole plan alone took some 50 MB) codes within a
// bound a little over its coded size, and a bound below that stops it.
TEST(EncoderPlanning, MemoryBound) {
    Bitmap image(4096, 512);
    for (uint32_t y = 0; y < image.height; ++y) {
        // Alternating pixels, shifted on every other row: no two rows alike.
        std::memset(image.bits.data() + size_t(y) * image.stride, (y / 2) % 2 ? 0x55 : 0xAA, image.stride);
    }
    EncoderOptions options;
    options.maxMemory = 4u << 20;
    std::vector<uint8_t> file;
    std::string error;
    EncoderFailure failure = EncoderFailure::none;
    ASSERT_TRUE(encodeVork(image.view(), options, &file, nullptr, &error, &failure)) << error;
    EXPECT_EQ(failure, EncoderFailure::none);
    const testsupport::DecodedFile decoded = testsupport::decodeVork(file);
    ASSERT_EQ(decoded.result, kDecodeOk);
    EXPECT_EQ(testsupport::firstDifference(decoded.image, image), "");

    options.maxMemory = file.size() / 2;
    std::vector<uint8_t> refused;
    EXPECT_FALSE(encodeVork(image.view(), options, &refused, nullptr, &error, &failure));
    EXPECT_EQ(failure, EncoderFailure::overMemory);
    EXPECT_NE(error.find("memory limit"), std::string::npos) << error;
    EXPECT_TRUE(refused.empty());
}

// The width to choose: 6 only where a run is longer than a 3-bit escape spells.
TEST(EncoderPlanning, WideEscapeNeededForLongRuns) {
    struct Case {
        std::vector<uint32_t> runs;
        bool wide;
    };
    const Case cases[] = {
        {{4128, 10}, false}, {{3, 4129}, true}, {{3, 4640, 2}, false}, {{4641}, true}, {{20, 40000}, true},
    };
    for (const Case& c : cases) {
        uint32_t width = 0;
        for (uint32_t r : c.runs) width += r;
        const Bitmap image = testsupport::runRows(width, {c.runs}, 1);
        EXPECT_EQ(imageNeedsWideEscape(image.view()), c.wide) << c.runs[0] << " " << c.runs[1];
    }
}

}  // namespace

namespace {

// The PBM files of the test support keep odd widths and the padding bits clear.
TEST(TestSupport, PbmRoundTrip) {
    const Bitmap image = testsupport::noise(13, 5, 0.5, 21);
    const std::string path = testsupport::pageCacheFolder() + "/support-roundtrip-" +
                             std::to_string(getpid()) + ".pbm";
    ASSERT_TRUE(testsupport::writePbm(path, image));
    Bitmap back;
    ASSERT_TRUE(testsupport::readPbm(path, &back));
    EXPECT_EQ(testsupport::firstDifference(back, image), "");
    std::remove(path.c_str());
    EXPECT_EQ(back.bits, image.bits);
}

}  // namespace

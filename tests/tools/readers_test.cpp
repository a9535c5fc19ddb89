// The archive layer's libtiff glue keeps to its own handles: reading a TIFF,
// good or broken, and coding a page leave the process-wide handlers a program
// may have set alone, and a broken file's message still names what libtiff said.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdarg>
#include <vector>

#include "tests/tools/harness.h"
#include "vork/archive.h"

namespace {

int calls = 0;
void countingHandler(const char*, const char*, va_list) { ++calls; }

TEST(TiffGlue, LeavesTheProcessHandlersAlone) {
    const TIFFErrorHandler before = TIFFSetErrorHandler(countingHandler);
    const TIFFErrorHandler beforeWarnings = TIFFSetWarningHandler(countingHandler);
    calls = 0;

    const vork::Bitmap image = harness::pageImage(64, 40, 2);
    vork::G4Strip strip;
    ASSERT_TRUE(vork::encodeG4(image, &strip).ok());
    std::vector<vork::G4Page> pages(1);
    pages[0].strip = strip;
    std::vector<uint8_t> tiff;
    ASSERT_TRUE(vork::encodeG4Tiff(pages, &tiff).ok());
    vork::Bitmap read;
    ASSERT_TRUE(vork::readImage(tiff, vork::ImageFormat::tiff, {}, &read, nullptr).ok());
    EXPECT_EQ(harness::compareBitmaps(image, read), "");

    std::vector<uint8_t> broken = {'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F};
    const vork::Status refused = vork::readImage(broken, vork::ImageFormat::tiff, {}, &read, nullptr);
    EXPECT_EQ(refused.code, vork::StatusCode::invalidData);
    EXPECT_NE(refused.message, "not a readable TIFF: ") << "libtiff's reason is kept";

    EXPECT_EQ(calls, 0) << "the process-wide handler was called";
    EXPECT_EQ(TIFFSetErrorHandler(before), countingHandler) << "the process-wide handler was replaced";
    EXPECT_EQ(TIFFSetWarningHandler(beforeWarnings), countingHandler);
}

}  // namespace

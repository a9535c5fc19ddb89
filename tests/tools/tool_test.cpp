// The `vork` tool end to end, on real files: round trips through every format,
// `info` on good, truncated and garbage files, batches with bad files in them,
// exit codes, and no half-written output after a failure.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "document_pages.h"
#include "tests/tools/harness.h"
#include "vork/vork.h"

namespace fs = std::filesystem;
using harness::compareBitmaps;
using harness::Scratch;
using harness::runTool;

namespace {

// Exit codes, as the tool's --help lists them.
using namespace harness::exitcodes;

// The format argument takes the names that --format takes, and whatever is neither png nor tiff
// goes to the PBM reader, so a new format needs its own branch here or its output is read as a
// PBM.
vork::Bitmap readBack(const std::string& path, const std::string& format) {
    if (format == "png") return harness::readPng(path);
    if (format == "tiff") return harness::readTiff(path);
    return harness::readPbm(path);
}

// Only tiff has a name that differs from its file extension; the tests lean on this both to name
// an output, from which decode then picks the format, and to predict the names that convert gives.
std::string extensionOf(const std::string& format) { return format == "tiff" ? "tif" : format; }

// A VORK file of a page image, made by the library's encoder.
std::vector<uint8_t> vorkFile(const vork::Bitmap& image, const vork::EncodeOptions& options = {}) {
    std::vector<uint8_t> bytes;
    const vork::Status status = vork::encode(image, options, &bytes);
    // A gtest ASSERT returns from a void function only, so a helper that returns bytes has to use
    // EXPECT: a failed encode is recorded and the test goes on with whatever the vector holds.
    EXPECT_TRUE(status.ok()) << status.message;
    return bytes;
}

// ---------------------------------------------------------------- round trips

struct RoundTripCase {
    const char* name;
    uint32_t width;
    uint32_t height;
    // Passed to encode as separate words after the two paths, so an option and its value are two
    // elements.
    std::vector<std::string> encodeOptions;
    const char* format;
    // The orientation that info must report. It is not derived from encodeOptions, so a case with
    // --bottom-up has to set it to true as well.
    bool bottomUp;
};

class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

// PBM -> vork encode -> vork decode -> read back with the format's own library ->
// vork encode of that output -> decode: every step keeps every pixel.
TEST_P(RoundTrip, KeepsEveryPixel) {
    const RoundTripCase& c = GetParam();
    Scratch dir;
    // The third argument follows from the size, 203 * 31 + 97 = 6390 for the first case, so cases
    // of one size ask for the same image and differ only in their options and format.
    const vork::Bitmap image = harness::pageImage(c.width, c.height, c.width * 31 + c.height);
    harness::writePbm(dir / "in.pbm", image);

    std::vector<std::string> encode = {"encode", dir / "in.pbm", dir / "a.vork"};
    encode.insert(encode.end(), c.encodeOptions.begin(), c.encodeOptions.end());
    harness::Run run = runTool(encode);
    ASSERT_EQ(run.exitCode, kOk) << run.err;

    run = runTool({"info", dir / "a.vork"});
    ASSERT_EQ(run.exitCode, kOk) << run.err;
    // The newline closes the number: for the page one pixel wide, a line that began with 1 but
    // went on, such as 130, would not match.
    EXPECT_NE(run.out.find("width:        " + std::to_string(c.width) + "\n"), std::string::npos)
        << run.out;
    // The comma after the number does the same for the orientation: 1 stands for bottom-up and 4
    // for top-down, and neither can match as the start of a longer number.
    EXPECT_NE(run.out.find(c.bottomUp ? "orientation:  1," : "orientation:  4,"), std::string::npos)
        << run.out;

    const std::string out = dir / (std::string("out.") + extensionOf(c.format));
    // No --format is given, so the extension of the output alone chooses what is written.
    run = runTool({"decode", dir / "a.vork", out});
    ASSERT_EQ(run.exitCode, kOk) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(compareBitmaps(image, readBack(out, c.format)), "");

    // The second encode gets none of the case's options: b.vork is coded with the defaults
    // whatever a.vork used. Only the pixels are expected to survive, not the variant, the palette
    // or the orientation of the first file.
    run = runTool({"encode", out, dir / "b.vork"});
    ASSERT_EQ(run.exitCode, kOk) << run.err;
    vork::Bitmap again;
    vork::DecodeResult result;
    ASSERT_TRUE(vork::decodeFile(dir / "b.vork", {}, &again, &result).ok());
    // An ok status is not enough here, since decodeFile also returns ok for a file that is cut
    // off; only the end in the result tells a whole page from a partial one.
    EXPECT_EQ(result.end, vork::DecodeEnd::complete);
    EXPECT_EQ(compareBitmaps(image, again), "");
}

// None of the widths is a multiple of 8, so each row ends in a partly used byte: 9 pixels take two
// bytes and leave 7 bits over, and a single pixel leaves 7 of its one byte. The lambda makes the
// case's name part of the test's name, so names must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Formats, RoundTrip,
    testing::Values(
        RoundTripCase{"pbm_defaults", 203, 97, {}, "pbm", false},
        RoundTripCase{"png_variant0", 203, 97, {"--variant", "0"}, "png", false},
        RoundTripCase{"tiff_variant1_black_is_one", 130, 64, {"--variant", "1", "--black-index", "1"},
                      "tiff", false},
        RoundTripCase{"png_bottom_up", 77, 41, {"--bottom-up"}, "png", true},
        RoundTripCase{"tiff_all_options", 300, 120,
                      {"--variant", "5", "--black-index", "1", "--bottom-up", "--escape-width", "6"},
                      "tiff", true},
        RoundTripCase{"pbm_one_pixel", 1, 1, {}, "pbm", false},
        RoundTripCase{"png_narrow_odd", 9, 3, {"--variant", "2"}, "png", false}),
    [](const testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

// Rendered document pages, the kind of image an archive holds: every format keeps
// every pixel, and the check reports a complete decode.
TEST(RealPages, RoundTripThroughEveryFormat) {
    std::string why;
    const std::vector<testsupport::DocumentPage> pages = testsupport::documentPages(200, 2, &why);
    // Without this check an empty list would let the loop below run zero times and the test pass
    // without having looked at a page.
    ASSERT_FALSE(pages.empty()) << why;
    Scratch dir;
    for (const testsupport::DocumentPage& page : pages) {
        vork::Bitmap image;
        ASSERT_TRUE(vork::makeBitmap(page.image.width, page.image.height, 1, &image).ok());
        for (uint32_t y = 0; y < image.height; ++y) {
            // Copied pixel by pixel because the two image types are different; in a vork::Bitmap a
            // true pixel is black, and it is set here where the rendered page holds 1.
            for (uint32_t x = 0; x < image.width; ++x) image.setPixel(x, y, page.image.pixel(x, y) == 1);
        }
        harness::writePbm(dir / "page.pbm", image);
        // The file names are the same for each page, so from the second page on --overwrite is
        // needed, here and in the decodes below; without it the tool refuses an output that
        // exists.
        ASSERT_EQ(runTool({"encode", "--overwrite", dir / "page.pbm", dir / "page.vork"}).exitCode, kOk)
            << page.name;
        const harness::Run check = runTool({"info", "--check", dir / "page.vork"});
        EXPECT_EQ(check.exitCode, kOk) << page.name << check.out;
        for (const std::string format : {"png", "tiff", "pbm"}) {
            const std::string out = dir / ("page." + extensionOf(format));
            ASSERT_EQ(runTool({"decode", "--overwrite", dir / "page.vork", out}).exitCode, kOk) << page.name;
            EXPECT_EQ(compareBitmaps(image, readBack(out, format)), "") << page.name << " " << format;
        }
    }
}

// TIFF inputs in the layouts scanners and other tools write; and grey pages of
// several bands (the reader takes about a million pixels at a time, or whole
// strips when they are taller) in both vertical orientations, every row in its
// place.
TEST(Encode, ReadsTiffLayouts) {
    struct Case {
        vork::Bitmap image;
        // All layouts of a case hold the same picture, so whatever the bit depth, the meaning of
        // zero, the compression or the row order in the file, the decoded page has to equal the
        // one image.
        std::vector<harness::TiffLayout> layouts;
    };
    // Each layout gives bits per sample, photometric, compression, orientation and, where present,
    // rows per strip. In the second image 525 rows of 2000 pixels make 1,050,000, so its 1200 rows
    // need more than one band. Strips of 1200 and 700 rows are taller than that band, the latter
    // leaving a last strip of 500, while strips of 300 rows are shorter than it.
    const Case cases[] = {
        {harness::pageImage(83, 29, 11),
         {{1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, ORIENTATION_TOPLEFT},
          {1, PHOTOMETRIC_MINISWHITE, COMPRESSION_PACKBITS, ORIENTATION_BOTLEFT},
          {1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX3, ORIENTATION_TOPLEFT},
          {8, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, ORIENTATION_TOPLEFT},
          {8, PHOTOMETRIC_MINISWHITE, COMPRESSION_NONE, ORIENTATION_BOTLEFT}}},
        {harness::pageImage(2000, 1200, 5),  // 525 rows a band
         {{8, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, ORIENTATION_TOPLEFT},
          {8, PHOTOMETRIC_MINISWHITE, COMPRESSION_NONE, ORIENTATION_BOTLEFT},
          {8, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, ORIENTATION_TOPLEFT, 1200},
          {8, PHOTOMETRIC_MINISWHITE, COMPRESSION_LZW, ORIENTATION_BOTLEFT, 300},
          {8, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, ORIENTATION_BOTLEFT, 700}}},
    };
    Scratch dir;
    // Counts on across both images, so that no name comes twice in the shared folder and encode
    // never meets an output that already exists.
    int index = 0;
    for (const Case& c : cases) {
        for (const harness::TiffLayout& layout : c.layouts) {
            const std::string name = "layout" + std::to_string(index++);
            harness::writeTiff(dir / (name + ".tif"), c.image, layout);
            const harness::Run run = runTool({"encode", dir / (name + ".tif"), dir / (name + ".vork")});
            ASSERT_EQ(run.exitCode, kOk) << name << ": " << run.err;
            vork::Bitmap decoded;
            ASSERT_TRUE(vork::decodeFile(dir / (name + ".vork"), {}, &decoded, nullptr).ok());
            EXPECT_EQ(compareBitmaps(c.image, decoded), "") << name;
        }
    }
}

// A band holds whole strips (a band shorter than a strip would decode the strip
// again for each band in it): one strip of a whole page needs a band of the
// page, which the memory bound refuses, while strips of 8 rows decode.
TEST(Encode, TiffStripsTallerThanTheBoundAreRefused) {
    Scratch dir;
    const vork::Bitmap image = harness::pageImage(2048, 2048, 7);
    // At one byte a pixel the single strip of 2048 rows is 2048 * 2048 bytes, 4 MiB or a quarter
    // of the limit before anything else is counted, while a strip of 8 rows is only 16 KiB. The
    // image and the limit are the same in both passes, so the strip height alone decides the
    // outcome.
    for (const uint32_t rows : {2048u, 8u}) {
        const std::string name = "strips" + std::to_string(rows);
        harness::writeTiff(dir / (name + ".tif"), image,
                           {8, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, ORIENTATION_TOPLEFT, rows});
        const harness::Run run = runTool({"encode", "--max-memory", "16MiB", dir / (name + ".tif"),
                                          dir / (name + ".vork")});
        if (rows == 2048) {
            EXPECT_EQ(run.exitCode, kOverMemoryLimit) << run.err;
            EXPECT_NE(run.err.find("strips of 2048 rows"), std::string::npos) << run.err;
            // A refused page has no output to decode, so the comparison below is for the short
            // strips only.
            continue;
        }
        ASSERT_EQ(run.exitCode, kOk) << run.err;
        vork::Bitmap decoded;
        ASSERT_TRUE(vork::decodeFile(dir / (name + ".vork"), {}, &decoded, nullptr).ok());
        EXPECT_EQ(compareBitmaps(image, decoded), "");
    }
}

TEST(Decode, TiffIsGroup4MinIsWhite) {
    Scratch dir;
    harness::writeBytes(dir / "a.vork", vorkFile(harness::pageImage(64, 16, 3)));
    // The name a.data says nothing about a format, so this also shows that --format decides when
    // the extension cannot.
    ASSERT_EQ(runTool({"decode", dir / "a.vork", dir / "a.data", "--format", "tiff"}).exitCode, kOk);
    harness::TiffFacts facts;
    // The pixels that readTiff returns are dropped here; the call is made for the tags it puts
    // into facts.
    harness::readTiff(dir / "a.data", &facts);
    EXPECT_EQ(facts.compression, COMPRESSION_CCITTFAX4);
    EXPECT_EQ(facts.photometric, PHOTOMETRIC_MINISWHITE);
    EXPECT_EQ(facts.bitsPerSample, 1);
}

// The tool writes PDFs through its PDF module, loaded on first use: without the
// module a PDF fails with a word that names it and leaves nothing, and the other
// formats, which never load it, are written as ever.
TEST(Decode, PdfWithoutItsModuleFailsAndNamesIt) {
    Scratch dir;
    harness::writeBytes(dir / "a.vork", vorkFile(harness::pageImage(64, 16, 3)));
    // This text goes in front of the command in the shell, so it has to end in a space to be an
    // environment assignment for that one run. The path lies in the fresh folder, where no none.so
    // exists.
    const std::string missing = "VORK_PDF_MODULE=" + (dir / "none.so") + " ";
    const harness::Run pdf = runTool({"decode", dir / "a.vork", dir / "a.pdf"}, missing);
    // Only failure as such is pinned here, not a particular exit code; the message and the absent
    // output carry the rest of the check.
    EXPECT_NE(pdf.exitCode, kOk);
    EXPECT_NE(pdf.err.find("vork-pdf.so"), std::string::npos) << pdf.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "a.pdf"));
    EXPECT_EQ(runTool({"decode", dir / "a.vork", dir / "a.tif"}, missing).exitCode, kOk);
    // The same page becomes a PDF once the variable is gone, which ties the failure above to the
    // module and not to the page or the folder.
    EXPECT_EQ(runTool({"decode", dir / "a.vork", dir / "b.pdf"}).exitCode, kOk);
}

// The tool loads libpng, libtiff (and the libraries under it) and its PDF module
// only when a run writes or reads what needs them, so that `vork info` and `vork
// check` start without them; the loader's own log (LD_DEBUG=files) says what each
// run loads. The outputs themselves are checked by the round-trip tests.
TEST(Decode, LoadsEachImageLibraryOnlyWhenItIsUsed) {
    Scratch dir;
    const std::string page = dir / "a.vork";
    harness::writeBytes(page, vorkFile(harness::pageImage(64, 16, 3)));
    // The first two needles stop before the version, so they match whichever libpng or libtiff is
    // installed. The module's needle has no file= in front, so it matches with a folder before the
    // name as well.
    const std::string png = "file=libpng", tiff = "file=libtiff", pdf = "vork-pdf.so";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> loads, loadsNot;
    };
    // The order counts: the last case encodes the a.png that an earlier case has written, so the
    // PNG decode must stay ahead of it.
    for (const Case& c : std::vector<Case>{
             {{"info", page}, {}, {png, tiff, pdf}},
             {{"info", page, "--check", "--json"}, {}, {png, tiff, pdf}},
             {{"check", page}, {}, {png, tiff, pdf}},
             {{"decode", page, dir / "a.pbm"}, {}, {png, tiff, pdf}},
             {{"decode", page, dir / "a.png"}, {png}, {tiff, pdf}},
             {{"decode", page, dir / "a.tif"}, {tiff}, {png, pdf}},
             {{"decode", page, dir / "a.pdf"}, {pdf}, {}},  // and whatever the module needs
             {{"encode", dir / "a.png", dir / "b.vork"}, {png}, {tiff, pdf}},
         }) {
        // The loader writes its log to standard error, mixed with the tool's own messages, so
        // run.err is searched for names here and cannot be expected to be empty.
        const harness::Run run = runTool(c.args, "LD_DEBUG=files ");
        const std::string what = c.args[0] + " " + c.args.back();
        ASSERT_EQ(run.exitCode, kOk) << what << ": " << run.err;
        for (const std::string& library : c.loads) {
            EXPECT_NE(run.err.find(library), std::string::npos) << what << " does not load " << library;
        }
        for (const std::string& library : c.loadsNot) {
            EXPECT_EQ(run.err.find(library), std::string::npos) << what << " loads " << library;
        }
    }
}

// Grey and colour inputs are thresholded; transparency counts as white.
TEST(Encode, ThresholdsGreyPng) {
    Scratch dir;
    const uint32_t width = 40, height = 6;
    std::vector<uint8_t> grey(width * height);
    // As 37 is odd, its multiples modulo 256 do not repeat within these 240 pixels, so 240
    // different levels occur, with both sides of the threshold among them: pixel 231 gets 8547 %
    // 256 = 99 and pixel 148 gets 5476 % 256 = 100.
    for (uint32_t i = 0; i < grey.size(); ++i) grey[i] = uint8_t((i * 37) % 256);
    harness::writeGreyPng(dir / "grey.png", width, height, grey);
    const harness::Run run =
        runTool({"encode", dir / "grey.png", dir / "g.vork", "--threshold", "100"});
    ASSERT_EQ(run.exitCode, kOk) << run.err;
    // The encode succeeds and still says on standard error that the input had grey levels, so
    // thresholding does not happen silently.
    EXPECT_NE(run.err.find("grey levels"), std::string::npos) << run.err;

    vork::Bitmap expected;
    ASSERT_TRUE(vork::makeBitmap(width, height, 1, &expected).ok());
    for (uint32_t i = 0; i < grey.size(); ++i) {
        // The comparison is strict: a level of 99 turns black and 100 stays white. The index runs
        // along the rows, so pixel 231 lies at x = 31, y = 5 and pixel 148 at x = 28, y = 3.
        if (grey[i] < 100) expected.setPixel(i % width, i / width, true);
    }
    vork::Bitmap decoded;
    ASSERT_TRUE(vork::decodeFile(dir / "g.vork", {}, &decoded, nullptr).ok());
    EXPECT_EQ(compareBitmaps(expected, decoded), "");
}

TEST(Encode, RefusesWhatItCannotCode) {
    Scratch dir;
    harness::writeBytes(dir / "text.pbm", {'h', 'e', 'l', 'l', 'o'});
    // A well-formed grey map of 2 x 2 pixels with its four samples, so the refusal is about the
    // kind of image and not about damaged data; that is why its exit code differs from that of
    // text.pbm.
    harness::writeBytes(dir / "grey.pgm", {'P', '5', '\n', '2', ' ', '2', '\n', '2', '5', '5', '\n',
                                           0, 1, 2, 3});
    harness::writeBytes(dir / "wide.pbm", {'P', '4', '\n', '7', '0', '0', '0', '0', ' ', '1', '\n'});
    {
        std::vector<uint8_t> wide = harness::readBytes(dir / "wide.pbm");
        // A row of 70000 pixels takes 8750 bytes and the body gets 8751 zero bytes, so the file is
        // long enough for its header and only the width can be the reason for the refusal.
        wide.resize(wide.size() + 70000 / 8 + 1, 0);
        harness::writeBytes(dir / "wide.pbm", wide);
    }
    struct Case {
        const char* file;
        int exitCode;
        const char* message;
    };
    // Three kinds of failure have three codes: a file that cannot be opened, one that is not what
    // its name says, and one that reads well but holds an image VORK cannot code.
    const Case cases[] = {
        {"missing.pbm", kUnreadable, "No such file"},
        {"missing.png", kUnreadable, "No such file"},
        {"text.pbm", kInvalid, "not a PBM file"},
        {"grey.pgm", kCannotEncode, "not bilevel"},
        {"wide.pbm", kCannotEncode, "at most 65535"},
    };
    for (const Case& c : cases) {
        const harness::Run run = runTool({"encode", dir / c.file, dir / "out.vork"});
        EXPECT_EQ(run.exitCode, c.exitCode) << c.file << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.file << ": " << run.err;
        // Asked after each case because all of them name the same output: a file left by one would
        // otherwise be blamed on a later one.
        EXPECT_FALSE(fs::exists(dir / "out.vork")) << c.file;
    }
    // The exact listing also rules out a temporary file under some other name, which the check for
    // out.vork alone would miss.
    EXPECT_EQ(harness::listFiles(dir.path()),
              (std::vector<std::string>{"grey.pgm", "text.pbm", "wide.pbm"}));
}

// A TIFF's coded strips bound its pixels before anything is allocated (libtiff's
// strip buffers included): one strip of ten coded bytes for an 8-bit image of 3.6
// gigapixels is refused as too short, with no memory limit to stop it first.
TEST(Encode, RefusesTiffPixelsItsStripsCannotHold) {
    Scratch dir;
    TIFF* tiff = TIFFOpen((dir / "grey.tif").c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    // TIFFSetField takes variable arguments, so the compiler converts nothing: the u suffix makes
    // the values the unsigned 32-bit type that libtiff reads for the width, the length and the
    // rows per strip.
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 60000u);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 60000u);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 60000u);
    uint8_t coded[10] = {0x80};
    // A raw strip is stored as it is given, without going through the coder, which is how ten
    // bytes can stand for 60000 * 60000 = 3,600,000,000 samples. The return value is the number of
    // bytes written.
    ASSERT_EQ(TIFFWriteRawStrip(tiff, 0, coded, sizeof coded), 10);
    // Closing writes the directory with the tags, so it has to come before the tool opens the
    // file.
    TIFFClose(tiff);
    const harness::Run run = runTool({"encode", "--max-memory", "0", dir / "grey.tif", dir / "out.vork"});
    // The code is that of invalid data and not that of the memory limit, since the file
    // contradicts itself however much memory there is.
    EXPECT_EQ(run.exitCode, kInvalid) << run.err;
    EXPECT_NE(run.err.find("too short for the 60000 x 60000 pixels"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir / "out.vork"));
}

// ---------------------------------------------------------------- info

class InfoTest : public testing::Test {
protected:
    // Lays out one file for each outcome that info and decode tell apart: whole, cut in the middle
    // of the rows, without the magic, cut within the header, and invalid. The decode failure tests
    // further down use the same set, so changing a file here moves their expectations too, the
    // exact folder listing among them.
    void SetUp() override {
        image = harness::pageImage(120, 90, 7);
        good = vorkFile(image);
        harness::writeBytes(dir / "good.vork", good);
        std::vector<uint8_t> cut(good.begin(), good.begin() + long(good.size() / 2));
        harness::writeBytes(dir / "cut.vork", cut);
        harness::writeBytes(dir / "garbage.vork", std::vector<uint8_t>(100, 0x5A));
        // The magic is there, so the file counts as VORK, but only two bytes follow it; that makes
        // it truncated where garbage.vork is invalid.
        harness::writeBytes(dir / "short.vork", {'V', 'O', 'R', 'K', 0, 0});
        harness::writeBytes(dir / "invalid.vork", harness::invalidVorkFile());
    }
    // gtest builds a new fixture object for each test, so every test starts with a folder of its
    // own and may add files to it.
    Scratch dir;
    vork::Bitmap image;
    std::vector<uint8_t> good;
};

TEST_F(InfoTest, ReportsTheHeaderAsTheProbeDoes) {
    const harness::Run run = runTool({"info", dir / "good.vork"});
    ASSERT_EQ(run.exitCode, kOk) << run.err;
    // The image size counts padded rows: 120 pixels need 15 bytes, each row takes 16, and 16 * 90
    // = 1440. The orientation, palette, escape width and variant are what the encoder chooses when
    // given default options, so a change of those defaults shows up here.
    for (const char* line : {"format:       31 (VORK Proprietary)", "width:        120",
                             "height:       90", "image size:   1440 bytes",
                             "orientation:  4, top-down", "palette:      0 = black, 1 = white",
                             "escape width: 3", "variant:      2"}) {
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    }
}

TEST_F(InfoTest, CheckTellsCompleteTruncatedAndInvalid) {
    struct Case {
        const char* file;
        int exitCode;
        std::vector<std::string> says;
    };
    // The row where the data ends depends on how the page was coded, so the texts stop at "in row
    // " and leave the number open. A case may list several pieces, each of which must appear, in
    // no checked order.
    const Case cases[] = {
        {"good.vork", kOk, {"check:        complete, result 1, 90 of 90 rows decoded"}},
        {"cut.vork", kTruncated, {"check:        truncated, result 1, data ends early in row "}},
        {"invalid.vork", kInvalid, {"check:        invalid, result 0, invalid", " in row "}},
        {"garbage.vork", kInvalid, {"not a VORK file (no VORK magic)"}},
        {"short.vork", kTruncated, {"short.vork: truncated (data ends early in the header"}},
    };
    for (const Case& c : cases) {
        const harness::Run run = runTool({"info", "--check", dir / c.file});
        EXPECT_EQ(run.exitCode, c.exitCode) << c.file << "\n" << run.out << run.err;
        for (const std::string& text : c.says) {
            // Looked for in standard output even for the bad files: what info finds out about a
            // file is its listing, not an error message on the side.
            EXPECT_NE(run.out.find(text), std::string::npos) << c.file << "\n" << run.out;
        }
    }
}

TEST_F(InfoTest, SeveralFilesExitWithTheWorst) {
    EXPECT_EQ(runTool({"info", dir / "good.vork", dir / "good.vork"}).exitCode, kOk);
    // The cut file comes first and the good one last, so an exit code taken from the last file
    // alone would fail here.
    EXPECT_EQ(runTool({"info", "--check", dir / "cut.vork", dir / "good.vork"}).exitCode, kTruncated);
    EXPECT_EQ(runTool({"info", "--check", dir / "cut.vork", dir / "garbage.vork"}).exitCode, kInvalid);
    // A missing file outranks one that is not VORK: 3 stands before 4 in the tool's ranking, and 4
    // before 7, which the line above relies on. The missing file is in the middle, so the run has
    // to go on past it to show the last one.
    const harness::Run run = runTool({"info", dir / "garbage.vork", dir / "nope.vork", dir / "good.vork"});
    EXPECT_EQ(run.exitCode, kUnreadable);
    EXPECT_NE(run.out.find("width:        120"), std::string::npos) << "later files are still shown";
}

// ---------------------------------------------------------------- decode failures

TEST_F(InfoTest, TruncatedFileIsDecodedAsFarAsItGoesWithPartial) {
    const harness::Run run = runTool({"decode", "--partial", dir / "cut.vork", dir / "cut.png"});
    ASSERT_EQ(run.exitCode, kTruncated) << run.err;
    EXPECT_NE(run.err.find("written as partial"), std::string::npos) << run.err;
    vork::DecodeResult result;
    vork::Bitmap viaLibrary;
    // The library calls a cut page ok and reports the damage in the result only. The tool's
    // message and picture are then measured against these row counts.
    EXPECT_TRUE(vork::decodeFile(dir / "cut.vork", {}, &viaLibrary, &result).ok());
    ASSERT_TRUE(result.truncated());
    // Guards the loop below: with no intact rows, or with all of them intact, one of its two
    // comparisons would have nothing to look at.
    ASSERT_GT(result.rowsIntact, 10u);
    ASSERT_LT(result.rowsIntact, image.height);
    // Rows are counted from zero, so the number of intact rows is also the number of the first
    // damaged one: with 40 intact, rows 0 to 39 are good and the message names row 40.
    EXPECT_NE(run.err.find("data ends early in row " + std::to_string(result.rowsIntact) + " of 90"),
              std::string::npos)
        << run.err;
    const vork::Bitmap written = harness::readPng(dir / "cut.png");
    // Rows before the one where the data ran out are the image's; rows the decoder
    // never delivered are white (palette index 1 here).
    for (uint32_t y = 0; y < image.height; ++y) {
        for (uint32_t x = 0; x < image.width; ++x) {
            // Rows from rowsIntact up to, but not including, rowsDecoded fall into neither branch:
            // they were delivered but may be damaged, so nothing is promised about their pixels.
            if (y < result.rowsIntact) {
                ASSERT_EQ(written.pixel(x, y), image.pixel(x, y)) << x << ", " << y;
            } else if (y >= result.rowsDecoded) {
                ASSERT_FALSE(written.pixel(x, y)) << x << ", " << y;
            }
        }
    }
}

TEST_F(InfoTest, FailedDecodeLeavesNoFileAndKeepsAnOldOne) {
    harness::writeBytes(dir / "old.png", {'o', 'l', 'd'});
    struct Case {
        const char* input;
        const char* output;
        int exitCode;
    };
    // The fifth case fails on its input while old.png exists, and the last has a good input but no
    // folder to write to, so decode is not expected to create folders as convert does.
    const Case cases[] = {
        {"garbage.vork", "new.png", kInvalid},
        {"invalid.vork", "new.tif", kInvalid},
        {"short.vork", "new.pbm", kTruncated},  // the magic, then the end: cut off
        {"missing.vork", "new.png", kUnreadable},
        {"invalid.vork", "old.png", kInvalid},
        {"good.vork", "no-such-folder/new.png", kCannotWrite},
    };
    for (const Case& c : cases) {
        // --overwrite too: a failed decode keeps the old file even then.
        const harness::Run run = runTool({"decode", "--overwrite", dir / c.input, dir / c.output});
        EXPECT_EQ(run.exitCode, c.exitCode) << c.input << ": " << run.err;
        EXPECT_NE(run.err, "") << c.input;
    }
    EXPECT_EQ(harness::readBytes(dir / "old.png"), (std::vector<uint8_t>{'o', 'l', 'd'}));
    // Just the five inputs and old.png: no new output and no temporary from any of the six runs.
    EXPECT_EQ(harness::listFiles(dir.path()),
              (std::vector<std::string>{"cut.vork", "garbage.vork", "good.vork", "invalid.vork",
                                        "old.png", "short.vork"}));
}

TEST(Decode, OutputIntoAFolderOrUnwritablePlaceFailsCleanly) {
    Scratch dir;
    harness::writeBytes(dir / "a.vork", vorkFile(harness::pageImage(30, 10, 1)));
    // A folder already has the output's name, so the decode must neither write into it nor put a
    // file in its place.
    fs::create_directory(dir / "taken.png");
    const harness::Run run = runTool({"decode", dir / "a.vork", dir / "taken.png"});
    EXPECT_EQ(run.exitCode, kCannotWrite) << run.err;
    EXPECT_TRUE(fs::is_directory(dir / "taken.png"));
    // The listing names files and leaves out folders, so taken.png does not appear although it is
    // still there.
    EXPECT_EQ(harness::listFiles(dir.path()), (std::vector<std::string>{"a.vork"}));
}

// A write that fails halfway (the file size limit here, as a full disk would) leaves
// neither the output nor its temporary file, in a single decode as in a batch.
TEST(Decode, WriteFailingHalfwayLeavesNothing) {
    Scratch dir;
    harness::writeBytes(dir / "a.vork", vorkFile(harness::pageImage(1200, 900, 2)));
    // 8 blocks of at most 1 KB; with the signal ignored, the write fails with EFBIG.
    const std::string limit = "ulimit -f 8 && trap '' XFSZ && ";
    // The PBM has 150 bytes a row for 900 rows, 135,000 bytes, against a limit of about 8 KB, so
    // the write is sure to stop partway. An ignored signal stays ignored in a program the shell
    // starts, so the tool sees the failed write instead of being killed.
    harness::Run run = runTool({"decode", dir / "a.vork", dir / "a.pbm"}, limit);
    EXPECT_EQ(run.exitCode, kCannotWrite) << run.err;
    EXPECT_NE(run.err.find(dir / "a.pbm" + ": cannot write: File too large"), std::string::npos) << run.err;

    fs::create_directory(dir / "in");
    fs::copy_file(dir / "a.vork", dir / "in/b.vork");
    run = runTool({"convert", dir / "in", "--to", dir / "out", "--format", "tiff", "-q"}, limit);
    EXPECT_EQ(run.exitCode, kCannotWrite) << run.out << run.err;
    // In a batch the failure is one entry in the summary on standard output, under the name of the
    // source file, whereas the single decode names the output on standard error.
    EXPECT_NE(run.out.find("failed: 1\n  " + (dir / "in/b.vork") + ": cannot write"), std::string::npos)
        << run.out;
    // The source copy made above is expected here; the output folder may exist but must hold no
    // file.
    EXPECT_EQ(harness::listFiles(dir.path()), (std::vector<std::string>{"a.vork", "in/b.vork"}));
}

// ---------------------------------------------------------------- arguments

TEST(Arguments, BadOnesExitWithTheUsageCode) {
    Scratch dir;
    harness::writeBytes(dir / "a.vork", vorkFile(harness::pageImage(30, 10, 1)));
    // Each entry breaks one rule: no subcommand or an unknown one, a missing path or option, or a
    // value out of range or malformed. Shards count from 1, so 0/2 is as wrong as 3/2. The encode
    // cases name an a.pbm that does not exist and still expect the usage code, so arguments must
    // be checked before files are opened.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"info"},
        {"decode"},
        {"decode", "-"},
        {"decode", dir / "a.vork", dir / "a.png", "--dpi", "0"},
        {"decode", dir / "a.vork", dir / "a.png", "--dpi", "300x"},
        {"convert", dir / "a.vork", "--to", dir / "out", "--format", "png", "--shard", "3/2"},
        {"convert", dir / "a.vork", "--to", dir / "out", "--format", "png", "--shard", "0/2"},
        {"convert", "--to", dir / "out", "--format", "png"},
        {"decode", dir / "a.vork", dir / "a.jpg"},
        {"decode", dir / "a.vork", dir / "a.png", "--format", "gif"},
        {"encode", dir / "a.pbm", dir / "b.vork", "--variant", "70000"},
        {"encode", dir / "a.pbm", dir / "b.vork", "--escape-width", "4"},
        {"encode", dir / "a.pbm", dir / "b.vork", "--black-index", "2"},
        {"convert", dir / "a.vork", "--format", "png"},
        {"convert", dir / "a.vork", "--to", dir / "out", "--format", "png", "--jobs", "0"},
    };
    for (const auto& args : cases) {
        const harness::Run run = runTool(args);
        std::string shown;
        for (const std::string& a : args) shown += a + " ";
        EXPECT_EQ(run.exitCode, kUsage) << shown << "\n" << run.err;
    }
    // Several of the cases name a real input and a writable output, so this shows that a refused
    // command line starts no work.
    EXPECT_EQ(harness::listFiles(dir.path()), (std::vector<std::string>{"a.vork"}));
}

// A run that names its subcommand sets up that one alone; `vork --help` sets up
// all of them and lists them, and only it shows the tool's own footer.
TEST(Arguments, EverySubcommandHasHelp) {
    // Written by hand, so a new subcommand is covered only once it is added here.
    const char* const commands[] = {"info", "check", "decode", "encode", "convert", "merge", "verify"};
    const std::string toolFooter = "Exit codes (a run over several files";
    for (const char* command : commands) {
        const harness::Run run = runTool({command, "--help"});
        EXPECT_EQ(run.exitCode, kOk) << command;
        EXPECT_NE(run.out.find(std::string("Usage: vork ") + command), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find(toolFooter), std::string::npos) << run.out;
    }
    const harness::Run run = runTool({"--help"});
    EXPECT_EQ(run.exitCode, kOk);
    EXPECT_NE(run.out.find(toolFooter), std::string::npos);
    EXPECT_NE(run.out.find("flipped vertically"), std::string::npos);
    for (const char* command : commands) {
        // The line break and indent in front and the space behind pin an entry of the command
        // list; a name merely mentioned in running text would not match.
        EXPECT_NE(run.out.find(std::string("\n  ") + command + " "), std::string::npos) << command << "\n" << run.out;
    }
}

// ---------------------------------------------------------------- batches

class Batch : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(src / "2019" / "march");
        // The sizes grow from 90 x 40 to 155 x 75, no two alike, so an output made from the wrong
        // source fails the comparison by its size alone. The last image is not written here; the
        // collision test uses it for its extra files.
        for (int i = 0; i < 6; ++i) {
            images.push_back(harness::pageImage(90 + i * 13, 40 + i * 7, 100 + i));
        }
        harness::writeBytes(src / "p0.vork", vorkFile(images[0]));
        // The upper-case extension has to be recognised too, and the output still gets the plain
        // name p1.png.
        harness::writeBytes(src / "2019" / "p1.VORK", vorkFile(images[1]));
        harness::writeBytes(src / "2019" / "march" / "p2.vork", vorkFile(images[2]));
        // A VORK file without the extension is found by its magic.
        harness::writeBytes(src / "2019" / "march" / "scan-0003", vorkFile(images[3]));
        std::vector<uint8_t> cut = vorkFile(images[4]);
        cut.resize(cut.size() * 2 / 3);
        harness::writeBytes(src / "2019" / "cut.vork", cut);
        // Its extension makes this an input, which then fails for want of the magic. The text file
        // below has neither extension nor magic, so it is left alone and not counted: six inputs
        // in the folder, not seven.
        harness::writeBytes(src / "2019" / "bad.vork", std::vector<uint8_t>(64, 0x33));
        harness::writeBytes(src / "2019" / "notes.txt", {'h', 'i'});
    }
    Scratch dir;
    // Initialised from dir, as out is, so dir has to stay declared above both: members are built
    // in the order of their declaration.
    fs::path src = dir.path() / "src";
    fs::path out = dir.path() / "out";
    std::vector<vork::Bitmap> images;
};

TEST_F(Batch, OneBadFileNeverStopsTheBatch) {
    // The outputs are named by their path below the source folder, so the subfolders come back
    // under out, which does not exist before the run.
    const harness::Run run =
        runTool({"convert", src.string() + "/", "--to", out.string(), "--format", "png", "--jobs", "3"});
    // The worst file decides: not VORK (4) outranks cut off (7).
    EXPECT_EQ(run.exitCode, kInvalid) << run.out << run.err;
    EXPECT_NE(run.out.find("converted: 4 of 6 files"), std::string::npos) << run.out;
    // The failures are expected in one fixed order, bad.vork before cut.vork, although three jobs
    // may finish in another.
    EXPECT_NE(run.out.find("failed: 2\n  " + (src / "2019" / "bad.vork").string() +
                           ": not-vork: no VORK magic\n  " + (src / "2019" / "cut.vork").string() +
                           ": truncated: data ends early"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("not VORK, left alone: 1\n  " + (src / "2019" / "notes.txt").string()),
              std::string::npos)
        << run.out;
    // Not a terminal: one plain line per file.
    EXPECT_NE(run.err.find("[6/6] "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("FAILED " + (src / "2019" / "bad.vork").string()), std::string::npos);

    // The cut file has no output here: without --partial, a truncated page is a failure like any
    // other.
    EXPECT_EQ(harness::listFiles(out),
              (std::vector<std::string>{"2019/march/p2.png",
                                        "2019/march/scan-0003.png", "2019/p1.png", "p0.png"}));
    const std::pair<const char*, int> made[] = {
        {"p0.png", 0}, {"2019/p1.png", 1}, {"2019/march/p2.png", 2}, {"2019/march/scan-0003.png", 3}};
    for (const auto& [name, index] : made) {
        EXPECT_EQ(compareBitmaps(images[std::size_t(index)], harness::readPng((out / name).string())), "")
            << name;
    }
}

TEST_F(Batch, AllGoodFilesExitZeroInEveryFormat) {
    // With the two failing inputs gone, notes.txt remains, so this also shows that a file left
    // alone does not spoil an exit code of 0.
    fs::remove(src / "2019" / "bad.vork");
    fs::remove(src / "2019" / "cut.vork");
    for (const char* format : {"tiff", "pbm"}) {
        // A folder for each format, so that the exact listing below does not meet the outputs of
        // the other pass.
        const fs::path to = out / format;
        // One source is a file and the other a folder: the file goes in under its bare name and
        // the folder's contents by their path below it, so p0 and p1 end up side by side and march
        // keeps its level.
        const harness::Run run = runTool({"convert", (src / "p0.vork").string(), (src / "2019").string() + "/",
                                       "--to", to.string(), "--format", format, "-q"});
        EXPECT_EQ(run.exitCode, kOk) << run.out << run.err;
        EXPECT_EQ(run.err, "");
        const std::string ext = extensionOf(format);
        EXPECT_EQ(harness::listFiles(to),
                  (std::vector<std::string>{"march/p2." + ext, "march/scan-0003." + ext,
                                            "p0." + ext, "p1." + ext}));
        EXPECT_EQ(compareBitmaps(images[2], readBack((to / "march" / ("p2." + ext)).string(), format)),
                  "");
    }
}

// Names never lead out of the output folder; two sources for one output name are
// not allowed to overwrite each other; the output folder is not read as input.
TEST_F(Batch, OutputsStayInTheOutputFolderAndNeverCollide) {
    fs::create_directories(dir.path() / "other");
    harness::writeBytes((dir.path() / "other" / "p0.vork").string(), vorkFile(images[5]));
    const fs::path to = src / "converted";
    // The path climbs out of src with a double dot, and its file has the same name as the first
    // source. Both would become p0.pbm in the output folder, whose place the first source has
    // already taken.
    const std::string relativeOutside = (src / ".." / "other" / "p0.vork").string();
    const harness::Run run = runTool({"convert", (src / "p0.vork").string(), relativeOutside, "--to",
                                   to.string(), "--format", "pbm", "-q"});
    // The refused collision counts as a failure to write, and the first source is still converted.
    EXPECT_EQ(run.exitCode, kCannotWrite) << run.out;
    EXPECT_NE(run.out.find("converted: 1 of 2"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("is already made from " + (src / "p0.vork").string()), std::string::npos)
        << run.out;
    EXPECT_EQ(harness::listFiles(to), (std::vector<std::string>{"p0.pbm"}));
    EXPECT_FALSE(fs::exists(dir.path() / "other" / "p0.pbm"));

    // Converting the source folder into a folder inside it reads none of the outputs.
    harness::writeBytes((to / "stray.vork").string(), vorkFile(images[5]));
    // The source folder now holds the six inputs of the fixture and, below the output folder,
    // stray.vork. A count of 7 would mean that the output folder had been read. The exit code is
    // not checked, as the bad and cut files fail in any case.
    const harness::Run again =
        runTool({"convert", src.string(), "--to", to.string(), "--format", "pbm", "-q"});
    EXPECT_NE(again.out.find("of 6 files"), std::string::npos) << again.out;
}

TEST_F(Batch, MissingSourcesAreFailuresAndUnwritableOutputIsItsOwnCode) {
    const harness::Run run = runTool({"convert", (src / "p0.vork").string(), (dir.path() / "nowhere").string(),
                                   "--to", out.string(), "--format", "png", "-q"});
    // The good source does not soften the code: a source that does not exist counts as unreadable.
    EXPECT_EQ(run.exitCode, kUnreadable);
    EXPECT_NE(run.out.find("nowhere: no such file or folder"), std::string::npos) << run.out;

    // A plain file where the output folder should be, so the folder cannot be made.
    harness::writeBytes((dir.path() / "plain-file").string(), {'x'});
    const harness::Run blocked = runTool({"convert", (src / "p0.vork").string(), "--to",
                                       (dir.path() / "plain-file").string(), "--format", "png"});
    EXPECT_EQ(blocked.exitCode, kCannotWrite) << blocked.err;
}


// The escape width: auto by default, 6 only for a page with a run that 3 bits
// cannot spell (a run of 4129 white pixels after a few changes, as a 600 dpi row
// holds), and a width given is kept: 3 then refuses that page.
TEST(EncodeEscapeWidth, AutoUnlessGiven) {
    Scratch dir;
    struct Case {
        uint32_t width;
        std::vector<std::string> option;
        int exitCode;
        const char* written;
    };
    // The long white run is the width less 20 pixels: 3 white and 2 black before it and 15 black
    // after it. A width of 4149 gives the run of 4129 that needs 6 bits, and 4128 gives 4108,
    // which 3 bits can still spell. The last case shows that a wider setting is kept even where it
    // is not needed.
    const Case cases[] = {
        {4128, {}, kOk, "escape width: 3"},
        {4149, {}, kOk, "escape width: 6"},
        {4149, {"--escape-width", "auto"}, kOk, "escape width: 6"},
        {4149, {"--escape-width", "3"}, kCannotEncode, ""},
        {4128, {"--escape-width", "6"}, kOk, "escape width: 6"},
    };
    for (const Case& c : cases) {
        // An option list is either empty or a name with its value, so element 1 is read only when
        // there is one.
        SCOPED_TRACE(testing::Message() << c.width << " wide " << (c.option.empty() ? "" : c.option[1]));
        // White, then 3 white, 2 black, white to 15 black at the end.
        vork::Bitmap image;
        ASSERT_TRUE(vork::makeBitmap(c.width, 2, 1, &image).ok());
        // Zero is white, and the fill covers the padding at the end of the rows too, which matters
        // for the comparison of raw bytes at the end.
        std::fill(image.pixels.begin(), image.pixels.end(), 0);
        // Adding one stride puts the marks into the second row, and the first stays white. The
        // leftmost pixel is the highest bit: pixels 3 and 4 set 0x10 and 0x08, so the first byte
        // of the row becomes 0x18.
        auto black = [&](uint32_t x) { image.pixels[image.stride + x / 8] |= uint8_t(0x80 >> (x % 8)); };
        black(3);
        black(4);
        for (uint32_t x = c.width - 15; x < c.width; ++x) black(x);
        harness::writePbm(dir / "long.pbm", image);
        std::vector<std::string> args = {"encode", "--overwrite", dir / "long.pbm", dir / "long.vork"};
        args.insert(args.end(), c.option.begin(), c.option.end());
        const harness::Run run = runTool(args);
        ASSERT_EQ(run.exitCode, c.exitCode) << run.err;
        // The refusal has to name the width that would work. Nothing was written for this case, so
        // its empty text is never looked for.
        if (c.exitCode != kOk) {
            EXPECT_NE(run.err.find("escape width of 6"), std::string::npos) << run.err;
            continue;
        }
        const harness::Run info = runTool({"info", dir / "long.vork"});
        EXPECT_NE(info.out.find(c.written), std::string::npos) << info.out;
        ASSERT_EQ(runTool({"decode", "--overwrite", dir / "long.vork", dir / "back.pbm"}).exitCode, kOk);
        // Compares the stored bytes and not pixel by pixel, so the row length and the padding bits
        // have to agree as well.
        EXPECT_EQ(harness::readPbm(dir / "back.pbm").pixels, image.pixels);
    }
}

}  // namespace

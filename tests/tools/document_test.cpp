// PDF and multi-page TIFF documents of VORK pages, checked by real readers:
// poppler's pdfimages and pdfinfo, Ghostscript's renderer, qpdf's checker, img2pdf
// as a reference writer, libtiff's tiffinfo and tiffsplit, and an XML parser for
// the PDF/A metadata. Pages are rendered document pages at 200 and 300 dpi.
#include <gtest/gtest.h>

#include <cmath>
#include <sys/wait.h>
#include <tiffio.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "document_pages.h"
#include "tests/tools/harness.h"
#include "vork/archive/page.h"
#include "vork/archive/pdf_writer.h"
#include "vork/archive/g4.h"
#include "vork/vork.h"

namespace fs = std::filesystem;
using harness::compareBitmaps;
using harness::runTool;
using harness::Scratch;

namespace {

using namespace harness::exitcodes;

std::string quote(const std::string& arg) {
    std::string quoted = "'";
    for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs a program of the system (no shell word splitting) and returns its output.
harness::Run runProgram(const std::vector<std::string>& args) {
    Scratch capture;
    std::string command;
    for (const std::string& arg : args) command += quote(arg) + " ";
    command += ">" + quote(capture / "out") + " 2>" + quote(capture / "err") + " </dev/null";
    const int status = std::system(command.c_str());
    harness::Run run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    const std::vector<uint8_t> out = harness::readBytes(capture / "out");
    const std::vector<uint8_t> err = harness::readBytes(capture / "err");
    run.out.assign(out.begin(), out.end());
    run.err.assign(err.begin(), err.end());
    return run;
}

// A PBM with comments in its header (Ghostscript's, a partial page's note),
// which the harness reader does not take.
vork::Bitmap readCommentedPbm(const std::string& pbm) {
    testsupport::Bitmap read;
    EXPECT_TRUE(testsupport::readPbm(pbm, &read)) << pbm;
    vork::Bitmap bitmap;
    bitmap.width = read.width;
    bitmap.height = read.height;
    bitmap.stride = read.stride;
    bitmap.pixels = read.bits;
    return bitmap;
}

// Page `page` (from 1) of a PDF rendered by Ghostscript at dpi, 1 = black.
vork::Bitmap renderPage(const std::string& pdf, int page, int dpi) {
    Scratch dir;
    const std::string pbm = dir / "page.pbm";
    const harness::Run run = runProgram(
        {"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pbmraw",
         "-r" + std::to_string(dpi), "-dFirstPage=" + std::to_string(page),
         "-dLastPage=" + std::to_string(page), "-sOutputFile=" + pbm, pdf});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return readCommentedPbm(pbm);
}

// The raw strips of every directory of a TIFF, read with libtiff.
std::vector<std::vector<uint8_t>> tiffStrips(const std::string& path) {
    std::vector<std::vector<uint8_t>> strips;
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr) {
        ADD_FAILURE() << "libtiff cannot open " << path;
        return strips;
    }
    do {
        EXPECT_EQ(TIFFNumberOfStrips(tiff), 1u);
        uint64_t* counts = nullptr;
        TIFFGetField(tiff, TIFFTAG_STRIPBYTECOUNTS, &counts);
        std::vector<uint8_t> strip(counts[0]);
        TIFFReadRawStrip(tiff, 0, strip.data(), tmsize_t(strip.size()));
        strips.push_back(std::move(strip));
    } while (TIFFReadDirectory(tiff));
    TIFFClose(tiff);
    return strips;
}

// A rendered document page cut to `width` columns.
vork::Bitmap pageOfWidth(const testsupport::Bitmap& page, uint32_t width) {
    vork::Bitmap bitmap;
    EXPECT_TRUE(vork::makeBitmap(width, page.height, 1, &bitmap).ok());
    for (uint32_t y = 0; y < page.height; ++y) {
        for (uint32_t x = 0; x < width; ++x) bitmap.setPixel(x, y, page.pixel(x, y) != 0);
    }
    return bitmap;
}

struct PageCase {
    const char* name;
    int dpi;
    bool bottomUp;
    vork::PaletteOrder palette;
    uint32_t trim;  // columns cut from the right, for widths that are not whole bytes
};

const PageCase kPageCases[] = {
    {"dpi200_topdown_black0", 200, false, vork::PaletteOrder::blackAtIndex0, 0},
    {"dpi200_bottomup_black1", 200, true, vork::PaletteOrder::blackAtIndex1, 6},
    {"dpi300_topdown_black1_odd", 300, false, vork::PaletteOrder::blackAtIndex1, 1},
    {"dpi300_bottomup_black0_odd", 300, true, vork::PaletteOrder::blackAtIndex0, 3},
};

void PrintTo(const PageCase& c, std::ostream* out) { *out << c.name; }

vork::Bitmap writeSyntheticPage(const std::string& path, uint32_t width, uint32_t height,
                                uint32_t seed, const vork::EncodeOptions& options = {});

// Writes the case's VORK page and returns the image it holds (top row first, 1 = black).
vork::Bitmap writeCasePage(const PageCase& c, const std::string& path, size_t pageIndex = 0) {
    std::string why;
    const std::vector<testsupport::DocumentPage> pages = testsupport::documentPages(c.dpi, 2, &why);
    EXPECT_FALSE(pages.empty()) << why;
    if (pages.empty()) return {};
    const testsupport::Bitmap& page = pages[pageIndex % pages.size()].image;
    const vork::Bitmap image = pageOfWidth(page, page.width - c.trim);
    vork::EncodeOptions options;
    options.orientation = c.bottomUp ? vork::Orientation::bottomUp : vork::Orientation::topDown;
    options.palette = c.palette;
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(vork::encode(image, options, &bytes).ok());
    harness::writeBytes(path, bytes);
    return image;
}

std::string pointsText(uint32_t pixels, int dpi) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", double(pixels) * 72.0 / dpi);
    return text;
}

class PdfPage : public testing::TestWithParam<PageCase> {};

// One page: the PDF's image is the TIFF's strip byte for byte, pdfimages sees it
// as CCITT with the page's size and resolution, Ghostscript renders it (and
// img2pdf's PDF of the TIFF) pixel for pixel as `vork decode` gives, qpdf finds no
// fault and pdfinfo gives the size the resolution makes.
TEST_P(PdfPage, IsTheTiffStripAndRendersPixelExact) {
    const PageCase& c = GetParam();
    Scratch dir;
    const std::string vork = dir / "page.vork";
    const vork::Bitmap image = writeCasePage(c, vork);
    const std::string dpi = std::to_string(c.dpi);
    const std::string pdf = dir / "page.pdf", tif = dir / "page.tif";
    harness::Run run = runTool({"merge", pdf, vork, "--dpi", dpi});
    ASSERT_EQ(run.exitCode, kOk) << run.err;
    run = runTool({"merge", tif, vork, "--dpi", dpi});
    ASSERT_EQ(run.exitCode, kOk) << run.err;
    run = runTool({"decode", vork, dir / "decoded.pbm"});
    ASSERT_EQ(run.exitCode, kOk) << run.err;
    run = runTool({"decode", vork, dir / "decoded.tif"});
    ASSERT_EQ(run.exitCode, kOk) << run.err;
    run = runTool({"decode", vork, dir / "decoded.pdf"});
    ASSERT_EQ(run.exitCode, kOk) << run.err;
    const vork::Bitmap decoded = harness::readPbm(dir / "decoded.pbm");
    EXPECT_EQ(compareBitmaps(image, decoded), "");

    run = runProgram({"pdfimages", "-list", pdf});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::istringstream lines(run.out);
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    std::getline(lines, line);
    std::istringstream fields(line);
    std::string page, num, type, width, height, color, comp, bpc, enc, interp, object, generation,
        xppi, yppi;
    fields >> page >> num >> type >> width >> height >> color >> comp >> bpc >> enc >> interp >>
        object >> generation >> xppi >> yppi;
    EXPECT_EQ(enc, "ccitt") << run.out;
    EXPECT_EQ(width, std::to_string(image.width));
    EXPECT_EQ(height, std::to_string(image.height));
    EXPECT_EQ(xppi, dpi);
    EXPECT_EQ(yppi, dpi);

    run = runProgram({"pdfimages", "-ccitt", pdf, dir / "image"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::vector<uint8_t>> strips = tiffStrips(tif);
    ASSERT_EQ(strips.size(), 1u);
    EXPECT_TRUE(harness::readBytes(dir / "image-000.ccitt") == strips[0])
        << "the PDF's image data differs from the TIFF's strip";
    EXPECT_TRUE(tiffStrips(dir / "decoded.tif") == strips) << "decode's TIFF has another strip";
    run = runProgram({"pdfimages", "-ccitt", dir / "decoded.pdf", dir / "decoded"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(harness::readBytes(dir / "decoded-000.ccitt") == strips[0])
        << "decode's PDF has another image";

    EXPECT_EQ(compareBitmaps(decoded, renderPage(pdf, 1, c.dpi)), "") << "vork's PDF";
    run = runProgram({"img2pdf", "-o", dir / "reference.pdf", tif});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(compareBitmaps(decoded, renderPage(dir / "reference.pdf", 1, c.dpi)), "")
        << "img2pdf's PDF of the TIFF";

    run = runProgram({"qpdf", "--check", pdf});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    run = runProgram({"pdfinfo", pdf});
    EXPECT_NE(run.out.find("Page size:       " + pointsText(image.width, c.dpi) + " x " +
                           pointsText(image.height, c.dpi) + " pts"),
              std::string::npos)
        << run.out;
}

INSTANTIATE_TEST_SUITE_P(Pages, PdfPage, testing::ValuesIn(kPageCases),
                         [](const testing::TestParamInfo<PageCase>& info) { return info.param.name; });

// Several pages of different sizes: the PDF holds them in the order given, each
// page rendered pixel-exact; the multi-page TIFF has one Group 4 directory per
// page with its resolution, and tiffsplit's pages hold the single-page strips.
TEST(Document, PagesInOrderInPdfAndMultiPageTiff) {
    Scratch dir;
    std::vector<std::string> pages;
    std::vector<vork::Bitmap> images;
    for (int i = 0; i < 3; ++i) {
        const PageCase& c = kPageCases[i == 1 ? 1 : 0];
        pages.push_back(dir / ("p" + std::to_string(i) + ".vork"));
        images.push_back(writeCasePage(c, pages.back(), size_t(i)));
    }
    std::vector<std::string> args = {"merge", dir / "doc.pdf"};
    args.insert(args.end(), pages.begin(), pages.end());
    args.insert(args.end(), {"--dpi", "200", "--jobs", "2"});
    harness::Run run = runTool(args);
    ASSERT_EQ(run.exitCode, kOk) << run.err;
    args[1] = dir / "doc.tif";
    run = runTool(args);
    ASSERT_EQ(run.exitCode, kOk) << run.err;

    run = runProgram({"pdfinfo", dir / "doc.pdf"});
    EXPECT_NE(run.out.find("Pages:           3"), std::string::npos) << run.out;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(compareBitmaps(images[size_t(i)], renderPage(dir / "doc.pdf", i + 1, 200)), "")
            << "page " << i + 1;
    }

    run = runProgram({"tiffinfo", dir / "doc.tif"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::size_t directories = 0, g4 = 0, resolutions = 0;
    for (std::size_t at = 0; (at = run.out.find("TIFF Directory", at)) != std::string::npos; ++at) ++directories;
    for (std::size_t at = 0; (at = run.out.find("CCITT Group 4", at)) != std::string::npos; ++at) ++g4;
    for (std::size_t at = 0; (at = run.out.find("Resolution: 200, 200 pixels/inch", at)) != std::string::npos; ++at) {
        ++resolutions;
    }
    EXPECT_EQ(directories, 3u) << run.out;
    EXPECT_EQ(g4, 3u);
    EXPECT_EQ(resolutions, 3u);

    run = runProgram({"tiffsplit", dir / "doc.tif", dir / "split-"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (int i = 0; i < 3; ++i) {
        const std::string single = dir / ("single" + std::to_string(i) + ".tif");
        run = runTool({"merge", single, pages[size_t(i)], "--dpi", "200"});
        ASSERT_EQ(run.exitCode, kOk) << run.err;
        const std::string split = dir / (std::string("split-aa") + char('a' + i) + ".tif");
        EXPECT_TRUE(tiffStrips(split) == tiffStrips(single)) << split;
        EXPECT_EQ(compareBitmaps(images[size_t(i)], harness::readTiff(split)), "") << split;
    }
}

// --pdfa: the structure (output intent with a grey profile, document ID, no
// encryption, an unfiltered XMP stream) read through qpdf's JSON, the XMP packet
// through an XML parser; its title and date are the ones given, as in pdfinfo.
TEST(Document, PdfaMarkersParse) {
    Scratch dir;
    const std::string vork = dir / "page.vork";
    writeCasePage(kPageCases[0], vork);
    const std::string pdf = dir / "archive.pdf";
    const std::string title = "Minutes <1987> & \"letters\" \xC3\xA4";
    harness::Run run = runTool({"merge", pdf, vork, "--dpi", "200", "--pdfa", "--title", title,
                                "--created", "2021-03-04T05:06:07"});
    ASSERT_EQ(run.exitCode, kOk) << run.err;
    run = runProgram({"/usr/bin/python3", VORK_PDF_METADATA_CHECK, pdf});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("part=1\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("conformance=B\n"), std::string::npos);
    EXPECT_NE(run.out.find("title=" + title + "\n"), std::string::npos);
    EXPECT_NE(run.out.find("created=2021-03-04T05:06:07Z\n"), std::string::npos);
    EXPECT_NE(run.out.find("version=1.4\n"), std::string::npos);
    run = runProgram({"pdfinfo", pdf});
    EXPECT_NE(run.out.find("Title:           " + title), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("CreationDate:    Thu Mar  4 05:06:07 2021 UTC"), std::string::npos)
        << run.out;
    run = runProgram({"qpdf", "--check", pdf});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;

    // PDF/A-1 keeps to PDF 1.4's page sizes, 3 to 14400 points: a 15000-pixel
    // page without its resolution is refused, with it the page is 50 inches wide.
    vork::EncodeOptions longRuns;
    longRuns.escapeWidth = 6;
    writeSyntheticPage(dir / "wide.vork", 15000, 300, 7, longRuns);
    // A page the output cannot hold, not a bad argument (2 outranked every other
    // failure): a 1 x 1 page in a folder beside a file that cannot be read gives
    // the unreadable file's code, the worse one.
    run = runTool({"merge", dir / "wide.pdf", dir / "wide.vork", "--pdfa"});
    EXPECT_EQ(run.exitCode, kCannotEncode) << run.err;
    EXPECT_NE(run.err.find("15000.0 x 300.0 points (no resolution: a pixel a point)"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("0 dpi"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir / "wide.pdf"));
    fs::create_directories(dir.path() / "tiny");
    writeSyntheticPage(dir / "tiny/dot.vork", 1, 1, 1);
    run = runTool({"convert", dir / "tiny", dir / "tiny/gone.vork", "--to", dir / "tinyout", "--format", "pdf",
                   "--pdfa", "--quiet"});
    EXPECT_EQ(run.exitCode, kUnreadable) << run.out << run.err;
    EXPECT_NE(run.out.find("1.0 x 1.0 points (no resolution"), std::string::npos) << run.out;
    run = runTool({"merge", dir / "wide.pdf", dir / "wide.vork", "--pdfa", "--dpi", "300"});
    EXPECT_EQ(run.exitCode, kOk) << run.err;

    // The title defaults to the document's name.
    run = runTool({"merge", dir / "Letters 1987.pdf", vork, "--pdfa"});
    ASSERT_EQ(run.exitCode, kOk) << run.err;
    run = runProgram({"/usr/bin/python3", VORK_PDF_METADATA_CHECK, dir / "Letters 1987.pdf"});
    EXPECT_NE(run.out.find("title=Letters 1987\n"), std::string::npos) << run.out;
}

// A document with a damaged page (data cut short, or invalid): no document
// without --partial, with the page named and the damage's exit code; with
// --partial the document holds the rows recovered and its metadata says so.
TEST(Document, DamagedPageStopsTheDocumentUnlessPartial) {
    Scratch dir;
    const std::string good = dir / "good.vork";
    writeCasePage(kPageCases[0], good);
    std::vector<uint8_t> cut = harness::readBytes(good);
    cut.resize(cut.size() / 2);
    const std::string cutPage = dir / "cut.vork";
    harness::writeBytes(cutPage, cut);
    // Invalid data: a valid header over bytes of a mode value that no row has.
    std::vector<uint8_t> invalid = harness::readBytes(good);
    for (std::size_t i = 200; i < invalid.size(); ++i) invalid[i] = uint8_t(0xFF);
    const std::string invalidPage = dir / "invalid.vork";
    harness::writeBytes(invalidPage, invalid);
    vork::Bitmap recovered;
    vork::DecodeResult invalidResult;
    (void)vork::decodeFile(invalidPage, {}, &recovered, &invalidResult);  // its end is what counts
    ASSERT_EQ(invalidResult.end, vork::DecodeEnd::invalidData) << "the fixture must be invalid";

    struct Damage {
        std::string page;
        int exitCode;
        const char* words;
    };
    for (const Damage& damage : {Damage{cutPage, kTruncated, "data ends early"},
                                 Damage{invalidPage, kInvalid, "invalid"}}) {
        SCOPED_TRACE(damage.page);
        for (const char* format : {"pdf", "tif"}) {
            const std::string out = dir / (std::string("doc.") + format);
            harness::Run run = runTool({"merge", out, good, damage.page, "--dpi", "200"});
            EXPECT_EQ(run.exitCode, damage.exitCode) << run.err;
            EXPECT_FALSE(fs::exists(out));
            EXPECT_NE(run.err.find("page 2 (" + damage.page + ")"), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(damage.words), std::string::npos) << run.err;
            for (const std::string& name : harness::listFiles(dir.path())) {
                EXPECT_EQ(name.find("tmp-"), std::string::npos) << "a temporary file is left: " << name;
            }

            run = runTool({"merge", out, good, damage.page, "--dpi", "200", "--partial"});
            EXPECT_EQ(run.exitCode, damage.exitCode) << run.err;
            ASSERT_TRUE(fs::exists(out));
        }
        // The rows recovered, as `decode --partial` gives them.
        const harness::Run decoded =
            runTool({"decode", "--partial", damage.page, dir / "partial.pbm", "--overwrite"});
        EXPECT_EQ(decoded.exitCode, damage.exitCode) << decoded.err;
        const vork::Bitmap expected = readCommentedPbm(dir / "partial.pbm");
        EXPECT_EQ(compareBitmaps(expected, renderPage(dir / "doc.pdf", 2, 200)), "");
        harness::Run info = runProgram({"pdfinfo", dir / "doc.pdf"});
        EXPECT_NE(info.out.find("Subject:         partial document: page 2 (" + damage.page + ")"),
                  std::string::npos)
            << info.out;
        TIFF* tiff = TIFFOpen((dir / "doc.tif").c_str(), "r");
        ASSERT_NE(tiff, nullptr);
        ASSERT_TRUE(TIFFSetDirectory(tiff, 1));
        const char* description = nullptr;
        EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_IMAGEDESCRIPTION, &description));
        EXPECT_EQ(std::string(description ? description : "").rfind("partial page (", 0), 0u)
            << description;
        ASSERT_TRUE(TIFFSetDirectory(tiff, 0));
        EXPECT_FALSE(TIFFGetField(tiff, TIFFTAG_IMAGEDESCRIPTION, &description)) << "page 1 is sound";
        TIFFClose(tiff);
        fs::remove(dir / "doc.pdf");
        fs::remove(dir / "doc.tif");
    }

    // decode to PDF refuses invalid data as it does for every format.
    harness::Run decoded = runTool({"decode", invalidPage, dir / "invalid.pdf"});
    EXPECT_EQ(decoded.exitCode, kInvalid) << decoded.err;
    EXPECT_FALSE(fs::exists(dir / "invalid.pdf"));

    // A page kept by --partial does not hide a later page that stops the document.
    const harness::Run run =
        runTool({"merge", dir / "doc.pdf", cutPage, good, dir / "missing.vork", "--partial"});
    EXPECT_EQ(run.exitCode, kUnreadable) << run.err;
    EXPECT_FALSE(fs::exists(dir / "doc.pdf"));
    EXPECT_NE(run.err.find("page 3 (" + (dir / "missing.vork") + ") failed"), std::string::npos)
        << run.err;

    // Two damaged pages: the worst decides in either order (invalid ranks over cut
    // short, as check ranks them), and every damaged page is named.
    for (const auto& order : {std::vector<std::string>{cutPage, invalidPage}, {invalidPage, cutPage}}) {
        for (const bool partial : {false, true}) {
            SCOPED_TRACE(order.front() + (partial ? " --partial" : ""));
            fs::remove(dir / "two.pdf");
            std::vector<std::string> args = {"merge", dir / "two.pdf", good, order[0], order[1]};
            if (partial) args.push_back("--partial");
            const harness::Run two = runTool(args);
            EXPECT_EQ(two.exitCode, kInvalid) << two.err;
            EXPECT_EQ(fs::exists(dir / "two.pdf"), partial);
            for (std::size_t k = 0; k < 2; ++k) {
                EXPECT_NE(two.err.find("page " + std::to_string(k + 2) + " " + order[k]), std::string::npos) << two.err;
            }
        }
    }
    const harness::Run check = runTool({"check", cutPage, invalidPage, "-q"});
    EXPECT_EQ(check.exitCode, kInvalid) << check.out;
    // A folder's document names every damaged page in its summary.
    fs::create_directories(dir / "box");
    fs::copy_file(good, dir / "box/p1.vork");
    fs::copy_file(cutPage, dir / "box/p2.vork");
    fs::copy_file(invalidPage, dir / "box/p3.vork");
    const harness::Run folder = runTool(
        {"convert", dir / "box", "--to", dir / "docs", "--format", "pdf", "--document-per-folder", "-q"});
    EXPECT_EQ(folder.exitCode, kInvalid) << folder.out;
    EXPECT_NE(folder.out.find("page 2 (" + (dir / "box/p2.vork") + ") is damaged"), std::string::npos) << folder.out;
    EXPECT_NE(folder.out.find("page 3 (" + (dir / "box/p3.vork") + ") is damaged"), std::string::npos) << folder.out;
}

// A VORK file of a synthetic page.
vork::Bitmap writeSyntheticPage(const std::string& path, uint32_t width, uint32_t height,
                                uint32_t seed, const vork::EncodeOptions& options) {
    const vork::Bitmap image = harness::pageImage(width, height, seed);
    std::vector<uint8_t> bytes;
    const vork::Status encoded = vork::encode(image, options, &bytes);
    EXPECT_TRUE(encoded.ok()) << encoded.message;
    fs::create_directories(fs::path(path).parent_path());
    harness::writeBytes(path, bytes);
    return image;
}

// A document whose pages have resolutions of their own (the writer takes one per
// page, merge --dpi auto guesses each): each page's image has its page's ppi and
// renders pixel-exact at it.
TEST(Document, PagesKeepTheirOwnResolution) {
    Scratch dir;
    std::vector<vork::G4Page> pages;
    std::vector<vork::Bitmap> images;
    for (const PageCase& c : {kPageCases[1], kPageCases[2]}) {
        const std::string path = dir / (std::string(c.name) + ".vork");
        images.push_back(writeCasePage(c, path));
        pages.emplace_back();
        const vork::DecodedPage decoded = vork::decodePage(path);
        ASSERT_EQ(decoded.verdict, vork::Verdict::complete) << decoded.detail;
        ASSERT_TRUE(vork::codePage(decoded, c.dpi, path, &pages.back()).ok());
    }
    const std::string pdf = dir / "mixed.pdf";
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(vork::encodePdfDocument(pages, vork::PdfOptions{}, &bytes).ok());
    harness::writeBytes(pdf, bytes);
    // The tool does the same with --dpi auto: each page's guess from its paper size.
    const std::string guessed = dir / "guessed.pdf";
    const harness::Run merged = runTool({"merge", guessed, dir / (std::string(kPageCases[1].name) + ".vork"),
                                         dir / (std::string(kPageCases[2].name) + ".vork"), "--dpi", "auto"});
    ASSERT_EQ(merged.exitCode, kOk) << merged.err;
    // The same images, sizes and resolutions; the tool's document holds its pages'
    // provenance in an XMP stream besides, which numbers the objects differently.
    auto imageList = [](const std::string& file) {
        std::istringstream lines(runProgram({"pdfimages", "-list", file}).out);
        std::string rows;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
            if (field.size() == 16) field.erase(field.begin() + 10, field.begin() + 12);  // object ID
            for (const std::string& f : field) rows += f + " ";
            rows += "\n";
        }
        return rows;
    };
    ASSERT_EQ(imageList(guessed), imageList(pdf));
    const harness::Run run = runProgram({"pdfimages", "-list", pdf});
    std::istringstream lines(run.out);
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        ASSERT_TRUE(std::getline(lines, line)) << run.out;
        std::istringstream fields(line);
        std::vector<std::string> field(14);
        for (std::string& f : field) fields >> f;
        EXPECT_EQ(field[12], std::to_string(int(pages[i].metadata.dpi))) << line;
        EXPECT_EQ(field[13], std::to_string(int(pages[i].metadata.dpi))) << line;
        EXPECT_EQ(compareBitmaps(images[i], renderPage(pdf, int(i + 1), int(pages[i].metadata.dpi))), "")
            << "page " << i + 1;
    }

    // The multi-page TIFF: libtiff reads each directory's own resolution.
    const std::string tif = dir / "guessed.tif";
    const harness::Run tiffRun = runTool({"merge", tif, dir / (std::string(kPageCases[1].name) + ".vork"),
                                          dir / (std::string(kPageCases[2].name) + ".vork"), "--dpi", "auto"});
    ASSERT_EQ(tiffRun.exitCode, kOk) << tiffRun.err;
    TIFF* tiff = TIFFOpen(tif.c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        ASSERT_TRUE(TIFFSetDirectory(tiff, tdir_t(i)));
        float x = 0, y = 0;
        uint16_t unit = 0;
        EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &x));
        EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y));
        EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_RESOLUTIONUNIT, &unit));
        EXPECT_EQ(x, float(pages[i].metadata.dpi)) << "page " << i + 1;
        EXPECT_EQ(y, float(pages[i].metadata.dpi)) << "page " << i + 1;
        EXPECT_EQ(unit, RESUNIT_INCH);
    }
    TIFFClose(tiff);
    EXPECT_NE(pages[0].metadata.dpi, pages[1].metadata.dpi) << "the fixture needs two resolutions";
}

// convert --document-per-folder: a document per folder, named after it, its
// pages in natural order of their names, each of its own size; a folder with a
// damaged page gives no document unless --partial, and the summary names the page.
TEST(Document, ConvertMakesOneDocumentPerFolderInNaturalOrder) {
    Scratch dir;
    const fs::path archive = dir.path() / "archive";
    const std::vector<vork::Bitmap> letter = {
        writeSyntheticPage((archive / "letter" / "page1.vork").string(), 301, 401, 1),
        writeSyntheticPage((archive / "letter" / "page2.vork").string(), 333, 222, 2),
        writeSyntheticPage((archive / "letter" / "page10.vork").string(), 250, 500, 3),
    };
    writeSyntheticPage((archive / "cover.vork").string(), 120, 80, 4);
    const vork::Bitmap good = writeSyntheticPage((archive / "damaged" / "a.vork").string(), 200, 300, 5);
    writeSyntheticPage((archive / "damaged" / "b.vork").string(), 200, 300, 6);
    std::vector<uint8_t> cut = harness::readBytes((archive / "damaged" / "b.vork").string());
    cut.resize(cut.size() / 3);
    harness::writeBytes((archive / "damaged" / "b.vork").string(), cut);

    harness::Run run = runTool({"convert", archive.string() + "/", "--to", dir / "out", "--format", "pdf",
                                "--document-per-folder", "--dpi", "200", "--quiet"});
    EXPECT_EQ(run.exitCode, kTruncated) << "the worst document's code: " << run.out << run.err;
    EXPECT_EQ(harness::listFiles(dir.path() / "out"),
              (std::vector<std::string>{"archive.pdf", "letter.pdf"}));
    EXPECT_NE(run.out.find("page 2 (" + (archive / "damaged" / "b.vork").string() + ") is damaged"),
              std::string::npos)
        << run.out;
    for (std::size_t i = 0; i < letter.size(); ++i) {
        EXPECT_EQ(compareBitmaps(letter[i], renderPage(dir / "out/letter.pdf", int(i + 1), 200)), "")
            << "page " << i + 1;
    }
    run = runProgram({"pdfinfo", "-f", "1", "-l", "3", dir / "out/letter.pdf"});
    EXPECT_NE(run.out.find("Page    2 size:  " + pointsText(333, 200) + " x " + pointsText(222, 200)),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("Title:           letter"), std::string::npos);

    run = runTool({"convert", archive.string() + "/", "--to", dir / "tiff", "--format", "tiff",
                   "--document-per-folder", "--dpi", "200", "--partial", "--quiet"});
    EXPECT_EQ(run.exitCode, kTruncated) << "a partial document is not a clean success: " << run.out;
    EXPECT_EQ(harness::listFiles(dir.path() / "tiff"),
              (std::vector<std::string>{"archive.tif", "damaged.tif", "letter.tif"}));
    EXPECT_NE(run.out.find("partial: 1"), std::string::npos) << run.out;
    EXPECT_EQ(compareBitmaps(letter[0], harness::readTiff(dir / "tiff/letter.tif")), "");
    EXPECT_EQ(compareBitmaps(good, harness::readTiff(dir / "tiff/damaged.tif")), "");
    EXPECT_EQ(tiffStrips(dir / "tiff/letter.tif").size(), 3u);
}

TEST(Document, NaturalOrderOfNames) {
    // Through the tool: pages named so that byte order and natural order differ.
    Scratch dir;
    std::vector<std::string> names = {"p10.vork", "p9.vork", "p010b.vork", "p1.vork", "P2.vork"};
    std::vector<vork::Bitmap> images;
    for (std::size_t i = 0; i < names.size(); ++i) {
        images.push_back(writeSyntheticPage(dir / ("pages/" + names[i]), 64 + 8 * uint32_t(i), 32,
                                            uint32_t(i)));
    }
    const harness::Run run = runTool({"convert", dir / "pages", "--to", dir / "out", "--format",
                                      "tiff", "--document-per-folder", "--quiet"});
    ASSERT_EQ(run.exitCode, kOk) << run.out << run.err;
    // Expected: P2 (upper case sorts first), p1, p9, p10, p010b.
    const std::vector<std::size_t> order = {4, 3, 1, 0, 2};
    TIFF* tiff = TIFFOpen((dir / "out/pages.tif").c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    for (std::size_t page = 0; page < order.size(); ++page) {
        ASSERT_TRUE(TIFFSetDirectory(tiff, tdir_t(page)));
        uint32_t width = 0;
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
        EXPECT_EQ(width, images[order[page]].width) << "page " << page + 1;
    }
    TIFFClose(tiff);
}

// A write that fails part way (here the file size limit, as a full disk would)
// is an error, and leaves neither the document nor a temporary file.
TEST(Document, FailedWriteLeavesNothing) {
    Scratch dir;
    const std::string first = dir / "a.vork", second = dir / "b.vork";
    writeCasePage(kPageCases[2], first, 0);
    writeCasePage(kPageCases[2], second, 1);
    for (const char* name : {"doc.pdf", "doc.tif"}) {
        const harness::Run run =
            runTool({"merge", dir / name, first, second}, "trap '' XFSZ; ulimit -f 16; ");
        EXPECT_EQ(run.exitCode, 5) << name << ": " << run.err;
        EXPECT_NE(run.err.find("cannot write " + (dir / name)), std::string::npos) << run.err;
        EXPECT_EQ(harness::listFiles(dir.path()), (std::vector<std::string>{"a.vork", "b.vork"}));
    }
}

// convert --format pdf without documents: one PDF per file, each a valid
// one-page PDF whose image is the page's Group 4 strip, as decode's TIFF has it.
TEST(Document, ConvertMakesOnePdfPerFile) {
    Scratch dir;
    const std::vector<std::string> names = {"a", "b"};
    fs::create_directories(dir.path() / "in");
    for (std::size_t i = 0; i < names.size(); ++i) {
        writeCasePage(kPageCases[i], dir / ("in/" + names[i] + ".vork"), i);
    }
    harness::Run run = runTool({"convert", dir / "in/", "--to", dir / "out", "--format", "pdf", "--quiet"});
    ASSERT_EQ(run.exitCode, kOk) << run.out << run.err;
    EXPECT_EQ(harness::listFiles(dir.path() / "out"), (std::vector<std::string>{"a.pdf", "b.pdf"}));
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string pdf = dir / ("out/" + name + ".pdf");
        run = runProgram({"pdfinfo", pdf});
        EXPECT_NE(run.out.find("Pages:           1\n"), std::string::npos) << run.out;
        run = runProgram({"qpdf", "--check", pdf});
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        run = runTool({"decode", dir / ("in/" + name + ".vork"), dir / (name + ".tif")});
        ASSERT_EQ(run.exitCode, kOk) << run.err;
        run = runProgram({"pdfimages", "-ccitt", pdf, dir / name});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_FALSE(fs::exists(dir / (name + "-001.ccitt"))) << "one image in the PDF";
        EXPECT_TRUE(harness::readBytes(dir / (name + "-000.ccitt")) == tiffStrips(dir / (name + ".tif")).at(0))
            << "the PDF's image is not the page's Group 4 strip";
    }
}

// Every PDF of one page takes merge's settings and defaults: the title is the
// output's name, the date the page's modification time, so the same page gives
// the same bytes run after run; --pdfa gives the markers merge's PDF/A has.
TEST(Document, OnePagePdfsAreReproducibleAndTakePdfa) {
    Scratch dir;
    fs::create_directories(dir.path() / "in");
    const std::string page = dir / "in/scan.vork";
    writeCasePage(kPageCases[0], page);
    const struct utimbuf when = {981173106, 981173106};  // 2001-02-03T04:05:06Z
    ASSERT_EQ(utime(page.c_str(), &when), 0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string pdf;
    };
    const Case cases[] = {
        {"decode", {"decode", page, dir / "scan.pdf", "--overwrite"}, dir / "scan.pdf"},
        {"decode --pdfa", {"decode", page, dir / "scan.pdf", "--overwrite", "--pdfa", "--dpi", "200"}, dir / "scan.pdf"},
        {"convert", {"convert", dir / "in/", "--to", dir / "out", "--format", "pdf", "--overwrite", "--quiet"},
         dir / "out/scan.pdf"},
        {"convert --pdfa", {"convert", dir / "in/", "--to", dir / "out", "--format", "pdf", "--overwrite",
                            "--quiet", "--pdfa", "--dpi", "200"}, dir / "out/scan.pdf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        harness::Run run = runTool(c.args);
        ASSERT_EQ(run.exitCode, kOk) << run.out << run.err;
        const std::vector<uint8_t> first = harness::readBytes(c.pdf);
        run = runTool(c.args);
        ASSERT_EQ(run.exitCode, kOk) << run.out << run.err;
        EXPECT_TRUE(harness::readBytes(c.pdf) == first) << "the same page gave other bytes";
        run = runProgram({"pdfinfo", c.pdf});
        EXPECT_NE(run.out.find("Title:           scan\n"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("CreationDate:    Sat Feb  3 04:05:06 2001 UTC"), std::string::npos) << run.out;
        run = runProgram({"qpdf", "--check", c.pdf});
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        run = runProgram({"pdfimages", "-list", c.pdf});
        EXPECT_NE(run.out.find("ccitt"), std::string::npos) << run.out;
        if (std::string(c.name).find("--pdfa") != std::string::npos) {
            run = runProgram({"/usr/bin/python3", VORK_PDF_METADATA_CHECK, c.pdf});
            ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
            EXPECT_NE(run.out.find("part=1\nconformance=B\ntitle=scan\n"), std::string::npos) << run.out;
            EXPECT_NE(run.out.find("created=2001-02-03T04:05:06Z\n"), std::string::npos) << run.out;
            EXPECT_NE(run.out.find("version=1.4\n"), std::string::npos) << run.out;
        }
    }
}

// The memory bound holds for documents as for plain convert: a header that
// claims more than a page decode's share of --max-memory is refused before
// anything is allocated for it, exit code 9, and no document is written. These
// 24-byte files each claim 65535 x 32000 (250 MiB, under the old bound per page).
TEST(Document, MemoryBoundHoldsForDocuments) {
    Scratch dir;
    const std::vector<uint8_t> huge = {'V', 'O', 'R', 'K', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0xFF, 0xFF, 0x00, 0x7D, 1, 0, 2, 0};
    std::vector<std::string> pages;
    for (int i = 0; i < 4; ++i) {
        pages.push_back(dir / ("big/p" + std::to_string(i) + ".vork"));
        fs::create_directories(dir.path() / "big");
        harness::writeBytes(pages.back(), huge);
    }
    const std::string small = dir / "small.vork";
    writeSyntheticPage(small, 200, 100, 3);
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    std::vector<std::string> merge = {"merge", dir / "merged.pdf"};
    merge.insert(merge.end(), pages.begin(), pages.end());
    merge.insert(merge.end(), {"--jobs", "4", "--max-memory", "64MiB"});
    const Case cases[] = {
        {"convert documents", {"convert", dir / "big", "--to", dir / "out", "--format", "pdf",
                               "--document-per-folder", "--jobs", "4", "--max-memory", "64MiB"}},
        {"merge", merge},
        {"merge, one small page", {"merge", dir / "merged.pdf", small, "--max-memory", "1KiB"}},
        {"merge, tiff", {"merge", dir / "merged.tif", small, "--max-memory", "1KiB"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const harness::Run run = runTool(c.args);
        EXPECT_EQ(run.exitCode, 9) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find("memory limit"), std::string::npos) << run.out << run.err;
        EXPECT_FALSE(fs::exists(dir / "merged.pdf"));
        EXPECT_FALSE(fs::exists(dir / "merged.tif"));
        EXPECT_TRUE(!fs::exists(dir / "out") || harness::listFiles(dir.path() / "out").empty());
    }
    // Without a bound the small page is made as ever.
    const harness::Run run = runTool({"merge", dir / "merged.pdf", small, "--max-memory", "0"});
    EXPECT_EQ(run.exitCode, kOk) << run.err;
}

class DocumentSignals : public testing::TestWithParam<std::pair<std::string, int>> {};

// merge and a document convert reading a FIFO page get the signal: that page
// finishes once its data comes (sent only after the signal, so the tool is surely
// inside the document), no further page or document is started, no document and
// no temporary file is left, and the exit code is 128 + the signal's number.
TEST_P(DocumentSignals, NoDocumentAndNoTemporaryAfterASignal) {
    const auto [signal, exitCode] = GetParam();
    struct Case {
        const char* command;  // $VORK's arguments; the FIFO page is a.vork
        const char* summary;  // what the tool says it did
    };
    const Case cases[] = {
        {"merge doc.pdf a.vork b.vork c.vork --jobs 1", "interrupted after 1 of 3 pages were decoded"},
        {"convert a.vork pages --to out --format pdf --document-per-folder --jobs 1",
         "interrupted: 1 document not started"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Scratch dir;
        writeSyntheticPage(dir / "page.vork", 200, 150, 4);
        for (const char* name : {"b.vork", "c.vork", "pages/p1.vork", "pages/p2.vork"}) {
            fs::create_directories(fs::path(dir / name).parent_path());
            fs::copy_file(dir / "page.vork", dir / name);
        }
        // Job control on (set -m): without it bash starts background jobs with SIGINT ignored.
        const harness::Run run = harness::runScript(std::string(R"(
            set -m
            mkfifo a.vork
            "$VORK" )") + c.command + R"( > summary 2> log &
            pid=$!
            ( exec 3> a.vork; touch opened
              for i in $(seq 1000); do [ -e signalled ] && break; sleep 0.01; done
              cat page.vork >&3 ) &
            for i in $(seq 1000); do [ -e opened ] && break; sleep 0.01; done
            kill -)" + signal + R"( $pid
            touch signalled
            wait $pid
            echo "exit $?"
            cat summary log
            rm a.vork opened signalled summary log
        )", dir.path());
        EXPECT_NE(run.out.find("exit " + std::to_string(exitCode) + "\n"), std::string::npos)
            << run.out << run.err;
        EXPECT_NE(run.out.find(c.summary), std::string::npos) << run.out;
        // Only the inputs are left: no document, no temporary file.
        EXPECT_EQ(harness::listFiles(dir.path()),
                  (std::vector<std::string>{"b.vork", "c.vork", "page.vork", "pages/p1.vork",
                                            "pages/p2.vork"}));
    }
}

INSTANTIATE_TEST_SUITE_P(IntAndTerm, DocumentSignals,
                         testing::Values(std::make_pair(std::string("INT"), 130),
                                         std::make_pair(std::string("TERM"), 143)),
                         [](const auto& info) { return info.param.first; });

// The library's side: a G4 strip of a bitmap, and a page decoded for a document.
TEST(PageLibrary, StripsAndPages) {
    vork::G4Strip strip;
    vork::Bitmap empty;
    EXPECT_EQ(vork::encodeG4(empty, &strip).code, vork::StatusCode::invalidArgument);
    const vork::Bitmap image = harness::pageImage(101, 37, 5);
    ASSERT_TRUE(vork::encodeG4(image, &strip).ok());
    EXPECT_EQ(strip.width, 101u);
    EXPECT_EQ(strip.height, 37u);
    EXPECT_FALSE(strip.data.empty());
    const std::vector<vork::G4DecodeParameter> parameters = vork::g4DecodeParameters(strip);
    std::map<std::string, int64_t> byName;
    for (const vork::G4DecodeParameter& p : parameters) byName[p.name] = p.value;
    EXPECT_EQ(byName["K"], -1);
    EXPECT_EQ(byName["Columns"], 101);
    EXPECT_EQ(byName["Rows"], 37);
    EXPECT_EQ(byName["BlackIs1"], 0);
    EXPECT_DOUBLE_EQ(vork::pagePoints(1700, 200), 612.0);
    EXPECT_DOUBLE_EQ(vork::pagePoints(300, 0), 300.0);

    // A cut-off page in either palette order: refused, or with damage accepted the
    // rows recovered and blank paper after them, as libtiff reads its strip back.
    Scratch dir;
    for (const vork::PaletteOrder palette : {vork::PaletteOrder::blackAtIndex0, vork::PaletteOrder::blackAtIndex1}) {
        SCOPED_TRACE(palette == vork::PaletteOrder::blackAtIndex0 ? "black at 0" : "black at 1");
        vork::EncodeOptions options;
        options.palette = palette;
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(vork::encode(image, options, &bytes).ok());
        bytes.resize(bytes.size() / 2);
        harness::writeBytes(dir / "cut.vork", bytes);
        const vork::DecodedPage decoded = vork::decodePage(dir / "cut.vork");
        EXPECT_EQ(decoded.verdict, vork::Verdict::truncated);
        const vork::DecodeResult& result = decoded.result;
        vork::G4Page page;
        ASSERT_TRUE(vork::codePage(decoded, 300, dir / "cut.vork", &page).ok());
        EXPECT_TRUE(page.metadata.partial);
        EXPECT_NE(page.metadata.damage.find("data ends early"), std::string::npos);
        EXPECT_EQ(page.metadata.dpi, 300);
        ASSERT_GT(result.rowsIntact, 0u);
        ASSERT_LT(result.rowsIntact, image.height);

        std::vector<uint8_t> tiff;
        ASSERT_TRUE(vork::encodeG4Tiff({page}, &tiff).ok());
        harness::writeBytes(dir / "cut.tif", tiff);
        const vork::Bitmap read = harness::readTiff(dir / "cut.tif");
        ASSERT_EQ(read.height, image.height);
        for (uint32_t y = 0; y < image.height; ++y) {
            for (uint32_t x = 0; x < image.width; ++x) {
                const bool expected = y < result.rowsIntact ? image.pixel(x, y) : false;
                ASSERT_EQ(read.pixel(x, y), expected) << "at " << x << ", " << y;
            }
        }
    }
}

// A page decoded for a TIFF or PDF keeps the decoder's changes within their bound,
// and its strip coded from them is the one its bitmap codes to, whole, cut off or
// garbled, in either palette and orientation, with and without a bound on the
// strip. Pages too wide to list, with more changes than are kept, under a memory
// bound that leaves no room for them, or decoded for another format keep none
// and code from the bitmap.
TEST(PageLibrary, StripsFromTheDecodersChangesAreTheBitmaps) {
    Scratch dir;
    std::mt19937 random(11);
    vork::Bitmap noisy;
    ASSERT_TRUE(vork::makeBitmap(300, 40, 1, &noisy).ok());
    for (uint32_t y = 0; y < noisy.height; ++y) {
        for (uint32_t x = 0; x < noisy.width; ++x) noisy.setPixel(x, y, random() % 2 != 0);
    }
    // A few blocks: as few changes as a page of text has, beside its bitmap.
    const auto blocks = [&](uint32_t width, uint32_t height) {
        vork::Bitmap bitmap;
        EXPECT_TRUE(vork::makeBitmap(width, height, 1, &bitmap).ok());
        for (int block = 0; block < 4; ++block) {
            const uint32_t x0 = random() % width, y0 = random() % height;
            const uint32_t w = 1 + random() % width, h = 1 + random() % height;
            for (uint32_t y = y0; y < std::min(height, y0 + h); ++y) {
                for (uint32_t x = x0; x < std::min(width, x0 + w); ++x) bitmap.setPixel(x, y, true);
            }
        }
        return bitmap;
    };
    struct Case {
        const char* name;
        vork::Bitmap image;
        bool keepsChanges;
    };
    const Case cases[] = {
        {"1 wide", blocks(1, 300), true},
        {"101 wide", blocks(101, 97), true},
        {"listed width", blocks(vork::kMaxListedWidth, 20), true},
        {"past the listed width", blocks(vork::kMaxListedWidth + 1, 20), false},
        {"noise", noisy, false},
    };
    enum Damage { none, cut, garbled };
    // Memory left beside the bitmap and the strip's bound: all that is asked,
    // the row ends and one change, nothing.
    enum Room { enough, oneChange, noRoom };
    int file = 0;
    for (const Case& c : cases) {
        const uint32_t width = c.image.width, height = c.image.height;
        const uint64_t taken = vork::bitmapBytes(width, height) + 3 * vork::stripBound(width, height, 0);
        for (const vork::PaletteOrder palette : {vork::PaletteOrder::blackAtIndex0, vork::PaletteOrder::blackAtIndex1}) {
            for (const vork::Orientation orientation : {vork::Orientation::topDown, vork::Orientation::bottomUp}) {
                for (const Damage damage : {none, cut, garbled}) {
                    vork::EncodeOptions options;
                    options.palette = palette;
                    options.orientation = orientation;
                    std::vector<uint8_t> bytes;
                    ASSERT_TRUE(vork::encode(c.image, options, &bytes).ok());
                    if (damage == cut) bytes.resize(vork::kHeaderSize + (bytes.size() - vork::kHeaderSize) / 2);
                    if (damage == garbled) {
                        for (std::size_t i = bytes.size() / 3; i < bytes.size(); i += 5) bytes[i] ^= 0x5A;
                    }
                    const std::string path = dir / ("changes-" + std::to_string(file++) + ".vork");
                    harness::writeBytes(path, bytes);
                    EXPECT_TRUE(vork::decodePage(path, 0, vork::ImageFormat::png).changes.rowEnds.empty());
                    for (const Room room : {enough, oneChange, noRoom}) {
                        SCOPED_TRACE(std::string(c.name) + ", palette " + std::to_string(int(palette)) +
                                     ", orientation " + std::to_string(int(orientation)) + ", damage " +
                                     std::to_string(int(damage)) + ", room " + std::to_string(int(room)));
                        const uint64_t maxMemory = room == enough ? 0
                                                   : room == oneChange ? taken + 4 * height + 2
                                                                       : taken;
                        const vork::DecodedPage decoded = vork::decodePage(path, maxMemory, vork::ImageFormat::tiff);
                        if (!decoded.hasRows()) continue;
                        const vork::PageChanges& kept = decoded.changes;
                        const uint32_t w = decoded.result.header.width, h = decoded.result.header.height;
                        const uint64_t keptBytes = kept.positions.capacity() * 2 + kept.rowEnds.capacity() * 4;
                        EXPECT_LE(keptBytes, vork::changesBound(w, h, maxMemory));  // a garbled header's own size
                        // The pool grants the page all it holds: bitmap, lists and strips.
                        EXPECT_LE(vork::bitmapBytes(w, h) + keptBytes + 3 * vork::stripBound(w, h, maxMemory),
                                  vork::convertCost(path, vork::ImageFormat::tiff, maxMemory));
                        if (damage != garbled) {  // garbage decodes to any number of changes
                            EXPECT_EQ(!kept.rowEnds.empty(), c.keepsChanges && room == enough);
                        }
                        vork::DecodedPage fromBitmap = decoded;
                        fromBitmap.changes = vork::PageChanges{};
                        for (const uint64_t maxStrip : {uint64_t(0), uint64_t(1) << 24}) {
                            vork::G4Page expected, actual;
                            ASSERT_TRUE(vork::codePage(fromBitmap, 300, path, &expected, maxStrip).ok());
                            ASSERT_TRUE(vork::codePage(decoded, 300, path, &actual, maxStrip).ok());
                            ASSERT_EQ(actual.strip.data, expected.strip.data) << "bound " << maxStrip;
                        }
                    }
                }
            }
        }
    }
}

// A resolution is 0 (unknown) or a real one: NaN, negative, infinite or absurd
// ones would come out as an untagged TIFF, as XResolution 0 or as a PDF page of
// no size.
TEST(Document, RefusesResolutionsThatAreNone) {
    vork::G4Page page;
    ASSERT_TRUE(vork::encodeG4(harness::pageImage(64, 32, 1), &page.strip).ok());
    page.metadata.width = 64;
    page.metadata.height = 32;
    std::vector<uint8_t> bytes;
    for (const double dpi : {std::nan(""), -300.0, HUGE_VAL, -HUGE_VAL, 1e300, 1e6 + 1}) {
        page.metadata.dpi = dpi;
        EXPECT_EQ(vork::encodeG4Tiff({page}, &bytes).code, vork::StatusCode::invalidArgument) << dpi;
        EXPECT_EQ(vork::encodePdfDocument({page}, vork::PdfOptions{}, &bytes).code,
                  vork::StatusCode::invalidArgument) << dpi;
    }
    for (const double dpi : {0.0, 0.5, 300.0, 1e6}) {
        page.metadata.dpi = dpi;
        EXPECT_TRUE(vork::encodeG4Tiff({page}, &bytes).ok()) << dpi;
        EXPECT_TRUE(vork::encodePdfDocument({page}, vork::PdfOptions{}, &bytes).ok()) << dpi;
    }
}

}  // namespace

// Text recognition of rendered document pages, measured against the words the
// source PDF itself holds (pdftotext) and against the engine's own command run by
// hand on the same bitmap; the sidecars read back by a real XML parser.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vork/archive.h"
#include "document_pages.h"
#include "word_recall.h"
#include "vork/archive/ocr.h"
#include "vork/archive/ocr_pages.h"
#include "vork/archive/g4.h"
#include "vork/archive/pdf_writer.h"

namespace {

// Copies the renderer's bitmap field by field into the library's type, stride included, so any row
// padding carries over unchanged. The pixels are copied too, so the result can be kept after the
// source page is gone.
vork::Bitmap toBitmap(const testsupport::Bitmap& image) {
    vork::Bitmap bitmap;
    bitmap.width = image.width;
    bitmap.height = image.height;
    bitmap.stride = image.stride;
    bitmap.pixels = image.bits;
    return bitmap;
}

using ocrtest::recall;
using ocrtest::run;
using ocrtest::wordsOf;

// The process id keeps two runs of the tests from writing the same file. Callers remove what they
// create, and put the path between single quotes in shell commands, so a name must not contain
// one.
std::string scratch(const std::string& name) {
    return ::testing::TempDir() + "/ocr-test-" + std::to_string(getpid()) + "-" + name;
}

struct RecognisedPage {
    testsupport::DocumentPage page;
    vork::ocr::PageText text;
};

// The text pages at 300 dpi, each recognised once for all the tests here.
const std::vector<RecognisedPage>& recognisedPages() {
    // The lambda runs on the first call only and later calls return the same vector. A recognition
    // failure is therefore reported in whichever test asks first.
    static const std::vector<RecognisedPage> pages = [] {
        std::vector<RecognisedPage> out;
        // The searchable PDF test counts on getting two pages here: it expects three in its
        // document, these and a blank one.
        for (testsupport::DocumentPage& page : testsupport::documentPages(300, 2)) {
            // The page is moved before it is recognised, so the next call has to read
            // recognised.page; the loop variable has already given up its contents.
            RecognisedPage recognised{std::move(page), {}};
            const vork::Status status =
                vork::ocr::recognise(toBitmap(recognised.page.image), 300, {}, &recognised.text);
            // An ASSERT would not compile here, since it returns without a value and this lambda
            // returns a vector. A page that fails is still added, with whatever text it got.
            EXPECT_TRUE(status.ok()) << status.message;
            out.push_back(std::move(recognised));
        }
        return out;
    }();
    return pages;
}

// plainText takes a document's list of pages, so the single page is wrapped in a list of one.
std::string joinedWords(const vork::ocr::PageText& text) { return vork::ocr::plainText({text}); }

TEST(Recognise, FindsTheWordsThePdfHoldsAsTheEngineCommandDoes) {
    const auto& pages = recognisedPages();
    ASSERT_FALSE(pages.empty());
    int measured = 0;
    for (const RecognisedPage& recognised : pages) {
        std::string pdf;
        int number = 0;
        // A page with no known source PDF has nothing to be measured against and is skipped; the
        // count at the end fails the test if that happens to all of them.
        if (!testsupport::pageSource(recognised.page.name, &pdf, &number)) continue;
        // Giving the same number as first and last page limits pdftotext to that page, and the
        // final dash sends its text to standard output.
        const auto reference = wordsOf(run("pdftotext -f " + std::to_string(number) + " -l " +
                                           std::to_string(number) + " '" + pdf + "' -"));
        // Guards the measurement itself: with pdftotext absent or a page of little text, a recall
        // figure would mean nothing.
        ASSERT_GT(reference.size(), 50u) << recognised.page.name;
        // The engine's command on the same bitmap, as a user would run it by hand.
        const std::string pbm = scratch(recognised.page.name + ".pbm");
        ASSERT_TRUE(testsupport::writePbm(pbm, recognised.page.image));
        // Same resolution and language as the library's own run, so a difference in recall comes
        // from how the engine is driven and not from its input.
        const auto byHand = wordsOf(run("tesseract '" + pbm + "' - --dpi 300 -l eng 2>/dev/null"));
        std::remove(pbm.c_str());
        const double ours = recall(reference, wordsOf(joinedWords(recognised.text)));
        const double theirs = recall(reference, byHand);
        std::printf("%s: word recall %.3f (the engine's command %.3f), %u words, mean confidence %.1f\n",
                    recognised.page.name.c_str(), ours, theirs, recognised.text.wordCount(),
                    recognised.text.meanConfidence());
        EXPECT_GE(ours, 0.95) << recognised.page.name;
        // The floor of 0.95 alone would hide a loss against the engine. With 0.955 here and 0.970
        // for the command, the first check passes and this one fails, as 0.960 is needed.
        EXPECT_GE(ours, theirs - 0.01) << recognised.page.name;
        ++measured;
    }
    EXPECT_GT(measured, 0);
}

TEST(Recognise, BoxesLieInsideThePageAndNestInTheirLines) {
    for (const RecognisedPage& recognised : recognisedPages()) {
        const vork::ocr::PageText& text = recognised.text;
        EXPECT_EQ(text.width, recognised.page.image.width);
        // Recognition ran with default options, so this also pins the default language.
        EXPECT_EQ(text.language, "eng");
        for (const auto& block : text.blocks) {
            for (const auto& paragraph : block.paragraphs) {
                // The tree may hold no paragraph without lines, no line without words and no word
                // without text. ASSERT stops at the first breach.
                ASSERT_FALSE(paragraph.lines.empty());
                for (const auto& line : paragraph.lines) {
                    ASSERT_FALSE(line.words.empty());
                    for (const auto& word : line.words) {
                        ASSERT_FALSE(word.text.empty());
                        // A word with a space inside would split in two when the plain text is cut
                        // into words again, and the counts would no longer agree.
                        EXPECT_EQ(word.text.find(' '), std::string::npos);
                        // Strict, so a box of no width fails, while the right and bottom edges may
                        // equal the page's size.
                        EXPECT_LT(word.box.left, word.box.right);
                        EXPECT_LT(word.box.top, word.box.bottom);
                        EXPECT_LE(word.box.right, text.width);
                        EXPECT_LE(word.box.bottom, text.height);
                        // A word sits in its line (the engine's boxes may differ by a pixel).
                        EXPECT_GE(word.box.left + 2, line.box.left);
                        // Two pixels of slack on either side: in a line from 100 to 500, a word
                        // may reach from 98 to 502. The slack is added and not subtracted, so a
                        // line starting at 0 needs no negative number.
                        EXPECT_LE(word.box.right, line.box.right + 2);
                        EXPECT_GE(word.confidence, 0.0f);
                        EXPECT_LE(word.confidence, 100.0f);
                    }
                }
            }
        }
    }
}

// A page with nothing to read is still a page: recognition succeeds, with what
// little it finds kept inside the page.
// One page a job: recognition runs on the calling thread alone, leaving no
// threads of its own behind (the engine's parallel loops would keep a pool).
TEST(Recognise, KeepsToTheCallingThread) {
    // Linux keeps one entry in /proc/self/task for each live thread. Adding exists() counts 1 for
    // an entry still there and 0 for a thread that ended during the listing.
    auto threads = [] {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) count += entry.exists();
        return count;
    };
    // Taken before rendering as well as recognition, so a thread left behind by either shows up in
    // the second count.
    const std::size_t before = threads();
    const auto pages = testsupport::documentPages(300, 1);
    ASSERT_FALSE(pages.empty());
    vork::ocr::PageText text;
    ASSERT_TRUE(vork::ocr::recognise(toBitmap(pages.front().image), 300, {}, &text).ok());
    // Makes sure the engine had real work to do; on a nearly empty page, an unchanged thread count
    // would prove little.
    EXPECT_GT(text.wordCount(), 100u);
    EXPECT_EQ(threads(), before);
}

// A page recognition fails on keeps its place: the report says so, with the
// reason, and the document's lines name it; nothing claims words it has not.
TEST(Recognise, AFailedPageIsReportedNotDropped) {
    vork::ocr::PageText text;
    // Two conditions in one call: the empty bitmap makes recognition fail, and a resolution of 0
    // means unknown, which sets dpiAssumed. ran says it was tried, ok whether it succeeded.
    const vork::ocr::PageOcr failed = vork::ocr::recognisePage(vork::Bitmap{}, 0, {}, &text);
    EXPECT_TRUE(failed.ran);
    EXPECT_FALSE(failed.ok);
    EXPECT_FALSE(failed.detail.empty());
    EXPECT_TRUE(failed.dpiAssumed);
    EXPECT_EQ(text.wordCount(), 0u);

    // The result is filled in by hand, so the report is tested without making a document. The
    // first page keeps its default record, as if recognition had not been asked for.
    vork::DocumentResult document;
    document.written = true;
    document.pages.resize(2);
    document.pages[0].source = "a.vork";
    document.pages[1].source = "b.vork";
    document.pages[1].ocr = failed;
    const auto lines = vork::documentReportLines("doc.pdf", document);
    // One line for each of the two pages, then one for the document.
    ASSERT_EQ(lines.size(), 3u);
    // Holds whether the key is null or absent, because operator[] on a non-const json object adds
    // a missing key as null.
    EXPECT_EQ(nlohmann::json::parse(lines[0])["ocr"], nullptr);  // not asked for
    const nlohmann::json page = nlohmann::json::parse(lines[1]);
    // The report numbers pages from 1, so index 1 is page 2.
    EXPECT_EQ(page["page"], 2);
    EXPECT_EQ(page["ocr"]["ok"], false);
    EXPECT_EQ(page["ocr"]["detail"], failed.detail);
    const auto named = vork::describeRecognition(document);
    // Only the failed page gets a line; the one never recognised is not mentioned.
    ASSERT_EQ(named.size(), 1u);
    EXPECT_NE(named[0].find("page 2 b.vork: text recognition failed"), std::string::npos) << named[0];
}

TEST(Recognise, BlankAndNoisePagesSucceed) {
    vork::Bitmap blank;
    // At 200 dpi this is 8.5 by 11 inches, which gives the 612 by 792 points passed below: 1700 /
    // 200 * 72 = 612.
    ASSERT_TRUE(vork::makeBitmap(1700, 2200, 1, &blank).ok());
    vork::ocr::PageText text;
    ASSERT_TRUE(vork::ocr::recognise(blank, 200, {}, &text).ok());
    EXPECT_EQ(text.wordCount(), 0u);
    // No words must give no content at all, not an empty text object.
    EXPECT_EQ(vork::ocr::pdfTextContent(text, 612, 792, "FOcr"), "");

    vork::Bitmap noise;
    ASSERT_TRUE(vork::makeBitmap(800, 600, 1, &noise).ok());
    // A fixed seed, and a generator whose sequence the C++ standard defines, give the same noise
    // on every run.
    std::mt19937 random(7);
    for (uint8_t& byte : noise.pixels) byte = uint8_t(random());
    // The text still holds the blank page's result, so the checks below count on this call
    // replacing it.
    ASSERT_TRUE(vork::ocr::recognise(noise, 0, {}, &text).ok());
    EXPECT_EQ(text.dpi, vork::ocr::kDefaultOcrDpi);  // unknown: the default assumed
    for (const auto& block : text.blocks) {
        EXPECT_LE(block.box.right, noise.width);
        EXPECT_LE(block.box.bottom, noise.height);
    }
}

TEST(Recognise, RefusesWhatItCannotDo) {
    vork::Bitmap page;
    // A valid page, so the refusal that follows can only be about the language.
    ASSERT_TRUE(vork::makeBitmap(64, 64, 1, &page).ok());
    vork::ocr::PageText text;
    vork::ocr::OcrOptions options;
    options.language = "xx-none";
    const vork::Status missing = vork::ocr::recognise(page, 300, options, &text);
    EXPECT_EQ(missing.code, vork::StatusCode::unsupported);
    EXPECT_NE(missing.message.find("xx-none"), std::string::npos) << missing.message;
    // The two refusals carry different codes, so a caller can tell a missing language from an
    // unusable bitmap.
    EXPECT_EQ(vork::ocr::recognise(vork::Bitmap{}, 300, {}, &text).code, vork::StatusCode::invalidArgument);
    const auto languages = vork::ocr::availableLanguages();
    EXPECT_NE(std::find(languages.begin(), languages.end(), "eng"), languages.end());
}

// ALTO and hOCR read by Python's XML parser: every word a String (or ocrx_word)
// with its box inside the page, in reading order; the plain text holds the words.
TEST(Sidecars, ParseAsXmlWithEveryWordInsideThePage) {
    const auto& pages = recognisedPages();
    ASSERT_FALSE(pages.empty());
    const vork::ocr::PageText& text = pages.front().text;
    // The ampersand and angle brackets have to be escaped in the XML; the script checks that the
    // parsed name comes back exactly as given here.
    const vork::ocr::SidecarSource source{"page & <one>.tif", "vork test", 1};
    const std::string alto = scratch("page.alto.xml");
    const std::string html = scratch("page.hocr");
    // The unnamed stream is closed at the end of the statement, so the file is complete before
    // Python opens it.
    std::ofstream(alto) << vork::ocr::altoXml({text}, source);
    std::ofstream(html) << vork::ocr::hocr({text}, source);
    // Any failed assert ends the script before it prints the count. ALTO gives a position and a
    // size, so the script adds them to get the far edges, and its WC runs from 0 to 1 where the
    // page tree's confidence runs to 100. Comparing the two word lists whole checks text, number
    // and order at once.
    const std::string check =
        "import sys, xml.etree.ElementTree as ET\n"
        "ns = {'a': 'http://www.loc.gov/standards/alto/ns-v4#'}\n"
        "root = ET.parse(sys.argv[1]).getroot()\n"
        "page = root.find('.//a:Page', ns)\n"
        "W, H = int(page.get('WIDTH')), int(page.get('HEIGHT'))\n"
        "words = root.findall('.//a:String', ns)\n"
        "for s in words:\n"
        "    x, y, w, h = (int(s.get(k)) for k in ('HPOS', 'VPOS', 'WIDTH', 'HEIGHT'))\n"
        "    assert 0 <= x and x + w <= W and 0 <= y and y + h <= H, s.attrib\n"
        "    assert 0 <= float(s.get('WC')) <= 1 and s.get('CONTENT')\n"
        "assert root.find('.//a:fileName', ns).text == 'page & <one>.tif'\n"
        "hocr = ET.parse(sys.argv[2]).getroot()\n"
        "hw = [e for e in hocr.iter() if e.get('class') == 'ocrx_word']\n"
        "assert [e.text for e in hw] == [s.get('CONTENT') for s in words]\n"
        "print(len(words))\n";
    const std::string script = scratch("check.py");
    std::ofstream(script) << check;
    // Standard error is merged in, so a failed assert shows its traceback in the mismatch below.
    const std::string out = run("/usr/bin/python3 '" + script + "' '" + alto + "' '" + html + "' 2>&1");
    EXPECT_EQ(out, std::to_string(text.wordCount()) + "\n");
    for (const std::string& path : {alto, html, script}) std::remove(path.c_str());

    // The same page twice: the form feed stands between pages and not after the last, so two pages
    // give one.
    const std::string plain = vork::ocr::plainText({text, text});
    EXPECT_EQ(std::count(plain.begin(), plain.end(), '\f'), 1);
    // Two copies matching one can hold only if wordsOf keeps each distinct word once; the check
    // then shows that the page break joins no two words into a new one.
    EXPECT_EQ(wordsOf(plain).size(), wordsOf(joinedWords(text)).size());
}

// A closing newline adds no empty entry: "a\nb\n" gives two lines, as does "a\nb".
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A searchable PDF/A of the recognised pages and a blank one: the text is found by
// pdftotext as recognition found it and where the image shows it, the images are
// the G4 strips as coded, byte for byte, and Ghostscript renders every page as the
// bitmap was.
TEST(SearchablePdf, InvisibleTextOverTheUntouchedImage) {
    const auto& recognised = recognisedPages();
    ASSERT_FALSE(recognised.empty());
    // These three lists run in parallel: index i is the same page in each, and the encoder pairs
    // pages with texts that way. The blank page comes last, so each is one longer than recognised.
    std::vector<vork::G4Page> pages;
    std::vector<vork::ocr::PageText> texts;
    std::vector<vork::Bitmap> bitmaps;
    for (const RecognisedPage& page : recognised) {
        bitmaps.push_back(toBitmap(page.page.image));
        texts.push_back(page.text);
    }
    vork::Bitmap blank;
    ASSERT_TRUE(vork::makeBitmap(850, 1100, 1, &blank).ok());
    bitmaps.push_back(blank);
    texts.emplace_back();  // nothing found: the page stays, with no text
    for (const vork::Bitmap& bitmap : bitmaps) {
        vork::G4Page page;
        ASSERT_TRUE(vork::encodeG4(bitmap, &page.strip).ok());
        page.metadata.width = bitmap.width;
        page.metadata.height = bitmap.height;
        // The blank page is recognised by its address, which works only while the loop takes its
        // elements by reference. Its 850 by 1100 pixels at 100 dpi make 8.5 by 11 inches.
        page.metadata.dpi = &bitmap == &bitmaps.back() ? 100 : 300;
        pages.push_back(std::move(page));
    }
    vork::PdfOptions options;
    options.pdfa = true;
    // A fixed creation time, so no clock enters the file and the two encodings can be compared
    // byte for byte.
    options.created = 1700000000;
    std::vector<uint8_t> bytes;
    const vork::Status made = vork::encodePdfDocument(pages, options, &bytes, &texts);
    ASSERT_TRUE(made.ok()) << made.message;
    const std::string pdf = scratch("searchable.pdf");
    std::ofstream(pdf, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Deterministic: the same pages and text give the same bytes.
    std::vector<uint8_t> again;
    ASSERT_TRUE(vork::encodePdfDocument(pages, options, &again, &texts).ok());
    EXPECT_EQ(again, bytes);
    std::vector<uint8_t> imageOnly;
    // Without the texts argument the document has images only. The difference in size is printed
    // for information and not checked.
    ASSERT_TRUE(vork::encodePdfDocument(pages, options, &imageOnly).ok());
    std::printf("text layer: %zu bytes added to %zu\n", bytes.size() - imageOnly.size(), imageOnly.size());

    EXPECT_NE(run("qpdf --check '" + pdf + "' 2>&1").find("No syntax or stream encoding errors"), std::string::npos);
    const std::string meta = run("pdfinfo -meta '" + pdf + "'");
    EXPECT_NE(meta.find("<pdfaid:part>1</pdfaid:part>"), std::string::npos);
    // tr squeezes the padding of pdfinfo's columns to one space, so the match does not depend on
    // their width.
    EXPECT_NE(run("pdfinfo '" + pdf + "' | tr -s ' '").find("Pages: 3\n"), std::string::npos);

    // pdftotext finds what recognition found, page by page.
    for (std::size_t i = 0; i < recognised.size(); ++i) {
        const std::string page = std::to_string(i + 1);
        const std::string found = run("pdftotext -f " + page + " -l " + page + " '" + pdf + "' -");
        // The recognised text is the reference here, so only losses in the text layer count and
        // the bar is 0.99. Against the source PDF below, recognition errors count too, hence 0.95.
        EXPECT_GE(recall(wordsOf(joinedWords(texts[i])), wordsOf(found)), 0.99) << "page " << page;
        std::string source;
        int number = 0;
        if (testsupport::pageSource(recognised[i].page.name, &source, &number)) {
            const auto reference = wordsOf(run("pdftotext -f " + std::to_string(number) + " -l " +
                                               std::to_string(number) + " '" + source + "' -"));
            const double found_recall = recall(reference, wordsOf(found));
            std::printf("%s: pdftotext of the searchable PDF, word recall %.3f\n",
                        recognised[i].page.name.c_str(), found_recall);
            EXPECT_GE(found_recall, 0.95);
        }
    }
    EXPECT_EQ(wordsOf(run("pdftotext -f 3 -l 3 '" + pdf + "' -")).size(), 0u);

    // Selection covers the words: pdftotext's word boxes are the recognised boxes,
    // in points (72 per inch at 300 dpi).
    const std::string boxes = run("pdftotext -f 1 -l 1 -bbox '" + pdf + "' -");
    // The tree is flattened to one list because pdftotext's boxes are matched one by one, without
    // regard to lines or blocks.
    std::vector<vork::ocr::Word> words;
    for (const auto& block : texts[0].blocks)
        for (const auto& paragraph : block.paragraphs)
            for (const auto& line : paragraph.lines)
                for (const auto& word : line.words) words.push_back(word);
    // Each word pdftotext finds lies where a recognised word of the same text was
    // found (XML's escapes aside).
    std::size_t placed = 0, seen = 0;
    // One pixel is 0.24 points, so pixel 1000 lies at 240. The tolerance of 0.6 points below is
    // 2.5 pixels.
    const double scale = 72.0 / 300.0;
    for (const std::string& line : lines(boxes)) {
        double xMin, yMin, xMax, yMax;
        // The leading space in the format matches any indentation. Lines that do not yield all
        // four numbers, such as the page's own tag, are passed over.
        if (std::sscanf(line.c_str(), " <word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\"", &xMin,
                        &yMin, &xMax, &yMax) != 4) {
            continue;
        }
        // The attributes hold only numbers, so the first angle bracket closes the opening tag.
        // With it at 80 and the closing tag at 84, the word is the 3 characters from 81.
        const std::size_t open = line.find('>'), close = line.rfind("</word>");
        const std::string text = line.substr(open + 1, close - open - 1);
        if (text.find('&') != std::string::npos) continue;
        ++seen;
        // The same word can occur many times on a page, so the text and all four edges must agree.
        // The break counts each found word once at most, which keeps placed from exceeding seen.
        for (const vork::ocr::Word& word : words) {
            if (word.text == text && std::abs(xMin - word.box.left * scale) < 0.6 &&
                std::abs(xMax - word.box.right * scale) < 0.6 && std::abs(yMin - word.box.top * scale) < 0.6 &&
                std::abs(yMax - word.box.bottom * scale) < 0.6) {
                ++placed;
                break;
            }
        }
    }
    // Without this, the equality below would hold for no words at all. For 400 recognised words,
    // at least 361 must be seen; the margin leaves room for those skipped for their escapes.
    EXPECT_GT(seen, words.size() * 9 / 10);
    EXPECT_EQ(placed, seen);

    // The images: the strips as coded, and the pages as the bitmaps were.
    const std::string list = run("pdfimages -list '" + pdf + "'");
    std::size_t ccitt = 0;
    for (std::size_t found = list.find("ccitt"); found != std::string::npos; found = list.find("ccitt", found + 1)) {
        ++ccitt;
    }
    EXPECT_EQ(ccitt, pages.size()) << list;
    const std::string prefix = scratch("strip");
    // Writes each image's coded data to its own file, numbered from 000 after the prefix, with a
    // .params file beside it.
    run("pdfimages -ccitt '" + pdf + "' '" + prefix + "'");
    for (std::size_t i = 0; i < pages.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "-%03zu.ccitt", i);
        std::ifstream strip(prefix + name, std::ios::binary);
        // A file that was not written reads as an empty vector, so it fails the comparison instead
        // of passing unnoticed.
        const std::vector<uint8_t> data{std::istreambuf_iterator<char>(strip), std::istreambuf_iterator<char>()};
        EXPECT_EQ(data, pages[i].strip.data) << "page " << i + 1;
        std::remove((prefix + name).c_str());
        // The first four characters of the name, such as "-000", are the number shared by both
        // files.
        std::remove((prefix + std::string(name).substr(0, 4) + ".params").c_str());
        const std::string rendered = scratch("render-" + std::to_string(i) + ".pbm");
        // Rendered at the page's own resolution, so one image pixel becomes one output pixel; at
        // another the image would be rescaled and could not match bit for bit.
        run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pbmraw -r" + std::to_string(int(pages[i].metadata.dpi)) +
            " -dFirstPage=" + std::to_string(i + 1) + " -dLastPage=" + std::to_string(i + 1) + " -o '" +
            rendered + "' '" + pdf + "'");
        testsupport::Bitmap back;
        ASSERT_TRUE(testsupport::readPbm(rendered, &back)) << rendered;
        // The index test is needed because the blank page has no entry in recognised; it is
        // compared with its own bitmap instead.
        EXPECT_EQ(back.bits, i < recognised.size() ? recognised[i].page.image.bits
                                                    : std::vector<uint8_t>(bitmaps[i].pixels))
            << "page " << i + 1;
        std::remove(rendered.c_str());
    }
    // After a failure the PDF is kept so that it can be looked at.
    if (!HasFailure()) std::remove(pdf.c_str());
}

}  // namespace

namespace {

// check with recognition of a page it cannot recognise (no data for the
// language): the page keeps its verdict, and its hash is the one a plain check
// takes (the intact rows, the rest white), whole or cut off, either orientation.
TEST(Recognise, ACheckedPageRecognitionFailsOnKeepsItsVerdictAndHash) {
    vork::Bitmap page;
    ASSERT_TRUE(vork::makeBitmap(64, 48, 1, &page).ok());
    // The marks change with their position, 0x5A at byte 0 and 0x5D at byte 7, so rows lost or put
    // in the wrong order should change the hash.
    for (std::size_t i = 0; i < page.pixels.size(); i += 7) page.pixels[i] = uint8_t(0x5A ^ i);
    const std::string path = scratch("check.vork");
    for (const vork::Orientation orientation : {vork::Orientation::topDown, vork::Orientation::bottomUp}) {
        for (const bool cut : {false, true}) {
            vork::EncodeOptions encoding;
            encoding.orientation = orientation;
            std::vector<uint8_t> file;
            ASSERT_TRUE(vork::encode(page, encoding, &file).ok());
            // Cuts off the last third, so 900 bytes become 600: enough is left for the page to be
            // read as truncated.
            if (cut) file.resize(file.size() * 2 / 3);
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));

            vork::CheckOptions options;
            options.hash = true;
            options.ocr = true;
            // Only recognition fails this way; the page itself can still be decoded.
            options.ocrOptions.language = "xx-none";
            const vork::CheckReport checked = vork::checkFile(path, options);
            // This overload takes just the hash switch, so recognition stays off and the report
            // serves as the baseline.
            const vork::CheckReport plain = vork::checkFile(path, true);
            SCOPED_TRACE(std::string(cut ? "cut, " : "whole, ") + vork::verdictName(plain.verdict));
            // The verdict is checked against a fixed value as well as the plain check's, since
            // both could be wrong in the same way.
            EXPECT_EQ(checked.verdict, cut ? vork::Verdict::truncated : vork::Verdict::complete);
            EXPECT_EQ(checked.verdict, plain.verdict);
            EXPECT_EQ(checked.rowsIntact, plain.rowsIntact);
            // Two empty hashes would be equal, so the baseline must have one for the next
            // comparison to mean anything.
            EXPECT_FALSE(plain.sha256.empty());
            EXPECT_EQ(checked.sha256, plain.sha256);
            EXPECT_FALSE(plain.ocr.ran);
            EXPECT_TRUE(checked.ocr.ran);
            EXPECT_FALSE(checked.ocr.ok);
            EXPECT_FALSE(checked.ocr.detail.empty());
            const nlohmann::json line = nlohmann::json::parse(vork::reportJson(checked));
            EXPECT_EQ(line["ocr"]["ok"], false);
            EXPECT_EQ(line["ocr"]["language"], "xx-none");
            // contains() requires the key to be absent; a null value would fail.
            EXPECT_FALSE(nlohmann::json::parse(vork::reportJson(plain)).contains("ocr"));
        }
    }
    // All four rounds write to this one path, each replacing the last, so a single removal is
    // enough.
    std::remove(path.c_str());
}

}  // namespace

// Optical character recognition of a decoded page, and the forms its text is kept
// in: the words with their boxes as found (recognise), ALTO XML for catalogues,
// hOCR and plain text for indexing (sidecars.cpp), and an invisible text layer
// for a PDF page over its untouched image (pdf_text.cpp).
//
// Boxes are in the page's pixels, origin at the top left, right and bottom
// exclusive, as the page is shown (top row first).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vork/vork.h"

namespace vork::ocr {

struct Box {
    uint32_t left = 0;
    uint32_t top = 0;
    uint32_t right = 0;   // exclusive
    uint32_t bottom = 0;  // exclusive
    uint32_t width() const { return right - left; }
    uint32_t height() const { return bottom - top; }
};

struct Word {
    std::string text;  // UTF-8, never empty, no white space
    Box box;
    float confidence = 0;  // 0 to 100, as the engine rates it
};

struct Line {
    Box box;
    std::vector<Word> words;
};

struct Paragraph {
    Box box;
    std::vector<Line> lines;
};

// A region of text the layout analysis found (a column, a caption).
struct Block {
    Box box;
    std::vector<Paragraph> paragraphs;
};

// What recognition found on one page.
struct PageText {
    uint32_t width = 0;   // the page's pixels
    uint32_t height = 0;
    double dpi = 0;       // the resolution recognition assumed
    std::string language; // as asked for: "eng", "eng+deu"
    std::vector<Block> blocks;

    uint32_t wordCount() const;
    double meanConfidence() const;  // over the words; 0 when there are none
};

// The resolution recognition assumes for a page whose resolution is unknown.
constexpr double kDefaultOcrDpi = 300;

// What a front end asks of recognition.
struct OcrOptions {
    std::string language = "eng";  // Tesseract's language names, joined by '+'
    // Where the language data is; empty: the engine's own default.
    std::string dataPath;
};

// Recognises the text of `bitmap` (1 = black, top row first) at `dpi` (0: unknown,
// then kDefaultOcrDpi). A page with no text gives no blocks and succeeds. Fails
// with unsupported when the recognition module, the engine or the language data
// cannot be loaded (the message says which), invalidArgument for an empty bitmap.
// One engine is kept per thread and language, so recognising pages on several
// threads at once is safe; each recognition runs on the calling thread alone.
//
// The engine and the thirty-odd libraries under it live in a module of their own
// (vork-ocr.so), loaded by the first recognition, so that a run that recognises
// nothing never loads them. It is looked for at $VORK_OCR_MODULE, then beside
// the program (../lib/vork/ and ../<libdir>/vork/ from its folder), then in the
// installed library folder.
Status recognise(const Bitmap& bitmap, double dpi, const OcrOptions& options, PageText* text);

// The languages whose data the engine finds (for messages and --help); empty when
// the module cannot be loaded.
std::vector<std::string> availableLanguages(const std::string& dataPath = {});

// What the recognition module hands out: its two functions, by the name
// kModuleEntry (a C symbol returning a pointer to this table).
struct RecognitionModule {
    uint32_t version;  // kModuleVersion: a module of another build is refused
    Status (*recognise)(const Bitmap& bitmap, double dpi, const OcrOptions& options, PageText* text);
    std::vector<std::string> (*availableLanguages)(const std::string& dataPath);
};
constexpr uint32_t kModuleVersion = 1;
constexpr const char* kModuleEntry = "vork_ocr_module";

// ---------------------------------------------------------------- sidecars

// What the sidecars record of the page's origin.
struct SidecarSource {
    std::string imageName;  // the page's output or source file, as the sidecar names it
    std::string software;   // e.g. "vork 2.1.0"
    int pageNumber = 1;     // 1-based, for a page of a document
};

// ALTO v4 of one or more pages: Layout/Page/PrintSpace/TextBlock/TextLine/String
// with their boxes in pixels (MeasurementUnit pixel) and word confidence (WC, 0-1).
std::string altoXml(const std::vector<PageText>& pages, const SidecarSource& source);
// hOCR (XHTML) of one or more pages: ocr_page, ocr_carea, ocr_par, ocr_line and
// ocrx_word with bbox and x_wconf.
std::string hocr(const std::vector<PageText>& pages, const SidecarSource& source);
// The words, a line of text a line, a blank line between paragraphs and a form feed
// between pages.
std::string plainText(const std::vector<PageText>& pages);

// ---------------------------------------------------------------- PDF text layer

// The invisible text of a page for a PDF content stream: every word in text render
// mode 3 (neither filled nor stroked), placed and stretched over its box, in the
// font `fontResource` (a glyph-less CID font, see GlyphlessFont), on a page of
// `pagePointsWide` x `pagePointsHigh` points whose image fills it. Empty when the
// page has no words.
std::string pdfTextContent(const PageText& text, double pagePointsWide, double pagePointsHigh,
                           const std::string& fontResource);

// The parts of the glyph-less font the text layer is drawn in: every character
// code (a UTF-16 code unit, two bytes, Identity-H) maps to one empty glyph of half
// an em, so text can be found, selected and copied but never seen. A PDF writer
// makes them into a Type0 font over a CIDFontType2 with the program embedded
// (FontFile2), as PDF/A asks.
struct GlyphlessFont {
    std::string program;      // the TrueType program
    std::string cidToGidMap;  // 65536 two-byte entries, every code to glyph 1
    std::string toUnicode;    // a CMap stream: every code to itself in UTF-16
    static constexpr int kGlyphWidth = 500;  // in thousandths of the font size
    // The box a reader gives a glyph, in thousandths of the font size: from 200
    // below the baseline to 800 above, one size in all. (A descent of 0 reads as
    // "not given" to some readers, which then take one of their own.)
    static constexpr int kAscent = 800;
    static constexpr int kDescent = -200;
    static constexpr const char* kFontName = "GlyphLessFont";
};

// Loads the font program from the engine's data folder (dataPath, or the
// engine's default). Fails with unsupported when it is not there.
Status glyphlessFont(const std::string& dataPath, GlyphlessFont* font);


// ---------------------------------------------------------------- a run's pages

// The sidecar written beside an output page or document: none, ALTO XML (.xml),
// hOCR (.hocr) or plain text (.txt).
enum class SidecarFormat { none, alto, hocr, txt };

// What a front end asks of recognition for the pages it writes; off by default.
struct OcrRequest {
    bool enabled = false;
    OcrOptions options;
    SidecarFormat sidecar = SidecarFormat::none;
};

// What recognition made of one page, as the report records it.
struct PageOcr {
    bool ran = false;        // recognition was asked for and tried
    bool ok = false;         // it succeeded (a page with no words succeeds)
    std::string language;
    uint32_t words = 0;
    double meanConfidence = 0;  // 0 to 100 over the words
    double dpi = 0;             // the resolution recognition assumed
    bool dpiAssumed = false;    // the page had none: kDefaultOcrDpi was taken
    std::string detail;         // why it failed
};

}  // namespace vork::ocr

// The invisible text layer of a PDF page and the glyph-less font it is drawn in.
//
// Each word is drawn in text render mode 3 (no ink) in a font whose every glyph is
// an empty box half an em wide and one em high, descent to ascent. Set at the
// word box's height and stretched horizontally (Tz) so that its glyphs span the
// box, the word's text then covers exactly the place where the image shows it:
// a viewer selects and highlights what the reader sees, and search and copy find
// the recognised text. The gap to the next word carries a space, stretched over
// the gap, so that copied text keeps its words apart.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "vork/archive/ocr.h"

namespace vork::ocr {

namespace {

// A number for a content stream: three decimals, trailing zeros dropped.
std::string pdfNumber(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.3f", value);
    std::string out = text;
    while (!out.empty() && out.back() == '0') out.pop_back();
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out == "-0" ? "0" : out;
}

// The UTF-16 code units of UTF-8 text, as the hexadecimal string of a 2-byte
// Identity-H show; a byte sequence that is not UTF-8 becomes U+FFFD.
std::string utf16Hex(const std::string& utf8) {
    std::string hex = "<";
    auto unit = [&](uint32_t u) {
        char text[8];
        std::snprintf(text, sizeof text, "%04X", unsigned(u));
        hex += text;
    };
    for (std::size_t i = 0; i < utf8.size();) {
        const unsigned char lead = static_cast<unsigned char>(utf8[i]);
        const int length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        uint32_t code = 0xFFFD;
        bool whole = length > 0 && i + std::size_t(length) <= utf8.size();
        if (whole) {
            code = length == 1 ? lead : lead & (0x7F >> length);
            for (int k = 1; k < length; ++k) {
                const unsigned char next = static_cast<unsigned char>(utf8[i + k]);
                if ((next & 0xC0) != 0x80) {
                    whole = false;
                    break;
                }
                code = (code << 6) | (next & 0x3F);
            }
        }
        if (!whole || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) {
            code = 0xFFFD;
            i += 1;
        } else {
            i += std::size_t(length);
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            unit(0xD800 + (code >> 10));
            unit(0xDC00 + (code & 0x3FF));
        } else {
            unit(code);
        }
    }
    return hex + ">";
}

std::size_t utf16Units(const std::string& hex) { return (hex.size() - 2) / 4; }

// Draws `shown` (a hexadecimal show string) over a box of the page in points.
void drawOver(std::string& content, const std::string& shown, double left, double baseline,
              double width, double size) {
    const double natural = double(utf16Units(shown)) * GlyphlessFont::kGlyphWidth / 1000.0 * size;
    if (natural <= 0 || width <= 0 || size <= 0) return;
    content += pdfNumber(100.0 * width / natural) + " Tz\n";
    content += "1 0 0 1 " + pdfNumber(left) + " " + pdfNumber(baseline) + " Tm\n";
    content += shown + " Tj\n";
}

}  // namespace

std::string pdfTextContent(const PageText& text, double pagePointsWide, double pagePointsHigh,
                           const std::string& fontResource) {
    if (text.width == 0 || text.height == 0 || text.wordCount() == 0) return {};
    const double sx = pagePointsWide / text.width;
    const double sy = pagePointsHigh / text.height;
    std::string content = "BT\n3 Tr\n";
    for (const Block& block : text.blocks) {
        for (const Paragraph& paragraph : block.paragraphs) {
            for (const Line& line : paragraph.lines) {
                for (std::size_t w = 0; w < line.words.size(); ++w) {
                    const Word& word = line.words[w];
                    const double size = word.box.height() * sy;
                    // The glyphs' box, descent to ascent, is the word's box.
                    const double baseline = pagePointsHigh - word.box.bottom * sy -
                                            GlyphlessFont::kDescent / 1000.0 * size;
                    content += "/" + fontResource + " " + pdfNumber(size) + " Tf\n";
                    drawOver(content, utf16Hex(word.text), word.box.left * sx, baseline,
                             word.box.width() * sx, size);
                    if (w + 1 < line.words.size() && line.words[w + 1].box.left > word.box.right) {
                        drawOver(content, "<0020>", word.box.right * sx, baseline,
                                 (line.words[w + 1].box.left - word.box.right) * sx, size);
                    }
                }
            }
        }
    }
    return content + "ET\n";
}

Status glyphlessFont(const std::string& dataPath, GlyphlessFont* font) {
    if (font == nullptr) return Status::failure(StatusCode::invalidArgument, "the font output is null");
    *font = GlyphlessFont{};
    // The engine ships the font beside its language data (pdf.ttf).
    std::vector<std::string> folders;
    if (!dataPath.empty()) folders.push_back(dataPath);
    if (const char* prefix = std::getenv("TESSDATA_PREFIX")) {
        folders.push_back(prefix);
        folders.push_back(std::string(prefix) + "/tessdata");
    }
    for (const char* folder : {"/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4.00/tessdata",
                               "/usr/share/tessdata", "/usr/local/share/tessdata"}) {
        folders.push_back(folder);
    }
    for (const std::string& folder : folders) {
        std::ifstream file(folder + "/pdf.ttf", std::ios::binary);
        if (!file) continue;
        font->program.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        if (font->program.size() < 12) continue;
        // Every code to glyph 1, the empty one (glyph 0 is the font's notdef).
        font->cidToGidMap.reserve(2 * 65536);
        for (int code = 0; code < 65536; ++code) font->cidToGidMap += std::string("\x00\x01", 2);
        // Every code to itself: the codes are UTF-16 units. A range may vary only its
        // last byte, hence one range per first byte.
        std::string cmap =
            "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
            "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
            "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
            "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
        for (int first = 0; first < 256; first += 100) {
            const int count = std::min(100, 256 - first);  // at most 100 entries a section
            cmap += std::to_string(count) + " beginbfrange\n";
            for (int high = first; high < first + count; ++high) {
                char line[40];
                std::snprintf(line, sizeof line, "<%02X00> <%02XFF> <%02X00>\n", high, high, high);
                cmap += line;
            }
            cmap += "endbfrange\n";
        }
        cmap += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
        font->toUnicode = std::move(cmap);
        return Status::success();
    }
    return Status::failure(StatusCode::unsupported,
                           "cannot find the OCR engine's glyph-less font pdf.ttf (Debian: libtesseract5)");
}

}  // namespace vork::ocr

// The text of recognised pages as files beside them: ALTO for library catalogues,
// hOCR and plain text for indexing.
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "vork/archive/ocr.h"
#include "xml_text.h"

namespace vork::ocr {

namespace {

// Rounds to the given number of decimals and keeps trailing zeros, so 0.9 with two decimals gives
// "0.90". The buffer holds 31 characters and the terminator; snprintf cuts off anything longer.
std::string number(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// ALTO's position attributes of a box.
std::string altoBox(const Box& box) {
    return "HPOS=\"" + std::to_string(box.left) + "\" VPOS=\"" + std::to_string(box.top) +
           "\" WIDTH=\"" + std::to_string(box.width()) + "\" HEIGHT=\"" + std::to_string(box.height()) + "\"";
}

// hOCR's title property of a box.
std::string hocrBox(const Box& box) {
    // Gives the right and bottom edges where altoBox gives a width and a height: a box from 100 to
    // 180 across reads "100 ... 180" here, but HPOS 100 and WIDTH 80 there.
    return "bbox " + std::to_string(box.left) + " " + std::to_string(box.top) + " " +
           std::to_string(box.right) + " " + std::to_string(box.bottom);
}

}  // namespace

// Builds the whole document in memory. Names, language and word text go through xmlEscaped, since
// they land in markup and attribute values.
std::string altoXml(const std::vector<PageText>& pages, const SidecarSource& source) {
    std::ostringstream xml;
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<alto xmlns=\"http://www.loc.gov/standards/alto/ns-v4#\""
        << " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
        << " xsi:schemaLocation=\"http://www.loc.gov/standards/alto/ns-v4# "
           "http://www.loc.gov/alto/v4/alto-4-2.xsd\">\n"
        << " <Description>\n  <MeasurementUnit>pixel</MeasurementUnit>\n"
        << "  <sourceImageInformation><fileName>" << xmlEscaped(source.imageName)
        << "</fileName></sourceImageInformation>\n"
        << "  <Processing ID=\"ocr\"><processingSoftware><softwareName>" << xmlEscaped(source.software)
        << "</softwareName></processingSoftware></Processing>\n"
        << " </Description>\n <Layout>\n";
    // Declared outside the page loop so that the numbers run on: if page one ends at block_3, page
    // two starts with block_4. An XML ID must be unique in its document, so resetting these per
    // page would create duplicates.
    int blockId = 0, lineId = 0, wordId = 0;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const PageText& page = pages[p];
        // Hides the helper number() inside this loop, which is why the confidence below is
        // formatted through ocr::number.
        const int number = source.pageNumber + int(p);
        // PROCESSING refers to the ID of the Processing element in the header, so the two "ocr"
        // values must change together.
        xml << "  <Page ID=\"page_" << number << "\" PHYSICAL_IMG_NR=\"" << number << "\" WIDTH=\""
            << page.width << "\" HEIGHT=\"" << page.height << "\" PROCESSING=\"ocr\">\n"
            << "   <PrintSpace HPOS=\"0\" VPOS=\"0\" WIDTH=\"" << page.width << "\" HEIGHT=\""
            << page.height << "\">\n";
        for (const Block& block : page.blocks) {
            xml << "    <TextBlock ID=\"block_" << ++blockId << "\" " << altoBox(block.box)
                << " LANG=\"" << xmlEscaped(page.language) << "\">\n";
            // Paragraphs get no element of their own here: their lines go straight into the block,
            // in order, and the paragraph boxes are not written.
            for (const Paragraph& paragraph : block.paragraphs) {
                for (const Line& line : paragraph.lines) {
                    xml << "     <TextLine ID=\"line_" << ++lineId << "\" " << altoBox(line.box) << ">\n";
                    for (std::size_t w = 0; w < line.words.size(); ++w) {
                        const Word& word = line.words[w];
                        if (w > 0) {
                            const Box& before = line.words[w - 1].box;
                            // Neighbouring boxes may overlap, and the width below is an unsigned
                            // subtraction that would wrap around. With the previous word ending at
                            // 120 and this one starting at 115, left becomes 115 and the width 0;
                            // with a start at 130 it is 120 and 10.
                            const uint32_t left = std::min(before.right, word.box.left);
                            xml << "      <SP HPOS=\"" << left << "\" VPOS=\"" << line.box.top
                                << "\" WIDTH=\"" << word.box.left - left << "\"/>\n";
                        }
                        // Confidence runs from 0 to 100 in the page text, but WC from 0 to 1: 87
                        // is written as 0.87.
                        xml << "      <String ID=\"string_" << ++wordId << "\" " << altoBox(word.box)
                            << " WC=\"" << ocr::number(word.confidence / 100.0, 2) << "\" CONTENT=\""
                            << xmlEscaped(word.text) << "\"/>\n";
                    }
                    xml << "     </TextLine>\n";
                }
            }
            xml << "    </TextBlock>\n";
        }
        xml << "   </PrintSpace>\n  </Page>\n";
    }
    xml << " </Layout>\n</alto>\n";
    return xml.str();
}

std::string hocr(const std::vector<PageText>& pages, const SidecarSource& source) {
    std::ostringstream html;
    html << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         << "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
            "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
         << "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"en\" lang=\"en\">\n<head>\n"
         << " <title>" << xmlEscaped(source.imageName) << "</title>\n"
         << " <meta http-equiv=\"Content-Type\" content=\"text/html;charset=utf-8\"/>\n"
         << " <meta name=\"ocr-system\" content=\"" << xmlEscaped(source.software) << "\"/>\n"
         << " <meta name=\"ocr-capabilities\" content=\"ocr_page ocr_carea ocr_par ocr_line ocrx_word\"/>\n"
         << "</head>\n<body>\n";
    // These also run on across pages, to keep the element ids unique; paragraphs have a counter
    // here because hOCR does get an element for them.
    int blockId = 0, paragraphId = 0, lineId = 0, wordId = 0;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const PageText& page = pages[p];
        const Box whole{0, 0, page.width, page.height};
        // The id follows the source's numbering while ppageno is the index in this call, from
        // zero: with pageNumber 5 the first page is page_5 with ppageno 0. The image name's quotes
        // are written as &quot; because they stand inside the quoted title attribute. The one dpi
        // value serves for both directions of scan_res.
        html << " <div class=\"ocr_page\" id=\"page_" << source.pageNumber + int(p) << "\" title=\"image &quot;"
             << xmlEscaped(source.imageName) << "&quot;; " << hocrBox(whole) << "; ppageno " << p
             << "; scan_res " << number(page.dpi, 0) << " " << number(page.dpi, 0) << "\">\n";
        for (const Block& block : page.blocks) {
            html << "  <div class=\"ocr_carea\" id=\"block_" << ++blockId << "\" title=\""
                 << hocrBox(block.box) << "\">\n";
            for (const Paragraph& paragraph : block.paragraphs) {
                html << "   <p class=\"ocr_par\" id=\"par_" << ++paragraphId << "\" lang=\""
                     << xmlEscaped(page.language) << "\" title=\"" << hocrBox(paragraph.box) << "\">\n";
                for (const Line& line : paragraph.lines) {
                    html << "    <span class=\"ocr_line\" id=\"line_" << ++lineId << "\" title=\""
                         << hocrBox(line.box) << "\">";
                    for (std::size_t w = 0; w < line.words.size(); ++w) {
                        const Word& word = line.words[w];
                        // The space stands between the word spans, not in them, so that stripping
                        // the tags leaves the words apart. x_wconf keeps the 0 to 100 scale,
                        // rounded to a whole number.
                        html << (w > 0 ? " " : "") << "<span class=\"ocrx_word\" id=\"word_" << ++wordId
                             << "\" title=\"" << hocrBox(word.box) << "; x_wconf "
                             << number(word.confidence, 0) << "\">" << xmlEscaped(word.text) << "</span>";
                    }
                    html << "</span>\n";
                }
                html << "   </p>\n";
            }
            html << "  </div>\n";
        }
        html << " </div>\n";
    }
    html << "</body>\n</html>\n";
    return html.str();
}

std::string plainText(const std::vector<PageText>& pages) {
    std::string text;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        // A form feed separates pages and none follows the last. A page without text still gets
        // its separator, so counting form feeds gives the page position.
        if (p > 0) text += '\f';
        bool firstParagraph = true;
        for (const Block& block : pages[p].blocks) {
            for (const Paragraph& paragraph : block.paragraphs) {
                // The previous line has already ended in a newline, so one more makes a blank line
                // between paragraphs, also across blocks: "a b" and "c" give "a b\n\nc\n". The
                // flag starts afresh on each page, so no page opens with a blank line.
                if (!firstParagraph) text += '\n';
                firstParagraph = false;
                for (const Line& line : paragraph.lines) {
                    for (std::size_t w = 0; w < line.words.size(); ++w) {
                        if (w > 0) text += ' ';
                        text += line.words[w].text;
                    }
                    text += '\n';
                }
            }
        }
    }
    return text;
}

}  // namespace vork::ocr

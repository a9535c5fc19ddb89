/*
 * Builds a PDF in memory from Group 4 strips, one page a strip, with a text layer, provenance and
 * the parts PDF/A-1b needs when they are asked for. encodePdfDocument first settles what can be
 * refused without qpdf (resolutions, text count, font, page sizes, colour profile), then grows one
 * QPDF object tree: pages, Info dictionary, XMP, output intent, and last the serialised bytes. The
 * helpers share that QPDF, which owns the streams and indirect objects they make. The date, the
 * damage note and the producer's name each have one source, so the Info dictionary and the XMP
 * cannot drift apart.
 */
#include "vork/archive/pdf_writer.h"

#include "xml_text.h"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

namespace vork {

namespace {

using Object = QPDFObjectHandle;

// Page sizes in points to four places: a thousandth of a pixel at 600 dpi.
constexpr int kPointDecimals = 4;

// Used for Creator and Producer in the Info dictionary and for CreatorTool and Producer in the
// XMP. PDF/A wants those pairs equal, so a change of wording belongs here and not at one of the
// uses.
std::string producerName() { return std::string("vork ") + vork::versionString(); }

// The page's content: scale the unit square to the page and paint the image in
// it. The operands and operators go through qpdf's own serialisation.
std::string pageContent(double width, double height) {
    // A page of 595.2756 by 841.8898 points gives "q 595.2756 0 0 841.8898 0 0 cm /Im0 Do Q". An
    // image is painted into the unit square, so the matrix alone sets its size. The q and Q keep
    // that matrix from reaching whatever follows, and the closing newline separates Q from the
    // text operators addPage may append.
    const Object tokens[] = {
        Object::newOperator("q"),
        Object::newReal(width, kPointDecimals), Object::newInteger(0), Object::newInteger(0),
        Object::newReal(height, kPointDecimals), Object::newInteger(0), Object::newInteger(0),
        Object::newOperator("cm"),
        Object::newName("/Im0"), Object::newOperator("Do"),
        Object::newOperator("Q"),
    };
    std::string content;
    for (Object token : tokens) {
        if (!content.empty()) content += ' ';
        content += token.unparse();
    }
    return content + '\n';
}

// Wraps the strip as an image XObject without decoding it. The keys set here are the ones
// pdfPageStrip relies on when the file is read back: /Width, /Height, the filter's name and the
// decode parameters.
Object imageStream(QPDF& pdf, const vork::G4Strip& strip) {
    Object image = Object::newStream(&pdf);
    // A handle to the stream's own dictionary, not a copy, so the keys replaced through it land in
    // the image.
    Object dict = image.getDict();
    dict.replaceKey("/Type", Object::newName("/XObject"));
    dict.replaceKey("/Subtype", Object::newName("/Image"));
    dict.replaceKey("/Width", Object::newInteger(strip.width));
    dict.replaceKey("/Height", Object::newInteger(strip.height));
    // With one bit in DeviceGray, 0 is black and 1 is white. The grey is device dependent, which
    // PDF/A-1 accepts only beside an output intent; addPdfaParts supplies that.
    dict.replaceKey("/ColorSpace", Object::newName("/DeviceGray"));
    dict.replaceKey("/BitsPerComponent", Object::newInteger(1));
    Object parameters = Object::newDictionary();
    // The parameters come from the strip, so they describe how its data was coded. Boolean ones
    // must become PDF booleans, not the integers 0 and 1, hence the two branches.
    for (const vork::G4DecodeParameter& parameter : vork::g4DecodeParameters(strip)) {
        parameters.replaceKey(std::string("/") + parameter.name,
                              parameter.isBoolean ? Object::newBool(parameter.value != 0)
                                                  : Object::newInteger(parameter.value));
    }
    // Already coded: qpdf writes the bytes as given under this filter.
    image.replaceStreamData(std::string(strip.data.begin(), strip.data.end()),
                            Object::newName("/CCITTFaxDecode"), parameters);
    return image;
}

// The glyph-less font of the text layer as a Type0 font over a CIDFontType2 with
// its program embedded, as PDF/A asks of every font, shown or not.
Object textFont(QPDF& pdf, const vork::ocr::GlyphlessFont& font) {
    using F = vork::ocr::GlyphlessFont;
    Object program = Object::newStream(&pdf, font.program);
    // /Length1 is the length of the font program before any stream compression, and the format
    // requires it beside /FontFile2. It must therefore be the size of the program itself.
    program.getDict().replaceKey("/Length1", Object::newInteger(int64_t(font.program.size())));
    Object descriptor = Object::newDictionary();
    descriptor.replaceKey("/Type", Object::newName("/FontDescriptor"));
    descriptor.replaceKey("/FontName", Object::newName(std::string("/") + F::kFontName));
    descriptor.replaceKey("/Flags", Object::newInteger(5));  // fixed pitch, symbolic
    descriptor.replaceKey("/FontBBox", Object::newArray({Object::newInteger(0), Object::newInteger(F::kDescent),
                                                         Object::newInteger(F::kGlyphWidth),
                                                         Object::newInteger(F::kAscent)}));
    descriptor.replaceKey("/ItalicAngle", Object::newInteger(0));
    descriptor.replaceKey("/Ascent", Object::newInteger(F::kAscent));
    descriptor.replaceKey("/Descent", Object::newInteger(F::kDescent));
    descriptor.replaceKey("/CapHeight", Object::newInteger(F::kAscent));
    descriptor.replaceKey("/StemV", Object::newInteger(80));
    descriptor.replaceKey("/FontFile2", program);
    Object systemInfo = Object::newDictionary();
    // Adobe and Identity name the character collection in which a CID is just a number. It has to
    // go with the Identity-H encoding below, which takes each two-byte code as the CID directly.
    systemInfo.replaceKey("/Registry", Object::newString("Adobe"));
    systemInfo.replaceKey("/Ordering", Object::newString("Identity"));
    systemInfo.replaceKey("/Supplement", Object::newInteger(0));
    Object cidFont = Object::newDictionary();
    cidFont.replaceKey("/Type", Object::newName("/Font"));
    cidFont.replaceKey("/Subtype", Object::newName("/CIDFontType2"));
    cidFont.replaceKey("/BaseFont", Object::newName(std::string("/") + F::kFontName));
    cidFont.replaceKey("/CIDSystemInfo", systemInfo);
    // The format requires the descriptor to be an indirect object, and the descendant font below
    // likewise.
    cidFont.replaceKey("/FontDescriptor", pdf.makeIndirectObject(descriptor));
    // The default width holds for each CID because no /W array overrides it.
    cidFont.replaceKey("/DW", Object::newInteger(F::kGlyphWidth));
    // The map takes a CID to a glyph of the embedded program. It must come from the same
    // GlyphlessFont as the program, as must the /ToUnicode map below, which lets a viewer search
    // and copy the text.
    cidFont.replaceKey("/CIDToGIDMap", Object::newStream(&pdf, font.cidToGidMap));
    Object type0 = Object::newDictionary();
    type0.replaceKey("/Type", Object::newName("/Font"));
    type0.replaceKey("/Subtype", Object::newName("/Type0"));
    type0.replaceKey("/BaseFont", Object::newName(std::string("/") + F::kFontName));
    type0.replaceKey("/Encoding", Object::newName("/Identity-H"));
    type0.replaceKey("/DescendantFonts", Object::newArray({pdf.makeIndirectObject(cidFont)}));
    type0.replaceKey("/ToUnicode", Object::newStream(&pdf, font.toUnicode));
    // Made indirect so that the pages refer to one font object and its streams are stored once,
    // however many pages have words.
    return pdf.makeIndirectObject(type0);
}

// The resource name of the text layer's font on every page.
constexpr char kTextFontResource[] = "FOcr";

// Appends one page; `text` may be null for a page without a text layer. `font` is a null object
// when no page of the document has words, so it is put into the resources just when this page has
// text content to use it.
void addPage(QPDF& pdf, QPDFPageDocumentHelper& document, const vork::G4Page& page,
             const vork::ocr::PageText* text, const Object& font) {
    // The same two sizes serve the image matrix, the text layer and the /MediaBox. That is what
    // makes the image fill the page exactly and the words fall on their places in it.
    const double width = vork::pagePoints(page.strip.width, page.metadata.dpi);
    const double height = vork::pagePoints(page.strip.height, page.metadata.dpi);
    Object xobjects = Object::newDictionary();
    xobjects.replaceKey("/Im0", imageStream(pdf, page.strip));
    Object resources = Object::newDictionary();
    resources.replaceKey("/XObject", xobjects);
    std::string content = pageContent(width, height);
    const std::string words =
        text != nullptr ? vork::ocr::pdfTextContent(*text, width, height, kTextFontResource) : std::string();
    if (!words.empty()) {
        Object fonts = Object::newDictionary();
        fonts.replaceKey(std::string("/") + kTextFontResource, font);
        resources.replaceKey("/Font", fonts);
        // The words follow the image's Q, so they are placed in points on the page and not in the
        // image's scaled unit square.
        content += words;
    }
    Object pageDict = Object::newDictionary();
    pageDict.replaceKey("/Type", Object::newName("/Page"));
    pageDict.replaceKey("/MediaBox", Object::newArray({Object::newInteger(0), Object::newInteger(0),
                                                       Object::newReal(width, kPointDecimals),
                                                       Object::newReal(height, kPointDecimals)}));
    pageDict.replaceKey("/Resources", resources);
    pageDict.replaceKey("/Contents", Object::newStream(&pdf, content));
    // The false asks qpdf to add the page at the end. Calls in the order of the strips thus give
    // the pages in that order.
    document.addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(pageDict)), false);
}

// Works in UTC, so the machine's time zone does not change the file. The tm fields count years
// from 1900 and months from 0: 5 March 2024 comes as 124, 2 and 5 and leaves as 2024, 3 and 5. The
// last argument is the offset from UTC.
QUtil::QPDFTime utcTime(std::time_t when) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    return QUtil::QPDFTime(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                           parts.tm_min, parts.tm_sec, 0);
}

// The provenance record's fields, as the extension schema describes them.
const char* const kProvenanceFields[][2] = {
    {"source", "the source file's path below the converted folder"},
    {"sourceHex", "the source path's bytes in hexadecimal, for a name that is not UTF-8"},
    {"sourceBytes", "the source file's size in bytes"},
    {"sourceSha256", "SHA-256 of the source file"},
    {"pixelSha256", "SHA-256 of the page's pixels, rows of a PBM raster"},
    {"tool", "the program and version that made the file"},
};

// A document's vork:pages is a Seq of a structured type whose fields are the
// single page's properties; PDF/A asks for the type to be described beside the
// property (pdfaSchema:valueType).
std::string pageTypeSchema() {
    std::ostringstream xmp;
    xmp << "    <pdfaSchema:valueType><rdf:Seq><rdf:li rdf:parseType=\"Resource\">\n"
        << "     <pdfaType:type>SourcePage</pdfaType:type>\n"
        << "     <pdfaType:namespaceURI>" << vork::kProvenanceNamespace << "</pdfaType:namespaceURI>\n"
        << "     <pdfaType:prefix>vork</pdfaType:prefix>\n"
        << "     <pdfaType:description>the source of one page of the document</pdfaType:description>\n"
        << "     <pdfaType:field><rdf:Seq>\n";
    // The names and descriptions go in as they stand, without xmlEscaped, so an entry of the table
    // must hold no markup characters such as & or <. A new entry appears both here and in the
    // single page's schema.
    for (const auto& field : kProvenanceFields) {
        xmp << "      <rdf:li rdf:parseType=\"Resource\"><pdfaField:name>" << field[0]
            << "</pdfaField:name><pdfaField:valueType>Text</pdfaField:valueType><pdfaField:description>"
            << field[1] << "</pdfaField:description></rdf:li>\n";
    }
    xmp << "     </rdf:Seq></pdfaType:field>\n"
        << "    </rdf:li></rdf:Seq></pdfaSchema:valueType>\n";
    return xmp.str();
}

// The extension schema PDF/A asks for beside properties of a namespace of its
// own: the provenance record's (vork/archive/provenance.h), a single page's
// properties or, for a document, vork:pages.
std::string provenanceSchema(bool document) {
    std::ostringstream xmp;
    xmp << "   <pdfaExtension:schemas><rdf:Bag><rdf:li rdf:parseType=\"Resource\">\n"
        << "    <pdfaSchema:schema>VORK conversion provenance</pdfaSchema:schema>\n"
        << "    <pdfaSchema:namespaceURI>" << vork::kProvenanceNamespace << "</pdfaSchema:namespaceURI>\n"
        << "    <pdfaSchema:prefix>vork</pdfaSchema:prefix>\n"
        << "    <pdfaSchema:property><rdf:Seq>\n";
    if (document) {
        // A document declares one property, a sequence of SourcePage. That name must stay equal to
        // the pdfaType:type in pageTypeSchema, or the property would refer to a type nobody
        // describes.
        xmp << "     <rdf:li rdf:parseType=\"Resource\"><pdfaProperty:name>pages</pdfaProperty:name>"
            << "<pdfaProperty:valueType>seq SourcePage</pdfaProperty:valueType>"
            << "<pdfaProperty:category>external</pdfaProperty:category><pdfaProperty:description>"
            << "the source of every page, in page order</pdfaProperty:description></rdf:li>\n";
    } else {
        for (const auto& property : kProvenanceFields) {
            xmp << "     <rdf:li rdf:parseType=\"Resource\"><pdfaProperty:name>" << property[0]
                << "</pdfaProperty:name><pdfaProperty:valueType>Text</pdfaProperty:valueType>"
                << "<pdfaProperty:category>external</pdfaProperty:category><pdfaProperty:description>"
                << property[1] << "</pdfaProperty:description></rdf:li>\n";
        }
    }
    xmp << "    </rdf:Seq></pdfaSchema:property>\n";
    // The value type belongs to the same schema entry as the property, so it goes in before that
    // rdf:li is closed. A single page's properties are plain Text and need no type of their own.
    if (document) xmp << pageTypeSchema();
    xmp << "   </rdf:li></rdf:Bag></pdfaExtension:schemas>\n";
    return xmp.str();
}

// The XMP packet: the same title, dates, producer and description as the Info
// dictionary, as PDF/A asks, its identification with `pdfa`, and the page's
// provenance when known: a single page's, or every page's of a document (`pages`).
std::string xmpPacket(const std::string& title, const std::string& date, const std::string& description,
                      bool pdfa, const vork::Provenance* provenance, const std::vector<vork::Provenance>* pages) {
    std::ostringstream xmp;
    // The three bytes in `begin` are the UTF-8 byte order mark, by which a reader scanning for the
    // packet knows its encoding.
    xmp << "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
        << "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
        << " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
        << "  <rdf:Description rdf:about=\"\"\n"
        << "    xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\"\n"
        << "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
        << "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
        << "    xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\"";
    // The extension namespaces are declared just when there is provenance to describe, and the
    // type and field ones just for a document, whose schema alone uses them.
    if (provenance != nullptr || pages != nullptr) {
        xmp << "\n    xmlns:pdfaExtension=\"http://www.aiim.org/pdfa/ns/extension/\""
            << "\n    xmlns:pdfaSchema=\"http://www.aiim.org/pdfa/ns/schema#\""
            << "\n    xmlns:pdfaProperty=\"http://www.aiim.org/pdfa/ns/property#\"";
        if (pages != nullptr) {
            xmp << "\n    xmlns:pdfaType=\"http://www.aiim.org/pdfa/ns/type#\""
                << "\n    xmlns:pdfaField=\"http://www.aiim.org/pdfa/ns/field#\"";
        }
        xmp << "\n    xmlns:vork=\"" << vork::kProvenanceNamespace << "\"";
        // A single page's provenance is written as attributes of rdf:Description, so it must come
        // before the ">" that closes the opening tag. A document's list is made of elements and so
        // follows further down.
        if (provenance != nullptr) xmp << "\n   " << vork::provenanceAttributes(*provenance);
    }
    xmp << ">\n";
    // Part 1, conformance B is PDF/A-1b. A file with provenance but without `pdfa` still gets a
    // packet, but makes no claim to the standard.
    if (pdfa) {
        xmp << "   <pdfaid:part>1</pdfaid:part>\n"
            << "   <pdfaid:conformance>B</pdfaid:conformance>\n";
    }
    if (provenance != nullptr || pages != nullptr) xmp << provenanceSchema(pages != nullptr);
    if (pages != nullptr) xmp << vork::documentProvenanceXml(*pages);
    xmp << "   <dc:format>application/pdf</dc:format>\n";
    // An empty title or description is left out, and encodePdfDocument leaves /Title and /Subject
    // out on the same condition, so neither place has an entry the other lacks.
    if (!title.empty()) {
        xmp << "   <dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">" << xmlEscaped(title)
            << "</rdf:li></rdf:Alt></dc:title>\n";
    }
    if (!description.empty()) {
        xmp << "   <dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">"
            << xmlEscaped(description) << "</rdf:li></rdf:Alt></dc:description>\n";
    }
    xmp << "   <xmp:CreateDate>" << date << "</xmp:CreateDate>\n"
        << "   <xmp:ModifyDate>" << date << "</xmp:ModifyDate>\n"
        << "   <xmp:MetadataDate>" << date << "</xmp:MetadataDate>\n"
        << "   <xmp:CreatorTool>" << xmlEscaped(producerName()) << "</xmp:CreatorTool>\n"
        << "   <pdf:Producer>" << xmlEscaped(producerName()) << "</pdf:Producer>\n"
        << "  </rdf:Description>\n"
        << " </rdf:RDF>\n"
        << "</x:xmpmeta>\n"
        << "<?xpacket end=\"w\"?>\n";
    return xmp.str();
}

// With pages 2 and 5 partial and a source known just for page 2, the note reads "partial document:
// page 2 (source): damage; page 5: damage". The opening words are added while the note is still
// empty, the semicolon after that. Without partial pages it stays empty, which its users take as
// no note at all.
std::string damageNote(const std::vector<vork::G4Page>& pages) {
    std::string note;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const vork::PageMetadata& metadata = pages[i].metadata;
        if (!metadata.partial) continue;
        note += note.empty() ? "partial document: " : "; ";
        note += "page " + std::to_string(i + 1);
        if (!metadata.source.empty()) note += " (" + metadata.source + ")";
        note += ": " + metadata.damage;
    }
    return note;
}

// Reads the whole file as binary. encodePdfDocument calls it before any PDF object is made, so a
// missing profile ends the job early; `bytes` is untouched in that case.
vork::Status readProfile(const std::string& path, std::string* bytes) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return vork::Status::failure(vork::StatusCode::unreadable,
                                     "cannot read the ICC profile " + path +
                                         " for the PDF/A output intent (Debian: libgs-common)");
    }
    bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return vork::Status::success();
}

// Hangs the packet on the document catalog, where pdfStrips looks for it when the file is read
// back.
void addMetadata(QPDF& pdf, const std::string& xmp) {
    Object metadata = Object::newStream(&pdf, xmp);
    metadata.getDict().replaceKey("/Type", Object::newName("/Metadata"));
    metadata.getDict().replaceKey("/Subtype", Object::newName("/XML"));
    pdf.getRoot().replaceKey("/Metadata", metadata);
}

void addPdfaParts(QPDF& pdf, const std::string& profile) {
    Object root = pdf.getRoot();

    Object icc = Object::newStream(&pdf, profile);
    // /N is the number of colour components and must agree with the profile, so a profile set in
    // the options has to be a one-channel grey one to fit.
    icc.getDict().replaceKey("/N", Object::newInteger(1));  // grey
    Object intent = Object::newDictionary();
    intent.replaceKey("/Type", Object::newName("/OutputIntent"));
    // The subtype by which a PDF/A-1 reader recognises its output intent among others.
    intent.replaceKey("/S", Object::newName("/GTS_PDFA1"));
    intent.replaceKey("/OutputConditionIdentifier", Object::newString("sGray"));
    intent.replaceKey("/Info", Object::newString("sGray"));
    intent.replaceKey("/DestOutputProfile", icc);
    root.replaceKey("/OutputIntents", Object::newArray({intent}));
}

// PDF 1.4's limits, which PDF/A-1 makes binding: pages of 3 to 14400 units.
vork::Status checkPdfaPageSizes(const std::vector<vork::G4Page>& pages) {
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const double width = vork::pagePoints(pages[i].strip.width, pages[i].metadata.dpi);
        const double height = vork::pagePoints(pages[i].strip.height, pages[i].metadata.dpi);
        // The limits themselves are allowed. At 600 dpi, 120000 pixels are exactly 14400 points
        // and pass, while one pixel more fails. At 72 points an inch, the least side of 3 points
        // is 25 pixels at that resolution.
        if (width < 3 || height < 3 || width > 14400 || height > 14400) {
            char size[96];
            // Without a resolution a pixel counts as a point, so a scan 20000 pixels wide is
            // refused here though it would fit at 300 dpi. The message says so, since the cure is
            // a resolution and not a smaller image.
            if (pages[i].metadata.dpi == 0) {
                std::snprintf(size, sizeof size, "%.1f x %.1f points (no resolution: a pixel a point)", width,
                              height);
            } else {
                std::snprintf(size, sizeof size, "%.1f x %.1f points at %g dpi", width, height,
                              pages[i].metadata.dpi);
            }
            // A page this output cannot hold, not a bad argument: it ranks with the
            // batch's other failures and does not hide them.
            return vork::Status::failure(vork::StatusCode::unsupported,
                                         "page " + std::to_string(i + 1) + " would be " + size +
                                             "; PDF/A-1 allows 3 to 14400 points");
        }
    }
    return vork::Status::success();
}

}  // namespace

vork::Status encodePdfDocument(const std::vector<vork::G4Page>& pages, const PdfOptions& options,
                               std::vector<uint8_t>* out, const std::vector<vork::ocr::PageText>* texts,
                               const std::string& fontDataPath) {
    // `out` must not be null. It is emptied before the first check, so a caller never finds an
    // earlier document's bytes in it after a failure.
    out->clear();
    if (pages.empty()) {
        return vork::Status::failure(vork::StatusCode::invalidArgument, "a document needs a page");
    }
    for (const vork::G4Page& page : pages) {
        vork::Status dpi = vork::checkResolution(page.metadata.dpi);
        if (!dpi) return dpi;
    }
    // Texts are matched to pages by index, so the counts must agree; a page without words still
    // needs its empty entry. A null `texts` means no text layer at all.
    if (texts != nullptr && texts->size() != pages.size()) {
        return vork::Status::failure(vork::StatusCode::invalidArgument,
                                     "the text of " + std::to_string(texts->size()) + " pages for " +
                                         std::to_string(pages.size()) + " pages");
    }
    vork::ocr::GlyphlessFont glyphless;
    bool anyWords = false;
    // The test for null sits in the loop's condition, so without texts the body does not run and
    // anyWords stays false. The font data is then not loaded, and fontDataPath does not matter.
    for (std::size_t i = 0; texts != nullptr && i < texts->size(); ++i) anyWords |= (*texts)[i].wordCount() > 0;
    if (anyWords) {
        vork::Status loaded = vork::ocr::glyphlessFont(fontDataPath, &glyphless);
        if (!loaded) return loaded;
    }
    std::string profile;
    if (options.pdfa) {
        vork::Status usable = checkPdfaPageSizes(pages);
        // The profile is read just when the page sizes pass, and the first failure of the two is
        // the one returned.
        if (usable) {
            usable = readProfile(options.iccProfile.empty() ? kDefaultIccProfile : options.iccProfile,
                                 &profile);
        }
        if (!usable) return usable;
    }
    // qpdf reports its errors by throwing; the catch below turns them into a Status, so they do
    // not leave this function as exceptions.
    try {
        QPDF pdf;
        pdf.emptyPDF();
        QPDFPageDocumentHelper document(pdf);
        // One font for every page's text, and none in a document without words.
        const Object font = anyWords ? textFont(pdf, glyphless) : Object::newNull();
        for (std::size_t i = 0; i < pages.size(); ++i) {
            addPage(pdf, document, pages[i], texts != nullptr ? &(*texts)[i] : nullptr, font);
        }

        // A creation time of 0 stands for the current time, so a caller who wants the same bytes
        // on each run must set one. The clock is read once: the Info dictionary and the XMP write
        // the same second in their two notations.
        const QUtil::QPDFTime when = utcTime(options.created != 0 ? options.created : std::time(nullptr));
        const std::string note = damageNote(pages);
        Object info = pdf.makeIndirectObject(Object::newDictionary());
        if (!options.title.empty()) info.replaceKey("/Title", Object::newUnicodeString(options.title));
        if (!note.empty()) info.replaceKey("/Subject", Object::newUnicodeString(note));
        info.replaceKey("/Creator", Object::newUnicodeString(producerName()));
        info.replaceKey("/Producer", Object::newUnicodeString(producerName()));
        info.replaceKey("/CreationDate", Object::newString(QUtil::qpdf_time_to_pdf_time(when)));
        info.replaceKey("/ModDate", Object::newString(QUtil::qpdf_time_to_pdf_time(when)));
        pdf.getTrailer().replaceKey("/Info", info);
        // A single page's provenance, or every page's of a document when each is known.
        const bool allKnown = std::all_of(pages.begin(), pages.end(),
                                          [](const vork::G4Page& page) { return page.metadata.provenance.known(); });
        // Points into `pages`, so nothing is copied. It and `sources` exclude each other, one
        // needing exactly one page and the other more than one, which is why xmpPacket never gets
        // both.
        const vork::Provenance* provenance =
            pages.size() == 1 && allKnown ? &pages.front().metadata.provenance : nullptr;
        std::vector<vork::Provenance> sources;
        // One page of unknown source drops the record for the whole document: with two of three
        // known, `sources` stays empty. A list with gaps would no longer match the pages by
        // position.
        if (pages.size() > 1 && allKnown) {
            for (const vork::G4Page& page : pages) sources.push_back(page.metadata.provenance);
        }
        // A plain PDF without provenance gets no XMP; its title, note and dates are then in the
        // Info dictionary alone.
        if (options.pdfa || provenance != nullptr || !sources.empty()) {
            addMetadata(pdf, xmpPacket(options.title, QUtil::qpdf_time_to_iso8601(when), note, options.pdfa,
                                       provenance, sources.empty() ? nullptr : &sources));
        }
        if (options.pdfa) addPdfaParts(pdf, profile);

        // The tree must be complete by now, as the writer serialises what it finds in it. The
        // settings below have to come before write().
        QPDFWriter writer(pdf);
        writer.setOutputMemory();
        // The same pages and dates give the same file, ID included.
        writer.setDeterministicID(true);
        // PDF 1.4 (PDF/A-1) has neither object nor cross-reference streams.
        writer.setObjectStreamMode(qpdf_o_disable);
        writer.setMinimumPDFVersion("1.4");
        // PDF/A asks for an end of line before every "endstream".
        writer.setNewlineBeforeEndstream(options.pdfa);
        writer.write();
        // The buffer belongs to qpdf's shared pointer, which ends with this block, so the bytes
        // are copied into `out`.
        const std::shared_ptr<Buffer> bytes = writer.getBufferSharedPointer();
        out->assign(bytes->getBuffer(), bytes->getBuffer() + bytes->getSize());
    } catch (const std::exception& error) {
        // The exception may have come while `out` was being filled, so it is emptied again to keep
        // failure and output apart.
        out->clear();
        return vork::Status::failure(vork::StatusCode::cannotWrite,
                                     std::string("cannot make the PDF: ") + error.what());
    }
    return vork::Status::success();
}

}  // namespace vork

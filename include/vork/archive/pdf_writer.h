// PDF files of Group 4 pages, built with qpdf: one page per strip, its size
// from the page's resolution, the strip stored as the image stream's data as it
// was coded (/CCITTFaxDecode), never decoded or coded again. With `pdfa` the file
// is made to PDF/A-1b: XMP metadata with the PDF/A identification, an output
// intent with a grey ICC profile, a document ID, no encryption.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "vork/archive/g4.h"
#include "vork/archive/ocr.h"

namespace vork {

struct PdfOptions {
    bool pdfa = false;
    std::string title;         // empty: no title
    std::time_t created = 0;   // creation and modification date; 0: now
    std::string iccProfile;    // PDF/A output intent; empty: kDefaultIccProfile
};

// A document's date as every front end takes it: YYYY-MM-DD or
// YYYY-MM-DDTHH:MM:SS, in UTC; false for anything else.
bool parsePdfDate(const std::string& text, std::time_t* when);

// Ghostscript's grey profile (ICC 2.1, monitor class), in Debian's libgs-common,
// which ghostscript depends on.
extern const char* const kDefaultIccProfile;

// The bytes of the PDF; writing them is output_file.h's job. A damaged page
// (partial in its metadata) is named in the document's Subject (and XMP
// dc:description). With `texts` (one for each page, in order), every page's
// recognised words are drawn invisibly over its image in a glyph-less font
// embedded once in the document (fontDataPath: where the OCR engine's data is;
// empty: its default), so that the document can be searched and its text
// selected and copied; the image stays as it was.
vork::Status encodePdfDocument(const std::vector<vork::G4Page>& pages, const PdfOptions& options,
                               std::vector<uint8_t>* out,
                               const std::vector<vork::ocr::PageText>* texts = nullptr,
                               const std::string& fontDataPath = {});

}  // namespace vork

// Reading a PDF output back: every page's Group 4 strip, as stored, for libtiff
// to decode, and the document's XMP. With qpdf, which the tool loads only when a
// PDF is read or written (pdf_module.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vork/archive/g4.h"
#include "vork/vork.h"

namespace vork::detail {

// The strips of a PDF as our writer makes it (one Group 4 image a page), in page
// order, and its XMP ("" without); fails, naming the page, on anything else.
Status pdfStrips(const std::vector<uint8_t>& bytes, std::vector<G4Page>* pages, std::string* xmp);

}  // namespace vork::detail

// Reading a PDF output back: its one page's Group 4 strip, as stored, in a TIFF
// for libtiff to decode, and its XMP. With qpdf, which the tool loads only when
// a PDF is read or written (pdf_module.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vork/vork.h"

namespace vork::detail {

Status readPdfBack(const std::vector<uint8_t>& bytes, std::vector<uint8_t>* tiff, std::string* xmp);

}  // namespace vork::detail

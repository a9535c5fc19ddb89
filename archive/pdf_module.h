// The PDF module (vork-pdf.so): qpdf, and gnutls under it, cost every run of a
// program that links them some milliseconds of loading, so the tool links a
// loader (pdf_loader.cpp) in their place, which loads the module the first time
// a PDF is written or read and calls its functions; every other program links
// the functions themselves (pdf_writer.cpp, pdf_read_back.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vork/archive/pdf_writer.h"

namespace vork::detail {

// What the module's entry returns. The types in these signatures are those of the
// build that made the module, so the loader takes only a module of its own build.
struct PdfModule {
    uint32_t layout;      // kPdfModuleLayout
    const char* version;  // versionString() of the module's build
    Status (*encodeDocument)(const std::vector<G4Page>& pages, const PdfOptions& options,
                             std::vector<uint8_t>* out, const std::vector<ocr::PageText>* texts,
                             const std::string& fontDataPath);
    Status (*pdfStrips)(const std::vector<uint8_t>& bytes, std::vector<G4Page>* pages, std::string* xmp);
};

constexpr uint32_t kPdfModuleLayout = 2;
// extern "C" const PdfModule* vork_pdf_module(void), in the module.
constexpr const char* kPdfModuleEntry = "vork_pdf_module";

}  // namespace vork::detail

// The PDF module's entry (pdf_module.h): the writer's and the reader's functions,
// linked into vork-pdf.so.
#include "pdf_module.h"
#include "pdf_read_back.h"

extern "C" __attribute__((visibility("default"))) const vork::detail::PdfModule* vork_pdf_module() {
    static const vork::detail::PdfModule module{
        vork::detail::kPdfModuleLayout,
        vork::versionString(),
        [](const std::vector<vork::G4Page>& pages, const vork::PdfOptions& options, std::vector<uint8_t>* out,
           const std::vector<vork::ocr::PageText>* texts, const std::string& fontDataPath) {
            return vork::encodePdfDocument(pages, options, out, texts, fontDataPath);
        },
        &vork::detail::pdfStrips,
    };
    return &module;
}

// The tool's PDF functions (pdf_module.h): each loads vork-pdf.so the first time
// it is called and calls the module's own. Looked for beside the program as it
// is built and installed (../lib/vork/, ../LIBDIR/vork/), then where it is
// installed; VORK_PDF_MODULE names the one file to load instead.
#include <cstring>

#include "module_loader.h"
#include "pdf_module.h"
#include "pdf_read_back.h"

#ifndef VORK_PDF_LIBDIR
#define VORK_PDF_LIBDIR "lib"
#endif
#ifndef VORK_PDF_INSTALLED
#define VORK_PDF_INSTALLED ""
#endif

namespace vork {

namespace {

constexpr const char* kModuleName = "vork-pdf.so";

struct Loaded {
    const detail::PdfModule* module = nullptr;
    std::string failure;  // why there is none
};

const Loaded& loaded() {
    static const Loaded once = [] {
        Loaded result;
        std::string tried;
        result.module = detail::loadModule<detail::PdfModule>(
            detail::moduleCandidates("VORK_PDF_MODULE", kModuleName, VORK_PDF_LIBDIR, VORK_PDF_INSTALLED),
            detail::kPdfModuleEntry,
            [](const detail::PdfModule& module) {
                return module.layout == detail::kPdfModuleLayout && std::strcmp(module.version, versionString()) == 0;
            },
            "PDF module", &tried);
        if (result.module == nullptr) {
            result.failure = std::string("PDF support is not installed (") + kModuleName + "): " +
                             (tried.empty() ? std::string("no place to look") : tried);
        }
        return result;
    }();
    return once;
}

}  // namespace

Status encodePdfDocument(const std::vector<G4Page>& pages, const PdfOptions& options, std::vector<uint8_t>* out,
                         const std::vector<ocr::PageText>* texts, const std::string& fontDataPath) {
    const Loaded& module = loaded();
    if (module.module == nullptr) {
        if (out != nullptr) out->clear();
        return Status::failure(StatusCode::unsupported, module.failure);
    }
    return module.module->encodeDocument(pages, options, out, texts, fontDataPath);
}

namespace detail {

Status pdfStrips(const std::vector<uint8_t>& bytes, std::vector<G4Page>* pages, std::string* xmp) {
    const Loaded& module = loaded();
    if (module.module == nullptr) return Status::failure(StatusCode::unsupported, module.failure);
    return module.module->pdfStrips(bytes, pages, xmp);
}

}  // namespace detail

}  // namespace vork

// The tool's PDF functions (pdf_module.h): each loads vork-pdf.so the first time
// it is called and calls the module's own. Looked for beside the program as it
// is built and installed (../lib/vork/, ../LIBDIR/vork/), then where it is
// installed; VORK_PDF_MODULE names the one file to load instead.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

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

std::vector<std::string> candidates() {
    if (const char* given = std::getenv("VORK_PDF_MODULE"); given != nullptr && *given != 0) return {given};
    std::vector<std::string> paths;
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string program = length > 0 ? std::string(path, std::size_t(length)) : std::string();
    program = program.substr(0, program.find_last_of('/') == std::string::npos ? 0 : program.find_last_of('/'));
    if (!program.empty()) {
        paths.push_back(program + "/../lib/vork/" + kModuleName);
        paths.push_back(program + "/../" VORK_PDF_LIBDIR "/vork/" + kModuleName);
    }
    if (*VORK_PDF_INSTALLED != 0) paths.push_back(VORK_PDF_INSTALLED);
    return paths;
}

const Loaded& loaded() {
    static const Loaded once = [] {
        Loaded result;
        std::string tried;
        for (const std::string& path : candidates()) {
            void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                tried += (tried.empty() ? "" : "; ") + std::string(dlerror());
                continue;
            }
            using Entry = const detail::PdfModule* (*)();
            const auto entry = reinterpret_cast<Entry>(dlsym(handle, detail::kPdfModuleEntry));
            const detail::PdfModule* module = entry != nullptr ? entry() : nullptr;
            if (module == nullptr || module->layout != detail::kPdfModuleLayout ||
                std::strcmp(module->version, versionString()) != 0) {
                tried += (tried.empty() ? "" : "; ") + path + ": not this build's PDF module";
                dlclose(handle);
                continue;
            }
            result.module = module;  // kept loaded for the life of the process
            return result;
        }
        result.failure = std::string("PDF support is not installed (") + kModuleName + "): " +
                         (tried.empty() ? std::string("no place to look") : tried);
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

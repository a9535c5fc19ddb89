// Finding and loading the recognition module (vork-ocr.so) the first time a run
// asks for text, so that Tesseract and the libraries under it are loaded by the
// runs that recognise and by no other.
#include <cstdlib>
#include <mutex>

#include "module_loader.h"
#include "vork/archive/ocr.h"

#ifndef VORK_OCR_MODULE_NAME
#define VORK_OCR_MODULE_NAME "vork-ocr.so"
#endif
#ifndef VORK_OCR_LIBDIR
#define VORK_OCR_LIBDIR "lib"
#endif
#ifndef VORK_OCR_INSTALLED
#define VORK_OCR_INSTALLED ""
#endif

namespace vork::ocr {

namespace {

struct Loaded {
    const RecognitionModule* module = nullptr;
    std::string failure;  // why there is none
};

const Loaded& loaded() {
    static const Loaded once = [] {
        Loaded result;
        // The engine parallelises inside a page with OpenMP, with thread counts of
        // its own that no call can lower, and its threads spin while they wait:
        // beside our jobs (one page each) that oversubscribes the cores many times
        // over and can make a page take minutes. The OpenMP runtime comes with the
        // module and reads its limit once, when loaded; a limit the user set stays.
        setenv("OMP_THREAD_LIMIT", "1", 0);
        setenv("OMP_WAIT_POLICY", "PASSIVE", 0);
        std::string tried;
        result.module = detail::loadModule<RecognitionModule>(
            detail::moduleCandidates("VORK_OCR_MODULE", VORK_OCR_MODULE_NAME, VORK_OCR_LIBDIR, VORK_OCR_INSTALLED),
            kModuleEntry, [](const RecognitionModule& module) { return module.version == kModuleVersion; },
            "recognition module", &tried);
        if (result.module != nullptr) return result;
        result.failure = "text recognition is not installed (" VORK_OCR_MODULE_NAME
                         ", built where Tesseract's development files are): " +
                         (tried.empty() ? std::string("no place to look") : tried);
        return result;
    }();
    return once;
}

}  // namespace

Status recognise(const Bitmap& bitmap, double dpi, const OcrOptions& options, PageText* text) {
    if (text == nullptr) return Status::failure(StatusCode::invalidArgument, "the text output is null");
    const Loaded& module = loaded();
    if (module.module == nullptr) {
        *text = PageText{};
        return Status::failure(StatusCode::unsupported, module.failure);
    }
    return module.module->recognise(bitmap, dpi, options, text);
}

std::vector<std::string> availableLanguages(const std::string& dataPath) {
    const Loaded& module = loaded();
    return module.module != nullptr ? module.module->availableLanguages(dataPath) : std::vector<std::string>{};
}

}  // namespace vork::ocr

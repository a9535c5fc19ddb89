// Finding and loading the recognition module (vork-ocr.so) the first time a run
// asks for text, so that Tesseract and the libraries under it are loaded by the
// runs that recognise and by no other.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>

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

// The folder of the running program, from /proc; empty when it cannot be told.
std::string programFolder() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    std::string folder(path, std::size_t(length));
    const std::size_t slash = folder.find_last_of('/');
    return slash == std::string::npos ? std::string() : folder.substr(0, slash);
}

std::vector<std::string> candidates() {
    std::vector<std::string> paths;
    if (const char* given = std::getenv("VORK_OCR_MODULE"); given != nullptr && *given != 0) {
        paths.push_back(given);  // the caller's choice, and the only one then
        return paths;
    }
    const std::string program = programFolder();
    if (!program.empty()) {
        paths.push_back(program + "/../lib/vork/" VORK_OCR_MODULE_NAME);
        paths.push_back(program + "/../" VORK_OCR_LIBDIR "/vork/" VORK_OCR_MODULE_NAME);
    }
    if (*VORK_OCR_INSTALLED != 0) paths.push_back(VORK_OCR_INSTALLED);
    return paths;
}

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
        for (const std::string& path : candidates()) {
            void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                tried += (tried.empty() ? "" : "; ") + std::string(dlerror());
                continue;
            }
            using Entry = const RecognitionModule* (*)();
            const auto entry = reinterpret_cast<Entry>(dlsym(handle, kModuleEntry));
            const RecognitionModule* module = entry != nullptr ? entry() : nullptr;
            if (module == nullptr || module->version != kModuleVersion) {
                tried += (tried.empty() ? "" : "; ") + path + ": not this build's recognition module";
                dlclose(handle);
                continue;
            }
            result.module = module;  // kept loaded for the life of the process
            return result;
        }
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

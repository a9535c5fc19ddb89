// Finding and loading a module of ours (vork-ocr.so, vork-pdf.so) the first time a
// run needs what it holds, so that the libraries under it are loaded by the runs
// that use them and by no other.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace vork::detail {

// The folder of the running program, from /proc; empty when it cannot be told.
inline std::string programFolder() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    std::string folder(path, std::size_t(length));
    const std::size_t slash = folder.find_last_of('/');
    return slash == std::string::npos ? std::string() : folder.substr(0, slash);
}

// Where a module named `name` is looked for: the file the environment variable
// `variable` names, and then nothing else; otherwise beside the running program as
// built and as installed (../lib/vork/NAME, ../LIBDIR/vork/NAME), then `installed`
// (the install's absolute path; "" for none).
inline std::vector<std::string> moduleCandidates(const char* variable, const std::string& name,
                                                 const std::string& libdir, const std::string& installed) {
    if (const char* given = std::getenv(variable); given != nullptr && *given != 0) {
        return {given};  // the caller's choice, and the only one then
    }
    std::vector<std::string> paths;
    const std::string program = programFolder();
    if (!program.empty()) {
        paths.push_back(program + "/../lib/vork/" + name);
        paths.push_back(program + "/../" + libdir + "/vork/" + name);
    }
    if (!installed.empty()) paths.push_back(installed);
    return paths;
}

// The table the first of `paths` gives through its function `entry` (extern "C",
// no arguments, returning a pointer to the table), when `isOurs` takes it; that
// module stays loaded for the life of the process. nullptr when none does, with
// *tried saying what each path gave ("not this build's WHAT" for a table refused).
template <typename Table>
const Table* loadModule(const std::vector<std::string>& paths, const char* entry, bool (*isOurs)(const Table& table),
                        const std::string& what, std::string* tried) {
    tried->clear();
    for (const std::string& path : paths) {
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            *tried += (tried->empty() ? "" : "; ") + std::string(dlerror());
            continue;
        }
        using Entry = const Table* (*)();
        const auto function = reinterpret_cast<Entry>(dlsym(handle, entry));
        const Table* table = function != nullptr ? function() : nullptr;
        if (table == nullptr || !isOurs(*table)) {
            *tried += (tried->empty() ? "" : "; ") + path + ": not this build's " + what;
            dlclose(handle);
            continue;
        }
        return table;  // its module kept loaded for the life of the process
    }
    return nullptr;
}

}  // namespace vork::detail

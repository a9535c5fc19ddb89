/*
 * Builds the list of files for a batch and narrows it to one shard. collectSources adds one name
 * at a time to a shared Sources, walking folders depth first, and problems are recorded there
 * instead of stopping the run. The relative path set here is also what keepShard hashes, so
 * options that change output names change the split too.
 */
#include "tools/sources.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include "tools/exit_codes.h"
#include "tools/pixel_hash.h"

namespace fs = std::filesystem;

namespace tool {

namespace {

bool hasVorkExtension(const fs::path& path) {
    std::string extension = path.extension().string();
    for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".vork";
}

bool startsWithVorkMagic(const fs::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    char head[4] = {};
    const bool vork = std::fread(head, 1, 4, file) == 4 && std::memcmp(head, "VORK", 4) == 0;
    std::fclose(file);
    return vork;
}

// Compares the folders themselves, not their spelling. If the comparison fails, as when the output
// folder does not exist yet, the folder is not excluded.
bool isExcluded(const fs::path& folder, const SourceOptions& options) {
    std::error_code error;
    return !options.exclude.empty() && fs::equivalent(folder, options.exclude, error);
}

void walkFolder(const fs::path& root, const fs::path& folder, const SourceOptions& options,
                Sources* sources) {
    std::error_code error;
    fs::directory_iterator listing(folder, error);
    if (error) {
        sources->failures.push_back(
            {folder.string(), "cannot list the folder: " + error.message(), kExitUnreadable});
        return;
    }
    std::vector<fs::path> files, folders;
    // A failed increment turns the iterator into the end one, so the error is looked at again
    // after the loop. Entries listed before it are still used.
    for (; listing != fs::directory_iterator(); listing.increment(error)) {
        if (error) break;
        const fs::directory_entry& entry = *listing;
        std::error_code kind;
        // A symlink to a folder fails both tests and is dropped; one to a file passes the second,
        // which follows links.
        if (entry.is_symlink(kind) ? false : entry.is_directory(kind)) {
            folders.push_back(entry.path());
        } else if (entry.is_regular_file(kind)) {
            files.push_back(entry.path());
        }
    }
    if (error) {
        sources->failures.push_back(
            {folder.string(), "cannot list the folder: " + error.message(), kExitUnreadable});
    }
    // Directory order is unspecified; sorting gives the same order on each run.
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
    // For the root /data/in and the file /data/in/a/x.vork, the output path is data/in/a/x.vork
    // with keepPaths and a/x.vork without.
    const fs::path base = options.keepPaths ? root.relative_path() : fs::path();
    for (const fs::path& file : files) {
        if (!hasVorkExtension(file) && !startsWithVorkMagic(file)) {
            sources->skipped.push_back(file.string());
            continue;
        }
        sources->files.push_back({file.string(), base / file.lexically_relative(root)});
    }
    for (const fs::path& sub : folders) {
        if (!isExcluded(sub, options)) walkFolder(root, sub, options, sources);
    }
}

}  // namespace

void collectSources(const std::string& name, const SourceOptions& options, Sources* sources) {
    if (name == "-") {
        sources->files.push_back({name, fs::path("stdin")});
        return;
    }
    const fs::path root(name);
    std::error_code error;
    const fs::file_status status = fs::status(root, error);
    if (!fs::exists(status)) {
        sources->failures.push_back({name, "no such file or folder", kExitUnreadable});
        return;
    }
    // A file named outright is taken whatever its extension or first bytes.
    if (!fs::is_directory(status)) {
        sources->files.push_back({name, options.keepPaths ? root.relative_path() : root.filename()});
        return;
    }
    walkFolder(root, root, options, sources);
}

bool readNameList(const std::string& list, std::vector<std::string>* names, std::string* why) {
    std::ifstream file;
    if (list != "-") {
        file.open(list);
        if (!file) {
            *why = "cannot open the list " + list + ": " + std::strerror(errno);
            return false;
        }
    }
    std::istream& in = list == "-" ? std::cin : file;
    std::string line;
    while (std::getline(in, line)) {
        // Lists with CRLF line ends would otherwise give names ending in a carriage return.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) names->push_back(line);
    }
    // Reaching the end also sets the fail bit, so only bad() tells a read error. Names read before
    // it stay in *names.
    if (in.bad()) {
        *why = "cannot read the list " + list;
        return false;
    }
    return true;
}

bool parseShard(const std::string& text, Shard* shard, std::string* why) {
    unsigned index = 0, count = 0;
    char end = 0;
    // The %c catches trailing text: "3/8" converts 2 fields, "3/8x" converts 3 and is refused.
    // *shard changes only on success.
    if (std::sscanf(text.c_str(), "%u/%u%c", &index, &count, &end) != 2 || count == 0 ||
        index == 0 || index > count) {
        *why = "--shard takes K/N with 1 <= K <= N, as 3/8, not \"" + text + "\"";
        return false;
    }
    shard->index = index;
    shard->count = count;
    return true;
}

void keepShard(const Shard& shard, Sources* sources) {
    if (shard.count == 1) return;
    std::vector<SourceFile> kept;
    for (SourceFile& file : sources->files) {
        // Shard 3 of 8 keeps the files whose hash leaves remainder 2. generic_string() always uses
        // "/", so the separator does not affect the split.
        if (stableNameHash(file.relative.generic_string()) % shard.count == shard.index - 1) {
            kept.push_back(std::move(file));
        }
    }
    sources->files = std::move(kept);
}

}  // namespace tool

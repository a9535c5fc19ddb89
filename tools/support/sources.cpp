#include "support/sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <utility>

#include "support/shown_name.h"
#include "vork/archive.h"
#include "vork/archive/input_file.h"
#include "vork/archive/output_file.h"

namespace fs = std::filesystem;

namespace vork::cli {

namespace {

bool hasVorkExtension(const fs::path& path) {
    std::string extension = path.extension().string();
    for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".vork";
}

std::string systemError(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// The name a folder named on the command line keeps below the output folder, as
// cp -r and rsync keep it: its last part, none when the name ends in a slash (its
// contents, as rsync takes it) or is . or .. (no name of its own).
fs::path ownName(const fs::path& folder) {
    const fs::path last = folder.filename();
    return last == "." || last == ".." ? fs::path() : last;
}

enum class Magic { vork, other, unreadable, notAFile };

// Whether a file begins with the VORK magic. A file that cannot be opened or read
// says nothing about what it is: unreadable, with the reason in `why`. A file
// swapped for something else since it was listed is notAFile, its kind in `why`:
// the open does not wait (a FIFO would wait for a writer) and the type is looked
// at again on what was opened.
Magic readMagic(const fs::path& path, std::string* why) {
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *why = systemError("cannot open", errno);
        return Magic::unreadable;
    }
    struct stat opened = {};
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        *why = S_ISDIR(opened.st_mode) ? "a folder" : fileKindName(opened.st_mode);
        close(fd);
        return Magic::notAFile;
    }
    uint8_t head[4] = {};
    std::size_t got = 0;
    while (got < sizeof head) {
        const ssize_t n = read(fd, head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) *why = systemError("cannot read", errno);
        if (n <= 0) break;
        got += std::size_t(n);
    }
    close(fd);
    if (!why->empty()) return Magic::unreadable;
    return beginsAsVork(head, got) ? Magic::vork : Magic::other;
}

// A folder's identity: the same folder reached by two names (links) is walked once.
using FolderId = std::pair<uint64_t, uint64_t>;  // device, inode
FolderId folderId(const struct stat& info) { return {uint64_t(info.st_dev), uint64_t(info.st_ino)}; }

struct Folder {
    fs::path path;
    FolderId id;
    bool operator<(const Folder& other) const { return path < other.path; }
};

// One name's walk: the folders below it by their own names first, then the folders
// links lead to, so that a folder both inside the tree and linked to keeps its own
// name, and each folder is walked once whatever links there are.
class Walk {
public:
    Walk(const fs::path& root, const SourceOptions& options, Sources* sources)
        : root_(root), options_(options), sources_(sources) {
        struct stat info;
        if (!options.exclude.empty() && stat(options.exclude.c_str(), &info) == 0) {
            exclude_ = folderId(info);
        }
    }

    void run(const struct stat& rootInfo) {
        list({root_, folderId(rootInfo)});
        // Links found while following links join the queue: every folder is walked
        // once, so this ends whatever loops the links make.
        for (std::size_t i = 0; i < links_.size(); ++i) {
            const Folder link = links_[i];
            const auto walked = walked_.find(link.id);
            if (walked != walked_.end()) {
                leave(link.path, LeftAlone::walkedAlready, "a link to a folder walked as " + walked->second);
            } else if (!isExcluded(link)) {
                list(link);
            }
        }
    }

private:
    void fail(const fs::path& path, const std::string& why) {
        sources_->failures.push_back({path.string(), why, kExitUnreadable});
    }
    void leave(const fs::path& path, LeftAlone reason, const std::string& why) {
        sources_->notWalked.push_back({path.string(), why, reason});
    }

    bool isExcluded(const Folder& folder) {
        if (!exclude_ || folder.id != *exclude_) return false;
        leave(folder.path, LeftAlone::outputFolder, "the output folder: not read");
        return true;
    }

    // Why a link cannot be followed, errno set by the stat that failed.
    static std::string brokenLink(const fs::path& link, int error) {
        std::error_code ignored;
        const std::string target = fs::read_symlink(link, ignored).string();
        if (error == ENOENT) return "a link to " + target + ", which does not exist";
        if (error == ELOOP) return "a link to " + target + " that leads round in a circle of links";
        return "a link to " + target + " that cannot be followed: " + std::strerror(error);
    }

    void list(const Folder& folder) {
        walked_.emplace(folder.id, folder.path.string());
        std::error_code error;
        fs::directory_iterator listing(folder.path, error);
        if (error) {
            fail(folder.path, "cannot list the folder: " + error.message());
            return;
        }
        std::vector<fs::path> files;
        std::vector<Folder> folders, links;
        for (; listing != fs::directory_iterator(); listing.increment(error)) {
            if (error) break;
            const fs::path& path = listing->path();
            struct stat info;
            if (lstat(path.c_str(), &info) != 0) {
                fail(path, systemError("cannot look at it", errno));
                continue;
            }
            const bool link = S_ISLNK(info.st_mode);
            if (link && stat(path.c_str(), &info) != 0) {
                fail(path, brokenLink(path, errno));
            } else if (S_ISDIR(info.st_mode)) {
                (link ? links : folders).push_back({path, folderId(info)});
            } else if (S_ISREG(info.st_mode) && isTemporaryName(path.filename().string())) {
                // A write in progress or a killed run's: never a page of its own.
                leave(path, LeftAlone::temporary, "a temporary file of vork, not read");
            } else if (S_ISREG(info.st_mode)) {
                files.push_back(path);
            } else {
                // Only a name given on the command line is read whatever it is: in a
                // folder a FIFO would hold the walk until something writes to it.
                const std::string why = std::string(fileKindName(info.st_mode)) +
                                        ", not a file: not read in a folder (name it to read it)";
                if (hasVorkExtension(path)) {
                    fail(path, why);
                } else {
                    leave(path, LeftAlone::notAFile, why);
                }
            }
        }
        if (error) fail(folder.path, "cannot list the folder: " + error.message());
        std::sort(files.begin(), files.end());
        std::sort(folders.begin(), folders.end());
        std::sort(links.begin(), links.end());
        links_.insert(links_.end(), links.begin(), links.end());
        const fs::path base = options_.keepPaths ? root_.relative_path() : ownName(root_);
        for (const fs::path& file : files) {
            std::string why;
            const Magic magic = hasVorkExtension(file) ? Magic::vork : readMagic(file, &why);
            if (magic == Magic::unreadable) {
                fail(file, why);
            } else if (magic == Magic::notAFile) {
                leave(file, LeftAlone::notAFile,
                      why + " since the folder was listed, not a file: not read in a folder");
            } else if (magic == Magic::other) {
                sources_->skipped.push_back(file.string());
            } else {
                sources_->files.push_back({file.string(), base / file.lexically_relative(root_)});
            }
        }
        for (const Folder& sub : folders) {
            // A folder mounted twice inside the tree is one folder too.
            const auto walked = walked_.find(sub.id);
            if (walked != walked_.end()) {
                leave(sub.path, LeftAlone::walkedAlready, "the folder walked as " + walked->second);
            } else if (!isExcluded(sub)) {
                list(sub);
            }
        }
    }

    const fs::path root_;
    const SourceOptions& options_;
    Sources* sources_;
    std::optional<FolderId> exclude_;
    std::map<FolderId, std::string> walked_;  // the name each folder was walked under
    std::vector<Folder> links_;               // links to folders, in the order found
};

}  // namespace

const char* leftAloneName(LeftAlone reason) {
    switch (reason) {
        case LeftAlone::walkedAlready: return "walked_already";
        case LeftAlone::outputFolder: return "output_folder";
        case LeftAlone::temporary: return "temporary";
        case LeftAlone::notAFile: break;
    }
    return "not_a_file";
}

void collectSources(const std::string& name, const SourceOptions& options, Sources* sources) {
    if (name == "-") {
        sources->files.push_back({name, fs::path("stdin")});
        return;
    }
    const fs::path root(name);
    struct stat info;
    if (stat(name.c_str(), &info) != 0) {
        const int error = errno;
        struct stat link;
        std::string why = error == ENOENT ? "no such file or folder" : std::strerror(error);
        if (lstat(name.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            std::error_code ignored;
            why = "a link to " + fs::read_symlink(root, ignored).string() + ": " + why;
        }
        sources->failures.push_back({name, why, kExitUnreadable});
        return;
    }
    if (!S_ISDIR(info.st_mode)) {
        sources->files.push_back({name, options.keepPaths ? root.relative_path() : root.filename()});
        return;
    }
    readFilesOnlyBelow(name);  // what the walk takes must still be a file when it is read
    Walk(root, options, sources).run(info);
}

bool readNameList(const std::string& list, char separator, std::vector<std::string>* names, std::string* why) {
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
    while (std::getline(in, line, separator)) {
        if (separator == '\n' && !line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) names->push_back(line);
    }
    if (in.bad()) {
        *why = "cannot read the list " + list;
        return false;
    }
    return true;
}

void keepShard(const ShardChoice& shard, const std::function<std::string(const SourceFile&)>& outputName,
               Sources* sources) {
    if (shard.count == 1) return;
    std::vector<SourceFile> kept;
    for (SourceFile& file : sources->files) {
        if (inShard(shard, outputName(file))) kept.push_back(std::move(file));
    }
    sources->files = std::move(kept);
}

void printLeftAlone(const Sources& sources) {
    if (!sources.skipped.empty()) {
        std::printf("not VORK, left alone: %zu\n", sources.skipped.size());
        for (const std::string& path : sources.skipped) std::printf("  %s\n", shownName(path).c_str());
    }
    printNotWalked(sources);
}

void printNotWalked(const Sources& sources) {
    if (sources.notWalked.empty()) return;
    std::printf("not walked: %zu %s in folders\n", sources.notWalked.size(),
                sources.notWalked.size() == 1 ? "entry" : "entries");
    for (const NotWalked& entry : sources.notWalked) {
        std::printf("  %s: %s\n", shownName(entry.path).c_str(), entry.why.c_str());
    }
}

}  // namespace vork::cli

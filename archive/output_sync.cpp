#include "output_sync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "vork/archive/output_file.h"

namespace vork {

namespace detail {

namespace {

// Folders that got names since their last sync, each once (by device and inode).
class FolderSyncs {
public:
    ~FolderSyncs() { flush(); }

    void add(int folder) {
        struct stat info;
        if (fstat(folder, &info) != 0) return;
        std::vector<int> due;
        {
            const std::lock_guard<std::mutex> guard(lock_);
            const Key key{uint64_t(info.st_dev), uint64_t(info.st_ino)};
            if (pending_.empty()) first_ = std::chrono::steady_clock::now();
            if (pending_.find(key) == pending_.end()) {
                const int copy = dup(folder);
                if (copy < 0) {
                    fsync(folder);  // no descriptor to keep: synced now
                    return;
                }
                pending_.emplace(key, copy);
            }
            ++renames_;
            const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_).count();
            if (renames_ >= kFolderSyncCount || waited >= kFolderSyncSeconds) due = take();
        }
        syncAll(due);
    }

    void flush() {
        std::vector<int> due;
        {
            const std::lock_guard<std::mutex> guard(lock_);
            due = take();
        }
        syncAll(due);
    }

private:
    using Key = std::pair<uint64_t, uint64_t>;

    std::vector<int> take() {
        std::vector<int> due;
        for (const auto& entry : pending_) due.push_back(entry.second);
        pending_.clear();
        renames_ = 0;
        return due;
    }

    static void syncAll(const std::vector<int>& folders) {
        for (const int fd : folders) {
            fsync(fd);
            close(fd);
        }
    }

    std::mutex lock_;
    std::map<Key, int> pending_;
    unsigned renames_ = 0;
    std::chrono::steady_clock::time_point first_;
};

FolderSyncs& folderSyncs() {
    static FolderSyncs syncs;  // its destructor syncs what is left when the process ends
    return syncs;
}

}  // namespace

vork::Status syncData(int fd) {
    // Each writer its own: concurrent syncs of one file system share its journal's
    // commits already. One sync of the whole file system for the writers finishing
    // together was measured no faster at 4 to 15 jobs, and slower where other
    // programs write to the same file system (their data is flushed too).
    if (fdatasync(fd) != 0 && errno != EINVAL) {
        return vork::Status::failure(vork::StatusCode::cannotWrite, std::string("cannot write: ") + std::strerror(errno));
    }
    return vork::Status::success();
}

void syncFolderSoon(int folder) { folderSyncs().add(folder); }

}  // namespace detail

void syncOutputs() { detail::folderSyncs().flush(); }

}  // namespace vork

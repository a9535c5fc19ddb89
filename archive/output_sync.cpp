#include "output_sync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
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

// One sync of the file system for every writer waiting at the time it starts.
class DataSyncs {
public:
    vork::Status sync(int fd) {
        std::unique_lock<std::mutex> lock(lock_);
        const uint64_t ticket = ++asked_;
        while (done_ < ticket) {
            if (syncing_) {
                finished_.wait(lock);
                continue;
            }
            syncing_ = true;
            const uint64_t upTo = asked_;
            // Alone: this file's sync is all there is to do, and a sync of the whole
            // file system would flush what other programs wrote for nothing.
            const bool alone = upTo - done_ == 1;
            lock.unlock();
            if (!alone) syncfs(fd);  // its errors are each file's own, below
            lock.lock();
            syncing_ = false;
            done_ = std::max(done_, upTo);
            finished_.notify_all();
        }
        lock.unlock();
        // After the shared sync there is nothing left to write: this is the file's
        // own error report, and its sync when it is on another file system.
        if (fdatasync(fd) != 0 && errno != EINVAL) {
            return vork::Status::failure(vork::StatusCode::cannotWrite,
                                         std::string("cannot write: ") + std::strerror(errno));
        }
        return vork::Status::success();
    }

private:
    std::mutex lock_;
    std::condition_variable finished_;
    bool syncing_ = false;
    uint64_t asked_ = 0;  // tickets given
    uint64_t done_ = 0;   // every ticket up to this one is synced
};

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

DataSyncs& dataSyncs() {
    static DataSyncs syncs;
    return syncs;
}

FolderSyncs& folderSyncs() {
    static FolderSyncs syncs;  // its destructor syncs what is left when the process ends
    return syncs;
}

}  // namespace

vork::Status syncData(int fd) { return dataSyncs().sync(fd); }

void syncFolderSoon(int folder) { folderSyncs().add(folder); }

}  // namespace detail

void syncOutputs() { detail::folderSyncs().flush(); }

}  // namespace vork

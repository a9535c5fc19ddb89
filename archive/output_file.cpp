#include "vork/archive/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <set>
#include <system_error>

#include "output_sync.h"
#include "vork/archive/stop.h"

namespace fs = std::filesystem;

namespace vork {

namespace {

mode_t creationMask = 022;

constexpr char kTemporaryPrefix[] = ".vork-tmp-";

vork::Status cannotWrite(const std::string& why) {
    return vork::Status::failure(vork::StatusCode::cannotWrite, why);
}

vork::Status systemError(const char* what, int error) {
    return cannotWrite(std::string(what) + ": " + std::strerror(error));
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

vork::Status interruptedWrite() {
    return vork::Status::failure(vork::StatusCode::cancelled, "interrupted while writing");
}

vork::Status writeAll(int fd, const std::vector<uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        // Only a pipe or FIFO whose reader is not reading blocks a write; the signal
        // ends that wait as it ends a read's.
        if (put < 0 && errno == EINTR && interruptSignal() == 0) continue;
        if (put < 0 && errno == EINTR) return interruptedWrite();
        if (put < 0) return systemError("cannot write", errno);
        done += std::size_t(put);
    }
    return vork::Status::success();
}

// A FIFO or a character device, written through; `flags` adds O_NOFOLLOW where
// the name must not be a link.
vork::Status writeStraight(int folder, const std::string& name, int flags, const std::vector<uint8_t>& bytes) {
    int fd;
    do {
        fd = openat(folder, name.c_str(), O_WRONLY | O_CLOEXEC | flags);  // a FIFO: waits for its reader
    } while (fd < 0 && errno == EINTR && interruptSignal() == 0);
    if (fd < 0) return errno == EINTR ? interruptedWrite() : systemError("cannot open", errno);
    vork::Status status = writeAll(fd, bytes);
    if (close(fd) != 0 && status.ok()) status = systemError("cannot write", errno);
    return status;
}

// Renames without replacing, in one folder: the check for an existing file and the
// rename are one step, so an output made by someone else meanwhile is never lost.
int renameNoReplace(int folder, const char* from, const char* to) {
    if (renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // File systems without the flag: a hard link fails on an existing name too.
    if (linkat(folder, from, folder, to, 0) != 0) return -1;
    unlinkat(folder, from, 0);
    return 0;
}

// A new file in the folder, O_EXCL, as mkstemp makes one but relative to the
// folder's descriptor; *name gets its name. Hidden, so that a folder listing during
// the write does not show it; the writer's PID in it tells a later run whether its
// writer is still alive.
int makeTemporary(int folder, std::string* name) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::atomic<uint64_t> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t seed = (uint64_t(getpid()) << 32) ^ uint64_t(time(nullptr)) ^
                        (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull) ^ uint64_t(uintptr_t(name));
        std::string random(6, 'a');
        for (char& c : random) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            c = kLetters[(seed >> 33) % (sizeof kLetters - 1)];
        }
        *name = kTemporaryPrefix + std::to_string(getpid()) + "-" + random;
        const int fd = openat(folder, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// A folder outputs are kept inside (keepOutputsInside): its name as the outputs'
// names begin, and its descriptor, open for the rest of the process.
struct Target {
    fs::path folder;
    int fd;
};

std::mutex targetsLock;
std::vector<Target> targets;

// The target `path` lies inside, judged on the names, and the path below it;
// false when it is in none.
bool targetOf(const std::string& path, Target* found, fs::path* below) {
    const fs::path normal = fs::path(path).lexically_normal();
    const std::lock_guard<std::mutex> guard(targetsLock);
    for (const Target& target : targets) {
        const fs::path relative = normal.lexically_relative(target.folder);
        if (relative.empty() || relative == "." || *relative.begin() == "..") continue;
        *found = target;
        *below = relative;
        return true;
    }
    return false;
}

Target targetWithDescriptor(int fd) {
    const std::lock_guard<std::mutex> guard(targetsLock);
    for (const Target& target : targets) {
        if (target.fd == fd) return target;
    }
    return {fs::path(), fd};
}

// Opens `relative` (a path of folders below the target, resolved from its
// descriptor) as the system resolves a name beneath a folder: a link on the way is
// followed while it stays inside, and one that leads out (by "..", or any absolute
// link) fails with EXDEV. Kernels without openat2: no link is followed at all.
int openBeneath(int target, const fs::path& relative) {
    struct open_how how = {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, target, relative.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return int(fd);
    int at = dup(target);
    for (const fs::path& part : relative) {
        if (at < 0) break;
        const int next = part == ".." ? (errno = EXDEV, -1) : openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        close(at);
        at = next;
        errno = error;
    }
    return at;
}

// Why the folders below a target cannot be opened, by the system's error; a link
// out is named, the first on the way.
vork::Status beneathError(const Target& target, const fs::path& folders, int error) {
    fs::path shown = target.folder / folders;
    if (error == EXDEV) {
        fs::path walked;
        for (const fs::path& part : folders) {
            walked /= part;
            const int fd = openBeneath(target.fd, walked);
            if (fd >= 0) close(fd);
            if (fd < 0 && errno == EXDEV) break;
        }
        shown = target.folder / walked;
        return cannotWrite(shown.string() + " is a link out of the output folder: not followed");
    }
    if (error == ENOTDIR) return cannotWrite(shown.string() + " is not a folder");
    return systemError(("cannot open the folder " + shown.string()).c_str(), error);
}

// The folder below the target that `folders` names, opened beneath it, the folders
// missing on the way made (each in its parent's descriptor, so a link planted
// meanwhile is never made through).
vork::Status makeFolderBeneath(const Target& target, const fs::path& folders, int* fd) {
    *fd = folders.empty() ? dup(target.fd) : openBeneath(target.fd, folders);
    if (*fd >= 0) return vork::Status::success();
    if (errno != ENOENT) return beneathError(target, folders, errno);
    fs::path walked;
    int at = dup(target.fd);
    for (const fs::path& part : folders) {
        walked /= part;
        int next = openBeneath(target.fd, walked);
        if (next < 0 && errno == ENOENT && (mkdirat(at, part.c_str(), 0777) == 0 || errno == EEXIST)) {
            next = openBeneath(target.fd, walked);
        }
        const int error = errno;
        close(at);
        at = next;
        if (at < 0) return beneathError(target, walked, error);
    }
    *fd = at;
    return vork::Status::success();
}

// The folder an output is written in, open for as long as its write takes.
struct Folder {
    int fd = -1;
    std::string name;  // as the messages and the temporaries' cleanup name it, "" or ending in "/"
    Folder() = default;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder() {
        if (fd >= 0) close(fd);
    }
};

std::vector<std::string> removeDeadTemporariesAt(int folder, const std::string& name);

// The temporary's way to its name: the data reaches the disk before the name does,
// so that after a machine crash a file under its final name is whole, or the name
// is missing and --skip-existing makes it again. (A lost rename costs a redo; a
// renamed empty file would be skipped for ever.) Closes both descriptors; the
// temporary is removed when it is not named.
vork::Status finishHeld(PendingOutputs::Held& held) {
    vork::Status status = detail::syncData(held.file);
    // A new file is made private; a finished output gets what any new file gets, or
    // keeps the mode of the file it replaces (not a link's: the link is replaced).
    struct stat old;
    const bool replacesFile =
        fstatat(held.folder, held.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
    fchmod(held.file, replacesFile ? (old.st_mode & 07777) : (0666 & ~creationMask));
    if (held.modified != 0) {
        const struct timespec times[2] = {{static_cast<time_t>(held.modified), 0},
                                          {static_cast<time_t>(held.modified), 0}};
        futimens(held.file, times);
    }
    if (close(held.file) != 0 && status.ok()) status = systemError("cannot write", errno);
    held.file = -1;
    if (status.ok()) {
        const bool replace = held.existing == ExistingOutput::overwrite;
        if ((replace ? renameat(held.folder, held.temporary.c_str(), held.folder, held.name.c_str())
                     : renameNoReplace(held.folder, held.temporary.c_str(), held.name.c_str())) != 0) {
            status = errno == EEXIST ? cannotWrite(existsMessage()) : systemError("cannot write", errno);
        }
    }
    if (!status.ok()) {
        unlinkat(held.folder, held.temporary.c_str(), 0);
    } else {
        detail::syncFolderSoon(held.folder);
    }
    close(held.folder);
    held.folder = -1;
    return status;
}

void dropHeld(PendingOutputs::Held& held) {
    if (held.file >= 0) close(held.file);
    if (held.folder >= 0) {
        unlinkat(held.folder, held.temporary.c_str(), 0);
        close(held.folder);
    }
    held.file = held.folder = -1;
}

// Writes the temporary in `folder` (whose descriptor it takes) and finishes it, or,
// given `pending`, adds it there for a finisher.
vork::Status writeInFolder(Folder& folder, const std::string& name, const std::vector<uint8_t>& bytes,
                           ExistingOutput existing, std::int64_t modified, PendingOutputs* pending) {
    removeDeadTemporariesAt(folder.fd, folder.name);
    PendingOutputs::Held held;
    held.file = makeTemporary(folder.fd, &held.temporary);
    if (held.file < 0) return systemError("cannot write", errno);
    held.folder = folder.fd;
    folder.fd = -1;
    held.name = name;
    held.existing = existing;
    held.modified = modified;
    const vork::Status written = writeAll(held.file, bytes);
    if (!written.ok()) {
        dropHeld(held);
        return written;
    }
    if (pending == nullptr) return finishHeld(held);
    // The disk starts on the data now, while this thread goes on; the finisher's
    // sync then mostly waits for what is already under way.
    sync_file_range(held.file, 0, 0, SYNC_FILE_RANGE_WRITE);
    pending->add(std::move(held));
    return vork::Status::success();
}

// The descriptor a name stands for when it names one this process has open
// already, -1 otherwise. Only the names that mean "this process's descriptor N"
// whoever reads them: another process's /proc/PID/fd is a file like any other.
int descriptorNamed(const std::string& path) {
    if (path == "-" || path == "/dev/stdout") return STDOUT_FILENO;
    if (path == "/dev/stderr") return STDERR_FILENO;
    for (const std::string& prefix :
         {std::string("/dev/fd/"), std::string("/proc/self/fd/"),
          "/proc/" + std::to_string(getpid()) + "/fd/", std::string("/proc/thread-self/fd/")}) {
        if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string number = path.substr(prefix.size());
        if (number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos) return -1;
        return std::stoi(number);
    }
    return -1;
}

// The PID in a temporary's name of our own pattern, 0 when it is not one.
pid_t temporaryWriter(const std::string& name) {
    const std::size_t prefix = sizeof kTemporaryPrefix - 1;
    if (name.compare(0, prefix, kTemporaryPrefix) != 0) return 0;
    const std::size_t dash = name.find('-', prefix);
    if (dash == std::string::npos || dash == prefix || dash - prefix > 9 || name.size() != dash + 7) return 0;
    const std::string number = name.substr(prefix, dash - prefix);
    if (number.find_first_not_of("0123456789") != std::string::npos) return 0;
    return pid_t(std::stol(number));
}

// A process is gone when the system says there is no such process; one that
// exists but is not ours (EPERM) may still be writing.
bool processEnded(pid_t pid) { return pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH; }

// removeDeadTemporaries in the folder open as `folder`, `name` as it is shown.
std::vector<std::string> removeDeadTemporariesAt(int folder, const std::string& name) {
    static std::mutex lock;
    static std::set<std::string> cleaned;
    std::vector<std::string> removed;
    {
        const std::lock_guard<std::mutex> guard(lock);
        if (!cleaned.insert(name).second) return removed;
    }
    const int listed = dup(folder);
    DIR* listing = listed < 0 ? nullptr : fdopendir(listed);
    if (listing == nullptr) {
        if (listed >= 0) close(listed);
        return removed;
    }
    while (const dirent* entry = readdir(listing)) {
        const std::string file = entry->d_name;
        const pid_t writer = temporaryWriter(file);
        if (writer == 0 || !processEnded(writer)) continue;
        struct stat info;
        // Only files: a folder or a link of that name is not ours.
        if (fstatat(folder, file.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
        if (unlinkat(folder, file.c_str(), 0) == 0) removed.push_back(name + file);
    }
    closedir(listing);
    for (const std::string& path : removed) {
        std::fprintf(stderr, "vork: removed %s, a temporary left by a run that ended while writing\n", path.c_str());
    }
    return removed;
}

// What is at `name` in the folder below a target: the plan inside a target, where
// nothing below the target is followed out of it and a link at the output's own
// name is not followed at all (the write replaces the link).
void planBeneath(const Target& target, const fs::path& below, OutputPlan* plan) {
    plan->target = target.fd;
    plan->below = below.string();
    const fs::path folders = below.parent_path();
    const int folder = folders.empty() ? dup(target.fd) : openBeneath(target.fd, folders);
    if (folder < 0) {
        if (errno != ENOENT) plan->status = beneathError(target, folders, errno);
        return;  // its folder is made when it is written
    }
    struct stat info;
    const bool found = fstatat(folder, below.filename().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    const int error = errno;
    close(folder);
    if (!found) {
        if (error != ENOENT) plan->status = systemError("cannot write", error);
    } else if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) {
        plan->exists = true;
    } else if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
        plan->kind = OutputPlan::Kind::stream;
    } else if (S_ISDIR(info.st_mode)) {
        plan->status = cannotWrite("it is a folder");
    } else {
        plan->status = cannotWrite("it is neither a file, a FIFO nor a character device");
    }
}

}  // namespace

bool isTemporaryName(const std::string& name) {
    if (temporaryWriter(name) != 0) return true;
    // `.NAME.tmp-XXXXXX`
    const std::size_t tag = name.size() >= 12 ? name.size() - 11 : std::string::npos;
    return name.size() > 12 && name[0] == '.' && name.compare(tag, 5, ".tmp-") == 0;
}

std::vector<std::string> removeDeadTemporaries(const std::string& folder) {
    const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {};
    std::vector<std::string> removed = removeDeadTemporariesAt(fd, folder);
    close(fd);
    return removed;
}

void rememberUmask() {
    creationMask = umask(0);
    umask(creationMask);
}

std::string existsMessage() {
    return "the output exists; --overwrite replaces it";
}

OutputPlan planOutput(const std::string& requested) {
    OutputPlan plan;
    plan.path = requested;
    if (const int fd = descriptorNamed(requested); fd >= 0) {
        plan.kind = OutputPlan::Kind::descriptor;
        plan.fd = fd;
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0) {
            plan.status = systemError("cannot write", errno);
        } else if ((flags & O_ACCMODE) == O_RDONLY) {
            plan.status = cannotWrite("it is open for reading only");
        }
        return plan;
    }
    Target target;
    fs::path below;
    if (targetOf(requested, &target, &below)) {
        planBeneath(target, below, &plan);
        return plan;
    }
    struct stat link;
    if (lstat(requested.c_str(), &link) != 0) {
        if (errno != ENOENT) plan.status = systemError("cannot write", errno);
        return plan;  // a new file
    }
    struct stat info;
    if (stat(requested.c_str(), &info) != 0) {
        plan.status = errno == ENOENT ? cannotWrite("it is a symlink to nothing")
                                      : systemError("cannot write", errno);
        return plan;
    }
    if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
        plan.kind = OutputPlan::Kind::stream;
    } else if (S_ISDIR(info.st_mode)) {
        plan.status = cannotWrite("it is a folder");
    } else if (!S_ISREG(info.st_mode)) {
        plan.status = cannotWrite("it is neither a file, a FIFO nor a character device");
    } else {
        plan.exists = true;
        if (S_ISLNK(link.st_mode)) {
            // The new file replaces the link's target, in the target's folder; the link stays.
            char* target = realpath(requested.c_str(), nullptr);
            if (target == nullptr) {
                plan.status = systemError("cannot write", errno);
            } else {
                plan.path = target;
                std::free(target);
            }
        }
    }
    return plan;
}

vork::Status writeOutput(const OutputPlan& plan, const std::vector<uint8_t>& bytes,
                         ExistingOutput existing, std::int64_t modified, PendingOutputs* held) {
    if (!plan.status.ok()) return plan.status;
    if (plan.kind == OutputPlan::Kind::descriptor) {
        // After what the tool printed there itself, in order.
        if (plan.fd == STDOUT_FILENO) std::fflush(stdout);
        if (plan.fd == STDERR_FILENO) std::fflush(stderr);
        return writeAll(plan.fd, bytes);
    }
    if (plan.kind == OutputPlan::Kind::file && plan.exists && existing != ExistingOutput::overwrite) {
        return cannotWrite(existsMessage());
    }
    // The folder is opened once, and the file made, synced and renamed in it: what
    // happens to its name meanwhile cannot move the write elsewhere.
    Folder folder;
    fs::path name;
    int noFollow = 0;
    if (plan.target >= 0) {
        const fs::path below(plan.below);
        name = below.filename();
        noFollow = O_NOFOLLOW;
        const Target target = targetWithDescriptor(plan.target);
        if (const vork::Status opened = makeFolderBeneath(target, below.parent_path(), &folder.fd); !opened) {
            return opened;
        }
        folder.name = folderOf(plan.path);
    } else {
        name = fs::path(plan.path).filename();
        folder.name = folderOf(plan.path);
        folder.fd = open(folder.name.empty() ? "." : folder.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder.fd < 0) return systemError("cannot write", errno);
    }
    if (plan.kind == OutputPlan::Kind::stream) return writeStraight(folder.fd, name.string(), noFollow, bytes);
    return writeInFolder(folder, name.string(), bytes, existing, modified, held);
}

vork::Status makeOutputFolder(const std::string& folder) {
    if (folder.empty()) return vork::Status::success();  // the current folder
    Target target;
    fs::path below;
    if (targetOf(folder, &target, &below)) {
        int fd = -1;
        const vork::Status made = makeFolderBeneath(target, below, &fd);
        if (fd >= 0) close(fd);
        return made;
    }
    std::error_code error;
    fs::create_directories(folder, error);
    if (fs::is_directory(folder)) return vork::Status::success();
    return cannotWrite(error ? error.message() : "a file of that name is in the way");
}

PendingOutputs::PendingOutputs(PendingOutputs&& other) noexcept : held_(std::move(other.held_)) { other.held_.clear(); }

PendingOutputs& PendingOutputs::operator=(PendingOutputs&& other) noexcept {
    if (this != &other) {
        discard();
        held_ = std::move(other.held_);
        other.held_.clear();
    }
    return *this;
}

PendingOutputs::~PendingOutputs() { discard(); }

vork::Status PendingOutputs::finish() {
    vork::Status status = vork::Status::success();
    for (Held& held : held_) {
        if (status.ok()) {
            status = finishHeld(held);
        } else {
            dropHeld(held);
        }
    }
    held_.clear();
    return status;
}

void PendingOutputs::discard() {
    for (Held& held : held_) dropHeld(held);
    held_.clear();
}

OutputFinisher::OutputFinisher(unsigned threads, std::size_t bound) : bound_(bound < 1 ? 1 : bound) {
    for (unsigned i = 0; i < threads; ++i) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;  // fewer finishers; with none, submit finishes on the caller's thread
        }
    }
}

OutputFinisher::~OutputFinisher() {
    drain();
    {
        const std::lock_guard<std::mutex> guard(lock_);
        closing_ = true;
    }
    queued_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void OutputFinisher::submit(PendingOutputs outputs, std::function<void(const vork::Status&)> finished) {
    if (outputs.empty() || threads_.empty()) {
        finished(outputs.finish());
        return;
    }
    {
        std::unique_lock<std::mutex> guard(lock_);
        room_.wait(guard, [&] { return inFlight_ < bound_; });
        queue_.push_back(Job{std::move(outputs), std::move(finished)});
        ++inFlight_;  // counted once queued: a push that throws leaves nothing to wait for
    }
    queued_.notify_one();
}

void OutputFinisher::drain() {
    std::unique_lock<std::mutex> guard(lock_);
    drained_.wait(guard, [&] { return inFlight_ == 0; });
}

void OutputFinisher::work() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        queued_.wait(guard, [&] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;  // closing, nothing left
        Job job = std::move(queue_.front());
        queue_.pop_front();
        guard.unlock();
        job.finished(job.outputs.finish());
        job = Job{};
        guard.lock();
        --inFlight_;
        room_.notify_one();
        if (inFlight_ == 0) drained_.notify_all();
    }
}

vork::Status keepOutputsInside(const std::string& folder) {
    fs::path normal = fs::path(folder.empty() ? "." : folder).lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) normal = normal.parent_path();
    const std::lock_guard<std::mutex> guard(targetsLock);
    for (const Target& target : targets) {
        if (target.folder == normal) return vork::Status::success();
    }
    const int fd = open(normal.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return systemError(("cannot open the output folder " + folder).c_str(), errno);
    targets.push_back({normal, fd});
    return vork::Status::success();
}

}  // namespace vork

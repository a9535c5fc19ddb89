#include "vork/archive/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <set>

#include "vork/archive/stop.h"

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

vork::Status writeStraight(const std::string& path, const std::vector<uint8_t>& bytes) {
    int fd;
    do {
        fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);  // a FIFO: waits for its reader
    } while (fd < 0 && errno == EINTR && interruptSignal() == 0);
    if (fd < 0) return errno == EINTR ? interruptedWrite() : systemError("cannot open", errno);
    vork::Status status = writeAll(fd, bytes);
    if (close(fd) != 0 && status.ok()) status = systemError("cannot write", errno);
    return status;
}

// Renames without replacing: the check for an existing file and the rename are one
// step, so an output made by someone else meanwhile is never lost.
int renameNoReplace(const char* from, const char* to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // File systems without the flag: a hard link fails on an existing name too.
    if (link(from, to) != 0) return -1;
    unlink(from);
    return 0;
}

vork::Status writeReplacing(const OutputPlan& plan, const std::vector<uint8_t>& bytes,
                            ExistingOutput existing, std::int64_t modified) {
    const std::string& path = plan.path;
    removeDeadTemporaries(folderOf(path));
    // A hidden name, so that a folder listing during the write does not show it;
    // the writer's PID in it tells a later run whether its writer is still alive.
    std::string temp = folderOf(path) + kTemporaryPrefix + std::to_string(getpid()) + "-XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) return systemError("cannot write", errno);
    vork::Status status = writeAll(fd, bytes);
    // The data reaches the disk before the name does: after a machine crash a file
    // under its final name is then whole, or the name is missing and --skip-existing
    // makes it again. (A lost rename costs a redo; a renamed empty file would be
    // skipped for ever.)
    if (status.ok() && fsync(fd) != 0 && errno != EINVAL) status = systemError("cannot write", errno);
    // mkstemp makes the file private; a finished output gets what any new file gets,
    // or keeps the mode of the file it replaces.
    struct stat old;
    const mode_t mode = stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : (0666 & ~creationMask);
    fchmod(fd, mode);
    if (modified != 0) {
        const struct timespec times[2] = {{static_cast<time_t>(modified), 0}, {static_cast<time_t>(modified), 0}};
        futimens(fd, times);
    }
    if (close(fd) != 0 && status.ok()) status = systemError("cannot write", errno);
    if (status.ok()) {
        const bool replace = existing == ExistingOutput::overwrite;
        if ((replace ? rename(temp.c_str(), path.c_str()) : renameNoReplace(temp.c_str(), path.c_str())) != 0) {
            status = errno == EEXIST ? cannotWrite(existsMessage()) : systemError("cannot write", errno);
        }
    }
    if (!status.ok()) unlink(temp.c_str());
    return status;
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

}  // namespace

bool isTemporaryName(const std::string& name) {
    if (temporaryWriter(name) != 0) return true;
    // `.NAME.tmp-XXXXXX`
    const std::size_t tag = name.size() >= 12 ? name.size() - 11 : std::string::npos;
    return name.size() > 12 && name[0] == '.' && name.compare(tag, 5, ".tmp-") == 0;
}

std::vector<std::string> removeDeadTemporaries(const std::string& folder) {
    static std::mutex lock;
    static std::set<std::string> cleaned;
    std::vector<std::string> removed;
    {
        const std::lock_guard<std::mutex> guard(lock);
        if (!cleaned.insert(folder).second) return removed;
    }
    const std::string where = folder.empty() ? "." : folder;
    DIR* listing = opendir(where.c_str());
    if (listing == nullptr) return removed;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        const pid_t writer = temporaryWriter(name);
        if (writer == 0 || !processEnded(writer)) continue;
        struct stat info;
        // Only files: a folder or a link of that name is not ours.
        if (fstatat(dirfd(listing), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
        if (unlinkat(dirfd(listing), name.c_str(), 0) == 0) removed.push_back(folder + name);
    }
    closedir(listing);
    for (const std::string& path : removed) {
        std::fprintf(stderr, "vork: removed %s, a temporary left by a run that ended while writing\n", path.c_str());
    }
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
                         ExistingOutput existing, std::int64_t modified) {
    if (!plan.status.ok()) return plan.status;
    switch (plan.kind) {
        case OutputPlan::Kind::descriptor: {
            // After what the tool printed there itself, in order.
            if (plan.fd == STDOUT_FILENO) std::fflush(stdout);
            if (plan.fd == STDERR_FILENO) std::fflush(stderr);
            return writeAll(plan.fd, bytes);
        }
        case OutputPlan::Kind::stream: return writeStraight(plan.path, bytes);
        case OutputPlan::Kind::file: break;
    }
    if (plan.exists && existing != ExistingOutput::overwrite) return cannotWrite(existsMessage());
    return writeReplacing(plan, bytes, existing, modified);
}

}  // namespace vork

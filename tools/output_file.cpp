#include "tools/output_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tool {

namespace {

mode_t creationMask = 022;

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

vork::Status writeAll(int fd, const std::vector<uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return systemError("cannot write", errno);
        done += std::size_t(put);
    }
    return vork::Status::success();
}

vork::Status writeStraight(const std::string& path, const std::vector<uint8_t>& bytes) {
    int fd;
    do {
        fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return systemError("cannot open", errno);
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
                            ExistingOutput existing) {
    const std::string& path = plan.path;
    const std::size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A hidden name, so that a folder listing during the write does not show it.
    std::string temp = folderOf(path) + "." + name + ".tmp-XXXXXX";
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

}  // namespace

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
    if (requested == "-") {
        plan.kind = OutputPlan::Kind::standardOutput;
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
        // Opened by the name given, so that /dev/stdout and /proc/self/fd/N work too.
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
                         ExistingOutput existing) {
    if (!plan.status.ok()) return plan.status;
    switch (plan.kind) {
        case OutputPlan::Kind::standardOutput: {
            std::fflush(stdout);
            return writeAll(STDOUT_FILENO, bytes);
        }
        case OutputPlan::Kind::stream: return writeStraight(plan.path, bytes);
        case OutputPlan::Kind::file: break;
    }
    if (plan.exists && existing != ExistingOutput::overwrite) return cannotWrite(existsMessage());
    return writeReplacing(plan, bytes, existing);
}

}  // namespace tool

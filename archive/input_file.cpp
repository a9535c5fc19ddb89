#include "vork/archive/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>

#include "vork/archive/stop.h"

namespace vork {

bool isStandardStream(const std::string& path) { return path == "-"; }

std::string displayName(const std::string& path) {
    return isStandardStream(path) ? "standard input" : path;
}

namespace {

// What a read from the system brings at most: large enough that the system calls
// cost nothing beside the decode, small enough to be nothing beside its rows.
constexpr std::size_t kReadSize = 65536;
// What the first read of a stream brings: a page. An input probed for its header
// alone (`vork info`) then costs the kernel one page of the buffer to fill, not
// sixteen; the reads after it may fill the whole buffer.
constexpr std::size_t kFirstReadSize = 4096;

vork::Status unreadable(const char* what, int error) {
    return vork::Status::failure(vork::StatusCode::unreadable,
                                 std::string(what) + ": " + std::strerror(error));
}

vork::Status interrupted() {
    return vork::Status::failure(vork::StatusCode::cancelled, kInterruptedMessage);
}

std::mutex walkedLock;
std::vector<std::filesystem::path> walkedFolders;  // readFilesOnlyBelow's

bool belowWalkedFolder(const std::string& path) {
    const std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
    const std::lock_guard<std::mutex> guard(walkedLock);
    for (const std::filesystem::path& folder : walkedFolders) {
        const std::filesystem::path relative = normal.lexically_relative(folder);
        if (!relative.empty() && relative != "." && *relative.begin() != "..") return true;
    }
    return false;
}

// The descriptor of a path ("-" is standard input, not owned), refusing a folder,
// and below a walked folder anything but a file.
// `waits`: reads may block (a pipe, a FIFO, a terminal), so each waits first in a
// way a signal ends.
vork::Status openInput(const std::string& path, int* fd, bool* owned, bool* waits) {
    *owned = !isStandardStream(path);
    if (!*owned) {
        *fd = STDIN_FILENO;
    } else {
        // Non-blocking, or opening a FIFO would wait for a writer where no signal can
        // end it; the reads then block again, behind waitForInput.
        do {
            *fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        } while (*fd < 0 && errno == EINTR && interruptSignal() == 0);
        if (*fd < 0) return errno == EINTR ? interrupted() : unreadable("cannot open", errno);
    }
    struct stat info = {};
    vork::Status status;
    if (fstat(*fd, &info) != 0) {
        status = unreadable("cannot read", errno);
    } else if (S_ISDIR(info.st_mode)) {
        status = vork::Status::failure(vork::StatusCode::unreadable, "is a folder");
    } else if (*owned && !S_ISREG(info.st_mode) && belowWalkedFolder(path)) {
        // Swapped since its folder was listed: judged as the walk judges it, where a
        // FIFO's reads would wait for a writer that may never come.
        status = vork::Status::failure(vork::StatusCode::unreadable,
                                       std::string(fileKindName(info.st_mode)) +
                                           " since its folder was listed, not a file: not read in a folder");
    } else if (*owned && fcntl(*fd, F_SETFL, fcntl(*fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        status = unreadable("cannot read", errno);
    }
    *waits = !S_ISREG(info.st_mode);
    if (!status.ok() && *owned) {
        close(*fd);
        *fd = -1;
    }
    return status;
}

// One read, which a signal ends: bytes, 0 at the end, -1 with *status set.
ssize_t readSome(int fd, bool waits, uint8_t* buffer, std::size_t count, vork::Status* status) {
    for (;;) {
        if (waits && !waitForInput(fd)) break;
        const ssize_t got = ::read(fd, buffer, count);
        if (got >= 0) return got;
        if (errno != EINTR) {
            *status = unreadable("cannot read", errno);
            return -1;
        }
        if (interruptSignal() != 0) break;
    }
    *status = interrupted();
    return -1;
}

}  // namespace

void readFilesOnlyBelow(const std::string& folder) {
    const std::lock_guard<std::mutex> guard(walkedLock);
    walkedFolders.push_back(std::filesystem::path(folder.empty() ? "." : folder).lexically_normal());
}

vork::Status readInput(const std::string& path, std::vector<uint8_t>* bytes) {
    int fd = -1;
    bool owned = false, waits = false;
    vork::Status status = openInput(path, &fd, &owned, &waits);
    if (!status.ok()) return status;
    try {
        bytes->clear();
        // A regular file's size is known: one allocation. Pipes grow as they come.
        struct stat info;
        if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
            bytes->reserve(std::size_t(info.st_size));
        }
        uint8_t chunk[kReadSize];
        for (;;) {
            const ssize_t got = readSome(fd, waits, chunk, sizeof chunk, &status);
            if (got < 0) break;
            if (got == 0) break;
            bytes->insert(bytes->end(), chunk, chunk + got);
        }
    } catch (const std::bad_alloc&) {
        status = vork::Status::failure(vork::StatusCode::noMemory, "no memory to read the file");
    }
    if (owned) close(fd);
    return status;
}

// ---------------------------------------------------------------- InputStream

InputStream::~InputStream() {
    if (owned_ && fd_ >= 0) close(fd_);
}

vork::Status InputStream::open(const std::string& path) {
    vork::Status status = openInput(path, &fd_, &owned_, &waits_);
    if (!status.ok()) return status;
    try {
        buffer_.reset(new uint8_t[kReadSize]);
        capacity_ = kFirstReadSize;  // until the first read
    } catch (const std::bad_alloc&) {
        return vork::Status::failure(vork::StatusCode::noMemory, "no memory to read the file");
    }
    return status;
}

bool InputStream::fill() {
    if (fd_ < 0 || !failure_.ok()) return false;
    if (start_ > 0) {
        // What is left moves to the front, so the buffer never grows.
        std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    if (end_ == capacity_) return true;
    const ssize_t got = readSome(fd_, waits_, buffer_.get() + end_, capacity_ - end_, &failure_);
    capacity_ = kReadSize;  // the first read's page taken, the whole buffer from now on
    if (got < 0) return false;
    end_ += std::size_t(got);
    return got > 0;
}

std::size_t InputStream::peek(std::size_t count, const uint8_t** data) {
    count = std::min(count, capacity_);
    while (end_ - start_ < count && fill()) {
    }
    *data = buffer_.get() + start_;
    return std::min(count, end_ - start_);
}

int64_t InputStream::read(void* userData, uint8_t* buffer, std::size_t count) {
    auto* self = static_cast<InputStream*>(userData);
    if (self->start_ == self->end_ && !self->fill()) return self->failure_.ok() ? 0 : -1;
    const std::size_t given = std::min(count, self->end_ - self->start_);
    std::memcpy(buffer, self->buffer_.get() + self->start_, given);
    self->start_ += given;
    return int64_t(given);
}

const char* fileKindName(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "neither a file nor a folder";
}

}  // namespace vork

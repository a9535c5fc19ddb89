#include "tools/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace tool {

bool isStandardStream(const std::string& path) { return path == "-"; }

std::string displayName(const std::string& path) {
    return isStandardStream(path) ? "standard input" : path;
}

namespace {

// What a read from the system brings at most: large enough that the system calls
// cost nothing beside the decode, small enough to be nothing beside its rows.
constexpr std::size_t kReadSize = 65536;

vork::Status unreadable(const char* what, int error) {
    return vork::Status::failure(vork::StatusCode::unreadable,
                                 std::string(what) + ": " + std::strerror(error));
}

// The descriptor of a path ("-" is standard input, not owned), refusing a folder.
vork::Status openInput(const std::string& path, int* fd, bool* owned) {
    *owned = !isStandardStream(path);
    if (!*owned) {
        *fd = STDIN_FILENO;
    } else {
        do {
            *fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (*fd < 0 && errno == EINTR);
        if (*fd < 0) return unreadable("cannot open", errno);
    }
    struct stat info;
    vork::Status status;
    if (fstat(*fd, &info) != 0) {
        status = unreadable("cannot read", errno);
    } else if (S_ISDIR(info.st_mode)) {
        status = vork::Status::failure(vork::StatusCode::unreadable, "is a folder");
    }
    if (!status.ok() && *owned) {
        close(*fd);
        *fd = -1;
    }
    return status;
}

// One read, retried when a signal interrupts it: bytes, 0 at the end, -1 with errno.
ssize_t readSome(int fd, uint8_t* buffer, std::size_t count) {
    ssize_t got;
    do {
        got = ::read(fd, buffer, count);
    } while (got < 0 && errno == EINTR);
    return got;
}

}  // namespace

vork::Status readInput(const std::string& path, std::vector<uint8_t>* bytes) {
    int fd = -1;
    bool owned = false;
    vork::Status status = openInput(path, &fd, &owned);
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
            const ssize_t got = readSome(fd, chunk, sizeof chunk);
            if (got < 0) {
                status = unreadable("cannot read", errno);
                break;
            }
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
    vork::Status status = openInput(path, &fd_, &owned_);
    if (!status.ok()) return status;
    try {
        buffer_.resize(kReadSize);
    } catch (const std::bad_alloc&) {
        return vork::Status::failure(vork::StatusCode::noMemory, "no memory to read the file");
    }
    return status;
}

bool InputStream::fill() {
    if (fd_ < 0 || !failure_.ok()) return false;
    if (start_ > 0) {
        // What is left moves to the front, so the buffer never grows.
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    if (end_ == buffer_.size()) return true;
    const ssize_t got = readSome(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (got < 0) {
        failure_ = unreadable("cannot read", errno);
        return false;
    }
    end_ += std::size_t(got);
    return got > 0;
}

std::size_t InputStream::peek(std::size_t count, const uint8_t** data) {
    count = std::min(count, buffer_.size());
    while (end_ - start_ < count && fill()) {
    }
    *data = buffer_.data() + start_;
    return std::min(count, end_ - start_);
}

int64_t InputStream::read(void* userData, uint8_t* buffer, std::size_t count) {
    auto* self = static_cast<InputStream*>(userData);
    if (self->start_ == self->end_ && !self->fill()) return self->failure_.ok() ? 0 : -1;
    const std::size_t given = std::min(count, self->end_ - self->start_);
    std::memcpy(buffer, self->buffer_.data() + self->start_, given);
    self->start_ += given;
    return int64_t(given);
}

}  // namespace tool

#include "tools/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace tool {

bool isStandardStream(const std::string& path) { return path == "-"; }

std::string displayName(const std::string& path) {
    return isStandardStream(path) ? "standard input" : path;
}

namespace {

vork::Status unreadable(const char* what, int error) {
    return vork::Status::failure(vork::StatusCode::unreadable,
                                 std::string(what) + ": " + std::strerror(error));
}

vork::Status readAll(int fd, std::vector<uint8_t>* bytes) {
    struct stat info;
    if (fstat(fd, &info) != 0) return unreadable("cannot read", errno);
    if (S_ISDIR(info.st_mode)) {
        return vork::Status::failure(vork::StatusCode::unreadable, "is a folder");
    }
    try {
        bytes->clear();
        // A regular file's size is known: one allocation. Pipes grow as they come.
        if (S_ISREG(info.st_mode) && info.st_size > 0) bytes->reserve(std::size_t(info.st_size));
        uint8_t chunk[65536];
        for (;;) {
            const ssize_t got = read(fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return unreadable("cannot read", errno);
            if (got == 0) break;
            bytes->insert(bytes->end(), chunk, chunk + got);
        }
    } catch (const std::bad_alloc&) {
        return vork::Status::failure(vork::StatusCode::noMemory, "no memory to read the file");
    }
    return vork::Status::success();
}

}  // namespace

vork::Status readInput(const std::string& path, std::vector<uint8_t>* bytes) {
    if (isStandardStream(path)) return readAll(STDIN_FILENO, bytes);
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return unreadable("cannot open", errno);
    const vork::Status status = readAll(fd, bytes);
    close(fd);
    return status;
}

}  // namespace tool

#include "tools/output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tool {

namespace {

mode_t creationMask = 022;

}  // namespace

void rememberUmask() {
    creationMask = umask(0);
    umask(creationMask);
}

OutputFile::~OutputFile() { discard(); }

vork::Status OutputFile::open(const std::string& finalPath) {
    discard();
    final_ = finalPath;
    const std::size_t slash = finalPath.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : finalPath.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
    struct stat existing;
    if (stat(finalPath.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
        return vork::Status::failure(vork::StatusCode::cannotWrite,
                                     "cannot write " + finalPath + ": it is a folder");
    }
    // A hidden name, so that a folder listing during the write does not show it.
    std::string pattern = folder + "." + name + ".tmp-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = mkstemp(buffer.data());
    if (fd < 0) {
        return vork::Status::failure(vork::StatusCode::cannotWrite,
                                     "cannot write " + finalPath + ": " + std::strerror(errno));
    }
    close(fd);
    temp_ = buffer.data();
    pending_ = true;
    return vork::Status::success();
}

vork::Status OutputFile::commit() {
    if (!pending_) {
        return vork::Status::failure(vork::StatusCode::cannotWrite, "no output file to commit");
    }
    // mkstemp makes the file private; a finished output gets what any new file gets.
    chmod(temp_.c_str(), 0666 & ~creationMask);
    if (std::rename(temp_.c_str(), final_.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        discard();
        return vork::Status::failure(vork::StatusCode::cannotWrite,
                                     "cannot write " + final_ + ": " + why);
    }
    pending_ = false;
    temp_.clear();
    return vork::Status::success();
}

void OutputFile::discard() {
    if (pending_) std::remove(temp_.c_str());
    pending_ = false;
    temp_.clear();
}

}  // namespace tool

namespace tool {

vork::Status writeFileAtomically(const std::string& path, const void* data, std::size_t size) {
    OutputFile file;
    vork::Status status = file.open(path);
    if (!status) return status;
    std::FILE* out = std::fopen(file.tempPath().c_str(), "wb");
    if (out == nullptr) {
        return vork::Status::failure(vork::StatusCode::cannotWrite,
                                     "cannot write " + path + ": " + std::strerror(errno));
    }
    const bool written = std::fwrite(data, 1, size, out) == size && std::fflush(out) == 0;
    const int writeErrno = errno;
    if (std::fclose(out) != 0 || !written) {
        return vork::Status::failure(vork::StatusCode::cannotWrite,
                                     "cannot write " + path + ": " + std::strerror(writeErrno));
    }
    return file.commit();
}

}  // namespace tool

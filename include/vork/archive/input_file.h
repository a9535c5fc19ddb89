// Inputs are opened once and read front to back: a pipe, a FIFO or standard input
// ("-") cannot be opened a second time, and the header and the rows then come
// from the same bytes. VORK inputs stream through a buffer of fixed size into the
// decoder (InputStream); the encoder's images are read whole (readInput).
// Messages name no path; callers put the name in front.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vork/vork.h"

namespace vork {

// "-" is standard input.
bool isStandardStream(const std::string& path);

// What a file of this type is, in words, when it is neither a regular file nor a
// folder ("a FIFO", "a socket", ...): how the walk and the inputs name what they
// will not read.
const char* fileKindName(mode_t mode);
// The name to show for a path: "standard input" for "-".
std::string displayName(const std::string& path);

// What a read ended by SIGINT or SIGTERM fails with (StatusCode::cancelled): a read
// that waits on a pipe, a FIFO or a terminal ends at the signal, and the input is
// then given up, neither unreadable nor damaged. The caller exits 128 + the signal's
// number (interruptExitCode()); failureExitCode gives the same for this status.
inline constexpr const char* kInterruptedMessage = "interrupted while waiting for input";
inline bool isInterrupted(const vork::Status& status) {
    return status.code == vork::StatusCode::cancelled;
}

// Inputs whose names lie below `folder` were found by walking it, as regular files:
// from now on (for the process) an open of one that is no longer a regular file
// fails unreadable, as the walk judges a FIFO, a socket or a device in a folder,
// instead of waiting on it (a FIFO swapped in since the listing would wait for a
// writer). Inputs elsewhere are read whatever they are, as named.
void readFilesOnlyBelow(const std::string& folder);

// Fails with unreadable (the reason from the system; a folder is refused by name),
// noMemory, or cancelled when interrupted.
vork::Status readInput(const std::string& path, std::vector<uint8_t>* bytes);

// One input, read in pieces as the decoder asks for them (vork::Decoder::openReader
// with InputStream::read and the stream as user data), so that its memory is the
// buffer's whatever the input's size.
class InputStream {
public:
    InputStream() = default;
    ~InputStream();
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    // Fails as readInput does: unreadable with the reason, "is a folder", noMemory,
    // cancelled when a signal ends the open.
    vork::Status open(const std::string& path);
    // The first bytes, up to count, without taking them: the header, before the
    // decode starts. Fewer at the end of the input or after a read error.
    std::size_t peek(std::size_t count, const uint8_t** data);
    // A vork::ReadFunction; userData is the InputStream.
    static int64_t read(void* userData, uint8_t* buffer, std::size_t count);
    // ok unless a read failed: then "cannot read: " and the system's reason, or
    // cancelled (isInterrupted) when a signal ended a read that waited.
    const vork::Status& failure() const { return failure_; }

private:
    bool fill();  // more bytes at the end of the buffer; false at the end or on an error

    int fd_ = -1;
    bool owned_ = false;  // not standard input: closed here
    bool waits_ = false;  // a pipe, a FIFO or a terminal: reads wait, and a signal ends them
    // Not zeroed: a small file touches only the pages its bytes are read into.
    std::unique_ptr<uint8_t[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t start_ = 0, end_ = 0;  // the bytes read and not yet taken
    vork::Status failure_;
};

}  // namespace vork

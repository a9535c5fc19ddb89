// libtiff on a file in memory, with libtiff's messages kept per open TIFF: the
// one glue every TIFF of the archive layer goes through (the Group 4 coder, the
// TIFF writer, the reader of the encoder's inputs). Handlers of the handle's own
// leave the process-wide ones (a user's program may have set them) alone, keep
// libtiff from printing to stderr, and keep threads apart.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vork::detail {

// A file in memory for TIFFClientOpen: the bytes of `input` to read, or, without
// it, `bytes`, which writes grow.
struct MemoryTiff {
    std::vector<uint8_t> bytes;
    const uint8_t* input = nullptr;
    uint64_t inputSize = 0;
    uint64_t position = 0;
};

class TiffMessages {
public:
    TiffMessages();
    ~TiffMessages();
    TiffMessages(const TiffMessages&) = delete;
    TiffMessages& operator=(const TiffMessages&) = delete;

    TIFFOpenOptions* options() { return options_; }
    // libtiff's last error ("module: text"), or "" when it gave none.
    const std::string& last() const { return error_; }
    // ": <the last error>", or "".
    std::string suffix() const { return error_.empty() ? "" : ": " + error_; }

private:
    TIFFOpenOptions* options_;
    std::string error_;
};

// Opens the file in memory; `messages` must outlive the handle.
TIFF* openMemoryTiff(MemoryTiff* file, const char* mode, TiffMessages* messages);

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

}  // namespace vork::detail

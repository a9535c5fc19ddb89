// All-or-nothing output: the file is written under a temporary name in the target
// folder and renamed into place only when complete, so a failure or a crash never
// leaves a half-written file under the final name. The rename stays atomic because
// both names are in the same folder.
#pragma once

#include <string>

#include "vork/vork.h"

namespace tool {

// Records the process's file-creation mask; call once at start, before any thread.
void rememberUmask();

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();  // removes the temporary file unless committed

    // Creates an empty temporary file next to finalPath.
    vork::Status open(const std::string& finalPath);
    const std::string& tempPath() const { return temp_; }
    // Gives the file the usual permissions and renames it to the final name.
    vork::Status commit();
    // Removes the temporary file now.
    void discard();

private:
    std::string final_;
    std::string temp_;
    bool pending_ = false;
};

}  // namespace tool

namespace tool {

// Writes bytes to path through a temporary file in the same folder.
vork::Status writeFileAtomically(const std::string& path, const void* data, std::size_t size);

}  // namespace tool

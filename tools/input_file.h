// Inputs are read once, whole, into memory: a pipe, a FIFO or standard input ("-")
// cannot be opened a second time, and the probe and the decode then see the same
// bytes. Messages name no path; callers put the name in front.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vork/vork.h"

namespace tool {

// "-" is standard input.
bool isStandardStream(const std::string& path);
// The name to show for a path: "standard input" for "-".
std::string displayName(const std::string& path);

// Fails with unreadable (the reason from the system; a folder is refused by name)
// or noMemory.
vork::Status readInput(const std::string& path, std::vector<uint8_t>* bytes);

}  // namespace tool

// Streams written symbol by symbol against the decoder's own adaptive trees
// (format/huff_tree.h), to reach the refusals that encoded images never ask
// for: a half tree, a 190-symbol tree and a run-length tree filled by repeated
// escapes until one more escape is refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace crafted {

struct Stream {
    std::string name;
    std::vector<uint8_t> file;  // header and coded data
};

std::vector<Stream> streams();

}  // namespace crafted

// Splitting one batch across machines: --shard K/N keeps the K-th of N shares of
// the files, chosen by a hash of each file's output name below the output folder,
// so that the split is the same on every machine and in every front end (the
// tool's convert, the Python cluster), and a file stays in its share when others
// are added.
#pragma once

#include <string>

namespace vork {

struct ShardChoice {
    unsigned index = 1;  // K, from 1
    unsigned count = 1;  // N; 1 keeps every file
};

// "K/N" with 1 <= K <= N; false with the reason otherwise.
bool parseShardChoice(const std::string& text, ShardChoice* shard, std::string* why);

// Whether the file whose output goes to `outputPath` below the output folder (as
// outputFor names it, folders separated by "/") is in the share. The output's
// format extension is left out of the hash, so that a file's share is the same
// whatever the format.
bool inShard(const ShardChoice& shard, const std::string& outputPath);

}  // namespace vork

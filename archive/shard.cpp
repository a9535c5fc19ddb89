/*
 * Splits outputs among N runs without any contact between them: a choice K/N is parsed, and a hash
 * of the output path decides which run takes it.
 */
#include "vork/archive/shard.h"

#include <cstdio>

#include "vork/archive/pixel_hash.h"

namespace vork {

bool parseShardChoice(const std::string& text, ShardChoice* shard, std::string* why) {
    unsigned index = 0, count = 0;
    char end = 0;
    // The %c catches text after the count: "3/8x" converts three values, not two.
    if (std::sscanf(text.c_str(), "%u/%u%c", &index, &count, &end) != 2 || count == 0 || index == 0 ||
        index > count) {
        *why = "--shard takes K/N with 1 <= K <= N, as 3/8, not \"" + text + "\"";
        return false;
    }
    shard->index = index;
    shard->count = count;
    return true;
}

bool inShard(const ShardChoice& shard, const std::string& outputPath) {
    if (shard.count <= 1) return true;
    const std::size_t slash = outputPath.find_last_of('/');
    const std::size_t dot = outputPath.find_last_of('.');
    const bool extension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    // Outputs that differ in extension alone share a shard.
    const std::string name = extension ? outputPath.substr(0, dot) : outputPath;
    return stableNameHash(name) % shard.count == shard.index - 1;
}

}  // namespace vork

// The VORK files a batch works on, from the names on the command line or in a list:
// files as named, folders walked recursively. A folder that cannot be listed is
// recorded and the walk goes on; so is a name that does not exist.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tool {

struct SourceFile {
    std::string path;                // as found: for reading and for messages
    std::filesystem::path relative;  // where its output goes below the output folder
};

struct SourceFailure {
    std::string path;
    std::string why;
    int exitCode;
};

struct Sources {
    std::vector<SourceFile> files;
    std::vector<SourceFailure> failures;
    std::vector<std::string> skipped;  // files in folders that are not VORK files
};

struct SourceOptions {
    // Names from a list keep their path below the output folder (a leading "/" dropped);
    // a file named on the command line goes there by its name alone.
    bool keepPaths = false;
    // A folder never walked into: the output folder, so a run never reads what it writes.
    std::filesystem::path exclude;
};

// Adds what `name` holds to `sources`. In folders, files named *.vork (any case) and
// files that begin with the VORK magic are taken; symlinks to folders are not
// followed (they can loop), symlinks to files are.
void collectSources(const std::string& name, const SourceOptions& options, Sources* sources);

// Reads a list of names, one a line ("-" is standard input); empty lines are skipped.
bool readNameList(const std::string& list, std::vector<std::string>* names, std::string* why);

// --shard K/N: 1 <= K <= N.
struct Shard {
    unsigned index = 1;
    unsigned count = 1;
};
bool parseShard(const std::string& text, Shard* shard, std::string* why);
// Keeps the files of shard K of N: a split by a hash of each file's output name, so
// it is the same on every machine and a file stays in its shard when others are added.
void keepShard(const Shard& shard, Sources* sources);

}  // namespace tool

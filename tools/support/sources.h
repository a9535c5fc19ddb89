// The VORK files a batch works on, from the names on the command line or in a list:
// files as named, folders walked recursively. Nothing in a folder is passed over
// without a word: what cannot be looked at (a folder not listed, a link to nothing,
// a file that cannot be opened) is a failure, and the walk goes on; what is left
// alone on purpose is listed with the reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vork/archive/shard.h"

namespace vork::cli {

struct SourceFile {
    std::string path;                // as found: for reading and for messages
    std::filesystem::path relative;  // where its output goes below the output folder
};

struct SourceFailure {
    std::string path;
    std::string why;
    int exitCode;
};

// Why an entry of a folder was neither taken nor failed, as a report names it
// (leftAloneName): a folder reached again (a link to a folder walked under another
// name, a folder mounted twice), the output folder, the tool's own temporary, a
// FIFO, socket or device (or a file swapped for one since it was listed).
enum class LeftAlone { walkedAlready, outputFolder, temporary, notAFile };
// "walked_already", "output_folder", "temporary", "not_a_file"; a file that is not
// VORK (Sources::skipped) is "not_vork".
const char* leftAloneName(LeftAlone reason);

struct NotWalked {
    std::string path;
    std::string why;
    LeftAlone reason = LeftAlone::notAFile;
};

struct Sources {
    std::vector<SourceFile> files;
    std::vector<SourceFailure> failures;
    std::vector<std::string> skipped;  // files in folders that are not VORK files
    std::vector<NotWalked> notWalked;
};

struct SourceOptions {
    // Names from a list keep their path below the output folder (a leading "/" dropped);
    // a file named on the command line goes there by its name alone, a folder by its
    // last name (as cp -r and rsync), none for `folder/`, `.` or `..` (its contents).
    bool keepPaths = false;
    // A folder never walked into: the output folder, so a run never reads what it writes.
    std::filesystem::path exclude;
};

// Adds what `name` holds to `sources`. In folders, files named *.vork (any case) and
// files that begin with the VORK magic are taken; a file that cannot be opened to
// look for the magic is a failure (it may be VORK). Links are followed, and every
// folder is walked once: first the folders below `name` under their own names,
// then those that links lead to, each under the name of the first link to it; a
// link to a folder walked already (a loop among them) is listed, not followed. A
// link to nothing is a failure; FIFOs, sockets and devices are not read (a FIFO
// would wait for a writer), and one named *.vork is a failure. The tool's own
// temporaries (isTemporaryName) are listed as not walked.
void collectSources(const std::string& name, const SourceOptions& options, Sources* sources);

// Prints the entries of folders that were not walked, each with its reason, as
// the summaries of check and convert list them; nothing when there are none.
void printNotWalked(const Sources& sources);

// Prints what the walk left alone as convert's summaries list it, with and
// without --document-per-folder: the files that are not VORK, then the entries
// not walked (printNotWalked).
void printLeftAlone(const Sources& sources);

// Reads a list of names ("-" is standard input), each ended by `separator`: a
// newline (a CR before it is dropped), or NUL for names that may hold newlines
// (find -print0). Empty names are skipped.
bool readNameList(const std::string& list, char separator, std::vector<std::string>* names, std::string* why);

// Keeps the files of shard K of N (the archive layer's rule, vork/archive/shard.h):
// a split by a hash of each file's output name (`outputName`, below the output
// folder), so it is the same on every machine and in every front end, a file stays
// in its shard when others are added, and inputs that would make the same output
// land in the same shard, where the run reports them.
void keepShard(const ShardChoice& shard, const std::function<std::string(const SourceFile&)>& outputName,
               Sources* sources);

}  // namespace vork::cli

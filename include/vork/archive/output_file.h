// Where an output goes and how it gets there.
//
// A regular file (or a name not yet taken) is written under a hidden temporary name
// in its folder and renamed into place only when complete, so a failure, a crash or
// an interrupt never leaves a half-written file under the final name, and a file
// under the final name is always complete (what --skip-existing relies on). The
// rename is atomic because both names are in the same folder.
//
// Everything else is not a file to replace. "-" is standard output, and a name for
// a descriptor already open (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N)
// is that descriptor: written through as it is, whatever it points to, so that
// `> out.pbm` and `>> log` get the bytes where the shell put them (followed to a
// file and renamed over, the name would lose what `>>` kept). A FIFO or a character
// device (a pipe, /dev/null) is written straight through; a symlink is followed to
// its target, as cp does, and the link stays. A folder or any other kind of file is
// refused.
//
// The temporary's name is short and the same for every output, `.vork-tmp-PID-XXXXXX`
// (PID the writing process, then six random characters), so it fits in any folder
// the output fits in, whatever the output's name (a name of 255 bytes is legal). A
// run killed while writing leaves one behind: the first write of a process into a
// folder removes the temporaries there whose process is gone, and never those of
// a process still running (its PID is alive). Folder walks pass over these names.
//
// Inside a target folder (keepOutputsInside, what `convert --to` writes into) no
// link carries a write out: each output's folder is opened from the target's
// descriptor, a link on the way followed only while it stays inside (one leading
// out, by ".." or an absolute name, is refused), missing folders made in their
// parents' descriptors, and the temporary made and renamed in the folder's own
// descriptor, so a link planted during the run changes nothing. There a link at
// an output's own name is never followed: it is an existing output (refused
// without --overwrite), and --overwrite renames the new file over the link,
// which replaces the link and leaves its target as it was.
//
// Durability: a file's data is synced before it is renamed; the folders that got
// names are synced in groups (at most 256 names or a second apart, at syncOutputs
// and at the process's end); archive/output_sync.h says why. A batch takes the wait
// for the data sync off its workers (writeOutput's `held`, OutputFinisher): a
// worker writes the temporary and starts its writeback, and a finisher thread
// syncs, dates and renames it, and only then is the file reported.
//
// The rule for existing outputs: an existing file is never replaced unless the
// caller says so (--overwrite); --skip-existing leaves it and skips the input.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vork/vork.h"

namespace vork {

// Records the process's file-creation mask; call once at start, before any thread.
void rememberUmask();

enum class ExistingOutput { refuse, overwrite, skip };

struct OutputPlan {
    enum class Kind { file, stream, descriptor };
    Kind kind = Kind::file;
    std::string path;     // a file: where it goes, after following symlinks
    int fd = -1;          // a descriptor: the one open in this process
    bool exists = false;  // a regular file is there (inside a target: a file or a link)
    vork::Status status;  // failed: the output cannot be written there at all
    int target = -1;      // inside a target: its descriptor (the process's, never closed)
    std::string below;    // inside a target: the path below it
};

// Outputs named inside `folder` (as their names say, before any link) are kept
// inside it from now on, for the rest of the process: the folder is opened once,
// here (a link naming the folder itself is followed, here only). Fails, changing
// nothing, when it cannot be opened; calling it again for the same folder does
// nothing.
vork::Status keepOutputsInside(const std::string& folder);

// Makes `folder` and the folders on its way, as the writes of outputs inside a
// target make them (beneath the target: never through a link that leads out).
vork::Status makeOutputFolder(const std::string& folder);

// Syncs the folders that got outputs since their last sync; the process's end
// does it too. A batch calls it when it ends, before its summary.
void syncOutputs();

// Looks at what is at `path` now; nothing is made.
OutputPlan planOutput(const std::string& path);

class PendingOutputs;

// Writes bytes as planned. With ExistingOutput::refuse an existing file (also one
// made meanwhile) fails with cannotWrite and is left as it was. A file is given
// the modification time `modified` (seconds since the epoch; 0: the time of the
// write) before it takes its name, so that a file under its final name is dated
// as well as whole, even when the run is killed right after the rename.
//
// `held` null: a file is synced, dated and named before this returns. Otherwise
// its write stops once its bytes are in the temporary and its writeback is
// started: it is added to `held`, unnamed, and success says the part done; its
// sync, date and name (and a failure of those) come when `held` is finished
// (PendingOutputs::finish; in a batch on an OutputFinisher's thread). Streams and
// descriptors are written through either way.
vork::Status writeOutput(const OutputPlan& plan, const std::vector<uint8_t>& bytes,
                         ExistingOutput existing, std::int64_t modified = 0,
                         PendingOutputs* held = nullptr);

// The file outputs of one job written under their temporaries (their writeback
// started) and not yet named: each waits for its data sync, its mode and date,
// and its rename. Dropped unfinished, the temporaries are removed.
class PendingOutputs {
public:
    struct Held {
        int file = -1;        // the temporary, open
        int folder = -1;      // the folder it is in, open
        std::string temporary;
        std::string name;     // its final name in the folder
        ExistingOutput existing = ExistingOutput::refuse;
        std::int64_t modified = 0;
    };

    PendingOutputs() = default;
    PendingOutputs(PendingOutputs&& other) noexcept;
    PendingOutputs& operator=(PendingOutputs&& other) noexcept;
    PendingOutputs(const PendingOutputs&) = delete;
    PendingOutputs& operator=(const PendingOutputs&) = delete;
    ~PendingOutputs();

    bool empty() const { return held_.empty(); }
    void add(Held held) { held_.push_back(std::move(held)); }
    // Syncs, dates and names each output in the order written; at the first that
    // fails the rest are removed unnamed. That failure, or success.
    vork::Status finish();
    // Removes every temporary unnamed.
    void discard();

private:
    std::vector<Held> held_;
};

// Finishes held outputs on threads of its own, so that the worker that wrote them
// goes on with its next file while the disk syncs them. At most `bound` jobs'
// outputs wait at once (each holds two descriptors): submit waits for room. A job's
// `finished` is called once its outputs have their names or failed to, on a
// finisher thread (at once, on the caller's, when it holds none). The destructor
// finishes what is queued (an interrupted batch finishes the files it started).
class OutputFinisher {
public:
    OutputFinisher(unsigned threads, std::size_t bound);
    OutputFinisher(const OutputFinisher&) = delete;
    OutputFinisher& operator=(const OutputFinisher&) = delete;
    ~OutputFinisher();

    void submit(PendingOutputs outputs, std::function<void(const vork::Status&)> finished);
    // Waits until everything submitted is finished and its `finished` has returned.
    void drain();

private:
    struct Job {
        PendingOutputs outputs;
        std::function<void(const vork::Status&)> finished;
    };
    void work();

    std::mutex lock_;
    // Each waiter its own, so that a job wakes one finisher, not all of them.
    std::condition_variable queued_;   // finishers: a job to finish, or closing
    std::condition_variable room_;     // submitters: under the bound again
    std::condition_variable drained_;  // drain: nothing in flight
    std::deque<Job> queue_;
    std::size_t inFlight_ = 0;  // queued or being finished
    std::size_t bound_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

// Whether a file's name is one of this tool's temporaries: `.vork-tmp-PID-XXXXXX`,
// or `.NAME.tmp-XXXXXX` as versions before made them.
bool isTemporaryName(const std::string& name);

// Removes from `folder` the temporaries left by processes that have ended, once
// per folder and process (later calls for the same folder do nothing), and says
// so on standard error, one line each. Returns the paths removed.
std::vector<std::string> removeDeadTemporaries(const std::string& folder);

// The message for an output that exists and may not be replaced.
std::string existsMessage();

}  // namespace vork

// The exit code of every verdict and failure, and the order in which a batch
// picks its worst: one table for the tool and every front end that reports a
// process's outcome (scripts rely on the codes, so they never change meaning).
#pragma once

#include <algorithm>
#include <iterator>
#include <string>

#include "vork/archive/stop.h"
#include "vork/vork.h"

namespace vork {

enum ExitCode : int {
    kExitOk = 0,
    kExitUsage = 2,         // bad arguments
    kExitUnreadable = 3,    // an input could not be opened or read (a folder not listed)
    kExitInvalidData = 4,   // an input is not VORK, empty, its header gives no image, or its data is invalid
    kExitCannotWrite = 5,   // an output could not be written (or exists and may not be replaced)
    kExitCannotEncode = 6,  // encode: the image cannot be coded with these options
    kExitTruncated = 7,     // the data of a file ends early
    kExitNoMemory = 8,      // the image does not fit in memory
    kExitOverMemoryLimit = 9,  // the image needs more than --max-memory allows
    // vork verify, one code per finding (vork/archive/verify.h); a run's worst is
    // the highest severity among them, changed first.
    kExitMissing = 10,      // an output the report names is not there
    kExitChanged = 11,      // an output's pixels or source are not what its provenance and report say
    kExitUnprovable = 12,   // an output cannot be read back or holds no provenance
    kExitExtra = 13,        // a file in the target folder that no report line made
    kExitInterrupted = 130, // SIGINT; SIGTERM gives 143 (128 + the signal's number)
};

// The code for a failed library or I/O call (a file's own state: exitCodeFor).
inline int failureExitCode(const vork::Status& status) {
    switch (status.code) {
        case vork::StatusCode::ok: return kExitOk;
        case vork::StatusCode::unreadable: return kExitUnreadable;
        case vork::StatusCode::notVork:
        case vork::StatusCode::invalidData: return kExitInvalidData;
        case vork::StatusCode::cannotWrite: return kExitCannotWrite;
        case vork::StatusCode::unsupported: return kExitCannotEncode;
        case vork::StatusCode::truncated: return kExitTruncated;
        case vork::StatusCode::noMemory: return kExitNoMemory;
        case vork::StatusCode::invalidArgument: return kExitUsage;
        case vork::StatusCode::overMemoryLimit: return kExitOverMemoryLimit;
        // The tool cancels only a read that a signal ended.
        case vork::StatusCode::cancelled: return interruptSignal() != 0 ? interruptExitCode() : kExitInterrupted;
    }
    return kExitInvalidData;
}

// Every verdict a file can have, in the order summaries count them (cancelled is
// not a file's state).
inline constexpr Verdict kFileVerdicts[] = {
    Verdict::complete, Verdict::truncated,  Verdict::invalid,  Verdict::notVork,        Verdict::empty,
    Verdict::noImage,  Verdict::unreadable, Verdict::noMemory, Verdict::overMemoryLimit,
};

// "complete, truncated, ..., over-memory-limit": kFileVerdicts for a help text.
inline std::string fileVerdictsText() {
    std::string text;
    for (const Verdict verdict : kFileVerdicts) text += (text.empty() ? "" : ", ") + std::string(verdictName(verdict));
    return text;
}

// The code for a file's verdict: complete 0, truncated 7, invalid, not-vork,
// empty and no-image 4, unreadable 3, no-memory 8, over-memory-limit 9,
// cancelled the stop's (130 or 143).
inline int exitCodeFor(Verdict verdict) {
    switch (verdict) {
        case Verdict::complete: return kExitOk;
        case Verdict::truncated: return kExitTruncated;
        case Verdict::invalid:
        case Verdict::notVork:
        case Verdict::empty:
        case Verdict::noImage: return kExitInvalidData;
        case Verdict::unreadable: return kExitUnreadable;
        case Verdict::noMemory: return kExitNoMemory;
        case Verdict::overMemoryLimit: return kExitOverMemoryLimit;
        case Verdict::cancelled: return interruptSignal() != 0 ? interruptExitCode() : kExitInterrupted;
    }
    return kExitInvalidData;
}

// A batch exits with its worst file's code. Worst first: what left a file's state
// unknown (8 no memory, 9 over the memory limit, 3 unreadable), then what left its output unmade (5), then
// what the file itself is (4 invalid, 7 cut off), then 0. A damaged file thus never
// hides a file that could not be looked at, nor does it hide behind a good one.
inline int severity(int code) {
    switch (code) {
        case kExitOk: return 0;
        case kExitTruncated: return 1;
        case kExitInvalidData: return 2;
        case kExitCannotEncode: return 3;
        case kExitCannotWrite: return 4;
        case kExitUnreadable: return 5;
        case kExitOverMemoryLimit: return 6;
        case kExitNoMemory: return 7;
        case kExitExtra: return 9;
        case kExitUnprovable: return 10;
        case kExitMissing: return 11;
        case kExitChanged: return 12;
        default: return 13;
    }
}
inline int worseOf(int a, int b) { return severity(b) > severity(a) ? b : a; }

// The failure codes worst first, as severity() ranks them: "8, 9, 3, 5, 6, 4, 7"
// (for the help text, which then cannot disagree with the ranking).
inline std::string worstFirstText() {
    int codes[] = {kExitUnreadable,  kExitInvalidData, kExitCannotWrite,    kExitCannotEncode,
                   kExitTruncated, kExitNoMemory,      kExitOverMemoryLimit};
    std::sort(std::begin(codes), std::end(codes), [](int a, int b) { return severity(a) > severity(b); });
    std::string text;
    for (const int code : codes) text += (text.empty() ? "" : ", ") + std::to_string(code);
    return text;
}

}  // namespace vork

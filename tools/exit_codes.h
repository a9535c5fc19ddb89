// Exit codes of the tool; scripts rely on them, so they never change meaning.
#pragma once

#include "vork/vork.h"

namespace tool {

enum ExitCode : int {
    kExitOk = 0,
    kExitSomeFailed = 1,    // convert: at least one file of the batch failed
    kExitUsage = 2,         // bad arguments
    kExitUnreadable = 3,    // an input could not be opened or read
    kExitInvalidData = 4,   // an input is not VORK, or its data is invalid or damaged
    kExitCannotWrite = 5,   // an output could not be written
    kExitCannotEncode = 6,  // encode: the image cannot be coded with these options
    kExitTruncated = 7,     // info --check: the data of a file ends early
    kExitNoMemory = 8,      // the image does not fit in memory
    kExitOverMemoryLimit = 9,  // the image needs more than --max-memory allows
};

// The code for a failed library or I/O call.
inline int exitCodeFor(const vork::Status& status) {
    switch (status.code) {
        case vork::StatusCode::ok: return kExitOk;
        case vork::StatusCode::unreadable: return kExitUnreadable;
        case vork::StatusCode::notVork:
        case vork::StatusCode::invalidData: return kExitInvalidData;
        case vork::StatusCode::cannotWrite: return kExitCannotWrite;
        case vork::StatusCode::unsupported: return kExitCannotEncode;
        case vork::StatusCode::noMemory: return kExitNoMemory;
        case vork::StatusCode::invalidArgument: return kExitUsage;
        case vork::StatusCode::overMemoryLimit: return kExitOverMemoryLimit;
        case vork::StatusCode::cancelled: return kExitSomeFailed;  // the tool never cancels
    }
    return kExitInvalidData;
}

}  // namespace tool

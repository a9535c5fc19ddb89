// What the viewers' integrations say of a damaged page, in the words of the tool.
#pragma once

#include <string>

#include "vork/vork.h"

namespace vork {

// Why the page is not complete: the library's message, or for data that ends in
// the coded rows (which the library does not count as a failure) where it ended.
inline std::string damageText(const Status& status, const DecodeResult& result) {
    if (!status.message.empty()) return status.message;
    if (result.verdict == Verdict::truncated && result.failedStoredRow >= 0) {
        return "data ends early in row " + std::to_string(result.failedStoredRow) + " of " +
               std::to_string(result.header.height);
    }
    return verdictName(result.verdict);
}

}  // namespace vork

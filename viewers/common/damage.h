// What the viewers' integrations say of a damaged page, in the words of the tool.
#pragma once

#include <string>

#include "vork/vork.h"

namespace vork {

// Why the page is not complete: the library's message, or for data that ends in
// the coded rows (which the library does not count as a failure) the words every
// front end uses for it (truncationText).
inline std::string damageText(const Status& status, const DecodeResult& result) {
    if (!status.message.empty()) return status.message;
    if (result.verdict == Verdict::truncated && result.end == DecodeEnd::dataEnded) return truncationText(result);
    return verdictName(result.verdict);
}

}  // namespace vork

// One JSON object as one line. Paths are bytes, not always UTF-8: what is not
// valid UTF-8 is shown as U+FFFD rather than ending the run.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tool {

inline std::string jsonLine(const nlohmann::json& json) {
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tool

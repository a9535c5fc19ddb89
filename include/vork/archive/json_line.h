// One JSON object as one line. Paths are bytes, not always UTF-8, and JSON strings
// are Unicode: what is not valid UTF-8 is shown as U+FFFD, so that the line stays
// readable, and beside each such string the exact bytes are given in hex, so that
// two names that differ only there stay apart (in a hash proof, in a report):
//   {"path": "caf\ufffd.vork", "path_bytes": "636166e92e766f726b"}
// A list of strings gets a list beside it, with null for the entries that are UTF-8:
//   {"skipped": ["a.txt", "\ufffd.txt"], "skipped_bytes": [null, "ff2e747874"]}
// Every subcommand's JSON goes through here, so the rule holds for all of them.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace vork {

namespace json_bytes {

// UTF-8 as RFC 3629 has it: no stray continuation bytes, no overlong forms, no
// surrogates, nothing past U+10FFFF; exactly what the JSON writer would replace.
inline bool isUtf8(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        const unsigned char c = s[i];
        std::size_t length;
        unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;   // overlong below U+0800
            if (c == 0xED) high = 0x9F;  // the surrogates U+D800..U+DFFF
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;   // overlong below U+10000
            if (c == 0xF4) high = 0x8F;  // past U+10FFFF
        } else {
            return false;
        }
        if (size - i < length || s[i + 1] < low || s[i + 1] > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

inline std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        text += digits[static_cast<unsigned char>(byte) >> 4];
        text += digits[static_cast<unsigned char>(byte) & 0x0F];
    }
    return text;
}

inline bool allUtf8(const nlohmann::json& json) {
    if (json.is_string()) return isUtf8(json.get_ref<const std::string&>());
    if (json.is_structured()) {
        for (const nlohmann::json& item : json) {
            if (!allUtf8(item)) return false;
        }
    }
    return true;
}

// Adds the "_bytes" fields, in objects at any depth.
inline void addBytes(nlohmann::json& json) {
    if (json.is_array()) {
        for (nlohmann::json& item : json) addBytes(item);
        return;
    }
    if (!json.is_object()) return;
    std::vector<std::pair<std::string, nlohmann::json>> added;
    for (auto field = json.begin(); field != json.end(); ++field) {
        nlohmann::json& value = field.value();
        if (allUtf8(value)) continue;
        if (value.is_string()) {
            added.emplace_back(field.key() + "_bytes", hex(value.get_ref<const std::string&>()));
        } else if (value.is_array()) {
            nlohmann::json bytes = nlohmann::json::array();
            bool strings = false;
            for (const nlohmann::json& item : value) {
                const bool raw = item.is_string() && !isUtf8(item.get_ref<const std::string&>());
                bytes.push_back(raw ? nlohmann::json(hex(item.get_ref<const std::string&>())) : nlohmann::json(nullptr));
                strings = strings || raw;
            }
            if (strings) added.emplace_back(field.key() + "_bytes", std::move(bytes));
        }
        addBytes(value);
    }
    for (auto& [key, bytes] : added) {
        if (!json.contains(key)) json[key] = std::move(bytes);
    }
}

}  // namespace json_bytes

inline std::string jsonLine(const nlohmann::json& json) {
    const auto dump = [](const nlohmann::json& j) {
        return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    if (json_bytes::allUtf8(json)) return dump(json);
    nlohmann::json withBytes = json;
    json_bytes::addBytes(withBytes);
    return dump(withBytes);
}

}  // namespace vork

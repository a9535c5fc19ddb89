/*
 * Turns a file name into text that stays on one line. A name that is valid UTF-8 without control
 * characters comes back unchanged; otherwise its bytes are walked, whole sequences gather in one
 * quoted run, and that run is closed before each byte that must be escaped.
 */
#include "support/shown_name.h"

#include <cstdio>

#include "vork/archive/json_line.h"

namespace vork::cli {

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Whether the UTF-8 sequence starting at `at` is whole and valid: its length, 0 if not.
std::size_t validSequence(const std::string& name, std::size_t at) {
    // The shortest length is tried first, so the result covers one character and not several.
    for (std::size_t length = 1; length <= 4 && at + length <= name.size(); ++length) {
        if (json_bytes::isUtf8(name.substr(at, length))) return length;
    }
    return 0;
}

std::string escaped(unsigned char c) {
    switch (c) {
        case '\n': return "\\n";
        case '\t': return "\\t";
        case '\r': return "\\r";
        default: break;
    }
    char octal[5];
    std::snprintf(octal, sizeof octal, "\\%03o", unsigned(c));
    return octal;
}

}  // namespace

std::string shownName(const std::string& name) {
    bool plain = json_bytes::isUtf8(name);
    for (const char c : name) plain = plain && !isControl(static_cast<unsigned char>(c));
    if (plain) return name;
    std::string shown, quoted;  // quoted: the plain part being gathered
    auto flush = [&] {
        if (!quoted.empty()) shown += "'" + quoted + "'";
        quoted.clear();
    };
    for (std::size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        // A control byte is valid UTF-8 on its own, so it has to be sorted out before the sequence
        // check.
        const std::size_t length = isControl(c) ? 0 : validSequence(name, i);
        if (length == 0) {
            flush();
            shown += "$'" + escaped(c) + "'";
            ++i;
        } else {
            for (std::size_t k = 0; k < length; ++k) {
                if (name[i + k] == '\'') {
                    // No quote can stand inside '...', so it closes the quotes, adds an escaped
                    // one and reopens them: it's becomes it'\''s.
                    quoted += "'\\''";
                } else {
                    quoted += name[i + k];
                }
            }
            i += length;
        }
    }
    flush();
    return shown;
}

}  // namespace vork::cli

// Text for XML content and double-quoted attribute values, as every XML the
// archive layer writes takes it (XMP packets, provenance, ALTO, hOCR).
#pragma once

#include <string>

namespace vork {

// The five markup characters as entities; tab, line feed and carriage return as
// character references (raw, an attribute's line breaks would read back as
// spaces); the other control characters, which XML 1.0 cannot hold at all, left
// out (a file name may have them: its bytes are recorded in hex where that matters).
inline std::string xmlEscaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default:
                if (byte >= 0x20 && byte != 0x7F) {
                    out += c;
                } else if (c == '\t' || c == '\n' || c == '\r') {
                    out += "&#" + std::to_string(int(byte)) + ";";
                }
        }
    }
    return out;
}

}  // namespace vork

// The provenance record of an output (vork/archive/provenance.h).
#include "vork/archive/provenance.h"

#include "xml_text.h"

// SHA-256's own functions, not EVP, for a quick start (see pixel_hash.cpp).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "vork/archive/json_line.h"

namespace vork {

namespace {

// Undoes XML escaping in one pass from left to right, so decoded text is never decoded again:
// "&amp;lt;" gives "&lt;", since the step past the first ';' leaves "lt;" to be copied as it
// stands. An entity with a name not listed here adds nothing to the result.
std::string unescaped(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        const std::size_t end = text.find(';', i);
        // An ampersand with no ';' after it starts no entity; the rest of the text is kept as it
        // is.
        if (end == std::string::npos) {
            out += text.substr(i);
            break;
        }
        const std::string entity = text.substr(i + 1, end - i - 1);
        if (entity == "amp") out += '&';
        else if (entity == "lt") out += '<';
        else if (entity == "gt") out += '>';
        else if (entity == "quot") out += '"';
        else if (entity == "apos") out += '\'';
        else if (entity.size() > 1 && entity[0] == '#') {
            // Both forms of a numeric reference: "#10" is read in base 10 from its second
            // character, "#xA" in base 16 from its third, and each gives a line feed. strtol gives
            // 0 for no digits, which the range test below drops.
            const long code = entity[1] == 'x' ? std::strtol(entity.c_str() + 2, nullptr, 16)
                                               : std::strtol(entity.c_str() + 1, nullptr, 10);
            if (code > 0 && code < 0x80) out += char(code);
        }
        i = end;
    }
    return out;
}

// Finds one attribute by its text alone, without an XML parser, and writes *value only on success.
// The equals sign and quote that end the key make the name match whole: a search for source passes
// over sourceHex and sourceBytes.
bool attribute(const std::string& text, const char* name, std::string* value) {
    const std::string key = std::string(" vork:") + name + "=\"";
    std::size_t at = text.find(key);
    // Also at the start of a line or after a tab.
    if (at == std::string::npos) {
        for (const char* before : {"\nvork:", "\tvork:", "#vork:"}) {
            at = text.find(std::string(before) + name + "=\"");
            if (at != std::string::npos) break;
        }
        if (at == std::string::npos) return false;
    }
    // The first quote from the match on is the opening one, as the key holds no other; the value
    // runs to the next quote, so quotes inside it have to be escaped.
    const std::size_t start = text.find('"', at) + 1;
    const std::size_t end = text.find('"', start);
    if (end == std::string::npos) return false;
    *value = unescaped(text.substr(start, end - start));
    return true;
}

std::string fromHex(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out += char(std::strtol(text.substr(i, 2).c_str(), nullptr, 16));
    }
    return out;
}

// UTF-8 with no control character but tab, line feed and return: what an XML
// attribute can hold exactly.
bool holdsAsXml(const std::string& text) {
    if (!json_bytes::isUtf8(text)) return false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7F) return false;
    }
    return true;
}

bool isHash(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

std::string toolName() { return std::string("vork ") + versionString(); }

// The attributes begin with a space, so the text can follow an element's name directly, and
// attribute() looks for that space.
std::string provenanceAttributes(const Provenance& provenance) {
    std::string text = " vork:source=\"" + xmlEscaped(provenance.source) + "\"";
    // The readable source stays even where XML can't hold it exactly; the hex beside it carries
    // the exact bytes, and parseProvenance prefers it.
    if (!holdsAsXml(provenance.source)) {
        text += " vork:sourceHex=\"" + json_bytes::hex(provenance.source) + "\"";
    }
    text += " vork:sourceBytes=\"" + std::to_string(provenance.sourceBytes) + "\"";
    text += " vork:sourceSha256=\"" + provenance.sourceSha256 + "\"";
    text += " vork:pixelSha256=\"" + provenance.pixelSha256 + "\"";
    text += " vork:tool=\"" + xmlEscaped(provenance.tool) + "\"";
    return text;
}

std::string provenanceXmp(const Provenance& provenance) {
    return std::string("<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n") +
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
           " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
           "  <rdf:Description rdf:about=\"\" xmlns:vork=\"" + kProvenanceNamespace + "\"\n" +
           "   " + provenanceAttributes(provenance) + "/>\n" +
           " </rdf:RDF>\n"
           "</x:xmpmeta>\n"
           "<?xpacket end=\"r\"?>";
}

// Fills a local record first, so *provenance is unchanged on failure. The source and both hashes
// are required; without a byte count or tool, the record keeps its defaults.
bool parseProvenance(const std::string& text, Provenance* provenance) {
    Provenance found;
    std::string value;
    if (!attribute(text, "source", &found.source)) return false;
    if (attribute(text, "sourceHex", &value)) found.source = fromHex(value);
    if (attribute(text, "sourceBytes", &value)) found.sourceBytes = std::strtoull(value.c_str(), nullptr, 10);
    attribute(text, "sourceSha256", &found.sourceSha256);
    attribute(text, "pixelSha256", &found.pixelSha256);
    attribute(text, "tool", &found.tool);
    if (!isHash(found.sourceSha256) || !isHash(found.pixelSha256)) return false;
    *provenance = std::move(found);
    return true;
}

std::string documentProvenanceXml(const std::vector<Provenance>& pages) {
    std::string xml = "   <vork:pages><rdf:Seq>\n";
    for (const Provenance& page : pages) xml += "    <rdf:li" + provenanceAttributes(page) + "/>\n";
    return xml + "   </rdf:Seq></vork:pages>\n";
}

// All or nothing: one item that can't be parsed, or an empty list, fails the whole and leaves
// *pages as it was.
bool parseDocumentProvenance(const std::string& text, std::vector<Provenance>* pages) {
    const std::size_t begin = text.find("<vork:pages>");
    const std::size_t end = text.find("</vork:pages>", begin);
    if (begin == std::string::npos || end == std::string::npos) return false;
    std::vector<Provenance> found;
    // No further item gives npos, which is above end, and stops the loop just as an item after the
    // closing tag does.
    for (std::size_t at = text.find("<rdf:li", begin); at < end; at = text.find("<rdf:li", at + 1)) {
        const std::size_t close = text.find("/>", at);
        if (close == std::string::npos || close > end) return false;
        Provenance page;
        // An item's attributes alone, so that one item's never stand in for another's.
        if (!parseProvenance(text.substr(at, close - at), &page)) return false;
        found.push_back(std::move(page));
    }
    if (found.empty()) return false;
    *pages = std::move(found);
    return true;
}

Provenance fileProvenance(const std::string& path, const std::string& name) {
    Provenance provenance;
    const std::size_t slash = path.find_last_of('/');
    provenance.source = !name.empty() ? name : slash == std::string::npos ? path : path.substr(slash + 1);
    provenance.tool = toolName();
    struct stat status {};
    // Only a regular file is opened: reading standard input ("-") or a pipe here would take the
    // bytes from whoever reads them next. The record then has just the source and tool.
    if (path == "-" || ::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return provenance;
    if (!fileSha256(path, &provenance.sourceSha256, &provenance.sourceBytes)) provenance.sourceSha256.clear();
    provenance.sourceTime = status.st_mtime;
    return provenance;
}

Status fileSha256(const std::string& path, std::string* sha256, uint64_t* bytes) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) return Status::failure(StatusCode::unreadable, std::strerror(errno));
    SHA256_CTX digest;
    if (SHA256_Init(&digest) != 1) {
        return Status::failure(StatusCode::noMemory, "no memory for a hash");
    }
    std::vector<unsigned char> buffer(1 << 16);
    uint64_t total = 0;
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (got > 0) SHA256_Update(&digest, buffer.data(), got);
        total += got;
        // fread comes up short only at the end of the file or on an error, and ferror below tells
        // which. A file of exactly 65536 bytes takes a second read, which gets 0.
        if (got < buffer.size()) break;
    }
    if (std::ferror(file.get())) return Status::failure(StatusCode::unreadable, std::strerror(errno));
    unsigned char value[SHA256_DIGEST_LENGTH];
    unsigned int length = SHA256_DIGEST_LENGTH;
    SHA256_Final(value, &digest);
    *sha256 = json_bytes::hex(std::string(reinterpret_cast<char*>(value), length));
    if (bytes != nullptr) *bytes = total;
    return Status::success();
}

// Formats the time in UTC, so the result doesn't depend on the machine's time zone: 0 gives
// "1970:01:01 00:00:00". tm counts years from 1900 and months from 0.
std::string tiffDateTime(std::time_t when) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

}  // namespace vork

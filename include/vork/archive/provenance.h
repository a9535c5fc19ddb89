// What an output knows of its source: written into every output in the format's
// own metadata, so that a resumed run, `vork verify` and any reader years later
// can tell which file a page was made from and whether it is still that page.
//
// The record is five properties in the XMP namespace kProvenanceNamespace
// (prefix "vork"), written as attributes of an rdf:Description:
//   vork:source        the source's path below the run's root, as walked
//   vork:sourceHex     the same path's bytes in hex, only for a name that is not UTF-8
//   vork:sourceBytes   the source file's size
//   vork:sourceSha256  SHA-256 of the source file's bytes
//   vork:pixelSha256   the pixel hash of the page written (vork/archive/pixel_hash.h)
//   vork:tool          "vork <version>"
// A TIFF holds them in an XMP packet (tag 700, XMLPacket) beside DocumentName
// (the source), Software (the tool) and DateTime (the source's modification time);
// a PNG in an iTXt chunk "XML:com.adobe.xmp" beside tIME (the same date); a PDF in
// its XMP metadata stream (with the extension schema PDF/A asks for); a PBM in one
// comment line "# vork:source=... vork:pixelSha256=...".
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "vork/vork.h"

namespace vork {

inline constexpr const char* kProvenanceNamespace = "urn:vork:provenance:1";

struct Provenance {
    std::string source;        // below the run's root
    uint64_t sourceBytes = 0;
    std::string sourceSha256;  // lower-case hex
    std::string pixelSha256;   // lower-case hex
    std::string tool;          // "vork 1.4.0"
    std::time_t sourceTime = 0;  // the source's modification time: the output's date (not stored here)

    // Holds what a resume and a proof need.
    bool known() const { return !sourceSha256.empty() && !pixelSha256.empty(); }
};

// "vork <version>": the Software and CreatorTool of every output.
std::string toolName();

// The properties as XML attributes, each preceded by a space, escaped for XML
// (control characters as character references, so the text is one line).
std::string provenanceAttributes(const Provenance& provenance);

// A whole XMP packet holding only the record (TIFF tag 700, PNG iTXt).
std::string provenanceXmp(const Provenance& provenance);

// Finds the record in any text holding its attributes (an XMP packet, a PBM's
// header); false when there is none or it lacks a hash.
bool parseProvenance(const std::string& text, Provenance* provenance);

// SHA-256 of a file's bytes and its size; fails with unreadable and the reason.
Status fileSha256(const std::string& path, std::string* sha256, uint64_t* bytes);

// "YYYY:MM:DD HH:MM:SS" in UTC, TIFF's DateTime.
std::string tiffDateTime(std::time_t when);

}  // namespace vork

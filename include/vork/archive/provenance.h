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
// A document (a PDF or multi-page TIFF of several pages) names every page's source:
// a multi-page TIFF in each page's own tag 700, as a single page's; a PDF in its
// one XMP packet as the property vork:pages, an rdf:Seq in page order whose items
// hold the same attributes (documentProvenanceXml).
// A TIFF holds them in an XMP packet (tag 700, XMLPacket) beside DocumentName
// (the source), Software (the tool) and DateTime (the source's modification time);
// a PNG in an iTXt chunk "XML:com.adobe.xmp" beside tIME (the same date); a PDF in
// its XMP metadata stream (with the extension schema PDF/A asks for); a PBM in one
// comment line "# vork:source=... vork:pixelSha256=...".
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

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

// The vork:pages element of a document's XMP: one rdf:li a page, in order, with
// the page's attributes (provenanceAttributes).
std::string documentProvenanceXml(const std::vector<Provenance>& pages);

// The pages a document's XMP names, in order; false when it holds no vork:pages
// or an item lacks a hash.
bool parseDocumentProvenance(const std::string& text, std::vector<Provenance>* pages);

// The record of the file at `path` whose output names it `name` (empty: its file
// name): its size, SHA-256, modification time and the tool. A file that is not a
// regular one (a pipe, a FIFO: read once, by the decode) or cannot be read has no
// hash, and so no record to vouch for.
Provenance fileProvenance(const std::string& path, const std::string& name);

// SHA-256 of a file's bytes and its size; fails with unreadable and the reason.
Status fileSha256(const std::string& path, std::string* sha256, uint64_t* bytes);

// "YYYY:MM:DD HH:MM:SS" in UTC, TIFF's DateTime.
std::string tiffDateTime(std::time_t when);

}  // namespace vork

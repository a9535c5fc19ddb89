// The proof of a migration: every output read back by readers we did not write
// (libtiff, libpng; a PDF's Group 4 strip taken out with qpdf and decoded by
// libtiff), its pixel hash compared with what its source gives, and the outputs
// that are missing, changed, unprovable or not of the run listed by name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vork/archive/provenance.h"
#include "vork/vork.h"

namespace vork {

// An output as read back.
struct OutputReading {
    Status status;            // failed: the file is not there or no reader could decode it
    bool hasProvenance = false;
    Provenance provenance;    // what the output says of its source
    std::string pixelSha256;  // of the pixels read back (vork/archive/pixel_hash.h)
    uint32_t width = 0, height = 0;

    // Whole and consistent: its pixels read back to the hash its provenance holds.
    bool whole() const { return status.ok() && hasProvenance && pixelSha256 == provenance.pixelSha256; }
};

// Reads the output at `path` (TIFF, PNG, PBM or single-page PDF, by its first
// bytes) and its provenance record; `maxMemory` bounds the image read (0: none).
OutputReading readOutputBack(const std::string& path, uint64_t maxMemory = kDefaultMaxMemory);

// A document as read back: every page's provenance (a multi-page TIFF's per page,
// a PDF's vork:pages) and pixels, in page order. A PNG, PBM or single-page file
// reads back as a document of one page.
struct DocumentReading {
    Status status;  // failed: not there, or a page no reader could decode
    std::vector<OutputReading> pages;
};
DocumentReading readDocumentBack(const std::string& path, uint64_t maxMemory = kDefaultMaxMemory);

// Why the document read back is not the whole document of `sources` (their names,
// sizes and SHA-256, in page order), naming the first page that differs; empty
// when it is.
std::string notThisDocument(const DocumentReading& found, const std::vector<Provenance>& sources);

// What `vork verify` finds of one output.
enum class Proof { proven, missing, changed, unprovable, extra };
// "proven", "missing", "changed", "unprovable", "extra".
const char* proofName(Proof proof);
// 0, 10, 11, 12, 13 (vork/archive/exit_codes.h kExitMissing...).
int proofExitCode(Proof proof);

// What a run's report says of one output: the last line naming it.
struct ExpectedOutput {
    std::string input;          // the source as the run named it
    std::string output;
    std::string pixelSha256;    // the report's sha256; empty when it holds none
    std::string sourceSha256;   // the report's source_sha256; empty when it holds none
    // A document's pages (its record's "sources"), each as one output above; empty
    // for a single page. A document is proven page by page.
    std::vector<ExpectedOutput> pages;
    bool document = false;
};

struct OutputProof {
    std::string output;
    std::string input;          // empty for an extra file
    Proof proof = Proof::proven;
    std::string detail;
    // A document's pages, each proven on its own (a page the report names and the
    // document lacks: missing); empty for a single page.
    std::vector<OutputProof> pages;
};

// Proves one output: read back, its pixels against its provenance and the
// report, its provenance against the source file when that is there (the
// source's bytes re-hashed and, when they differ, its pixels decoded and hashed).
// A document: every page so, and the pages' number against the report's; each
// page that differs is named in the detail, the worst finding decides.
OutputProof proveOutput(const ExpectedOutput& expected, uint64_t maxMemory = kDefaultMaxMemory);

// The outputs a report's JSON lines hold: those converted, partial or skipped, the
// last line of each output winning (a resumed run appends to the first one's); a
// document's record (documentRecordJson) with its pages.
// Fails with invalidData naming the first line that is not a report line.
Status expectedOutputs(const std::vector<std::string>& lines, std::vector<ExpectedOutput>* outputs);

// The record of one output as one JSON line: output, input, proof, exit_code,
// detail, and for a document "pages": each page's page, input, proof and detail.
std::string proofJson(const OutputProof& proof);

}  // namespace vork

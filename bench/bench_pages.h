// The benchmarks' page set: pages of several documents rendered at 200 and 300 dpi
// (body text, small type, code listings, a halftoned page of our own), each coded
// three ways: VORK in the encoder's default coding, VORK in its seeded random coding
// (the decoder's worst case) and CCITT Group 4 TIFF. Rendered pages are cached in
// the build tree; the codings are made afresh, so they follow the encoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace benchpages {

struct CodedPage {
    std::string name;  // e.g. "valgrind-p20-300dpi"
    uint32_t width = 0, height = 0, stride = 0;
    std::vector<uint8_t> vork;    // default coding
    std::vector<uint8_t> seeded;  // seeded random coding
    std::vector<uint8_t> g4;      // one-strip G4 TIFF
};

// Every page whose source is on this machine; empty with *why when none could be
// made. Documents that are missing are left out (a note goes to stderr).
std::vector<CodedPage> codedPages(std::string* why);

// Writes NAME.vork and NAME.seeded.vork of every page into folder, and list.txt with
// one line "NAME WIDTH HEIGHT" per page: the Win32 benchmark reads them.
bool writeCodedPages(const std::vector<CodedPage>& pages, const std::string& folder, std::string* why);

}  // namespace benchpages

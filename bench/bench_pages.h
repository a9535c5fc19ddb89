// The benchmarks' page set: pages of several documents rendered at 200 and 300 dpi
// (body text, small type, code listings, a halftoned page of our own), each coded
// four ways: VORK in the encoder's default coding, VORK in that coding without mode
// 11 (every mode 4 step a mode of its own, as another encoder writes its files),
// VORK in the seeded random coding (the decoder's worst case) and CCITT Group 4
// TIFF. The VORK files have header flags 0 (palette index 1 white), so they hold
// the rendered page's bits inverted; the TIFF is min-is-white. Rendered pages are
// cached in the build tree; the codings are made afresh, so they follow the encoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace benchpages {

struct CodedPage {
    std::string name;  // e.g. "valgrind-p20-300dpi"
    uint32_t width = 0, height = 0, stride = 0;
    std::vector<uint8_t> vork;       // default coding
    std::vector<uint8_t> noRepeats;  // default coding without mode 11
    std::vector<uint8_t> seeded;     // seeded random coding
    std::vector<uint8_t> g4;         // one-strip G4 TIFF
};

// Every page whose source is on this machine; empty with *why when none could be
// made. Documents that are missing are left out (a note goes to stderr).
std::vector<CodedPage> codedPages(std::string* why);

// Writes NAME.vork, NAME.norepeats.vork and NAME.seeded.vork of every page into folder, and list.txt with
// one line "NAME WIDTH HEIGHT" per page: the Win32 benchmark reads them.
bool writeCodedPages(const std::vector<CodedPage>& pages, const std::string& folder, std::string* why);

}  // namespace benchpages

// Resolution of a page. The format stores none, so a page's resolution is either
// given (--dpi N) or guessed (--dpi auto): the standard scanning resolution at which
// the page's pixel size is a standard paper size, portrait or landscape.
#pragma once

#include <cstdint>
#include <string>

namespace vork {

struct PageResolution {
    unsigned dpi = 0;   // dots per inch, the same across and down; 0: unknown
    std::string paper;  // the paper size matched by a guess ("A4", "Letter landscape"), else empty
};

// What --dpi asked for.
struct DpiSetting {
    bool automatic = false;  // "auto": guess each page's
    unsigned dpi = 0;        // a number given; 0 and not automatic: no resolution
};

// "auto" or a whole number from 1 to 65535; false with the reason otherwise.
bool parseDpiSetting(const std::string& text, DpiSetting* setting, std::string* why);

// The guess: A4, Letter, Legal or A3 at 100, 150, 200, 240, 300, 400 or 600 dpi, each
// side within 1.5 % (scanners crop a little); dpi 0 when no pair fits.
PageResolution guessResolution(uint32_t width, uint32_t height);

// The page's resolution under a setting: the number given, the guess, or none.
PageResolution resolutionFor(const DpiSetting& setting, uint32_t width, uint32_t height);

// "300 dpi (A4)", "200 dpi", "unknown".
std::string describeResolution(const PageResolution& resolution);

}  // namespace vork

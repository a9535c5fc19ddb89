/*
 * Settles the resolution of a page: a setting given as text holds a fixed number or asks for a
 * guess, which compares the page's pixel size with known papers at known resolutions.
 * parseDpiSetting makes the setting, resolutionFor applies it, and describeResolution turns the
 * result into text. A resulting dpi of 0 is described as unknown.
 */
#include "vork/archive/resolution.h"

#include <algorithm>
#include <cmath>

namespace vork {

namespace {

struct Paper {
    const char* name;
    double widthInches;
    double heightInches;
};

// The sizes archives of office and legal documents are scanned from.
constexpr Paper kPapers[] = {
    {"A4", 210 / 25.4, 297 / 25.4},
    {"Letter", 8.5, 11},
    {"Legal", 8.5, 14},
    {"A3", 297 / 25.4, 420 / 25.4},
};

// Only the resolutions scanners offer: in between, A4 and A3 (the same shape) would
// both fit a page (A4 at 300 dpi is A3 at 212).
constexpr unsigned kResolutions[] = {100, 150, 200, 240, 300, 400, 600};

// Relative to the expected size, and small enough to tell A4 from Letter: at 300 dpi their widths,
// 2480 and 2550 pixels, differ by 2.7%.
constexpr double kTolerance = 0.015;

}  // namespace

bool parseDpiSetting(const std::string& text, DpiSetting* setting, std::string* why) {
    *setting = DpiSetting{};
    if (text == "auto") {
        setting->automatic = true;
        return true;
    }
    unsigned long value = 0;
    // Five characters at most keep stoul within range; signs and spaces fail the digit test.
    bool digits = !text.empty() && text.size() <= 5;
    for (char c : text) {
        if (c < '0' || c > '9') digits = false;
    }
    if (digits) value = std::stoul(text);
    if (!digits || value < 1 || value > 65535) {
        *why = "--dpi takes a number of dots per inch (1 to 65535) or auto, not \"" + text + "\"";
        return false;
    }
    setting->dpi = unsigned(value);
    return true;
}

PageResolution guessResolution(uint32_t width, uint32_t height) {
    PageResolution best;
    double bestError = kTolerance;
    for (const Paper& paper : kPapers) {
        for (const bool landscape : {false, true}) {
            const double across = landscape ? paper.heightInches : paper.widthInches;
            const double down = landscape ? paper.widthInches : paper.heightInches;
            for (const unsigned dpi : kResolutions) {
                const double errorAcross = std::fabs(width / (across * dpi) - 1);
                const double errorDown = std::fabs(height / (down * dpi) - 1);
                // The worse side counts, so both must fit. A page of 2550 by 3300 pixels is Letter
                // at 300 dpi with an error of 0. With no fit, best stays as it began.
                const double error = std::max(errorAcross, errorDown);
                if (error <= bestError) {
                    bestError = error;
                    best.dpi = dpi;
                    best.paper = std::string(paper.name) + (landscape ? " landscape" : "");
                }
            }
        }
    }
    return best;
}

PageResolution resolutionFor(const DpiSetting& setting, uint32_t width, uint32_t height) {
    if (setting.automatic) return guessResolution(width, height);
    PageResolution given;
    given.dpi = setting.dpi;
    return given;
}

std::string describeResolution(const PageResolution& resolution) {
    if (resolution.dpi == 0) return "unknown";
    std::string text = std::to_string(resolution.dpi) + " dpi";
    if (!resolution.paper.empty()) text += " (" + resolution.paper + ")";
    return text;
}

}  // namespace vork

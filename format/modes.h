// Mode values and where each step of a coded row lands. A row is rebuilt from a0
// (the start of the next run) and the colour changes of the reference row: b1 is
// the first change after a0 to the colour opposite to the current one, b2 the
// change after b1.
//   modes 0-8   vertical: the run of the current colour ends at a1 = b1 + 4 - mode
//   mode 9      horizontal: two run lengths follow
//   mode 10     pass: the current colour covers the reference up to b2
//   mode 11     (streamed only) a run of mode 4 steps, with its count
// At the end of the reference (b1 at the width) modes 0-3 and 10 end the row and
// carry their mode to the next row, and so do modes 5-8 in variants other than 0.
#pragma once

#include <cstdint>

namespace vork::detail {

enum : int32_t {
    kModeVertical0 = 4,   // a1 right below b1
    kModeHorizontal = 9,
    kModePass = 10,
    kMaxMode = 10,        // modes above this end the decode as invalid data
    kModeRepeat = 11,     // stands for a run of mode 4 steps
    kModeCount = 11,      // modes a step can take, 0-10
};

inline bool isVerticalMode(int32_t m) { return m >= 0 && m < kModeHorizontal; }

// Where a vertical step ends its run, whether it carries its mode over the row end
// and whether a left offset reaching past a0 was clamped to a0 (a run of length 0).
struct VerticalLanding {
    uint32_t a1;
    bool carries;
    bool clamped;
};

inline VerticalLanding landVertical(int32_t m, uint32_t a0, uint32_t b1, uint32_t width,
                                    bool variantNonzero) {
    const bool endOfReference = b1 == width;
    if (m <= kModeVertical0) {
        if (endOfReference) return {width, m != kModeVertical0, false};
        return {b1 + uint32_t(kModeVertical0 - m), false, false};
    }
    if (endOfReference && variantNonzero) return {width, true, false};
    const uint32_t left = uint32_t(m - kModeVertical0);
    if (b1 < a0 + left) return {a0, false, true};
    return {b1 - left, false, false};
}

// The modes that, taken at the end of the reference, carry over the row end.
inline bool carriesAtEndOfReference(int32_t m, bool variantNonzero) {
    return (m >= 0 && m < kModeVertical0) || m == kModePass ||
           (variantNonzero && m > kModeVertical0 && m < kModeHorizontal);
}

}  // namespace vork::detail

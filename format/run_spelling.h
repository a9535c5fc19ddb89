// Run lengths of the horizontal mode are written as one, two or three digits, each a
// symbol of its own 66-symbol tree:
//   s < 32                   the length is s
//   s >= 32, e < 16          (s - 32) + 32 e
//   s >= 32, e >= 16, f      (s - 32) + 32 (e - 16) + 512 f
// A digit that its tree has not seen is escaped with 6, 5 and 3 or 6 plain bits, so
// escaped values stay below 64, 32 and 8 or 64. Every tree also holds END, read as
// the value 64 like any other digit; it widens the lengths that can be spelled.
#pragma once

#include <cstdint>

namespace vork::detail {

constexpr int32_t kDigitEnd = 64;

// Plain bits of an escaped digit s, e; the third's width comes from the flags
// (thirdDigitWidth in format/header.h).
constexpr int32_t kFirstDigitEscapeBits = 6;
constexpr int32_t kSecondDigitEscapeBits = 5;

// The longest length one spelling reaches: s - 32 = 32, e - 16 = 48, f = 64 (END).
constexpr uint32_t kLongestRunLength = 32 + 32 * 48 + 512 * 64;
static_assert(kLongestRunLength == 34336, "longest run");

struct RunSpelling {
    int32_t digits;    // 1, 2 or 3
    int32_t value[3];  // s, e, f as written (64 is the tree's END)
};

// Calls visit(const RunSpelling&) for every spelling of length. Only digit values
// that can reach their tree are offered: escapable ones and END.
template <class Visit>
void forEachSpelling(uint32_t length, int32_t thirdWidth, Visit&& visit) {
    if (length < 32) visit(RunSpelling{1, {int32_t(length), 0, 0}});
    const uint32_t fMax = (1u << thirdWidth) - 1;
    // Every longer spelling has s - 32 congruent to the length mod 32; s - 32 = 32
    // (s = END) is the second choice when the length is a multiple of 32.
    for (uint32_t low = length % 32; low <= 32 && low <= length; low += 32) {
        const uint32_t q = (length - low) / 32;
        const int32_t s = int32_t(32 + low);
        if (q <= 15) visit(RunSpelling{2, {s, int32_t(q), 0}});
        // e - 16 congruent to q mod 16: e in 16..31, or END (e - 16 = 48).
        const uint32_t choices[2] = {q % 16, 48};
        for (uint32_t mid : choices) {
            if (mid == 48 && q % 16 != 0) continue;
            if (mid > q) continue;
            const uint32_t f = (q - mid) / 16;
            if (f > fMax && f != uint32_t(kDigitEnd)) continue;
            const int32_t e = mid == 48 ? kDigitEnd : int32_t(16 + mid);
            visit(RunSpelling{3, {s, e, int32_t(f)}});
        }
    }
}

inline bool lengthCodable(uint32_t length, int32_t thirdWidth) {
    bool any = false;
    forEachSpelling(length, thirdWidth, [&](const RunSpelling&) { any = true; });
    return any;
}

}  // namespace vork::detail

// The spellings of a run length (forEachSpelling's, in its order), listed once for
// the short lengths that most runs have: the planner's costs and the stream
// writer's choice both go through every spelling of each run they look at.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "format/run_spelling.h"

namespace vork::detail {

struct SpellingList {
    uint8_t count, fewest;     // spellings, and the fewest digits of any
    RunSpelling spellings[8];  // at most 7: one digit, and per value of s two or three digits
};

inline void makeSpellingList(uint32_t length, int32_t thirdWidth, SpellingList* list) {
    *list = SpellingList{0, 3, {}};
    forEachSpelling(length, thirdWidth, [&](const RunSpelling& sp) {
        if (list->count < std::size(list->spellings)) list->spellings[list->count++] = sp;
        list->fewest = uint8_t(std::min<int32_t>(list->fewest, sp.digits));
    });
}

// Lengths below this one are listed; longer runs derive their spellings.
constexpr uint32_t kListedLengths = 512;

inline std::vector<SpellingList> listSpellings(int32_t thirdWidth) {
    std::vector<SpellingList> lists(kListedLengths);
    for (uint32_t length = 0; length < kListedLengths; ++length) makeSpellingList(length, thirdWidth, &lists[length]);
    return lists;
}

// The listed spellings of length, or null when it is not listed.
inline const SpellingList* listedSpellings(uint32_t length, int32_t thirdWidth) {
    static const std::vector<SpellingList> shortEscape = listSpellings(3);
    static const std::vector<SpellingList> longEscape = listSpellings(6);
    if (length >= kListedLengths) return nullptr;
    return &(thirdWidth == 3 ? shortEscape : longEscape)[length];
}

// The spellings of length, listed or derived into *derived.
inline const SpellingList& spellingsOf(uint32_t length, int32_t thirdWidth, SpellingList* derived) {
    if (const SpellingList* list = listedSpellings(length, thirdWidth)) return *list;
    makeSpellingList(length, thirdWidth, derived);
    return *derived;
}

}  // namespace vork::detail

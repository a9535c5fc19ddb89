// The module's own spin lock: a 32-bit word, 0 when free, changed only by atomic
// increment and decrement. Not re-entrant: a holder that asks again waits forever.
#pragma once

#include <cstdint>

#include "runtime/platform.h"

namespace vork::detail {

// Takes the lock. An increment that yields 1 wins; a loser takes its increment
// back and waits, reading only, until the word is free before it tries again, so
// waiting threads do not keep the word above 1 for each other.
inline void spinAcquire(volatile int32_t* word) {
    while (platformIncrement(word) != 1) {
        platformDecrement(word);
        while (__atomic_load_n(word, __ATOMIC_RELAXED) != 0) platformPause();
    }
}

inline void spinRelease(volatile int32_t* word) { platformDecrement(word); }

}  // namespace vork::detail

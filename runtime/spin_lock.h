// The module's own spin lock: a 32-bit word, 0 when free, changed only by atomic
// increment and decrement. Not re-entrant: a holder that asks again waits forever.
#pragma once

#include <cstdint>

#include "runtime/platform.h"

namespace vork::detail {

// How a waiter waits. The locks are held for a few list steps, so a short spin
// usually sees the word free; when it does not, the holder has most likely lost
// its core to another thread (hosts run many more threads than cores), and a
// waiter that kept spinning would keep it from getting the core back. So the
// waiter then yields its time slice, and after many yields in a row sleeps, so
// that even a crowd of waiters leaves the cores to the holder.
constexpr uint32_t kSpinsBeforeYield = 128;
constexpr uint32_t kYieldsBeforeSleep = 1000;

inline void waitWhileHeld(volatile int32_t* word) {
    for (uint32_t turn = 0; __atomic_load_n(word, __ATOMIC_RELAXED) != 0; ++turn) {
        if (turn < kSpinsBeforeYield) {
            platformPause();
        } else if (turn < kSpinsBeforeYield + kYieldsBeforeSleep) {
            platformYield();
        } else {
            platformSleep(1);
        }
    }
}

// Takes the lock. An increment that yields 1 wins; a loser takes its increment
// back and waits, reading only, until the word is free before it tries again, so
// waiting threads do not keep the word above 1 for each other.
inline void spinAcquire(volatile int32_t* word) {
    while (platformIncrement(word) != 1) {
        platformDecrement(word);
        waitWhileHeld(word);
    }
}

inline void spinRelease(volatile int32_t* word) { platformDecrement(word); }

}  // namespace vork::detail

// A knob of the push decoder for its tests: the bytes it waits for past those the
// core has taken before it decodes a row pair. 0 (always, outside tests) is two of
// the core's reads; 1 makes nearly every pair of a file pushed in small pieces run
// out and go back, which the tests use to check that going back changes nothing.
#pragma once

#include <cstdint>

namespace vork::detail {

// A function rather than a variable, so that no global data symbol is shipped.
uint64_t& pushStepBytesForTests();

}  // namespace vork::detail

// The random source of seeded codings. Both phases draw from one sequence (the
// plan first, then the stream), so a seed names one file: the same image, options
// and seed always give the same bytes. Default codings never draw from it.
#pragma once

#include <cstdint>

namespace vork::detail {

class SeededRandom {
public:
    // The salt is part of what a seed means: changing it changes every seeded file.
    explicit SeededRandom(uint64_t seed) : state_(seed ^ 0x564F524B454E43ull) {}

    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // A value in [0, n); 0 for n = 0, without a draw.
    uint32_t below(uint32_t n) { return n == 0 ? 0 : uint32_t(next() % n); }
    // True with probability num / den.
    bool chance(uint32_t num, uint32_t den) { return below(den) < num; }

private:
    uint64_t state_;
};

}  // namespace vork::detail

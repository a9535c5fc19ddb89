// The coded data as the decoder's bit reader takes it: bits in order, the first
// in the top bit of each byte. The last byte is padded with zero bits; bits()
// counts what was written before the padding.
#pragma once

#include <cstdint>
#include <vector>

namespace vork::detail {

class BitWriter {
public:
    void put(uint32_t bit) { putBits(bit & 1, 1); }
    // The low n bits of value (n at most 32), the highest first: how codes and
    // escapes spell their values.
    // Four bytes go out at a time: a symbol's code is a few bits, so a loop per byte
    // would stop after a varying count, a branch the processor keeps missing.
    void putBits(uint32_t value, int32_t n) {
        pending_ = (pending_ << n) | (uint64_t(value) & ((uint64_t(1) << n) - 1));
        pendingBits_ += n;
        bits_ += uint64_t(n);
        if (pendingBits_ >= 32) {
            pendingBits_ -= 32;
            const uint32_t word = uint32_t(pending_ >> pendingBits_);
            const uint8_t four[4] = {uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8), uint8_t(word)};
            bytes_.insert(bytes_.end(), four, four + 4);
        }
    }
    uint64_t bits() const { return bits_; }
    uint64_t bytesHeld() const { return bytes_.capacity(); }
    // Every byte written, the last one padded; the writer is empty afterwards.
    std::vector<uint8_t> takeBytes() {
        for (; pendingBits_ >= 8; pendingBits_ -= 8) bytes_.push_back(uint8_t(pending_ >> (pendingBits_ - 8)));
        if (pendingBits_ > 0) bytes_.push_back(uint8_t(pending_ << (8 - pendingBits_)));
        pending_ = 0;
        pendingBits_ = 0;
        bits_ = 0;
        return std::move(bytes_);
    }

private:
    std::vector<uint8_t> bytes_;
    uint64_t pending_ = 0;     // bits not yet out: the low pendingBits_
    int32_t pendingBits_ = 0;  // below 32 between calls
    uint64_t bits_ = 0;
};

}  // namespace vork::detail

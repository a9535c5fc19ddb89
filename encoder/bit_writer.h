// The coded data as the decoder's bit reader takes it: bits in order, the first
// in the top bit of each byte. The last byte is padded with zero bits; bits()
// counts what was written before the padding.
#pragma once

#include <cstdint>
#include <vector>

namespace vork::detail {

class BitWriter {
public:
    void put(uint32_t bit) {
        if (bits_ % 8 == 0) bytes_.push_back(0);
        if (bit) bytes_.back() |= uint8_t(0x80 >> (bits_ % 8));
        ++bits_;
    }
    // The low n bits of value, the highest first: how escapes spell plain values.
    void putBits(uint32_t value, int32_t n) {
        for (int32_t i = n - 1; i >= 0; --i) put((value >> i) & 1);
    }
    uint64_t bits() const { return bits_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    uint64_t bits_ = 0;
};

}  // namespace vork::detail

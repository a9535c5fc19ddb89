// The Group 4 row coder. Each step of a row looks at four changes: a1 and a2, the
// next two changes of the row after a0 (the position coded so far), and b1 and b2,
// the first change of the row above that lies right of a0 and changes to the
// colour opposite a0's, and the change after it. T.6 then picks the mode:
// pass when b2 lies left of a1, vertical when a1 is within 3 of b1, horizontal
// (two runs) otherwise. The lists end in copies of the width, which is where an
// absent change lies, so the step needs no test for the end of a list.
#include "g4/g4_coder.h"

#include <algorithm>
#include <cstring>

#include "g4/g4_codes.h"

namespace vork::g4 {

namespace {

constexpr uint32_t kSentinels = 3;

uint64_t loadBigEndian64(const uint8_t* bytes) {
    uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return __builtin_bswap64(word);
}

// The first position from x on whose pixel is not `black`, or `width` when there
// is none. Whole words are skipped eight bytes at a time.
uint32_t nextChange(const uint8_t* row, uint32_t bytes, uint32_t width, uint32_t x, uint32_t black) {
    const uint8_t flip = uint8_t(0 - black);
    uint32_t i = x >> 3;
    const uint32_t first = uint32_t((row[i] ^ flip) & (0xFFu >> (x & 7)));
    if (first != 0) return std::min(width, i * 8 + uint32_t(__builtin_clz(first)) - 24);
    ++i;
    const uint64_t flipWord = uint64_t(0) - black;
    for (; i + 8 <= bytes; i += 8) {
        const uint64_t word = loadBigEndian64(row + i) ^ flipWord;
        if (word != 0) return std::min(width, i * 8 + uint32_t(__builtin_clzll(word)));
    }
    for (; i < bytes; ++i) {
        const uint32_t byte = uint32_t(row[i] ^ flip);
        if (byte != 0) return std::min(width, i * 8 + uint32_t(__builtin_clz(byte)) - 24);
    }
    return width;
}

}  // namespace

uint32_t packedRowChanges(const uint8_t* row, uint32_t width, uint32_t* changes) {
    const uint32_t bytes = (width + 7) / 8;
    uint32_t count = 0;
    uint32_t black = 0;
    for (uint32_t x = nextChange(row, bytes, width, 0, 0); x < width;
         x = nextChange(row, bytes, width, x, black)) {
        changes[count++] = x;
        black ^= 1;
    }
    return count;
}

RowCoder::RowCoder(uint32_t width, std::vector<uint8_t>* out)
    : width_(width),
      reference_(size_t(width) + kSentinels, width),  // the white row above the first
      current_(size_t(width) + kSentinels, width),
      out_(out) {}

void RowCoder::codeChanges(const uint32_t* changes, uint32_t count) {
    currentCount_ = std::min(count, width_);
    std::memcpy(current_.data(), changes, size_t(currentCount_) * sizeof *changes);
    codeRow();
}

void RowCoder::codePackedRow(const uint8_t* row) {
    currentCount_ = packedRowChanges(row, width_, current_.data());
    codeRow();
}

void RowCoder::codeRow() {
    uint32_t* a = current_.data();
    const uint32_t* b = reference_.data();
    for (uint32_t k = 0; k < kSentinels; ++k) a[currentCount_ + k] = width_;
    // At the row's start a0 stands left of pixel 0 and is white, so b1 is the
    // first change of the row above and a1 the first of this one, even at 0.
    // From then on both lie strictly right of a0. b[jb] is b1: jb is even while
    // a0 is white (b1 then changes to black) and odd while it is black.
    uint32_t a0 = 0;
    uint32_t ia = 0;
    uint32_t jb = 0;
    for (;;) {
        const uint32_t a1 = a[ia];
        const uint32_t b1 = b[jb];
        const uint32_t b2 = b[jb + 1];
        if (b2 < a1) {
            put(kPass.bits, kPass.length);
            a0 = b2;
            jb += 2;
        } else if (int64_t(a1) - int64_t(b1) <= 3 && int64_t(b1) - int64_t(a1) <= 3) {
            const Code& vertical = kVertical[int64_t(a1) - int64_t(b1) + 3];
            put(vertical.bits, vertical.length);
            a0 = a1;
            ++ia;
            // a0 changes colour, and so does the b1 it needs: the candidate is
            // the change just before, which may already lie right of a1.
            jb = jb == 0 ? 1 : jb - 1;
        } else {
            const uint32_t a2 = a[ia + 1];
            const uint32_t black = ia & 1;  // a0's colour: it has passed ia changes
            put(kHorizontal.bits, kHorizontal.length);
            putRun(a1 - a0, black);
            putRun(a2 - a1, black ^ 1);
            a0 = a2;
            ia += 2;
        }
        if (a0 >= width_) break;
        while (b[jb] <= a0) jb += 2;
    }
    std::swap(reference_, current_);
}

void RowCoder::put(uint32_t code, uint32_t length) {
    bits_ = (bits_ << length) | code;
    pending_ += length;
    if (pending_ >= 32) {
        pending_ -= 32;
        const uint32_t word = uint32_t(bits_ >> pending_);
        const uint8_t bytes[4] = {uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8),
                                  uint8_t(word)};
        out_->insert(out_->end(), bytes, bytes + 4);
    }
}

void RowCoder::putRun(uint32_t run, int black) {
    while (run >= kTableRuns) {
        put(kLongestMakeUpCode.bits, kLongestMakeUpCode.length);
        run -= kLongestMakeUp;
    }
    const Code& code = kRunCodes[black][run];
    put(code.bits, code.length);
}

void RowCoder::finish() {
    put(kEndOfBlock.bits, kEndOfBlock.length);
    while (pending_ >= 8) {
        pending_ -= 8;
        out_->push_back(uint8_t(bits_ >> pending_));
    }
    if (pending_ > 0) out_->push_back(uint8_t(bits_ << (8 - pending_)));
    pending_ = 0;
}

std::vector<uint8_t> encodePackedRows(const uint8_t* rows, uint32_t width, uint32_t height,
                                      size_t stride) {
    std::vector<uint8_t> out;
    RowCoder coder(width, &out);
    for (uint32_t y = 0; y < height; ++y) coder.codePackedRow(rows + y * stride);
    coder.finish();
    return out;
}

}  // namespace vork::g4

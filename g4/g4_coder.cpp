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

// Eight bytes of a row from `at`, the first in the highest bits; bytes past the
// row's end read as 0.
uint64_t rowWord(const uint8_t* row, uint32_t bytes, uint32_t at) {
    if (at + 8 <= bytes) return loadBigEndian64(row + at);
    uint8_t tail[8] = {};
    std::memcpy(tail, row + at, bytes - at);
    return loadBigEndian64(tail);
}

}  // namespace

// Sixty-four pixels at a time: a pixel that differs from the one before it is
// a change, so the word XOR itself moved one pixel on (the last pixel of the
// word before coming in first) has a 1 at every change. Uniform stretches give
// words of 0 and cost one test each.
// A row's last partial word has the bits past the width masked off its
// changes, so the loop over a word's changes needs no test against the width.
uint32_t packedRowChanges(const uint8_t* row, uint32_t width, uint32_t* changes) {
    const uint32_t bytes = (width + 7) / 8;
    uint32_t count = 0;
    uint64_t before = 0;  // the last pixel of the previous word; white before the row
    const auto add = [&](uint64_t word, uint64_t inside, uint32_t x0) {
        uint64_t differs = (word ^ ((word >> 1) | (before << 63))) & inside;
        before = word & 1;
        while (differs != 0) {
            const uint32_t bit = uint32_t(__builtin_clzll(differs));
            changes[count++] = x0 + bit;
            differs ^= (uint64_t(1) << 63) >> bit;
        }
    };
    const uint32_t whole = width / 64;
    for (uint32_t w = 0; w < whole; ++w) add(loadBigEndian64(row + 8 * w), ~uint64_t(0), 64 * w);
    if (const uint32_t rest = width % 64; rest != 0) {
        add(rowWord(row, bytes, 8 * whole), ~uint64_t(0) << (64 - rest), 64 * whole);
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
    // An empty row may come without a list at all (a null pointer).
    if (currentCount_ != 0) std::memcpy(current_.data(), changes, size_t(currentCount_) * sizeof *changes);
    codeRow();
}

void RowCoder::codeChanges(const uint16_t* changes, uint32_t count) {
    currentCount_ = std::min(count, width_);
    std::copy(changes, changes + currentCount_, current_.begin());
    codeRow();
}

void RowCoder::codePackedRow(const uint8_t* row) {
    currentCount_ = packedRowChanges(row, width_, current_.data());
    codeRow();
}

inline void RowCoder::put(uint32_t code, uint32_t length) {
    bits_ = (bits_ << length) | code;
    pending_ += length;
    if (pending_ >= 32) {
        pending_ -= 32;
        const uint32_t word = __builtin_bswap32(uint32_t(bits_ >> pending_));
        std::memcpy(chunk_ + chunkUsed_, &word, sizeof word);
        chunkUsed_ += sizeof word;
        if (chunkUsed_ == sizeof chunk_) flushChunk();
    }
}

inline void RowCoder::putRun(uint32_t run, int black) {
    while (run >= kTableRuns) {
        put(kLongestMakeUpCode.bits, kLongestMakeUpCode.length);
        run -= kLongestMakeUp;
    }
    const Code& code = kRunCodes[black][run];
    put(code.bits, code.length);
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

void RowCoder::flushChunk() {
    out_->insert(out_->end(), chunk_, chunk_ + chunkUsed_);
    chunkUsed_ = 0;
}

void RowCoder::finish() {
    put(kEndOfBlock.bits, kEndOfBlock.length);
    flushChunk();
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

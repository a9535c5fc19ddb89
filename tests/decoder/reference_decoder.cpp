/*
 * Decodes a whole file into rows, one bit and one pixel at a time. Bits feeds single bits to the
 * adaptive trees, Decoder turns tree symbols into modes and run lengths, and codeRow applies these
 * against the row above to paint the current one. decode drives this in pairs of rows and packs
 * the painted pixels into bytes. The bit position, the trees and any waiting modes live in one
 * Decoder and carry on from row to row, so rows must be coded in order.
 */
#include "reference_decoder.h"

#include <algorithm>

namespace reference {

struct Bits {
    const std::vector<uint8_t>* file;
    size_t filePos = 24;
    int32_t readSplit = 0;
    std::vector<uint8_t> buffer;
    int32_t bytesValid = 0;
    int32_t bytePos = 0;
    uint32_t bitMask = 0;
    bool endOfData = false;

    int32_t read(int32_t count) {
        size_t n = std::min<size_t>(size_t(std::max(count, 0)), file->size() - filePos);
        if (readSplit > 0) n = std::min<size_t>(n, size_t(readSplit));
        std::copy_n(file->begin() + long(filePos), n, buffer.begin());
        filePos += n;
        return int32_t(n);
    }
    int bit() {
        bitMask >>= 1;
        if (bitMask) return (buffer[size_t(bytePos)] & bitMask) ? 1 : 0;
        if (bytePos < bytesValid - 1) {
            ++bytePos;
            bitMask = 0x80;
            return buffer[size_t(bytePos)] >> 7;
        }
        if (endOfData) return 0;
        bytePos = 0;
        // Asks for as many bytes as the last read gave, so a short read shrinks the requests after
        // it: with a 40-byte buffer and readSplit 7, the first asks for 40 and the next for 7.
        const int32_t got = read(bytesValid);
        // From here on bit() keeps returning 0; callers tell real zeros from these by endOfData.
        if (got <= 0) {
            bytesValid = 0;
            endOfData = true;
            return 0;
        }
        bytesValid = got;
        bitMask = 0x80;
        return buffer[0] >> 7;
    }
    uint32_t bits(int32_t n) {
        uint32_t v = 0;
        for (int32_t i = 0; i < n; ++i) v = v * 2 + uint32_t(bit());
        return v;
    }
};

int32_t Tree::walk(Bits& b) const {
    int32_t n = 0;
    while (!nodes[size_t(n)].leaf) n = nodes[size_t(n)].child + b.bit();
    return nodes[size_t(n)].child;
}

namespace {

constexpr int32_t kRefused = -1;

struct Decoder {
    Bits bits;
    Tree half{64};
    std::vector<Tree> run, small, large;
    Tree repeat{64};
    bool pairPending = false;
    int32_t currentMode = 0, pendingMode = 4;
    uint32_t repeatCount = 0;
    bool carryWaiting = false;
    int32_t carriedMode = 0;

    Decoder() : run(6, Tree(64)), small(12, Tree(64)), large(12, Tree(188)) {}

    int32_t halfValue() {
        int32_t v = half.walk(bits);
        if (v == 65) {
            if (half.full()) return kRefused;
            v = int32_t(bits.bits(4));
            half.add(v);
        }
        half.update(v);
        return v;
    }
    // decodeSymbol followed by updateTree.
    int32_t symbol(Tree& t, int32_t escapeWidth) {
        int32_t s = t.walk(bits);
        // S + 1 is the escape: the symbol is spelled out and must get its leaf before update,
        // which finds it through leaf[]. S itself comes back as an ordinary value.
        if (s == t.S + 1) {
            if (t.full()) return kRefused;
            if (t.S == 64) {
                s = int32_t(bits.bits(escapeWidth));
            } else {
                // Two base-16 digits from a tree that adapts as well: 11 and 11 give 187, the
                // highest accepted, while 11 and 12 give 188 and are refused.
                const int32_t hi = halfValue();
                if (hi < 0) return kRefused;
                const int32_t lo = halfValue();
                if (lo < 0) return kRefused;
                s = hi * 16 + lo;
                if (s >= 188) return kRefused;
            }
            t.add(s);
        }
        t.update(s);
        return s;
    }
    // Sources in order: a running repeat, a mode carried over from the end of a row, the second
    // half of a pair, then a new pair. A carried mode leaves the waiting half in place.
    int32_t fetch() {
        if (repeatCount != 0) {
            --repeatCount;
            return currentMode;
        }
        if (carryWaiting) {
            carryWaiting = false;
            currentMode = carriedMode;
        } else if (pairPending) {
            pairPending = false;
            currentMode = pendingMode;
        } else {
            // The second mode of the last pair selects the tree for the next. It is still 11 if
            // that mode was a repeat, hence 12 large trees.
            const int32_t c = pendingMode;
            pairPending = true;
            if (c == 0 || c == 8) {
                const int32_t a = symbol(small[size_t(c)], 4);
                if (a < 0) return kRefused;
                const int32_t b = symbol(small[size_t(c + 1)], 4);
                if (b < 0) return kRefused;
                currentMode = a;
                pendingMode = b;
            } else {
                const int32_t p = symbol(large[size_t(c)], 8);
                if (p < 0) return kRefused;
                currentMode = p / 16;
                pendingMode = p % 16;
            }
        }
        if (currentMode == 11) {
            const int32_t s = symbol(repeat, 6);
            if (s < 0) return kRefused;
            currentMode = 4;
            // The count includes the mode 4 returned now: 5 means this one and four more.
            repeatCount = uint32_t(s) - 1;
        }
        return currentMode;
    }
    // Up to three digits, each from its own tree of the colour's three. 37, 3 gives 5 + 32 * 3 =
    // 101; 37, 18, 2 gives 5 + 32 * 2 + 512 * 2 = 1093. A first digit under 32 is the whole
    // length.
    int32_t runLength(int colour, bool shortEscapes) {
        const size_t base = colour ? 3 : 0;
        const int32_t s = symbol(run[base], 6);
        if (s < 0) return kRefused;
        if (s < 32) return s;
        const int32_t e = symbol(run[base + 1], 5);
        if (e < 0) return kRefused;
        if (e < 16) return (s - 32) + 32 * e;
        const int32_t f = symbol(run[base + 2], shortEscapes ? 3 : 6);
        if (f < 0) return kRefused;
        return (s - 32) + 32 * (e - 16) + 512 * f;
    }
};

// A row as one byte per pixel, bufferPixels = 8 * (bytesPerLine + 1).
using Pixels = std::vector<uint8_t>;

uint32_t sameRun(const Pixels& ref, uint32_t p, uint32_t width) {
    uint32_t n = 0;
    while (p + n < width && ref[p + n] == ref[p]) ++n;
    return p < width ? n : 0;
}

enum class Row { Complete, OutOfData, Invalid };

Row codeRow(Decoder& d, Pixels& cur, const Pixels& ref, uint32_t width, uint32_t bytesPerLine,
            bool shortEscapes, uint32_t variant) {
    std::fill(cur.begin(), cur.begin() + long(8 * bytesPerLine), 0);
    auto fill = [&](uint64_t p, uint64_t q) {
        for (uint64_t x = p; x < q && x < cur.size(); ++x) cur[size_t(x)] = 1;
    };
    uint64_t a0 = 0;
    int colour = 1;
    // Colour 1 is taken to stand before the row, so a reference starting with 0 has its first
    // change at pixel 0.
    uint64_t b1 = ref[0] ? sameRun(ref, 0, width) : 0;
    // Runs at least once, so a row of width 0 still consumes a mode.
    do {
        const int32_t m = d.fetch();
        if (m < 0) return Row::Invalid;
        // Tested before the range check, so a mode read from the zeros past the end counts as
        // missing data, not as invalid.
        if (d.bits.endOfData) return Row::OutOfData;
        if (m > 10) return Row::Invalid;
        const bool end = b1 == width;
        if (m <= 8) {
            int64_t a1;
            if (m <= 3) {
                a1 = end ? int64_t(width) : int64_t(b1) + 4 - m;
                if (end) {
                    // a0 becomes the width and ends the row, so the carried mode is the first one
                    // the next row fetches.
                    d.carryWaiting = true;
                    d.carriedMode = m;
                }
            } else if (m == 4) {
                a1 = int64_t(b1);
            } else if (end && variant != 0) {
                a1 = width;
                d.carryWaiting = true;
                d.carriedMode = m;
            } else {
                // Modes 5 to 8 lie 1 to 4 pixels left of b1 but not before a0: b1 = 10, a0 = 8 and
                // mode 8 give 6, raised to 8.
                a1 = int64_t(b1) - (m - 4);
                if (a1 < int64_t(a0)) a1 = int64_t(a0);
            }
            // Painted before a0 is cut to the width, so a run reaching past it also sets the
            // padding pixels there.
            if (colour) fill(a0, uint64_t(a1));
            colour ^= 1;
            a0 = uint64_t(a1);
        } else if (m == 9) {
            const int32_t r1 = d.runLength(colour, shortEscapes);
            if (r1 < 0) return Row::Invalid;
            if (colour) fill(a0, a0 + uint64_t(r1));
            a0 += uint64_t(r1);
            int64_t r2 = d.runLength(colour ^ 1, shortEscapes);
            if (r2 < 0) return Row::Invalid;
            // A second run of 0 stands for the rest of the row.
            if (r2 == 0) r2 = a0 < width ? int64_t(width - a0) : 0;
            if (!colour) fill(a0, a0 + uint64_t(r2));
            a0 += uint64_t(r2);
        } else {
            uint64_t b2;
            if (end) {
                b2 = width;
                d.carryWaiting = true;
                d.carriedMode = 10;
            } else {
                b2 = b1 + sameRun(ref, uint32_t(b1), width);
            }
            if (colour) fill(a0, b2);
            a0 = b2;
        }
        if (a0 > width) a0 = width;
        // b1: the first change right of a0 to the colour opposite to colour.
        uint64_t k = a0 + sameRun(ref, uint32_t(a0), width);
        // A change at k to colour itself does not count, so the next one is taken. With reference
        // 1111 0000 1100, width 12 and a0 = 4, k is 8: colour 0 gets 8, colour 1 gets 10.
        b1 = (k < width && ref[size_t(k)] == colour) ? k + sameRun(ref, uint32_t(k), width) : k;
    } while (a0 < width);
    return Row::Complete;
}

}  // namespace

Result decode(const std::vector<uint8_t>& file, uint32_t width, int32_t height, uint32_t bytesPerLine,
              int32_t lastRowHeight, int32_t readSplit) {
    Result result{1, {}};
    if (uint64_t(width) > 8ull * bytesPerLine || 5ull * bytesPerLine > 0x7FFFFFFFull) {
        result.code = 0;
        return result;
    }
    if (file.size() < 24) {
        result.code = -7;
        return result;
    }
    const uint32_t flags = file[21];
    const uint32_t variant = file[22] | (uint32_t(file[23]) << 8);
    const bool shortEscapes = (flags & 0xC0) == 0;

    Decoder d;
    d.bits.file = &file;
    d.bits.readSplit = readSplit;
    d.bits.buffer.assign(size_t(5 * bytesPerLine), 0);
    d.bits.bytesValid = int32_t(5 * bytesPerLine);
    // Past the valid bytes and with an empty mask, so the first bit() triggers a read.
    d.bits.bytePos = d.bits.bytesValid + 1;

    const size_t pixels = 8 * size_t(bytesPerLine + 1);
    // The first row is coded against a row of all ones.
    Pixels a(pixels, 1), b(pixels, 1);
    Pixels* cur = &a;
    Pixels* ref = &b;
    int32_t delivered = 0;
    auto deliver = [&](const Pixels& row) {
        if (delivered >= height) return;
        DecodedRow out;
        out.bytes.assign(bytesPerLine, 0);
        for (uint32_t x = 0; x < 8 * bytesPerLine; ++x) {
            if (row[x]) out.bytes[x / 8] |= uint8_t(0x80 >> (x % 8));
        }
        // 4 marks the first row and 8 the row at lastRowHeight - 1. A lastRowHeight of 0 wraps to
        // 0xFFFFFFFF and marks none.
        out.rowFlags = 3 + (delivered == 0 ? 4 : 0) +
                       (uint32_t(delivered) == uint32_t(lastRowHeight) - 1u ? 8 : 0);
        out.rowIndex = delivered;
        result.rows.push_back(std::move(out));
        ++delivered;
    };

    // Height 5 gives two full pairs and a last half: one row, without a flag bit.
    const int32_t odd = height % 2, halfRows = height / 2, pairs = odd + halfRows;
    for (int32_t pair = 0; pair < pairs; ++pair) {
        const bool lastHalf = odd != 0 && pair == halfRows;
        const int flag = (variant != 0 && variant != 1 && !lastHalf) ? d.bits.bit() : 0;
        const int rowsToCode = (lastHalf || flag) ? 1 : 2;
        for (int r = 0; r < rowsToCode; ++r) {
            // A row in which the data ran out is still delivered as far as painted; the rows after
            // it are left out and the code stays 1.
            if (d.bits.endOfData) return result;
            if (codeRow(d, *cur, *ref, width, bytesPerLine, shortEscapes, variant) == Row::Invalid) {
                result.code = 0;
                return result;
            }
            deliver(*cur);
            if (flag) deliver(*cur);
            if (lastHalf) return result;
            std::swap(cur, ref);
        }
    }
    return result;
}

}  // namespace reference

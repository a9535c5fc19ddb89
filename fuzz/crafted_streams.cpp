#include "fuzz/crafted_streams.h"

#include <algorithm>
#include <memory>

#include "format/huff_tree.h"

namespace crafted {
namespace {

using namespace vork::detail;

struct BitWriter {
    std::vector<bool> bits;
    void put(uint32_t value, int32_t width) {
        for (int32_t i = width - 1; i >= 0; --i) bits.push_back(((value >> i) & 1) != 0);
    }
    // The bits of a symbol: its path from the root, as walkTree reads it.
    template <int32_t S>
    void code(const HuffTree<S>& tree, int32_t symbol) {
        std::vector<bool> path;
        for (int32_t n = tree.leaf[symbol]; n != 0;) {
            const int32_t parent = tree.nodes[n].parent;
            path.push_back(n != tree.nodes[parent].child);
            n = parent;
        }
        bits.insert(bits.end(), path.rbegin(), path.rend());
    }
    std::vector<uint8_t> bytes(size_t bitCount) const {
        std::vector<uint8_t> out((bitCount + 7) / 8, 0);
        for (size_t i = 0; i < bitCount; ++i) {
            if (bits[i]) out[i / 8] |= uint8_t(0x80 >> (i % 8));
        }
        return out;
    }
};

// The decoder's steps for one symbol, mirrored: escapes add the value (again,
// when it is there already) and every symbol is counted.
template <int32_t S>
void escape(HuffTree<S>& tree, BitWriter& w, int32_t value, int32_t width) {
    w.code(tree, HuffTree<S>::kEscape);
    w.put(uint32_t(value), width);
    addSymbol(&tree, value);
    updateTree(&tree, value);
}

template <int32_t S>
void known(HuffTree<S>& tree, BitWriter& w, int32_t value) {
    w.code(tree, value);
    updateTree(&tree, value);
}

struct Trees {
    HuffTree190 mode190;  // the tree of the context in use
    HuffTree190 mode190b;
    HuffTree66 half;
    HuffTree66 runWhite;  // runTrees[0]
    HuffTree66 runBlack;  // runTrees[3]
    Trees() {
        initTree(&mode190);
        initTree(&mode190b);
        initTree(&half);
        initTree(&runWhite);
        initTree(&runBlack);
    }
};

// A 190-symbol pair escaped in `tree`; each half escaped in the half tree while
// escapeHalves, else coded as known (after its first escape).
void escapedPair(Trees& t, HuffTree190& tree, BitWriter& w, int32_t first, int32_t second, bool escapeHalves) {
    w.code(tree, HuffTree190::kEscape);
    for (int32_t half : {first, second}) {
        if (escapeHalves || t.half.leaf[half] < 0) {
            escape(t.half, w, half, 4);
        } else {
            known(t.half, w, half);
        }
    }
    addSymbol(&tree, first * 16 + second);
    updateTree(&tree, first * 16 + second);
}

std::vector<uint8_t> header(uint16_t width, uint16_t height) {
    return {'V', 'O', 'R', 'K', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
            uint8_t(width), uint8_t(width >> 8), uint8_t(height), uint8_t(height >> 8), 1, 0x40, 0, 0};
}

Stream make(const std::string& name, uint16_t width, uint16_t height, const BitWriter& w, size_t bitCount,
            size_t zeroBytes) {
    Stream s{name, header(width, height)};
    const std::vector<uint8_t> data = w.bytes(bitCount);
    s.file.insert(s.file.end(), data.begin(), data.end());
    s.file.resize(s.file.size() + zeroBytes, 0);
    return s;
}

}  // namespace

std::vector<Stream> streams() {
    std::vector<Stream> out;
    // Pairs (4, 4) in context 4, the first context of an image: every step a
    // mode 4, so the pairs stay in that tree. 64 escapes fill the half tree.
    {
        auto t = std::make_unique<Trees>();
        BitWriter w;
        for (int i = 0; i < 33; ++i) escapedPair(*t, t->mode190, w, 4, 4, true);
        out.push_back(make("half-tree-full", 8, 2000, w, w.bits.size(), 16));
    }
    // 188 escapes fill the 190-symbol tree; the 189th is refused.
    {
        auto t = std::make_unique<Trees>();
        BitWriter w;
        for (int i = 0; i < 189; ++i) escapedPair(*t, t->mode190, w, 4, 4, false);
        out.push_back(make("mode-tree-full", 8, 2000, w, w.bits.size(), 16));
    }
    // Pairs (9, 9): context 4 once, then context 9. Every step is horizontal,
    // each row one step of two runs of length 0 ("the rest of the row"), from the
    // black and then the white run tree, each escaped: 64 escapes fill both, and
    // the next is refused.
    {
        auto t = std::make_unique<Trees>();
        BitWriter w;
        for (int row = 0; row <= 64; ++row) {
            if (row % 2 == 0) {
                HuffTree190& tree = row == 0 ? t->mode190 : t->mode190b;
                if (tree.leaf[9 * 16 + 9] < 0) {
                    escapedPair(*t, tree, w, 9, 9, false);
                } else {
                    known(tree, w, 9 * 16 + 9);
                }
            }
            if (row == 64) {
                w.code(t->runBlack, HuffTree66::kEscape);  // the tree is full
                break;
            }
            escape(t->runBlack, w, 0, 6);
            escape(t->runWhite, w, 0, 6);
        }
        out.push_back(make("run-tree-full", 8, 200, w, w.bits.size(), 16));
    }
    return out;
}

}  // namespace crafted

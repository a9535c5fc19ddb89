// The encoder's side of the adaptive trees: a symbol's code as the path from the
// root to its leaf, written highest bit first, and what a symbol would cost now.
// The run trees keep their symbols' code lengths between counts (RunDepths), since
// choosing a run's spelling asks for several per run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "encoder/bit_writer.h"
#include "format/huff_tree.h"

namespace vork::detail {

// The code lengths of a run tree's symbols as last found, each valid while the
// tree's shape stays as it was then: choosing a run's spelling asks for several
// lengths per run, and most trees keep their shape across many counts.
struct RunDepths {
    uint32_t version = 1;  // bumped whenever a count, an addition or a rebuild may move a node
    uint32_t stamp[HuffTree66::kSymbols] = {};  // depth[s] holds while stamp[s] is version
    uint8_t depth[HuffTree66::kSymbols] = {};
    void changed() {
        if (++version == 0) {  // after 2^32 changes, old stamps must not come back to life
            std::fill(std::begin(stamp), std::end(stamp), 0u);
            version = 1;
        }
    }
};

// The code of the symbol at leaf node n, its last bit in bit 0, and its length: the
// path from the root, found by walking up from the leaf. Codes stay far below 64
// bits (the counts' halving bounds a tree's depth); a longer one goes out through
// emitLongCode. Moves: a count of the symbol will move a node on its path (see
// emitRunCode).
struct LeafCode {
    uint64_t bits;
    int32_t length;
    bool moves;
};

template <int32_t S>
[[gnu::always_inline]] inline LeafCode leafCode(const HuffTree<S>& tree, int32_t n) {
    LeafCode code{0, 0, false};
    while (n != 0 && code.length < 64) {
        const int32_t parent = tree.nodes[n].parent;
        code.moves |= (tree.nodes[n - 1].weight <= tree.nodes[n].weight) | (parent >= n);
        code.bits |= uint64_t(n - tree.nodes[parent].child) << code.length;
        ++code.length;
        n = parent;
    }
    if (n != 0) code.length = -1;  // longer than 64 bits
    return code;
}

template <int32_t S>
inline void emitLongCode(const HuffTree<S>& tree, int32_t s, BitWriter* out) {
    uint32_t pieces[HuffTree<S>::kNodes / 32 + 1] = {};
    int32_t depth = 0;
    for (int32_t n = tree.leaf[s]; n != 0;) {
        const int32_t parent = tree.nodes[n].parent;
        pieces[depth / 32] |= uint32_t(n - tree.nodes[parent].child) << (depth % 32);
        ++depth;
        n = parent;
    }
    // pieces[0] holds the last bits of the code; the first ones are in the highest piece.
    for (int32_t k = (depth - 1) / 32; k >= 0 && depth > 0; --k) {
        out->putBits(pieces[k], k == (depth - 1) / 32 ? depth - 32 * k : 32);
    }
}

inline void putCode(const LeafCode& code, BitWriter* out) {
    if (code.length > 32) out->putBits(uint32_t(code.bits >> 32), code.length - 32);
    out->putBits(uint32_t(code.bits), std::min(code.length, 32));
}

// Code of symbol s, written highest bit first.
template <int32_t S>
inline void emitCode(const HuffTree<S>& tree, int32_t s, BitWriter* out) {
    const LeafCode code = leafCode(tree, tree.leaf[s]);
    if (code.length < 0) return emitLongCode(tree, s, out);
    putCode(code, out);
}

// The same for a run tree with its depth cache, which it also tells when counting s
// will move a node and so change code lengths. countPath moves node n (on the path,
// below the root) exactly when the node before it is no heavier than n once n is
// raised; the nodes raised before n are below it on the path, at higher indices, so
// the weight looked at is still the one read here (a path that breaks that order
// counts as a move). A halving due moves everything.
inline void emitRunCode(const HuffTree66& tree, int32_t s, BitWriter* out, RunDepths* depths) {
    const LeafCode code = leafCode(tree, tree.leaf[s]);
    if (code.moves || code.length < 0 || tree.nodes[0].weight == kRebuildWeight) depths->changed();
    if (code.length < 0) return emitLongCode(tree, s, out);
    putCode(code, out);
}

template <int32_t S>
inline int32_t codeLength(const HuffTree<S>& tree, int32_t s) {
    int32_t depth = 0;
    for (int32_t n = tree.leaf[s]; n != 0; n = tree.nodes[n].parent) ++depth;
    return depth;
}

// Bits that writing s would cost now (escape bits included).
template <int32_t S>
inline int32_t symbolCost(const HuffTree<S>& tree, int32_t s, int32_t escapeBits) {
    if (tree.leaf[s] != -1) return codeLength(tree, s);
    return codeLength(tree, HuffTree<S>::kEscape) + escapeBits;
}

// symbolCost in a run tree, from its depth cache where that holds.
inline int32_t runSymbolCost(const HuffTree66& tree, RunDepths* depths, int32_t s, int32_t escapeBits) {
    int32_t extra = 0;
    if (tree.leaf[s] == -1) {
        s = HuffTree66::kEscape;
        extra = escapeBits;
    }
    if (depths->stamp[s] != depths->version) {
        depths->depth[s] = uint8_t(codeLength(tree, s));
        depths->stamp[s] = depths->version;
    }
    return depths->depth[s] + extra;
}

}  // namespace vork::detail

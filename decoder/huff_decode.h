// Decoding a symbol: a walk from the root, one bit per level, then the escape.
#pragma once

#include <cstdint>

#include "decoder/bit_reader.h"
#include "decoder/decoder_state.h"
#include "format/huff_tree.h"

namespace vork::detail {

// decodeSymbol's answer when an escape asks for something the tree cannot hold:
// an addition beyond the node table or to a tree a damaged stream has bent out of
// shape (canAddSymbol), or a 190-symbol value of 188 or more. Only a damaged
// stream does that; the decode then ends as invalid data.
constexpr int32_t kSymbolRefused = -1;

// Walks from the root to a leaf and returns the leaf's node. The window is kept in
// a register for the walk; the state changes are those of readBit. A level is a
// shift, an add, one well-predicted test for the end marker and the child's load:
// this shape compiles to a loop of 8 or 9 instructions where readBit's took 11.
template <int32_t S>
inline int32_t walkTree(const HuffTree<S>* tree, BitReader* r) {
    const HuffNode* nodes = tree->nodes;
    BitWindow window = r->window;
    uint32_t n = 0;
    int32_t child = nodes[0].child;
    while (child >= 0) {
        n = uint32_t(child) + uint32_t(window >> (kWindowBits - 1));
        window <<= 1;
        if (__builtin_expect(window == 0, 0)) {  // the bit taken was the end marker
            n = uint32_t(child) + uint32_t(readBitLoadWindow(r));
            window = r->window;
        }
        child = nodes[n].child;
    }
    r->window = window;
    return int32_t(n);
}

// The symbol at the end of a walk.
template <int32_t S>
inline int32_t walkToSymbol(const HuffTree<S>* tree, BitReader* r) {
    return leafSymbol(tree->nodes[walkTree(tree, r)]);
}

// One half of an escaped pair symbol, through the shared halfTree, counted there.
inline int32_t decodeHalf(DecoderState* state, int32_t halfWidth) {
    HuffTree66* half = state->halfTree;
    int32_t value = walkToSymbol(half, &state->reader);
    if (value == HuffTree66::kEscape) {
        if (!canAddSymbol(half)) return kSymbolRefused;
        value = int32_t(readBits(&state->reader, halfWidth));  // at most 15: within the tree
        addSymbol(half, value);
    }
    updateTree(half, value);
    return value;
}

// The symbol sent after an ESCAPE of a 66-symbol tree, added to the tree.
inline int32_t decodeEscaped(HuffTree66* tree, int32_t escapeWidth, DecoderState* state) {
    if (!canAddSymbol(tree)) return kSymbolRefused;
    // escapeWidth is at most 6 here, so the value is a data symbol.
    const int32_t s = int32_t(readBits(&state->reader, escapeWidth));
    addSymbol(tree, s);
    return s;
}

// The symbol sent after an ESCAPE of a 190-symbol tree: it comes in two halves.
inline int32_t decodeEscaped(HuffTree190* tree, int32_t escapeWidth, DecoderState* state) {
    if (!canAddSymbol(tree)) return kSymbolRefused;
    const int32_t halfWidth = escapeWidth / 2;
    const int32_t high = decodeHalf(state, halfWidth);
    if (high < 0) return kSymbolRefused;
    const int32_t low = decodeHalf(state, halfWidth);
    if (low < 0) return kSymbolRefused;
    // Halves can be up to 15, or a half tree's END (64): only pairs of modes fit.
    const int32_t s = high * 16 + low;
    if (s >= HuffTree190::kDataSymbols) return kSymbolRefused;
    addSymbol(tree, s);
    return s;
}

// The next symbol of a tree; the caller counts it with updateTree.
template <int32_t S>
inline int32_t decodeSymbol(HuffTree<S>* tree, int32_t escapeWidth, DecoderState* state) {
    const int32_t s = walkToSymbol(tree, &state->reader);
    if (s != HuffTree<S>::kEscape) return s;
    return decodeEscaped(tree, escapeWidth, state);
}

// The rare ends of decodeCounted, kept out of line: an escape, a halving due, or a
// symbol with a second leaf.
template <int32_t S>
[[gnu::noinline]] int32_t countRare(HuffTree<S>* tree, int32_t s, int32_t escapeWidth,
                                    DecoderState* state) {
    if (s == HuffTree<S>::kEscape) s = decodeEscaped(tree, escapeWidth, state);
    if (s >= 0) updateTree(tree, s);
    return s;
}

// decodeSymbol followed by the update that always comes with it. Most symbols are
// known ones with no halving due: their update starts at the leaf the walk ended
// on, when that is the leaf updateTree would look up. It may not be: an escape
// can send a symbol its tree already holds (only damaged data does), which gives
// the symbol a second, newer leaf, and the count always goes to the newer one.
template <int32_t S>
inline int32_t decodeCounted(HuffTree<S>* tree, int32_t escapeWidth, DecoderState* state) {
    const int32_t n = walkTree(tree, &state->reader);
    const int32_t s = leafSymbol(tree->nodes[n]);
    if (s == HuffTree<S>::kEscape || tree->nodes[0].weight == kRebuildWeight ||
        tree->leaf[s] != n) {
        return countRare(tree, s, escapeWidth, state);
    }
    countPath(tree, n);
    return s;
}

}  // namespace vork::detail

// Decoding a symbol: a walk from the root, one bit per level, then the escape.
#pragma once

#include <cstdint>

#include "decoder/bit_reader.h"
#include "decoder/decoder_state.h"
#include "format/huff_tree.h"

namespace vork::detail {

// decodeSymbol's answer when an escape asks for something the tree cannot hold:
// an addition beyond the node table, or a 190-symbol value of 188 or more. Only a
// damaged stream does that; the decode then ends as invalid data.
constexpr int32_t kSymbolRefused = -1;

// Walks from the root to a leaf and returns its symbol. The reader's position is
// kept in registers for the walk; the state changes are those of readBit.
template <int32_t S>
inline int32_t walkTree(const HuffTree<S>* tree, BitReader* r) {
    const HuffNode* nodes = tree->nodes;
    const uint8_t* buffer = r->inputBuffer;
    uint32_t mask = r->bitMask;
    int32_t pos = r->bytePos;
    int32_t n = 0;
    while (!nodes[n].childIsLeaf) {
        int32_t bit;
        mask >>= 1;
        if (mask != 0) {
            bit = (buffer[pos] & mask) != 0;
        } else if (pos < r->bytesValid - 1) {
            ++pos;
            mask = 0x80;
            bit = buffer[pos] >> 7;
        } else {
            r->bytePos = pos;
            r->bitMask = 0;
            bit = readBitNextByte(r);
            pos = r->bytePos;
            mask = r->bitMask;
        }
        n = nodes[n].child + bit;
    }
    r->bytePos = pos;
    r->bitMask = mask;
    return nodes[n].child;
}

// One half of an escaped pair symbol, through the shared halfTree, counted there.
inline int32_t decodeHalf(DecoderState* state, int32_t halfWidth) {
    HuffTree66* half = state->halfTree;
    int32_t value = walkTree(half, &state->reader);
    if (value == HuffTree66::kEscape) {
        if (!treeHasRoom(half)) return kSymbolRefused;
        value = int32_t(readBits(&state->reader, halfWidth));  // at most 15: within the tree
        addSymbol(half, value);
    }
    updateTree(half, value);
    return value;
}

// The next symbol of a 66-symbol tree; the caller counts it with updateTree.
inline int32_t decodeSymbol(HuffTree66* tree, int32_t escapeWidth, DecoderState* state) {
    int32_t s = walkTree(tree, &state->reader);
    if (s != HuffTree66::kEscape) return s;
    if (!treeHasRoom(tree)) return kSymbolRefused;
    // escapeWidth is at most 6 here, so the value is a data symbol.
    s = int32_t(readBits(&state->reader, escapeWidth));
    addSymbol(tree, s);
    return s;
}

// The next symbol of a 190-symbol tree: an escaped value comes in two halves.
inline int32_t decodeSymbol(HuffTree190* tree, int32_t escapeWidth, DecoderState* state) {
    int32_t s = walkTree(tree, &state->reader);
    if (s != HuffTree190::kEscape) return s;
    if (!treeHasRoom(tree)) return kSymbolRefused;
    const int32_t halfWidth = escapeWidth / 2;
    const int32_t high = decodeHalf(state, halfWidth);
    if (high < 0) return kSymbolRefused;
    const int32_t low = decodeHalf(state, halfWidth);
    if (low < 0) return kSymbolRefused;
    // Halves can be up to 15, or a half tree's END (64): only pairs of modes fit.
    s = high * 16 + low;
    if (s >= HuffTree190::kDataSymbols) return kSymbolRefused;
    addSymbol(tree, s);
    return s;
}

// decodeSymbol followed by the update that always comes with it.
template <int32_t S>
inline int32_t decodeCounted(HuffTree<S>* tree, int32_t escapeWidth, DecoderState* state) {
    const int32_t s = decodeSymbol(tree, escapeWidth, state);
    if (s >= 0) updateTree(tree, s);
    return s;
}

}  // namespace vork::detail

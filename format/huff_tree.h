// Adaptive Huffman trees. A tree starts with END and ESCAPE only; an unseen symbol
// is sent as ESCAPE plus its value and then added; every counted symbol reshapes
// the tree, and at a total of 36864 all counts are halved and the tree rebuilt.
// The file carries no code tables, so every step and tie-break here is part of
// the format: the encoder runs the same code on its own copies of the trees.
//
// Both sizes come from one template: HuffTree<64> (66 symbols) and
// HuffTree<188> (190 symbols).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vork::detail {

// Eight bytes, so that a walk or an update steps by a scaled index and a small
// tree's top levels share a cache line or two.
struct HuffNode {
    uint32_t weight;  // a leaf's count, or the sum of the two children
    int16_t parent;   // -1 for the root
    int16_t child;    // an internal node's first child (second at child + 1); ~symbol for a leaf
};

inline bool isLeaf(const HuffNode& node) { return node.child < 0; }
inline int32_t leafSymbol(const HuffNode& node) { return ~int32_t(node.child); }
inline int16_t leafChild(int32_t symbol) { return int16_t(~symbol); }

template <int32_t DataSymbols>
struct HuffTree {
    static constexpr int32_t kDataSymbols = DataSymbols;
    static constexpr int32_t kEnd = DataSymbols;
    static constexpr int32_t kEscape = DataSymbols + 1;
    static constexpr int32_t kSymbols = DataSymbols + 2;
    static constexpr int32_t kNodes = 2 * kSymbols - 1;

    int32_t leaf[kSymbols];  // node of each symbol, -1 when absent
    int32_t nextFreeNode;    // nodes [0, nextFreeNode) are in use; grows by 2 per added symbol
    HuffNode nodes[kNodes];  // non-increasing weights; node 0 is the root
    // Unused: a tree keeps the allocation size it had with 16-byte nodes, since the
    // host kernel sees every allocation's size and those stay as they were.
    uint8_t reserved[8 * kNodes];
};

using HuffTree66 = HuffTree<64>;
using HuffTree190 = HuffTree<188>;
static_assert(sizeof(HuffTree66) == 4 * 66 + 4 + 16 * 131, "a tree's allocation size is fixed");
static_assert(sizeof(HuffTree190) == 4 * 190 + 4 + 16 * 379, "a tree's allocation size is fixed");

// The total at which the next update first halves every count.
constexpr uint32_t kRebuildWeight = 0x9000;

template <int32_t S>
void initTree(HuffTree<S>* tree) {
    for (int32_t s = 0; s < S; ++s) tree->leaf[s] = -1;
    tree->leaf[HuffTree<S>::kEnd] = 1;
    tree->leaf[HuffTree<S>::kEscape] = 2;
    tree->nextFreeNode = 3;
    tree->nodes[0] = HuffNode{2, -1, 1};
    tree->nodes[1] = HuffNode{1, 0, leafChild(HuffTree<S>::kEnd)};
    tree->nodes[2] = HuffNode{1, 0, leafChild(HuffTree<S>::kEscape)};
}

// True when addSymbol may run: the table has room for one more leaf, and the last
// node in use is a leaf to split. A valid stream never asks for more than S
// additions, and its last node is always the lightest leaf. A damaged one can
// break both. Past a symbol escaped twice, a rebuild points leaf[] at the older of
// its two leaves, so the newer one is never counted and keeps weight 0; splitting
// it makes an internal node of weight 0, which the next count swaps with its own
// child, and the last node is then internal. Splitting that would write leaf[] at
// a node's child index instead of a symbol, so the request is refused.
template <int32_t S>
inline bool canAddSymbol(const HuffTree<S>* tree) {
    return tree->nextFreeNode <= HuffTree<S>::kNodes - 2 && isLeaf(tree->nodes[tree->nextFreeNode - 1]);
}

// Splits the last node in use (the lightest leaf): the old leaf moves one level
// down under code+"0", the new symbol s gets code+"1" with weight 0.
// The caller has checked canAddSymbol and 0 <= s < S + 2.
template <int32_t S>
void addSymbol(HuffTree<S>* tree, int32_t s) {
    const int32_t last = tree->nextFreeNode - 1;
    const int32_t n = tree->nextFreeNode;
    tree->nextFreeNode += 2;
    HuffNode* nodes = tree->nodes;
    nodes[n] = nodes[last];
    nodes[n].parent = int16_t(last);
    tree->leaf[leafSymbol(nodes[n])] = n;
    nodes[last].child = int16_t(n);
    nodes[n + 1] = HuffNode{0, int16_t(last), leafChild(s)};
    tree->leaf[s] = n + 1;
}

// Exchanges the subtrees at positions i and j; each position keeps its parent.
template <int32_t S>
inline void swapNodes(HuffTree<S>* tree, int32_t i, int32_t j) {
    HuffNode* nodes = tree->nodes;
    if (isLeaf(nodes[i])) {
        tree->leaf[leafSymbol(nodes[i])] = j;
    } else {
        nodes[nodes[i].child].parent = int16_t(j);
        nodes[nodes[i].child + 1].parent = int16_t(j);
    }
    if (isLeaf(nodes[j])) {
        tree->leaf[leafSymbol(nodes[j])] = i;
    } else {
        nodes[nodes[j].child].parent = int16_t(i);
        nodes[nodes[j].child + 1].parent = int16_t(i);
    }
    const HuffNode a = nodes[i];
    nodes[i].weight = nodes[j].weight;
    nodes[i].child = nodes[j].child;
    nodes[j].weight = a.weight;
    nodes[j].child = a.child;
}

// Halves every leaf count (rounding up) and rebuilds the internal nodes. On equal
// weights a new internal node goes before the nodes already placed.
template <int32_t S>
void rebuildTree(HuffTree<S>* tree) {
    HuffNode* nodes = tree->nodes;
    const int32_t used = tree->nextFreeNode;

    // 1. Pack the leaves, in their order, at the end of the table.
    int32_t j = used - 1;
    for (int32_t i = used - 1; i >= 0; --i) {
        if (isLeaf(nodes[i])) {
            nodes[j] = nodes[i];
            nodes[j].weight = (nodes[j].weight + 1) / 2;
            --j;
        }
    }
    // 2. Build internal nodes from the two lightest at i, i + 1 upwards.
    for (int32_t i = used - 2; j >= 0; i -= 2, --j) {
        const uint32_t w = nodes[i].weight + nodes[i + 1].weight;
        int32_t k = j + 1;
        while (w < nodes[k].weight) ++k;
        --k;
        if (k > j) std::memmove(&nodes[j], &nodes[j + 1], sizeof(HuffNode) * size_t(k - j));
        nodes[k].weight = w;
        nodes[k].child = int16_t(i);
    }
    // 3. Link parents and leaves; the root's parent stays -1.
    for (int32_t i = used - 1; i >= 0; --i) {
        if (isLeaf(nodes[i])) {
            tree->leaf[leafSymbol(nodes[i])] = i;
        } else {
            nodes[nodes[i].child].parent = int16_t(i);
            nodes[nodes[i].child + 1].parent = int16_t(i);
        }
    }
}

// The counting walk of updateTree from node n, a leaf, up to the root: raises the
// weights on the path, moving each node in front of the lighter nodes before it.
// The decoder enters here with the leaf its walk ended on, when no halving is due.
template <int32_t S>
inline void countPath(HuffTree<S>* tree, int32_t leafNode) {
    HuffNode* nodes = tree->nodes;
    // An unsigned index, so that each level addresses its node with no widening.
    size_t n = uint32_t(leafNode);
    // The root, node 0, has nothing before it and no parent.
    while (n != 0) {
        HuffNode* node = nodes + n;
        const uint32_t w = node->weight + 1;
        node->weight = w;
        // Below the root a parent is a node, never -1.
        size_t parent = uint16_t(node->parent);
        if (node[-1].weight < w) {
            int32_t m = int32_t(n) - 1;
            while (m > 0 && nodes[m - 1].weight < w) --m;
            swapNodes(tree, int32_t(n), m);
            if (m == 0) return;  // only a damaged tree gets here: node 0 is then counted
            parent = uint16_t(nodes[m].parent);
        }
        n = parent;
    }
    ++nodes[0].weight;
}

// Counts symbol s (0 <= s < S + 2), halving first when the total has reached
// kRebuildWeight.
template <int32_t S>
void updateTree(HuffTree<S>* tree, int32_t s) {
    if (tree->nodes[0].weight == kRebuildWeight) rebuildTree(tree);
    const int32_t n = tree->leaf[s];
    if (n == -1) return;
    countPath(tree, n);
}

}  // namespace vork::detail

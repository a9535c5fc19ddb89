// Adaptive Huffman trees. A tree starts with END and ESCAPE only; an unseen symbol
// is sent as ESCAPE plus its value and then added; every counted symbol reshapes
// the tree, and at a total of 36864 all counts are halved and the tree rebuilt.
// The file carries no code tables, so every step and tie-break here is part of
// the format: the encoder runs the same code on its own copies of the trees.
//
// Both sizes come from one template: HuffTree<64> (66 symbols) and
// HuffTree<188> (190 symbols).
#pragma once

#include <cstdint>
#include <cstring>

namespace vork::detail {

struct HuffNode {
    uint32_t weight;      // a leaf's count, or the sum of the two children
    int32_t parent;       // -1 for the root
    int32_t childIsLeaf;  // nonzero for a leaf
    int32_t child;        // a leaf's symbol, or an internal node's first child (second at child + 1)
};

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
};

using HuffTree66 = HuffTree<64>;
using HuffTree190 = HuffTree<188>;

// The total at which the next update first halves every count.
constexpr uint32_t kRebuildWeight = 0x9000;

template <int32_t S>
void initTree(HuffTree<S>* tree) {
    for (int32_t s = 0; s < S; ++s) tree->leaf[s] = -1;
    tree->leaf[HuffTree<S>::kEnd] = 1;
    tree->leaf[HuffTree<S>::kEscape] = 2;
    tree->nextFreeNode = 3;
    tree->nodes[0] = HuffNode{2, -1, 0, 1};
    tree->nodes[1] = HuffNode{1, 0, 1, HuffTree<S>::kEnd};
    tree->nodes[2] = HuffNode{1, 0, 1, HuffTree<S>::kEscape};
}

// True when the tree has room for one more leaf. A valid stream never asks for
// more than S additions; a damaged one can, and such a request must be refused.
template <int32_t S>
inline bool treeHasRoom(const HuffTree<S>* tree) {
    return tree->nextFreeNode <= HuffTree<S>::kNodes - 2;
}

// Splits the last node in use (always the lightest leaf): the old leaf moves one
// level down under code+"0", the new symbol s gets code+"1" with weight 0.
// The caller has checked treeHasRoom and 0 <= s < S + 2.
template <int32_t S>
void addSymbol(HuffTree<S>* tree, int32_t s) {
    const int32_t last = tree->nextFreeNode - 1;
    const int32_t n = tree->nextFreeNode;
    tree->nextFreeNode += 2;
    HuffNode* nodes = tree->nodes;
    nodes[n] = nodes[last];
    nodes[n].parent = last;
    tree->leaf[nodes[n].child] = n;
    nodes[last].childIsLeaf = 0;
    nodes[last].child = n;
    nodes[n + 1] = HuffNode{0, last, 1, s};
    tree->leaf[s] = n + 1;
}

// Exchanges the subtrees at positions i and j; each position keeps its parent.
template <int32_t S>
inline void swapNodes(HuffTree<S>* tree, int32_t i, int32_t j) {
    HuffNode* nodes = tree->nodes;
    if (nodes[i].childIsLeaf) {
        tree->leaf[nodes[i].child] = j;
    } else {
        nodes[nodes[i].child].parent = j;
        nodes[nodes[i].child + 1].parent = j;
    }
    if (nodes[j].childIsLeaf) {
        tree->leaf[nodes[j].child] = i;
    } else {
        nodes[nodes[j].child].parent = i;
        nodes[nodes[j].child + 1].parent = i;
    }
    const HuffNode a = nodes[i];
    nodes[i].weight = nodes[j].weight;
    nodes[i].childIsLeaf = nodes[j].childIsLeaf;
    nodes[i].child = nodes[j].child;
    nodes[j].weight = a.weight;
    nodes[j].childIsLeaf = a.childIsLeaf;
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
        if (nodes[i].childIsLeaf) {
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
        nodes[k].childIsLeaf = 0;
        nodes[k].child = i;
    }
    // 3. Link parents and leaves; the root's parent stays -1.
    for (int32_t i = used - 1; i >= 0; --i) {
        if (nodes[i].childIsLeaf) {
            tree->leaf[nodes[i].child] = i;
        } else {
            nodes[nodes[i].child].parent = i;
            nodes[nodes[i].child + 1].parent = i;
        }
    }
}

// Counts symbol s (0 <= s < S + 2): raises the weights on its path, moving each
// node in front of the lighter nodes before it.
template <int32_t S>
void updateTree(HuffTree<S>* tree, int32_t s) {
    HuffNode* nodes = tree->nodes;
    if (nodes[0].weight == kRebuildWeight) rebuildTree(tree);
    int32_t n = tree->leaf[s];
    if (n == -1) return;
    // Below the root: count, then move in front of the lighter nodes before it.
    // The root, node 0, has nothing before it and no parent.
    while (n != 0) {
        const uint32_t w = ++nodes[n].weight;
        if (nodes[n - 1].weight < w) {
            int32_t m = n - 1;
            while (m > 0 && nodes[m - 1].weight < w) --m;
            swapNodes(tree, n, m);
            if (m == 0) return;  // only a damaged tree gets here: node 0 is then counted
            n = m;
        }
        n = nodes[n].parent;
    }
    ++nodes[0].weight;
}

}  // namespace vork::detail

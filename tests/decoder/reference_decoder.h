// A slow, literal model of the decoder: pixel by pixel, node by node, written
// straight from the format's rules without any of the fast paths of decoder/.
// Differential tests run both over the same bytes and compare every row.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace reference {

struct Bits;

struct Node {
    uint32_t weight;
    int32_t parent;
    bool leaf;
    int32_t child;
};

struct Tree {
    int32_t S;
    std::vector<int32_t> leaf;
    int32_t next;
    std::vector<Node> nodes;

    explicit Tree(int32_t symbols) : S(symbols) {
        leaf.assign(size_t(S + 2), -1);
        leaf[size_t(S)] = 1;
        leaf[size_t(S + 1)] = 2;
        next = 3;
        nodes.assign(size_t(2 * (S + 2) - 1), Node{0, 0, false, 0});
        nodes[0] = {2, -1, false, 1};
        nodes[1] = {1, 0, true, S};
        nodes[2] = {1, 0, true, S + 1};
    }
    // No room for two more nodes, or no leaf at the end to split (a tree bent by a
    // symbol escaped twice): an escape is then refused.
    bool full() const { return next + 2 > int32_t(nodes.size()) || !nodes[size_t(next - 1)].leaf; }
    void add(int32_t s) {
        const int32_t L = next - 1, N = next;
        next += 2;
        nodes[size_t(N)] = nodes[size_t(L)];
        nodes[size_t(N)].parent = L;
        leaf[size_t(nodes[size_t(N)].child)] = N;
        nodes[size_t(L)].leaf = false;
        nodes[size_t(L)].child = N;
        nodes[size_t(N + 1)] = {0, L, true, s};
        leaf[size_t(s)] = N + 1;
    }
    void relink(int32_t at, int32_t to) {
        Node& n = nodes[size_t(at)];
        if (n.leaf) {
            leaf[size_t(n.child)] = to;
        } else {
            nodes[size_t(n.child)].parent = to;
            nodes[size_t(n.child + 1)].parent = to;
        }
    }
    void swap(int32_t i, int32_t j) {
        relink(i, j);
        relink(j, i);
        std::swap(nodes[size_t(i)].weight, nodes[size_t(j)].weight);
        std::swap(nodes[size_t(i)].leaf, nodes[size_t(j)].leaf);
        std::swap(nodes[size_t(i)].child, nodes[size_t(j)].child);
    }
    void rebuild() {
        int32_t j = next - 1;
        for (int32_t i = next - 1; i >= 0; --i) {
            if (nodes[size_t(i)].leaf) {
                nodes[size_t(j)] = nodes[size_t(i)];
                nodes[size_t(j)].weight = (nodes[size_t(j)].weight + 1) / 2;
                --j;
            }
        }
        int32_t i = next - 2;
        while (j >= 0) {
            const uint32_t w = nodes[size_t(i)].weight + nodes[size_t(i + 1)].weight;
            int32_t k = j + 1;
            while (w < nodes[size_t(k)].weight) ++k;
            --k;
            for (int32_t m = j; m < k; ++m) nodes[size_t(m)] = nodes[size_t(m + 1)];  // one node at a time
            nodes[size_t(k)].weight = w;
            nodes[size_t(k)].leaf = false;
            nodes[size_t(k)].child = i;
            i -= 2;
            j -= 1;
        }
        for (int32_t n = next - 1; n >= 0; --n) relink(n, n);
    }
    void update(int32_t s) {
        if (nodes[0].weight == 0x9000) rebuild();
        int32_t n = leaf[size_t(s)];
        while (n != -1) {
            const uint32_t w = ++nodes[size_t(n)].weight;
            int32_t m = n;
            while (m > 0 && nodes[size_t(m - 1)].weight < w) --m;
            if (m != n) {
                swap(n, m);
                n = m;
            }
            n = nodes[size_t(n)].parent;
        }
    }
    int32_t walk(Bits& b) const;
};


struct DecodedRow {
    std::vector<uint8_t> bytes;  // bytesPerLine bytes as delivered
    int32_t rowFlags;
    int32_t rowIndex;
};

struct Result {
    int32_t code;  // 1, 0, -7 (allocation and open failures are not modelled)
    std::vector<DecodedRow> rows;
};

// file: the whole file, header included. readSplit > 0 caps every read of the coded data
// (not of the header) at that many bytes.
Result decode(const std::vector<uint8_t>& file, uint32_t width, int32_t height, uint32_t bytesPerLine,
              int32_t lastRowHeight, int32_t readSplit = 0);

}  // namespace reference

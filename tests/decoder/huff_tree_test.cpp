// The adaptive trees: the worked cases of the format, the limits a damaged stream
// can hit, and long random runs compared node by node with the literal model.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "decoder/decoder.h"
#include "decoder/huff_decode.h"
#include "format/huff_tree.h"
#include "reference_decoder.h"

using namespace vork::detail;

namespace {

// A DecoderState whose reader serves a fixed byte string and whose trees are ordinary heap objects.
struct BitSource {
    std::vector<uint8_t> bytes;
    size_t served = 0;
    static int32_t read(void* context, int32_t, uint8_t* buffer, int32_t count) {
        auto* self = static_cast<BitSource*>(context);
        int32_t n = 0;
        while (n < count && self->served < self->bytes.size()) buffer[n++] = self->bytes[self->served++];
        return n;
    }
};

struct Harness {
    BitSource source;
    DecoderIo io{nullptr, &BitSource::read, nullptr, &source};
    std::vector<uint8_t> buffer = std::vector<uint8_t>(40);
    std::unique_ptr<HuffTree66> half = std::make_unique<HuffTree66>();
    DecoderState state{};

    explicit Harness(std::vector<uint8_t> bytes) {
        source.bytes = std::move(bytes);
        startBitReader(&state.reader, buffer.data(), 40, 0, &io);
        initTree(half.get());
        state.halfTree = half.get();
    }
};

// The bytes that walk `tree` to its ESCAPE leaf (its code, read from the leaf up
// to the root), with zero bits after it.
std::vector<uint8_t> escapeCode(const HuffTree66& tree) {
    std::vector<int> code;
    for (int32_t n = tree.leaf[HuffTree66::kEscape]; tree.nodes[n].parent != -1; n = tree.nodes[n].parent) {
        code.insert(code.begin(), n - tree.nodes[tree.nodes[n].parent].child);
    }
    std::vector<uint8_t> bytes((code.size() + 7) / 8 + 2, 0);
    for (size_t i = 0; i < code.size(); ++i) bytes[i / 8] |= uint8_t(code[i] << (7 - i % 8));
    return bytes;
}

// Bits handed out so far within the buffer: those loaded into the window less those
// still in it (above its end marker).
int32_t bitsTaken(const BitReader& r) {
    const int32_t left = r.window != 0 ? kWindowBits - 1 - __builtin_ctzll(r.window) : 0;
    return 8 * r.bytePos + r.bitsUsed - left;
}

struct NodeView {
    uint32_t weight;
    int32_t parent;
    bool leaf;
    int32_t child;
};

template <int32_t S>
std::vector<NodeView> used(const HuffTree<S>& t) {
    std::vector<NodeView> v;
    for (int32_t i = 0; i < t.nextFreeNode; ++i) {
        const HuffNode& n = t.nodes[i];
        v.push_back({n.weight, n.parent, isLeaf(n), isLeaf(n) ? leafSymbol(n) : n.child});
    }
    return v;
}

bool operator==(const NodeView& a, const NodeView& b) {
    return a.weight == b.weight && a.parent == b.parent && a.leaf == b.leaf && a.child == b.child;
}

TEST(HuffTree, EscapeThenSymbolFiveReshapesAsDocumented) {
    // Bits 1 (ESCAPE), 000101 (5 in six plain bits).
    Harness h({0b10001010});
    HuffTree66 tree;
    initTree(&tree);
    const int32_t s = decodeSymbol(&tree, 6, &h.state);
    ASSERT_EQ(s, 5);
    std::vector<NodeView> afterAdd = {
        {2, -1, false, 1}, {1, 0, true, 64}, {1, 0, false, 3}, {1, 2, true, 65}, {0, 2, true, 5}};
    EXPECT_EQ(used(tree), afterAdd);
    updateTree(&tree, 5);
    std::vector<NodeView> afterUpdate = {
        {3, -1, false, 1}, {2, 0, false, 3}, {1, 0, true, 64}, {1, 1, true, 65}, {1, 1, true, 5}};
    EXPECT_EQ(used(tree), afterUpdate);
    EXPECT_EQ(tree.leaf[64], 2);
    EXPECT_EQ(tree.leaf[65], 3);
    EXPECT_EQ(tree.leaf[5], 4);
}

TEST(HuffTree, FreshTreeGivesEndForBitZeroAndCountsIt) {
    Harness h({0x00});
    HuffTree66 tree;
    initTree(&tree);
    EXPECT_EQ(decodeSymbol(&tree, 6, &h.state), HuffTree66::kEnd);
    updateTree(&tree, HuffTree66::kEnd);
    EXPECT_EQ(tree.nodes[0].weight, 3u);
    EXPECT_EQ(tree.nodes[tree.leaf[HuffTree66::kEnd]].weight, 2u);
}

TEST(HuffTree, EscapeWidthZeroOrLessAddsValueZeroWithoutReading) {
    for (int32_t width : {0, -3}) {
        Harness h({0x80, 0xFF});
        HuffTree66 tree;
        initTree(&tree);
        EXPECT_EQ(decodeSymbol(&tree, width, &h.state), 0);
        EXPECT_EQ(bitsTaken(h.state.reader), 1) << "only the ESCAPE bit was read";
    }
}

TEST(HuffTree, UpdateOfAbsentSymbolChangesNothing) {
    HuffTree190 tree;
    initTree(&tree);
    const std::vector<NodeView> before = used(tree);
    updateTree(&tree, 17);
    EXPECT_EQ(used(tree), before);
}

TEST(HuffTree, LargeTreeEscapeGoesThroughHalfTree) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bits;
        int32_t symbol;
    };
    // ESCAPE "1", high half: ESCAPE "1" + 4 bits, low half in the updated halfTree:
    // "01" when it equals the high half, else "00" (ESCAPE) + 4 bits.
    const Case cases[] = {
        {"low equals high", {0b11010001, 0b00000000}, 0x44},       // 1 1 0100 01
        {"low differs", {0b11001000, 0b01110000}, 0x27},           // 1 1 0010 00 0111
    };
    for (const Case& c : cases) {
        Harness h(c.bits);
        HuffTree190 tree;
        initTree(&tree);
        EXPECT_EQ(decodeSymbol(&tree, 8, &h.state), c.symbol) << c.name;
        EXPECT_EQ(tree.leaf[c.symbol], 4) << c.name;
        EXPECT_EQ(h.half->nodes[0].weight, 4u) << c.name << ": both halves counted in halfTree";
    }
}

TEST(HuffTree, DamagedStreamsAreRefusedInsideTheTables) {
    // A full 66-symbol tree asked for one more escape.
    {
        HuffTree66 tree;
        initTree(&tree);
        for (int32_t s = 0; s < 64; ++s) {
            ASSERT_TRUE(canAddSymbol(&tree));
            addSymbol(&tree, s);
            updateTree(&tree, s);
        }
        EXPECT_FALSE(canAddSymbol(&tree));
        EXPECT_EQ(tree.nextFreeNode, HuffTree66::kNodes);
        Harness h(escapeCode(tree));
        EXPECT_EQ(decodeSymbol(&tree, 6, &h.state), kSymbolRefused);
    }
    // A symbol escaped twice, then a rebuild before its second count: leaf[] points
    // at its older leaf, and the newer one keeps weight 0 at the end of the table.
    // Splitting that leaf and counting the new symbol swaps it with its own parent,
    // and the last node is internal: the next escape must be refused, not split it.
    {
        HuffTree66 tree;
        initTree(&tree);
        addSymbol(&tree, 5);
        updateTree(&tree, 5);
        while (tree.nodes[0].weight < kRebuildWeight) updateTree(&tree, HuffTree66::kEnd);
        ASSERT_TRUE(canAddSymbol(&tree));
        addSymbol(&tree, 5);
        updateTree(&tree, 5);  // rebuilds first
        ASSERT_EQ(tree.nodes[tree.nextFreeNode - 1].weight, 0u);
        ASSERT_TRUE(canAddSymbol(&tree));
        addSymbol(&tree, 7);
        updateTree(&tree, 7);
        EXPECT_FALSE(isLeaf(tree.nodes[tree.nextFreeNode - 1]));
        EXPECT_FALSE(canAddSymbol(&tree));
        // Through the decoder: ESCAPE's code, then any value, is refused.
        Harness h(escapeCode(tree));
        const int32_t used = tree.nextFreeNode;
        EXPECT_EQ(decodeSymbol(&tree, 6, &h.state), kSymbolRefused);
        EXPECT_EQ(tree.nextFreeNode, used) << "nothing added";
    }
    // Halves that make a value of 188 or more: 15 x 16 + 15.
    {
        Harness h({0b11111100, 0b11110000});  // 1 | 1 1111 | 00 1111
        HuffTree190 tree;
        initTree(&tree);
        EXPECT_EQ(decodeSymbol(&tree, 8, &h.state), kSymbolRefused);
        EXPECT_EQ(tree.nextFreeNode, 3) << "nothing added";
    }
}

// Long random sequences, escapes included, until several rebuilds: every node of
// the fast tree must match the literal model after every update.
template <int32_t S>
void compareWithModel(uint32_t seed, int32_t updates) {
    std::mt19937 rng(seed);
    HuffTree<S> fast;
    initTree(&fast);
    reference::Tree model(S);
    // Skewed symbol choice so that weights differ and swaps happen often.
    std::geometric_distribution<int32_t> pick(0.08);
    int32_t rebuilds = 0;
    for (int32_t i = 0; i < updates; ++i) {
        int32_t s = pick(rng) % (S + 1);  // data symbols and END
        if (s < S && fast.leaf[s] == -1) {
            if (!canAddSymbol(&fast)) continue;
            addSymbol(&fast, s);
            model.add(s);
        }
        if (fast.nodes[0].weight == kRebuildWeight) ++rebuilds;
        updateTree(&fast, s);
        model.update(s);
        ASSERT_EQ(fast.nextFreeNode, model.next);
        for (int32_t n = 0; n < fast.nextFreeNode; ++n) {
            const HuffNode& a = fast.nodes[n];
            const reference::Node& b = model.nodes[size_t(n)];
            ASSERT_TRUE(a.weight == b.weight && isLeaf(a) == b.leaf &&
                        (isLeaf(a) ? leafSymbol(a) : a.child) == b.child &&
                        (n == 0 || a.parent == b.parent))
                << "seed " << seed << " update " << i << " node " << n;
        }
        for (int32_t k = 0; k < S + 2; ++k) ASSERT_EQ(fast.leaf[k], model.leaf[size_t(k)]) << "update " << i;
    }
    EXPECT_GE(rebuilds, 2) << "the run must reach the rebuild";
}

TEST(HuffTree, SmallTreeMatchesModelThroughRebuilds) {
    for (uint32_t seed : {1u, 2u}) compareWithModel<64>(seed, 80000);
}

TEST(HuffTree, LargeTreeMatchesModelThroughRebuilds) { compareWithModel<188>(3u, 80000); }

TEST(HuffTree, RebuildHalvesKeepsOrderAndLeavesNewSymbolAtZero) {
    HuffTree66 tree;
    initTree(&tree);
    std::mt19937 rng(7);
    for (int32_t s = 0; s < 10; ++s) {
        addSymbol(&tree, s);
        updateTree(&tree, s);
    }
    while (tree.nodes[0].weight < kRebuildWeight) updateTree(&tree, int32_t(rng() % 10));
    addSymbol(&tree, 20);  // weight 0 until counted
    std::vector<std::pair<int32_t, uint32_t>> leavesBefore;
    for (int32_t i = 0; i < tree.nextFreeNode; ++i) {
        if (isLeaf(tree.nodes[i])) leavesBefore.push_back({leafSymbol(tree.nodes[i]), tree.nodes[i].weight});
    }
    rebuildTree(&tree);
    std::vector<std::pair<int32_t, uint32_t>> leavesAfter;
    for (int32_t i = 0; i < tree.nextFreeNode; ++i) {
        if (isLeaf(tree.nodes[i])) leavesAfter.push_back({leafSymbol(tree.nodes[i]), tree.nodes[i].weight});
    }
    ASSERT_EQ(leavesAfter.size(), leavesBefore.size());
    for (size_t i = 0; i < leavesAfter.size(); ++i) {
        EXPECT_EQ(leavesAfter[i].first, leavesBefore[i].first) << "leaves keep their order";
        EXPECT_EQ(leavesAfter[i].second, (leavesBefore[i].second + 1) / 2);
    }
    EXPECT_EQ(tree.nodes[tree.leaf[20]].weight, 0u);
    EXPECT_EQ(tree.nodes[tree.leaf[HuffTree66::kEscape]].weight, 1u);
    for (int32_t i = 1; i < tree.nextFreeNode; ++i) EXPECT_GE(tree.nodes[i - 1].weight, tree.nodes[i].weight);
}

}  // namespace

// The encoder's codes and its run trees' cached code lengths, against the trees as
// the format changes them: every code leads from the root to its symbol's leaf, and
// no cached length outlives a change of the tree's shape.
#include <gtest/gtest.h>

#include <cstdint>

#include "encoder/seeded_random.h"
#include "encoder/tree_code.h"
#include "format/huff_tree.h"

using namespace vork::detail;

namespace {

// Counts a skewed stream of symbols (with additions, swaps and halvings) the way
// the stream writer counts run digits, asking for costs between counts.
TEST(TreeCode, CodesLeadToTheirLeavesAndCachedLengthsFollowTheTree) {
    for (uint64_t seed : {1u, 2u, 3u}) {
        SeededRandom random(seed);
        HuffTree66 tree;
        initTree(&tree);
        RunDepths depths;
        uint64_t cachedChecked = 0;
        for (int step = 0; step < 60000; ++step) {
            // Small values far more often than large ones, END now and then.
            const int32_t s = random.chance(1, 20) ? HuffTree66::kEnd
                                                   : int32_t(random.below(1 + random.below(HuffTree66::kDataSymbols)));
            for (int q = 0; q < 3; ++q) runSymbolCost(tree, &depths, int32_t(random.below(HuffTree66::kEnd + 1)), 6);
            BitWriter out;
            if (tree.leaf[s] != -1) {
                const LeafCode code = leafCode(tree, tree.leaf[s]);
                ASSERT_GT(code.length, 0);
                int32_t n = 0;
                for (int32_t k = code.length - 1; k >= 0; --k) n = tree.nodes[n].child + int32_t((code.bits >> k) & 1);
                ASSERT_EQ(n, tree.leaf[s]) << "step " << step;
                emitRunCode(tree, s, &out, &depths);
            } else {
                emitCode(tree, HuffTree66::kEscape, &out);
                depths.changed();
                addSymbol(&tree, s);
            }
            updateTree(&tree, s);
            for (int32_t v = 0; v < HuffTree66::kSymbols; ++v) {
                if (depths.stamp[v] != depths.version) continue;
                ++cachedChecked;
                ASSERT_EQ(depths.depth[v], codeLength(tree, v)) << "seed " << seed << " step " << step << " symbol " << v;
            }
        }
        EXPECT_GT(cachedChecked, 60000u) << "the cache should hold across most counts";
    }
}

}  // namespace

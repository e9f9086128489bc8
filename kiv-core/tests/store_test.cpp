#include <gtest/gtest.h>

#include "tree_fixture.hpp"

namespace kiv::core::test {
namespace {

TEST(NodeIdTest, SixtyFourBitFormRoundTripsAndEvenVersionsNameNothing) {
    struct Case {
        std::uint64_t wide;
        NodeId expected;
    };
    const Case cases[] = {
        {(std::uint64_t{2} << 32) | 5, NodeId{0, 5}},  // even: stale, names no node
        {(std::uint64_t{1} << 32) | 1, NodeId{1, 1}},
        {(std::uint64_t{7} << 32) | 0xFFFFFFFFu, NodeId{7, 0xFFFFFFFFu}},
    };
    for (const Case& c : cases) EXPECT_EQ(NodeId::from_u64(c.wide), c.expected) << c.wide;
    EXPECT_EQ((NodeId{3, 9}).to_u64(), (std::uint64_t{3} << 32) | 9);
    EXPECT_EQ(NodeId::kNoTarget, ~std::uint64_t{0});
}

TEST(NodeIdTest, DebugTextReadsIndexInTheHighHalf) {
    EXPECT_EQ(debug_text(NodeId{1, 1}), "NodeId(4294967297)");
    EXPECT_EQ(debug_text(NodeId{3, 0}), "NodeId(3)");
}

class StoreTest : public TreeTest {};

TEST_F(StoreTest, MainRootIsTheFirstNodeAndHasNoParent) {
    EXPECT_EQ(root(), (NodeId{1, 1}));
    EXPECT_EQ(t().parent(root()), std::nullopt);
    NodeId next = leaf(root());
    EXPECT_EQ(next, (NodeId{1, 2}));
    EXPECT_EQ(t().parent(next), root());
}

TEST_F(StoreTest, FreedSlotsAreReusedLastFreedFirstWithHigherVersions) {
    std::vector<NodeId> nodes;
    for (int i = 0; i < 6; ++i) nodes.push_back(leaf(root()));  // indices 2..7
    NodeId at4 = nodes[2], at6 = nodes[4];
    ASSERT_EQ(at4.index, 4u);
    ASSERT_EQ(at6.index, 6u);
    tree::remove(at4);
    tree::remove(at6);
    NodeId first = leaf(root());
    NodeId second = leaf(root());
    EXPECT_EQ(first, (NodeId{3, 6}));
    EXPECT_EQ(second, (NodeId{3, 4}));
    // Old handles name nothing any more, even though their slots hold nodes again.
    EXPECT_FALSE(t().contains(at4));
    EXPECT_FALSE(t().contains(at6));
    EXPECT_EQ(t().kind(at6), std::nullopt);
    EXPECT_EQ(t().live_count(), 1u + 6u);
    EXPECT_EQ(t().slot_count(), 8u);  // reserved slot 0, root, six nodes: nothing grew
}

TEST_F(StoreTest, StaleWideFormDoesNotReachTheNodeNowInTheSlot) {
    NodeId first = leaf(root());
    std::vector<std::string> seen;
    tree::remove(first);
    NodeId reused = leaf(root());
    ASSERT_EQ(reused.index, first.index);
    tree::add_handler(reused, std::make_shared<RecordingHandler>("reused", &seen));
    // The freed slot's even version, read back, must not become the reused node's.
    std::uint64_t stale = (std::uint64_t{first.version + 1} << 32) | first.index;
    tree::emit_event(stale, BackendEvent::submitted());
    EXPECT_TRUE(seen.empty());
    tree::emit_event(reused.to_u64(), BackendEvent::submitted());
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(StoreTest, ParentNamingTheNodeItselfReadsAsNone) {
    NodeId a = leaf(root());
    // set_children rewrites only the child list; make `a` its own child and parent.
    NodeId b = leaf(root());
    EXPECT_EQ(t().parent(b), root());
    const TreeNode* node = t().node(a);
    ASSERT_NE(node, nullptr);
    const_cast<TreeNode*>(node)->parent = a;
    EXPECT_EQ(t().parent(a), std::nullopt);
}

}  // namespace
}  // namespace kiv::core::test

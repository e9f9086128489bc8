/*
 * Tests of the layout pass over the piece tree. They cover how width proposals become
 * measure-cache keys, how many proposals a node keeps, how invalidation climbs to a layout
 * boundary, and when a pass reaches the backend at all. Each TEST_F builds nodes under the
 * fixture's root with layouts such as FixedLayout. It then runs a pass through tree::layout_now,
 * layout_if_needed or relayout_node, and reads node state through t() and the recorded backend
 * calls through b(). Clearing b() before the step under test is what lets a test assert that a
 * pass sent nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tree_fixture.hpp"

namespace kiv::core::test {
namespace {

// A width is keyed in tenths, rounded half away from zero. 100.04 becomes 1000.4 and keys 1000,
// 100.06 becomes 1000.6 and keys 1001, and 0.05 becomes 0.5 and keys 1. Negative and NaN widths
// key 0. An absent width, infinity and 1e19 all key to all-ones; 1e19 is 1e20 tenths, past the
// uint64 range.
TEST(CacheKeyTest, TenthsOfAPointRoundedHalfAwayFromZero) {
    struct Case {
        std::optional<double> value;
        std::uint64_t key;
    };
    const std::uint64_t all = ~std::uint64_t{0};
    const Case cases[] = {
        {std::nullopt, all}, {100.0, 1000},   {100.04, 1000},  {100.06, 1001}, {0.05, 1},
        {-3.0, 0},           {std::nan(""), 0}, {1e19, all},    {std::numeric_limits<double>::infinity(), all},
    };
    // The streamed value only labels a failure; an absent width prints as -1.
    for (const Case& c : cases) EXPECT_EQ(cache_key(c.value), c.key) << (c.value ? *c.value : -1);
}

class LayoutPassTest : public TreeTest {};

// Only the width varies here; the height stays 50. 100.0 and 100.04 both key 1000, so the layout
// measures once and the cache holds one entry.
TEST_F(LayoutPassTest, MeasureCacheHoldsFourProposalsKeyedToATenth) {
    auto fixed = std::make_shared<FixedLayout>(Size{10, 10});
    NodeId n = plain(root(), fixed);
    auto measure = [&](std::optional<double> w) { return t().measure(n, SizeProposal{w, 50.0}); };
    measure(100.0);
    measure(100.04);
    EXPECT_EQ(fixed->measures, 1);
    EXPECT_EQ(t().node(n)->measure_cache.size(), 1u);
    // 100.06 keys 1001, a new entry, so the layout runs a second time.
    measure(100.06);
    EXPECT_EQ(fixed->measures, 2);
    // Absent width and 1e19 share the all-ones key.
    measure(std::nullopt);
    measure(1e19);
    // Both calls above cost a single measure, so the cache now holds the keys 1000, 1001 and
    // all-ones.
    EXPECT_EQ(fixed->measures, 3);
    measure(7.0);  // fourth entry
    EXPECT_EQ(t().node(n)->measure_cache.size(), 4u);
    measure(8.0);  // a fifth distinct proposal restarts the cache with itself
    EXPECT_EQ(t().node(n)->measure_cache.size(), 1u);
    // The only entry left is the fifth proposal, 8.0, which is 80 in tenths.
    EXPECT_EQ(t().node(n)->measure_cache.front().width_key, 80u);
}

// Both requests are consumed by the single layout_if_needed inside one with_tree call, so the
// later check finds nothing pending and sends nothing.
TEST_F(LayoutPassTest, RequestsCoalesceIntoOnePass) {
    auto fixed = std::make_shared<FixedLayout>(Size{10, 10});
    NodeId n = plain(root(), fixed);
    tree::with_tree([&](Tree& tr) {
        tr.request_layout();
        tr.request_layout();
        tr.layout_if_needed();
    });
    ASSERT_TRUE(t().frame(n));
    // Recording is cleared so that only calls from the second check are counted.
    b().clear();
    tree::layout_if_needed();
    EXPECT_TRUE(b().calls().empty());
}

// scroll is created as a layout boundary. Invalidating deep marks deep, inner and scroll
// measure-dirty and empties scroll's cache, then stops, so outer keeps its cache. The arrange
// flag, unlike the measure flag, is raised on every ancestor up to root.
TEST_F(LayoutPassTest, InvalidationStopsClearingCachesAtABoundary) {
    NodeId outer = plain(root());
    NodeId scroll = container(outer, layout::single_child(), "kiv.scroll", /*boundary=*/1);
    NodeId inner = plain(scroll);
    NodeId deep = leaf(inner);
    tree::layout_now();
    // After a full pass every node starts clean, so any dirty flag seen below comes from the
    // invalidation.
    for (NodeId id : {outer, scroll, inner, deep}) ASSERT_EQ(t().node(id)->measure_dirty, 0) << id.index;
    tree::with_tree([&](Tree& tr) { tr.invalidate_layout(deep); });
    EXPECT_EQ(t().node(deep)->measure_dirty, 1);
    EXPECT_EQ(t().node(inner)->measure_dirty, 1);
    EXPECT_EQ(t().node(scroll)->measure_dirty, 1);
    EXPECT_TRUE(t().node(scroll)->measure_cache.empty());
    EXPECT_EQ(t().node(outer)->measure_dirty, 0);
    EXPECT_FALSE(t().node(outer)->measure_cache.empty());
    for (NodeId id : {outer, scroll, inner, deep, root()}) EXPECT_EQ(t().node(id)->needs_arrange, 1) << id.index;
    EXPECT_TRUE(t().layout_pending());
}

// The second layout_now, and invalidate_all followed by layout_if_needed, rerun the pass against
// unchanged rectangles. No call goes out, and frames keep their values.
TEST_F(LayoutPassTest, SteadyStatePassMakesNoBackendCalls) {
    NodeId box = container(root(), std::make_shared<FixedLayout>(Size{300, 200}, std::vector<Rect>{{5, 5, 100, 20}, {5, 30, 100, 20}}));
    NodeId a = leaf(box);
    leaf(box);
    tree::layout_now();
    ASSERT_FALSE(b().calls().empty());
    b().clear();
    tree::layout_now();
    tree::with_tree([](Tree& tr) { tr.invalidate_all(); tr.layout_if_needed(); });
    EXPECT_EQ(b().calls(), std::vector<std::string>{}) << "steady state touched the backend";
    EXPECT_EQ(t().frame(a), (Rect{5, 5, 100, 20}));
}

// Moves are compared with the rectangle last sent, not the last frame. 10.2 is 0.2 from 10 and is
// skipped; 10.4 is 0.4 from 10 and is sent; 10.6 is 0.2 from 10.4 and is skipped; 10.8 is 0.4 from
// 10.4 and is sent. That gives 1, 2, 2 and 3 placements.
TEST_F(LayoutPassTest, PlacementSkipsMovesOfAQuarterPointAgainstWhatWasSent) {
    auto layout = std::make_shared<FixedLayout>(Size{300, 200}, std::vector<Rect>{{10, 10, 50, 20}});
    NodeId box = plain(root(), layout);
    NodeId a = leaf(box);
    tree::layout_now();
    ASSERT_EQ(b().count("place " + wname(a)), 1u);
    struct Step {
        double x;
        std::size_t placements;  // total so far
    };
    // 0.2 steps are skipped individually, but once they add up past 0.25 against the
    // rectangle the widget really got, the widget is moved.
    const Step steps[] = {{10.2, 1}, {10.4, 2}, {10.6, 2}, {10.8, 3}};
    for (const Step& s : steps) {
        // The layout reads rects_ during the pass, so editing the first rectangle and then
        // relaying out box moves a.
        layout->rects_[0].x = s.x;
        tree::relayout_node(box, true);
        EXPECT_EQ(b().count("place " + wname(a)), s.placements) << s.x;
        EXPECT_DOUBLE_EQ(t().frame(a)->x, s.x);  // frames keep full precision
    }
}

TEST_F(LayoutPassTest, RightToLeftMirrorsWithinTheContextWidth) {
    tree::services().is_rtl = [] { return true; };
    NodeId box = plain(root(), std::make_shared<FixedLayout>(Size{200, 50}, std::vector<Rect>{{10, 0, 30, 20}}));
    NodeId a = leaf(box);
    // With the context 200 wide, the child's x of 10 and width of 30 mirror to 200 - 10 - 30 =
    // 160; y and size are unchanged.
    tree::with_tree([&](Tree& tr) { tr.set_root_size(root(), 200, 50); tr.layout_if_needed(); });
    // The box fills the root (single-child root layout), so its context is 200 wide.
    EXPECT_EQ(t().frame(a), (Rect{160, 0, 30, 20}));
}

// The cover, like the root, gets a frame from the pass but no place call to the backend.
TEST_F(LayoutPassTest, RootsAndCoversAreNeverPlacedNatively) {
    NodeId cover = leaf(root(), "kiv.cover");
    tree::layout_now();
    EXPECT_EQ(b().count("place w1"), 0u);
    EXPECT_EQ(b().count("place " + wname(cover)), 0u);
    EXPECT_TRUE(t().frame(cover));
}

// One resize event follows the first placement. Relaying out with the same 120x80 rectangle sends
// no placement and so no event, while widening it to 140 sends one more.
TEST_F(LayoutPassTest, CanvasGetsOneResizeEventPerPlacement) {
    auto layout = std::make_shared<FixedLayout>(Size{300, 200}, std::vector<Rect>{{0, 0, 120, 80}});
    NodeId box = plain(root(), layout);
    NodeId canvas = leaf(box, "kiv.canvas");
    std::vector<std::string> seen;
    auto h = std::make_shared<RecordingHandler>("canvas", &seen);
    tree::add_handler(canvas, h);
    tree::layout_now();
    EXPECT_EQ(seen, std::vector<std::string>{"canvas:21"});
    tree::relayout_node(box, true);
    EXPECT_EQ(seen.size(), 1u);
    layout->rects_[0].width = 140;
    tree::relayout_node(box, true);
    EXPECT_EQ(seen.size(), 2u);
}

// The transition registered on box is applied to its child's placement and recorded with a t1:200
// suffix. Once reduce_motion returns true, the next placement carries no suffix, and removing box
// drops the registered transition.
TEST_F(LayoutPassTest, ReducedMotionDropsTransitions) {
    auto layout = std::make_shared<FixedLayout>(Size{300, 200}, std::vector<Rect>{{0, 0, 50, 50}});
    NodeId box = plain(root(), layout);
    NodeId a = leaf(box);
    tree::with_tree([&](Tree& tr) { tr.set_transition(box, Transition{1, 200}); });
    EXPECT_EQ(t().transition_count(), 1u);
    tree::layout_now();
    EXPECT_EQ(b().count("place " + wname(a) + " 0,0,50,50 t1:200"), 1u);
    tree::services().reduce_motion = [] { return true; };
    layout->rects_[0].x = 20;
    tree::relayout_node(box, true);
    EXPECT_EQ(b().calls().back(), "place " + wname(a) + " 20,0,50,50");
    tree::remove(box);
    EXPECT_EQ(t().transition_count(), 0u);
}

// Setting the viewport to the size it already has leaves no pass pending, whereas a NaN width
// schedules one.
TEST_F(LayoutPassTest, ViewportSizeUnchangedLeavesNothingPending) {
    tree::layout_now();
    ASSERT_FALSE(t().layout_pending());
    tree::with_tree([](Tree& tr) { tr.set_viewport_size(800, 600); });
    EXPECT_FALSE(t().layout_pending());
    tree::with_tree([](Tree& tr) { tr.set_viewport_size(std::nan(""), 600); });
    EXPECT_TRUE(t().layout_pending());
}

// A child's baseline is cached per size key. 100.0 and 100.04 both key 1000 in tenths, so the two
// queries cost one backend baseline call.
TEST_F(LayoutPassTest, BaselineIsCachedPerSizeAndBypassedWhileDirty) {
    NodeId label = leaf(root());
    widget(label)->baseline = 12.5;
    t().measure(label, SizeProposal{100.0, 20.0});  // clears measure-dirty
    // A layout that asks its child's baseline twice, at sizes equal to a tenth of a point.
    struct ChildAsker final : public Layout {
        NodeId child;
        // mutable because measure is const in the Layout interface.
        mutable std::vector<std::optional<double>> answers;
        Size measure(LayoutContext& cx, const std::vector<NodeId>&, const SizeProposal&) const override {
            answers.push_back(cx.child_baseline(child, 100.0, 20.0));
            answers.push_back(cx.child_baseline(child, 100.04, 20.0));
            return {};
        }
        void place(LayoutContext&, const std::vector<NodeId>&, const Rect&) const override {}
    };
    auto asker = std::make_shared<ChildAsker>();
    asker->child = label;
    NodeId asking = plain(root(), asker);
    b().clear();
    t().measure(asking, SizeProposal{});
    EXPECT_EQ(asker->answers, (std::vector<std::optional<double>>{12.5, 12.5}));
    EXPECT_EQ(b().count("baseline"), 1u);
    tree::with_tree([&](Tree& tr) { tr.invalidate_layout(label); });
    // label is a sibling of asking under root, so invalidating label does not dirty asking.
    // asking's measures are invalidated directly so that the next measure runs ChildAsker::measure
    // again instead of reusing the cached result for the same empty proposal.
    t().invalidate_measures(asking);
    t().measure(asking, SizeProposal{});
    EXPECT_EQ(b().count("baseline"), 3u);  // dirty child: cache bypassed both times
}

// collect_children flattens transparent nodes into their children in tree order. t1 yields g1
// through t2 and then g2, and the empty transparent node yields nothing, giving a, g1, g2, last.
TEST_F(LayoutPassTest, TransparentChildrenAreLookedThroughAndContentSizeReachesTheWidget) {
    struct Collector final : public Layout {
        mutable std::vector<NodeId> collected;
        Size measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal&) const override {
            collected = layout::collect_children(cx, children);
            cx.set_content_size(640, 480);
            return {};
        }
        void place(LayoutContext&, const std::vector<NodeId>&, const Rect&) const override {}
    };
    auto collector = std::make_shared<Collector>();
    NodeId parent = container(root(), collector, "kiv.scroll", 1);
    LayoutOptions transparent;
    transparent.transparent = 1;
    NodeId a = leaf(parent);
    NodeId t1 = plain(parent, nullptr, 0, transparent);
    NodeId t2 = plain(t1, nullptr, 0, transparent);
    NodeId g1 = leaf(t2);
    NodeId g2 = leaf(t1);
    plain(parent, nullptr, 0, transparent);  // contributes nothing
    NodeId last = leaf(parent);
    // Recording is cleared so the measure's only backend call, the size_request carrying the
    // 640x480 content size, can be matched exactly.
    b().clear();
    t().measure(parent, {});
    EXPECT_EQ(collector->collected, (std::vector<NodeId>{a, g1, g2, last}));
    EXPECT_EQ(t().node(parent)->content_size, (Size{640, 480}));
    EXPECT_EQ(b().calls(), std::vector<std::string>{"size_request " + wname(parent) + " 640x480"});
}

}  // namespace
}  // namespace kiv::core::test

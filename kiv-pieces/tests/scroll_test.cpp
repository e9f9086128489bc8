/*
 * Checks the scroll container piece: the node it mounts for both orientations, and how its
 * optional scroll request signal turns a write into one scroll on the backend. A queued main-loop
 * poster is installed, so scrolls wait in a queue until run_posted drains it, as the main loop
 * would. Each write made after build is cleared from the signal at once, and the test then counts
 * the posted tasks and the recorded "scroll_to" calls. Disposing the owner the piece was built
 * under ends all of this.
 */
#include <gtest/gtest.h>


#include "kiv/core/layout/panes.hpp"
#include "kiv/pieces/containers.hpp"
#include "kiv/core/testing/queued_poster.hpp"
#include "kiv/reactive/hooks.hpp"
#include "pieces_fixture.hpp"

namespace kiv::pieces::test {
namespace {

// Posted tasks wait until the test runs them, as the main loop would after the turn.
std::size_t run_posted() { return core::testing::run_queued_tasks(); }

// Child content for Scroll: mounts one label under the given parent and returns its id. The
// rvalue-qualified build means each Content value is used up by one build.
struct Content {
    NodeId build(NodeId parent) && {
        return core::tree::mount_child(parent, "kiv.label", core::LabelProps{}, core::LayoutOptions{});
    }
};

class ScrollTest : public PiecesTest {
protected:
    // The base setup runs first; then the queued poster is installed, and anything already queued
    // is drained, so each test's task counts start from nothing.
    void SetUp() override {
        PiecesTest::SetUp();
        core::testing::install_queued_main_poster();
        run_posted();
    }
    // The number of "scroll_to" calls the recording backend has seen so far.
    std::size_t scrolls() { return b().count("scroll_to"); }
};

TEST_F(ScrollTest, ScrollNodeShape) {
    // The same node shape is expected in both orientations; only the horizontal prop differs.
    for (bool horizontal : {false, true}) {
        NodeId s = build(Scroll<Content>{Content{}, std::nullopt, horizontal});
        EXPECT_EQ(kind(s), "kiv.scroll");
        EXPECT_EQ(props<core::ScrollProps>(s).horizontal, horizontal);
        EXPECT_EQ(options(s).grows_horizontally, 1);
        EXPECT_EQ(options(s).grows_vertically, 1);
        // The scroll node is a layout boundary and carries a ScrollLayout.
        EXPECT_EQ(t().node(s)->layout_boundary, 1);
        EXPECT_NE(dynamic_cast<const core::layout::ScrollLayout*>(t().node(s)->layout.get()), nullptr);
        ASSERT_EQ(children(s).size(), 1u);
        EXPECT_EQ(kind(children(s)[0]), "kiv.label");
    }
}

TEST_F(ScrollTest, TargetWrittenAfterBuildScrollsOnceAndIsConsumed) {
    auto target = reactive::with_owner(owner, [] {
        return reactive::Signal<ScrollRequest>::create(core::ScrollTarget{core::ScrollTarget::Bottom{}});
    });
    NodeId s = build(Scroll<Content>{Content{}, target, false});
    // Runs pending effects; a target already set at build posts no task and stays in the signal.
    flush();
    // A target already waiting at build time is not a request.
    EXPECT_EQ(run_posted(), 0u);
    EXPECT_TRUE(target.get_untracked().has_value());

    target.set(core::ScrollTarget{core::ScrollTarget::Offset{0, 40}});
    flush();
    EXPECT_FALSE(target.get_untracked().has_value());  // consumed at once
    EXPECT_EQ(scrolls(), 0u);                           // the scroll waits for the main loop
    // Exactly one task was queued for the single write, and running it performs the scroll.
    EXPECT_EQ(run_posted(), 1u);
    EXPECT_EQ(scrolls(), 1u);

    // The same target again scrolls again; emptying it does nothing.
    target.set(core::ScrollTarget{core::ScrollTarget::Offset{0, 40}});
    // The Offset write posts a task and empties the signal; the nullopt write that follows posts
    // nothing, so exactly one task is run below.
    flush();
    target.set(std::nullopt);
    flush();
    EXPECT_EQ(run_posted(), 1u);
    EXPECT_EQ(scrolls(), 2u);
    (void)s;
}

TEST_F(ScrollTest, DisposedOwnerStopsTheRequests) {
    reactive::OwnerKey view_owner = reactive::with_owner(owner, [] { return reactive::Owner::create(); });
    auto target = reactive::with_owner(owner, [] { return reactive::Signal<ScrollRequest>::create(std::nullopt); });
    // Built under view_owner, so the piece's request effect belongs to that owner and is disposed
    // with it.
    reactive::with_owner(view_owner, [&] { return Scroll<Content>{Content{}, target, true}.build(root()); });
    flush();
    reactive::Owner::dispose(view_owner);
    target.set(core::ScrollTarget{core::ScrollTarget::Trailing{}});
    flush();
    EXPECT_EQ(run_posted(), 0u);
    // Nothing read the write after disposal, so the target is still held.
    EXPECT_TRUE(target.get_untracked().has_value());
}

}  // namespace
}  // namespace kiv::pieces::test

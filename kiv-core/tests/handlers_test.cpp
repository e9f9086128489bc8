/*
 * Tests event routing and native-view lookups in the node tree. Handlers attach to nodes. A
 * gesture enabled on a viewless wrapper is installed on a native view below it, and an event from
 * that view is routed up to the wrapper that enabled the gesture, or along an explicit link.
 * Focus, context menus and scrolling look down for a native host, at most sixteen nodes deep,
 * while toolbars need the node's own view. The fixture's backend records its calls as strings,
 * which the tests compare, often after clearing them.
 */
#include <gtest/gtest.h>

#include "kiv/base/log_capture.hpp"
#include "tree_fixture.hpp"

namespace kiv::core::test {
namespace {

class HandlersTest : public TreeTest {
protected:
    // Entries appended by RecordingHandler in call order.
    std::vector<std::string> seen;
    void handler(NodeId n, std::string name) { tree::add_handler(n, std::make_shared<RecordingHandler>(name, &seen)); }
};

TEST_F(HandlersTest, TapOnAWrapperIsRoutedFromTheNativeChild) {
    NodeId w = plain(root());
    NodeId bnode = leaf(w);
    handler(w, "W");
    handler(bnode, "B");
    // w has no view, so the tap gesture (kind 0) is installed on its only native child, bnode.
    tree::enable_gesture(w, GestureKind::Tap);
    EXPECT_EQ(b().calls().back(), "gesture " + wname(bnode) + " " + std::to_string(bnode.to_u64()) + " 0");
    tree::emit_event(bnode.to_u64(), BackendEvent::tapped(1, 2));
    // Only W, which enabled the tap, receives the event; B's handler is not called.
    EXPECT_EQ(seen, std::vector<std::string>{"W:12"});
}

TEST_F(HandlersTest, RoutingFollowsTheLinkToTheOuterWrapper) {
    // outer (tap) ── middle (two children: not a wrapper) ── piece (native); piece → outer.
    NodeId outer = plain(root());
    NodeId middle = plain(outer);
    NodeId piece = leaf(middle);
    leaf(middle);
    // Without the link, piece could not route to outer, because middle has two children and is not
    // a wrapper.
    tree::with_tree([&](Tree& tr) { tr.set_link(piece, outer); });
    tree::with_tree([&](Tree& tr) { tr.enable_gesture(outer, 0); });
    // Kind 0 is enabled on outer and kind 2 is not, so the second route finds nothing.
    EXPECT_EQ(t().route_event(piece, 0), outer);
    EXPECT_EQ(t().route_event(piece, 2), std::nullopt);
}

TEST_F(HandlersTest, GestureWarningsForButtonsAndMissingViews) {
    log::LogCapture logs(log::Level::Warn);
    NodeId wrapper = plain(root());
    NodeId button = leaf(wrapper, "kiv.button", ButtonProps{"Go"});
    // The quotes in the id appear escaped in the warning below.
    tree::set_id(button, "save \"now\"");
    tree::enable_gesture(wrapper, GestureKind::Tap);
    EXPECT_EQ(logs.count_containing("tap gesture attached to native button NodeId(" + std::to_string(button.to_u64()) +
                                    ") (id: Some(\"save \\\"now\\\"\")): use .action(...) instead of .on_tap(...) or "
                                    ".on_tap_at(...). A separate gesture recognizer"),
              1u);
    EXPECT_EQ(b().count("gesture"), 1u);  // attached all the same
    NodeId two = plain(root());
    leaf(two);
    leaf(two);
    // two has two native children, so no single native host is found and a warning is logged.
    tree::enable_gesture(two, GestureKind::Drag);
    EXPECT_EQ(logs.count_containing("enable_gesture(Drag) found no native view under the target node — the gesture "
                                    "will not fire natively (attach it to a piece with a native handle)"),
              1u);
    // The gesture kind is still recorded on the node, and enabling it again does not add a
    // duplicate.
    EXPECT_EQ(t().gestures(two), std::vector<std::uint8_t>{2});
    tree::enable_gesture(two, GestureKind::Drag);
    EXPECT_EQ(t().gestures(two), std::vector<std::uint8_t>{2});
}

TEST_F(HandlersTest, NativeHostSearchExaminesSixteenNodes) {
    log::LogCapture logs(log::Level::Warn);
    // chain(k) builds k nested viewless nodes, the first under the root, and puts a native leaf
    // under the innermost one.
    auto chain = [&](int viewless) {
        NodeId top = plain(root());
        NodeId cur = top;
        for (int i = 1; i < viewless; ++i) cur = plain(cur);
        NodeId native = leaf(cur);
        return std::make_pair(top, native);
    };
    // With 15 viewless nodes the leaf is the 16th node examined and is found; with 16 it would be
    // the 17th, so the search gives up.
    auto [reach_top, reach_native] = chain(15);  // native view is the 16th node
    EXPECT_EQ(t().native_host(reach_top), reach_native);
    auto [far_top, far_native] = chain(16);
    EXPECT_EQ(t().native_host(far_top), std::nullopt);
    b().clear();
    tree::with_tree([&](Tree& tr) {
        tr.set_focusable(far_top, true);
        tr.focus(far_top, true);
        tr.focus(reach_top, true);
    });
    // Focusing far_top sends nothing; only reach_top reaches its native leaf, with 1 for focus on.
    EXPECT_EQ(logs.count_containing("set_focusable found no native view under the target node"), 1u);
    EXPECT_EQ(b().calls(), std::vector<std::string>{"focus " + wname(reach_native) + " " +
                                                    std::to_string(reach_native.to_u64()) + " 1"});
    (void)far_native;
}

TEST_F(HandlersTest, ContextMenuOnAViewlessNodeGoesToItsFirstNativeDescendant) {
    log::LogCapture logs(log::Level::Warn);
    NodeId n = plain(root());
    NodeId first = leaf(n);
    leaf(n);
    // A separator, then a submenu holding one item whose id is keyed under kiv_menu_item.
    MenuItem sub{MenuItem::Submenu{"More", {MenuItem{MenuItem::Item{"Copy", 2, std::string("kiv_menu_item:copy"), {}, true}}}}};
    tree::context_menu(n, {MenuItem{MenuItem::Separator{}}, sub});
    // The menu goes to the first of n's two native children.
    EXPECT_EQ(b().calls().back(), "context_menu " + wname(first) + " " + std::to_string(first.to_u64()) + " 2");
    // Both the requesting node and the native child are marked as menu sources.
    EXPECT_TRUE(t().context_menu_source(n));
    EXPECT_TRUE(t().context_menu_source(first));
    // Only the base of the item's id is registered.
    EXPECT_EQ(t().mounted_ids(), std::vector<std::string>{"kiv_menu_item"});
    NodeId empty = plain(root());
    // With no native view below it, the menu is dropped with a warning and no source is marked.
    tree::context_menu_fn(empty, [] { return std::vector<MenuItem>{}; });
    EXPECT_EQ(logs.count_containing("context_menu_fn on a subtree with no native view — menu dropped"), 1u);
    EXPECT_FALSE(t().context_menu_source(empty));
}

TEST_F(HandlersTest, ScrollRevealsTheRightRectangle) {
    // A 300x300 scroll container whose single child fills it.
    NodeId scroll = container(root(), std::make_shared<FixedLayout>(Size{300, 300}, std::vector<Rect>{{0, 0, 300, 300}}),
                              "kiv.scroll", 1);
    struct Case {
        const char* name;
        ScrollTarget target;
        std::optional<Size> content;
        bool laid_out;
        std::string rect;
    };
    // Bottom reveals a 1x1 rect on the last row: 0 before layout, 300 - 1 = 299 from the frame, or
    // 1000 - 1 = 999 from the content size. Trailing uses the content width, 500 - 1 = 499. Offset
    // reveals a viewport-sized rect at the offset.
    const std::vector<Case> cases = {
        {"unlaid bottom", {ScrollTarget::Bottom{}}, std::nullopt, false, "0,0,1,1"},
        {"bottom from frame", {ScrollTarget::Bottom{}}, std::nullopt, true, "0,299,1,1"},
        {"bottom from content", {ScrollTarget::Bottom{}}, Size{300, 1000}, true, "0,999,1,1"},
        {"trailing", {ScrollTarget::Trailing{}}, Size{500, 1000}, true, "499,0,1,1"},
        {"top", {ScrollTarget::Top{}}, Size{500, 1000}, true, "0,0,1,1"},
        {"offset", {ScrollTarget::Offset{10, 20}}, Size{500, 1000}, true, "10,20,300,300"},
    };
    for (const Case& c : cases) {
        if (c.laid_out) t().arrange(scroll, Rect{0, 0, 300, 300}, false, 0, 0);
        // Overwrites the node's content size for this case; nullopt means no content size is
        // known.
        const_cast<TreeNode*>(t().node(scroll))->content_size = c.content;
        b().clear();
        EXPECT_TRUE(tree::scroll(scroll, c.target)) << c.name;
        // The trailing 1 becomes 0 once reduce_motion returns true below.
        EXPECT_EQ(b().calls().back(), "scroll_to " + wname(scroll) + " " + c.rect + " 1") << c.name;
    }
    tree::services().reduce_motion = [] { return true; };
    tree::scroll(scroll, ScrollTarget{ScrollTarget::Top{}});
    EXPECT_EQ(b().calls().back(), "scroll_to " + wname(scroll) + " 0,0,1,1 0");
    NodeId not_scroll = leaf(root());
    // Only scroll nodes scroll, and an element id that is not mounted also fails.
    EXPECT_FALSE(tree::scroll(not_scroll, ScrollTarget{ScrollTarget::Top{}}));
    EXPECT_FALSE(tree::scroll(scroll, ScrollTarget{ScrollTarget::Element{"missing"}}));
}

TEST_F(HandlersTest, RevealAddsTheOriginsOfNativeAncestors) {
    auto at = [](Rect r) { return std::make_shared<FixedLayout>(Size{r.width, r.height}, std::vector<Rect>{r}); };
    NodeId scroll = container(root(), at({0, 0, 400, 400}), "kiv.scroll", 1);
    NodeId panel = container(scroll, at({5, 7, 100, 100}));
    NodeId group = plain(panel, at({20, 30, 50, 50}));
    NodeId target = leaf(group);
    tree::set_id(target, "deep");
    tree::layout_now();
    // panel at (0,0) inside the scroll view; group has no view, so its children sit at
    // (20+5, 30+7) inside the panel; the panel's own origin is added on the way up.
    b().clear();
    // Scrolling from the root finds the element by its id inside the scroll view.
    EXPECT_TRUE(tree::scroll(root(), ScrollTarget{ScrollTarget::Element{"deep"}}));
    Rect f = *t().frame(target);
    Rect p = *t().frame(panel);
    EXPECT_EQ(b().calls().back(), "scroll_to " + wname(scroll) + " " +
                                      testing::rect_text(Rect{f.x + p.x, f.y + p.y, f.width, f.height}) + " 1");
}

TEST_F(HandlersTest, SameHandlerTwiceIsCalledTwice) {
    NodeId n = leaf(root());
    auto h = std::make_shared<RecordingHandler>("h", &seen);
    tree::add_handler(n, h);
    tree::add_handler(n, h);
    tree::emit_event(n.to_u64(), BackendEvent::submitted());
    // Adding the same handler twice is not deduplicated: the submit event reaches it twice.
    EXPECT_EQ(seen, (std::vector<std::string>{"h:2", "h:2"}));
    // Removing the node drops its handlers.
    tree::remove(n);
    EXPECT_TRUE(t().handlers(n).empty());
}

TEST_F(HandlersTest, ToolbarNeedsTheNodesOwnView) {
    auto entry = [](std::string id) {
        ToolbarEntry e;
        e.id = std::move(id);
        return e;
    };
    NodeId viewless = plain(root());
    leaf(viewless);
    // A viewless node fails even though it has a native child.
    EXPECT_FALSE(tree::set_toolbar(viewless, {ToolbarOp{ToolbarOp::Insert{entry("kiv::search"), 0}}}));
    NodeId bar = leaf(root(), "kiv.container");
    EXPECT_TRUE(tree::set_toolbar(bar, {ToolbarOp{ToolbarOp::Insert{entry("kiv::sidebar_toggle"), 0}},
                                        ToolbarOp{ToolbarOp::Remove{"gone"}}}));
    // Inserted entry ids are registered as mounted ids.
    EXPECT_EQ(t().mounted_ids(), std::vector<std::string>{"kiv::sidebar_toggle"});
    EXPECT_TRUE(tree::update_toolbar_item(bar, ToolbarChange{"kiv::search", ToolbarChange::Focus{}}));
    EXPECT_FALSE(tree::update_toolbar_item(viewless, ToolbarChange{"kiv::search", ToolbarChange::Focus{}}));
}

}  // namespace
}  // namespace kiv::core::test

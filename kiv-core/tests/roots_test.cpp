/*
 * Tests the tree's list of roots: plain and window roots, windows opened through the backend, root
 * destruction and resizing. It also covers fixed default answers, capture targets, link opening,
 * and every node operation given a stale handle. root_nodes flattens roots() into node ids so
 * tests can compare membership and order. Backend answers are steered through fields on b() such
 * as next_window and next_entry_replacement, and its recorded calls are checked.
 */
#include <gtest/gtest.h>

#include "kiv/base/log_capture.hpp"
#include "tree_fixture.hpp"

namespace kiv::core::test {
namespace {

class RootsTest : public TreeTest {
protected:
    // Lists root node ids in the order roots() holds them, main root first.
    std::vector<NodeId> root_nodes() {
        std::vector<NodeId> out;
        for (auto& r : t().roots()) out.push_back(r.node);
        return out;
    }
};

// cover is added twice but keeps one entry, and its width stays 0, so the sized second add changes
// nothing. The same window node added twice succeeds both times and gives two entries, so the
// total is 2 + 2 = 4.
TEST_F(RootsTest, AddRootKeepsOneEntryAndWindowRootsMayRepeat) {
    NodeId cover = tree::create_node("kiv.container", EmptyProps{}, {});
    tree::add_root(cover);
    tree::with_tree([&](Tree& tr) { tr.add_root(cover, 50, 50); });
    EXPECT_EQ(root_nodes(), (std::vector<NodeId>{root(), cover}));
    EXPECT_EQ(t().roots()[1].width, 0);
    EXPECT_EQ(tree::root(), root());
    NodeId win = tree::create_node("kiv.container", EmptyProps{}, {});
    tree::with_tree([&](Tree& tr) {
        EXPECT_TRUE(tr.add_window_root(win, b().make_view("window"), 10, 10));
        EXPECT_TRUE(tr.add_window_root(win, b().make_view("window"), 10, 10));
    });
    EXPECT_EQ(root_nodes().size(), 4u);
}

// Only the View answer adds a root, taking the count from 1 to 2; Later and Failed add none. The
// new node survives for View and Later and is freed on Failed, and the opened window takes the
// 320x200 default size.
TEST_F(RootsTest, OpenWindowOutcomes) {
    struct Case {
        BackendWindow::Kind answer;
        OpenWindowResult::Kind result;
        std::size_t roots;
        bool node_lives;
    };
    const Case cases[] = {
        {BackendWindow::Kind::View, OpenWindowResult::Kind::Opened, 2, true},
        {BackendWindow::Kind::Later, OpenWindowResult::Kind::Deferred, 2, true},
        {BackendWindow::Kind::Failed, OpenWindowResult::Kind::Failed, 2, false},
    };
    AppConfig config;
    config.default_size = {320, 200};
    std::vector<NodeId> made;
    for (const Case& c : cases) {
        b().next_window = c.answer;
        // Comparing live_count before and after each call shows whether the node created for the
        // window survived.
        std::uint32_t live = t().live_count();
        auto r = tree::open_window(config, 0);
        EXPECT_EQ(r.kind, c.result);
        EXPECT_EQ(t().roots().size(), c.roots);
        EXPECT_EQ(t().live_count(), live + (c.node_lives ? 1 : 0));
    }
    EXPECT_EQ(t().roots()[1].width, 320);
    EXPECT_EQ(t().roots()[1].height, 200);
}

// Destroying the only root is refused with a debug log, and the root and its child remain. A
// window root is destroyed along with its subtree.
TEST_F(RootsTest, DestroyRootNeverLeavesAStaleMainRoot) {
    log::LogCapture logs(log::Level::Debug);
    NodeId child = leaf(root());
    tree::destroy_root(root());
    EXPECT_TRUE(t().contains(root()));
    EXPECT_TRUE(t().contains(child));
    EXPECT_EQ(logs.count_containing("destroy_root refused: the main root is the only root"), 1u);
    auto w = tree::open_window(AppConfig{}, 0);
    NodeId inside = leaf(w.node);
    tree::destroy_root(w.node);
    EXPECT_EQ(root_nodes(), std::vector<NodeId>{root()});
    EXPECT_FALSE(t().contains(inside));
    // A node that is not a root is simply freed.
    NodeId loose = tree::create_node("kiv.container", EmptyProps{}, {});
    tree::destroy_root(loose);
    EXPECT_FALSE(t().contains(loose));
}

TEST_F(RootsTest, RootSizeChangesInvalidateOnlyWhenDifferent) {
    tree::layout_now();
    // No pending layout is expected, so 800x600 must match the root's current size; resize_window,
    // by contrast, calls the backend, stores 1024x700 and lays out at once.
    tree::set_root_size(root(), 800, 600, false);
    EXPECT_FALSE(t().layout_pending());
    b().clear();
    tree::resize_window(root(), 1024, 700);
    EXPECT_EQ(b().calls().front(), "resize_window w1 1024x700");
    EXPECT_EQ(t().roots()[0].width, 1024);
    EXPECT_FALSE(t().layout_pending());  // laid out at once
    EXPECT_EQ(t().frame(root()), (Rect{0, 0, 1024, 700}));
}

TEST_F(RootsTest, FixedAnswersAndPhases) {
    // delivers_phase is true for phases 0–3 and 7 and false for 4–6.
    for (std::uint32_t phase = 0; phase < 8; ++phase)
        EXPECT_EQ(tree::delivers_phase(phase), phase < 4 || phase > 6) << phase;
    tree::with_tree([&](Tree& tr) {
        EXPECT_EQ(tr.default_3(), 0u);
        EXPECT_TRUE(tr.default_4());
        EXPECT_TRUE(tr.default_6().empty());
        EXPECT_FALSE(tr.pop_native());
        EXPECT_EQ(tr.capture_frame_offset(), std::nullopt);
        EXPECT_FALSE(tr.default_76().has_value());
        EXPECT_TRUE(tr.transitions_settled());
        EXPECT_EQ(tr.default_115(), 2);
        EXPECT_EQ(tr.default_116(), 0);
        EXPECT_EQ(tr.default_117(), (std::pair<std::optional<std::string>, bool>{std::nullopt, false}));
        EXPECT_EQ(tr.default_135(), 0u);
        std::optional<bool> answer;
        // decline_request answers false synchronously, before it returns.
        tr.decline_request(PermissionRequest{}, [&](bool yes) { answer = yes; });
        EXPECT_EQ(answer, false);
        EXPECT_EQ(tr.support_33(), SupportLevel::Native);
        EXPECT_EQ(tr.supported_formats(), (std::vector<std::uint8_t>{0, 1, 5, 4}));
    });
}

// A nullopt target and the main root both paint-capture "main". Once the window root is removed,
// capture and after_paint on its node fail with "window is gone", while the main root still
// captures.
TEST_F(RootsTest, CaptureTargets) {
    b().clear();
    tree::with_tree([&](Tree& tr) {
        EXPECT_TRUE(tr.on_after_paint(std::nullopt, 7));
        EXPECT_TRUE(tr.on_after_paint(root(), 8));
    });
    EXPECT_EQ(b().calls(), (std::vector<std::string>{"after_paint main 7", "after_paint main 8"}));
    auto w = tree::open_window(AppConfig{}, 0);
    NodeId dialog = w.node;
    tree::remove_root_node(dialog);
    tree::with_tree([&](Tree& tr) {
        EXPECT_EQ(tr.capture_dialog(dialog), PngResult(std::unexpected(std::string("window is gone"))));
        EXPECT_EQ(tr.on_after_paint(dialog, 9), (std::expected<void, std::string>(std::unexpected(std::string("window is gone")))));
        EXPECT_TRUE(tr.capture_dialog(root()).has_value());
    });
    EXPECT_TRUE(tree::capture_window().has_value());
}

// Before a recorder is set, the link goes to the backend; once the recorder returns true for the
// second link, the backend is not called, so exactly one open_url is counted.
TEST_F(RootsTest, OpenUriIsOfferedToTheRecorderFirst) {
    std::vector<std::string> recorded;
    tree::open_uri("https://example.org/a");
    tree::services().record_opened_link = [&](std::string_view uri) {
        recorded.emplace_back(uri);
        return true;
    };
    tree::open_uri("https://example.org/b");
    EXPECT_EQ(b().count("open_url"), 1u);
    EXPECT_EQ(recorded, std::vector<std::string>{"https://example.org/b"});
}

// Every node operation with a handle whose slot was freed and reused answers as for a
// missing node and makes no backend call.
TEST_F(RootsTest, StaleHandlesAreHarmlessForEveryNodeOperation) {
    // Removing the leaf and adding another reuses its slot; the assert confirms the reuse, so the
    // stale handle really points at a live slot.
    NodeId stale = leaf(root());
    tree::remove(stale);
    NodeId reused = leaf(root());
    ASSERT_EQ(reused.index, stale.index);
    // Layout and clear come first, so the final check sees only calls made through the stale
    // handle, and it must see none.
    tree::layout_now();
    b().clear();
    tree::with_tree([&](Tree& tr) {
        EXPECT_FALSE(tr.reparent(stale, root()));
        tr.touch_native_views({stale});
        tr.set_children(stale, {root()});
        tr.remove(stale);
        EXPECT_FALSE(tr.contains(stale));
        EXPECT_TRUE(tr.handlers(stale).empty());
        EXPECT_EQ(tr.native_host(stale), std::nullopt);
        EXPECT_TRUE(tr.wrapper_ancestors(stale).empty());
        EXPECT_EQ(tr.route_event(stale, 0), std::nullopt);
        tr.set_id(stale, "x");
        tr.set_layout_flags(stale, 7);
        tr.copy_flag(stale, reused);
        tr.set_semantics(stale, Semantics::with_label("x"));
        tr.focus(stale, true);
        tr.set_selected_index(stale, 3);
        tr.set_value(stale, "v", 1);
        tr.context_menu_fn(stale, nullptr);
        EXPECT_FALSE(tr.set_toolbar(stale, {}));
        EXPECT_FALSE(tr.update_toolbar_item(stale, {}));
        EXPECT_FALSE(tr.scroll(stale, ScrollTarget{ScrollTarget::Top{}}, false));
        EXPECT_FALSE(tr.scroll_reveal(stale, false));
        tr.update_props(stale, LabelUpdate{LabelUpdate::Plain{"x"}}, false);
        tr.queue_draw(stale, {});
        EXPECT_TRUE(tr.add_tick_callback(stale, [](double) {}).is_inert());
        tr.set_transition(stale, Transition{1, 1});
        tr.animate_opacity(stale, 1);
        tr.animate_child(stale, {});
        tr.set_selectable(stale, true);
        tr.set_secure(stale, {});
        tr.set_cursor(stale, {"x"});
        tr.mark_tweaked(stale);
        EXPECT_EQ(tr.child_count(stale), 0u);
        EXPECT_EQ(tr.first_child(stale), std::nullopt);
        EXPECT_EQ(tr.parent(stale), std::nullopt);
        EXPECT_EQ(tr.kind(stale), std::nullopt);
        EXPECT_EQ(tr.element_id(stale), std::nullopt);
        EXPECT_EQ(tr.native_view(stale), std::nullopt);
        EXPECT_EQ(tr.frame(stale), std::nullopt);
        EXPECT_EQ(tr.content_summary(stale), std::nullopt);
        EXPECT_EQ(tr.semantics(stale), std::nullopt);
        EXPECT_EQ(tr.describe_native(stale), std::nullopt);
        EXPECT_FALSE(tr.toggle_split_pane(stale));
        EXPECT_FALSE(tr.add_window_root(stale, NativeView{}, 1, 1));
        tr.set_root_size(stale, 1, 1);
        tr.close_dialog(stale);
        tr.present_dialog(stale);
        tr.set_title(stale, "t");
        tr.set_window_state(stale, {});
        EXPECT_EQ(tr.window_frame(stale), std::nullopt);
        tr.watch_overshoot(stale, 1);
        tr.set_visible(stale, false);
        tr.make_drag_source(stale, nullptr);
        tr.make_drop_target(stale, {});
        EXPECT_FALSE(tr.context_menu_source(stale));
    });
    EXPECT_EQ(b().calls(), std::vector<std::string>{});
    // Writes made through the stale handle, including set_id and copy_flag onto reused, must leave
    // the node that now owns the slot with a default summary and no id.
    EXPECT_EQ(t().node(reused)->summary, (ContentSummary{}));
    EXPECT_EQ(t().element_id(reused), std::nullopt);
}

}  // namespace
}  // namespace kiv::core::test

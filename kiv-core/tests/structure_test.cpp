/*
 * Tests the tree's structural operations through the TreeTest fixture. In these tests, leaf()
 * makes a node with a native view and plain() makes one without. b() records the backend calls,
 * and rt.content lists the names of the views attached to the main root's view. The tests cover
 * the order of native views across nodes that have no view, linking errors, removal with its
 * delayed releases, reparenting, lookup of element ids, focus flags, inherited context menus and
 * the content summaries filled from props. Several tests clear b() before the step under test, so
 * only that step's calls are counted.
 */
#include <gtest/gtest.h>

#include "kiv/base/log_capture.hpp"
#include "tree_fixture.hpp"

namespace kiv::core::test {
namespace {

using Names = std::vector<std::string>;

class StructureTest : public TreeTest {};

TEST_F(StructureTest, NativeIndexCountsViewsBeforeTheNodeAcrossViewlessNodes) {
    // root(P, native) ── A (no view) ── C (view); then B (view) appended to A.
    NodeId before = leaf(root());
    NodeId a = plain(root());
    NodeId c = leaf(a);
    b().clear();
    NodeId bnode = leaf(a);
    // The index is 2 because `before` and `c` already come before it in document order, even
    // though `c` sits under the viewless node A.
    EXPECT_EQ(b().calls().back(), "attach w1 " + wname(bnode) + " 2");
    // Through A, the views of A's children sit directly in the root's native container, so all
    // three are siblings there.
    EXPECT_EQ(rt.content->child_names(), (Names{wname(before), wname(c), wname(bnode)}));
}

TEST_F(StructureTest, InsertingAViewlessWrapperAttachesItsFrontier) {
    NodeId first = leaf(root());
    // Build W with its child N before linking W.
    NodeId w = tree::create_layout_node(layout::single_child(), {}, 0);
    NodeId n = tree::create_node("kiv.label", EmptyProps{}, {});
    tree::append_child(w, n);  // W is unlinked: its native ancestor is the main root
    b().clear();
    tree::with_tree([&](Tree& tr) { tr.insert_child(root(), w, 0); });
    // Only N's view is attached; W contributes no attach of its own.
    EXPECT_EQ(b().count("attach"), 1u);
    // W went in at index 0, so its frontier (N) lands before `first` in the native list.
    EXPECT_EQ(rt.content->child_names(), (Names{wname(n), wname(first)}));
    EXPECT_EQ(widget(w), nullptr);
}

TEST_F(StructureTest, NativeOrderFollowsDocumentOrderAcrossMixedInserts) {
    // Document-order native frontier of a node, computed independently of the tree.
    std::function<void(NodeId, std::vector<std::string>&)> frontier = [&](NodeId n, std::vector<std::string>& out) {
        for (NodeId c : t().node(n)->children) {
            if (widget(c)) out.push_back(wname(c));
            else frontier(c, out);
        }
    };
    struct Step {
        // Refers to a node made by an earlier step, so the steps build nested, mixed trees as they
        // go.
        int parent;  // index into `made` (-1: the root)
        std::size_t at;
        bool native;
    };
    // Insert positions include 0 (front), middle indices, and ones past the end such as 5, 9 and
    // 99, which the tree clamps to an append.
    const Step steps[] = {{-1, 0, false}, {0, 0, true},  {-1, 0, true},  {0, 0, false}, {3, 0, true},
                          {0, 1, true},   {-1, 1, false}, {6, 0, true},  {3, 0, true},  {6, 5, false},
                          {9, 0, true},   {-1, 9, true},  {0, 99, true}, {9, 0, true}};
    std::vector<NodeId> made;
    for (const Step& s : steps) {
        // made.at throws on a bad index, so a mistyped step fails loudly instead of reading
        // garbage.
        NodeId parent = s.parent < 0 ? root() : made.at(static_cast<std::size_t>(s.parent));
        NodeId n = s.native ? tree::create_node("kiv.label", EmptyProps{}, {})
                            : tree::create_layout_node(layout::single_child(), {}, 0);
        tree::with_tree([&](Tree& tr) { tr.insert_child(parent, n, s.at); });
        made.push_back(n);
        std::vector<std::string> expected;
        frontier(root(), expected);
        // The native list is compared with the independent frontier after every step, so a wrong
        // position shows the step that caused it.
        ASSERT_EQ(rt.content->child_names(), expected) << "after step " << made.size();
    }
}

TEST_F(StructureTest, InsertBeyondTheEndAppends) {
    NodeId a = leaf(root());
    NodeId c = tree::create_node("kiv.label", EmptyProps{}, {});
    tree::with_tree([&](Tree& tr) { tr.insert_child(root(), c, 99); });
    // The out-of-range index behaves as an append in both the child list and the native list.
    EXPECT_EQ(t().node(root())->children, (std::vector<NodeId>{a, c}));
    EXPECT_EQ(rt.content->child_names(), (Names{wname(a), wname(c)}));
}

TEST_F(StructureTest, LinkingChecksEverythingBeforeChangingAnything) {
    NodeId parent = plain(root());
    NodeId gone = leaf(root());
    tree::remove(gone);
    struct Case {
        NodeId parent, child;
        const char* message;
    };
    NodeId child = tree::create_node("kiv.label", EmptyProps{}, {});
    // The first case has a removed child and the second a removed parent; each must panic with its
    // own message.
    const Case cases[] = {{parent, gone, "attach missing child"}, {gone, child, "attach to missing parent"}};
    for (const Case& c : cases) {
        try {
            tree::append_child(c.parent, c.child);
            ADD_FAILURE() << "no panic";
        } catch (const kiv::Panic& p) {
            EXPECT_STREQ(p.what(), c.message);
        }
    }
    // The failed attach left no dangling id in the parent's list.
    EXPECT_TRUE(t().node(parent)->children.empty());
    // The child survives the failed attach and stays a live, unlinked node.
    EXPECT_TRUE(tree::contains(child));
}

// top and mid have no views, so the views of g1, g2 and g3 are the highest native views under the
// removed subtree.
TEST_F(StructureTest, RemovingDetachesOnlyTheTopNativeViewsAndQueuesReleases) {
    NodeId top = plain(root());
    NodeId mid = plain(top);
    NodeId g1 = leaf(mid), g2 = leaf(mid), g3 = leaf(top);
    NodeId under_g1 = leaf(g1);  // inside a native view: not detached on its own
    b().clear();
    tree::remove(top);
    // All three detaches target the root's view w1, and no other detach is issued.
    EXPECT_EQ(b().count("detach w1 "), 3u);
    EXPECT_EQ(b().count("detach"), 3u);
    for (NodeId id : {top, mid, g1, g2, g3, under_g1}) EXPECT_FALSE(t().contains(id));
    // Four releases wait: the three top views plus under_g1's, which is released without being
    // detached.
    EXPECT_EQ(t().pending_release_count(), 4u);
    EXPECT_TRUE(rt.content->children.empty());
    b().clear();
    tree::layout_now();
    // The queued views are released only when layout runs, and each is also taken off the stack.
    EXPECT_EQ(b().count("release kiv.label"), 4u);
    EXPECT_EQ(b().count("remove_from_stack"), 4u);
    EXPECT_EQ(t().pending_release_count(), 0u);
}

TEST_F(StructureTest, ListCellViewIsReleasedAtOnce) {
    NodeId cell = leaf(root(), "kiv.list_cell");
    auto view = *t().native_view(cell);
    tree::remove(cell);
    // Unlike other views, a list cell's view is dropped at removal and never enters the
    // pending-release queue.
    EXPECT_EQ(view.use_count(), 1);  // only this test's copy: the tree dropped its reference
    EXPECT_EQ(t().pending_release_count(), 0u);
}

TEST_F(StructureTest, ReparentRefusalsAndMoves) {
    NodeId a = plain(root());
    NodeId child = leaf(a);
    NodeId other = plain(root());
    // Moving `a` under its own child would form a cycle, so it is refused with false.
    EXPECT_FALSE(t().reparent(a, child));     // under its own child
    EXPECT_FALSE(t().reparent(root(), a));    // roots cannot move
    b().clear();
    // Reparenting to the current parent succeeds without touching the backend.
    EXPECT_TRUE(t().reparent(child, a));      // already there
    EXPECT_TRUE(b().calls().empty());
    EXPECT_TRUE(t().reparent(child, other));
    EXPECT_EQ(t().parent(child), other);
    EXPECT_TRUE(t().node(a)->children.empty());
    // A real move is one detach from the old native place and one attach at the new one.
    EXPECT_EQ(b().count("detach"), 1u);
    EXPECT_EQ(b().count("attach"), 1u);
}

TEST_F(StructureTest, SetChildrenRewritesOnlyTheList) {
    NodeId a = plain(root());
    NodeId x = leaf(root());
    b().clear();
    tree::with_tree([&](Tree& tr) { tr.set_children(a, {x}); });
    EXPECT_EQ(t().node(a)->children, std::vector<NodeId>{x});
    // x still names root as its parent, and no native view moves.
    EXPECT_EQ(t().parent(x), root());
    EXPECT_TRUE(b().calls().empty());
}

TEST_F(StructureTest, FindByIdPrefersTheActiveWindowThenTheLowestSlot) {
    auto opened = tree::open_window(AppConfig{}, 0);
    ASSERT_EQ(opened.kind, OpenWindowResult::Kind::Opened);
    NodeId in_main = leaf(root());
    NodeId in_window = leaf(opened.node);
    NodeId unmounted = tree::create_node("kiv.label", EmptyProps{}, {});
    // Three nodes share one id, one of them never linked into any window.
    for (NodeId id : {in_main, in_window, unmounted}) tree::set_id(id, "city_rows");
    EXPECT_EQ(t().find_by_id("city_rows"), in_main);  // main root is active by default
    tree::services().active_root = [&] { return std::optional<NodeId>(opened.node); };
    EXPECT_EQ(t().find_by_id("city_rows"), in_window);
    // An active root that names no live node falls back to the live match in the lowest slot; the
    // unmounted node is not returned in any of these lookups.
    tree::services().active_root = [] { return std::optional<NodeId>(NodeId{9, 9999}); };
    EXPECT_EQ(t().find_by_id("city_rows"), in_main);  // lowest slot as fallback
    EXPECT_EQ(t().find_by_id("nothing"), std::nullopt);
}

TEST_F(StructureTest, StashedIdsAreNotFoundUntilRestored) {
    NodeId cell = plain(root());
    NodeId inner = leaf(cell);
    tree::set_id(inner, "row_title");
    // Stashing hides ids in the subtree from both find_by_id and element_id until restore_ids is
    // called on the same node.
    t().stash_ids(cell);
    EXPECT_EQ(t().find_by_id("row_title"), std::nullopt);
    EXPECT_EQ(t().element_id(inner), std::nullopt);
    t().restore_ids(cell);
    EXPECT_EQ(t().find_by_id("row_title"), inner);
}

TEST_F(StructureTest, StateFlagMarksTheFocusChainAndTheFocusedNode) {
    NodeId outer = plain(root());
    NodeId inner = plain(outer);
    NodeId target = plain(inner);
    NodeId wrapper = plain(target);
    NodeId native = leaf(wrapper);
    tree::with_tree([&](Tree& tr) { tr.set_state_flag(target, 1); });
    // Setting the flag on target marks its ancestors and its descendants alike, down to the native
    // leaf.
    for (NodeId id : {outer, inner, target, wrapper, native}) EXPECT_EQ(t().node(id)->summary.focused, 1) << id.index;
    EXPECT_EQ(tree::focused_node(), target);
    // Clearing the flag on a node other than the focused one leaves the focus where it was.
    tree::with_tree([&](Tree& tr) { tr.set_state_flag(native, 0); });  // not the focused node
    EXPECT_EQ(tree::focused_node(), target);
    tree::with_tree([&](Tree& tr) { tr.set_state_flag(target, 0); });
    EXPECT_TRUE(tree::focused_node().is_none());
}

TEST_F(StructureTest, ContextMenuSourceIsInheritedFromTheNearestAncestor) {
    NodeId box = container(root(), layout::single_child());
    NodeId label = leaf(box);
    MenuItem item{MenuItem::Item{"Open", 3, std::nullopt, std::nullopt, true}};
    tree::context_menu(box, {item});
    // The label has no menu of its own, so it gets the source from its nearest ancestor that has
    // one.
    auto source = t().context_menu_source(label);
    ASSERT_TRUE(source);
    EXPECT_EQ((*source)().size(), 1u);
    // The root has no ancestor with a menu, so it has no source.
    EXPECT_FALSE(t().context_menu_source(root()));
}

TEST_F(StructureTest, CreationFillsTheContentSummaryFromProps) {
    struct Case {
        const char* kind;
        Props props;
        ContentSummary expected;
    };
    std::vector<Case> cases;
    cases.push_back({"kiv.label", LabelProps{"Hello"}, {"Hello", {}, 0, 0, 0, 1, 0}});
    cases.push_back({"kiv.button", ButtonProps{"Go", false, 1}, {"Go", {}, 0, 0, 1, 0, 0}});
    cases.push_back({"kiv.toggle", ToggleProps{true, true}, {"", {}, 0, 0, 1, 1, 0}});
    cases.push_back({"kiv.slider", SliderProps{0.25, 0, 1, 0, false}, {"", {}, 0.25, 0, 0, 0, 0}});
    cases.push_back({"kiv.text_field", TextFieldProps{"abc", "", true, false}, {"abc", {}, 0, 0, 0, 1, 0}});
    // Same props as the case above except the last flag, and the summary then carries no text.
    cases.push_back({"kiv.text_field", TextFieldProps{"secret", "", true, true}, {"", {}, 0, 0, 0, 1, 0}});
    cases.push_back({"kiv.progress", ProgressProps{std::nullopt}, {"", {}, 0, 0, 1, 1, 0}});
    cases.push_back({"kiv.progress", ProgressProps{0.5}, {"", {}, 0.5, 0, 0, 1, 0}});
    cases.push_back({"kiv.picker", PickerProps{{"a", "b"}, 1, true}, {"b", {"a", "b"}, 1, 1, 0, 1, 0}});
    // An index past the single option keeps 5 in the summary but yields no text.
    cases.push_back({"kiv.picker", PickerProps{{"a"}, 5, true}, {"", {"a"}, 5, 5, 0, 1, 0}});
    cases.push_back({"kiv.text_area", TextAreaProps{"notes"}, {"notes", {}, 0, 0, 0, 1, 0}});
    cases.push_back({"kiv.nav_menu", NavMenuProps{std::nullopt}, {"", {}, -1, -1, 0, 1, 0}});
    cases.push_back({"kiv.container", ContainerProps{}, {"", {}, 0, 0, 0, 1, 0}});
    for (Case& c : cases) {
        NodeId id = tree::create_node(c.kind, c.props, {});
        EXPECT_EQ(t().content_summary(id), c.expected) << c.kind;
    }
}

}  // namespace
}  // namespace kiv::core::test

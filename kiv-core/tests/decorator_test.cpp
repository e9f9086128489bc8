/*
 * Checks what the chainable decorators on `element(...)` add to the tree: layout wrappers,
 * overlays, clip and background containers, taps, destructive styling, context menus and id hooks.
 * Each test builds a decorated piece under the fixture's root. It then checks the node kinds,
 * measured sizes and child frames the tree answers, and the calls the recording backend logged.
 * `Sized` leaves give the backend a fixed natural size for their kind, so each expected size can
 * be worked out by hand. Table-driven cases remove their node afterwards so the next case starts
 * from an empty root.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kiv/core/element.hpp"
#include "kiv/reactive/runtime.hpp"
#include "kiv/reactive/signal.hpp"
#include "tree_fixture.hpp"

namespace kiv::core::test {
namespace {

// A natively measured leaf whose widget has a fixed natural size.
struct Sized {
    // Natural size registered for the whole "kiv.sized" kind, not for this one leaf.
    Size size;
    RecordingBackend* backend;
    // Each build overwrites the backend's size for the shared kind, so the leaf built last decides
    // what every "kiv.sized" widget measures unless a test sets `natural` per widget.
    NodeId build(NodeId parent) && {
        backend->set_kind_size("kiv.sized", size);
        return tree::mount_child(parent, "kiv.sized", EmptyProps{}, {});
    }
};

// Adds shorthands over the tree fixture so the cases read as sizes and frames.
class DecoratorTest : public TreeTest {
protected:
    // Binds the leaf to this fixture's recording backend.
    Sized child(double w, double h) { return Sized{Size{w, h}, &b()}; }
    Size measure(NodeId n, SizeProposal p) { return t().measure(n, p); }
    // Places `n` alone in a box of the given size and answers the frame of `inner`.
    Rect place(NodeId n, NodeId inner, double w, double h) {
        // Arranging from origin 0,0 makes the returned frame relative to the wrapper's own box.
        t().arrange(n, Rect{0, 0, w, h}, false, 0, 0);
        return *t().frame(inner);
    }
};

// Traced case: padding(14) around a 100x20 leaf measures 100+2·14 by 20+2·14 = 128x48 and places
// the leaf at 14,14. Min and max widths act on the child, not on the box. With max 200, a 500-wide
// leaf is cut to 200 even in a 300 box. With min 200, a 50-wide leaf stays 200 wide inside a 100
// box.
TEST_F(DecoratorTest, LayoutWrappersMeasureAndPlaceTheirChild) {
    struct Case {
        const char* name;
        std::function<NodeId(NodeId)> build;
        SizeProposal proposal;
        Size measured;
        Size bounds;
        Rect child_frame;
    };
    const std::vector<Case> cases = {
        {"fill width", [&](NodeId p) { return element(child(100, 20)).fill(1, 0).build(p); }, {300.0, 50.0}, {300, 20}, {300, 50}, {0, 0, 300, 20}},
        {"fill without width proposal", [&](NodeId p) { return element(child(100, 20)).fill(1, 1).build(p); }, {std::nullopt, 50.0}, {100, 50}, {100, 50}, {0, 0, 100, 50}},
        {"fill both clear", [&](NodeId p) { return element(child(100, 20)).fill(0, 0).build(p); }, {300.0, 50.0}, {100, 20}, {300, 50}, {0, 0, 100, 20}},
        {"padding", [&](NodeId p) { return element(child(100, 20)).padding(14).build(p); }, {300.0, 50.0}, {128, 48}, {128, 48}, {14, 14, 100, 20}},
        {"padding larger than proposal", [&](NodeId p) { return element(child(10, 10)).padding(Insets{30, 30, 30, 30}).build(p); }, {40.0, 40.0}, {70, 70}, {40, 40}, {30, 30, 10, 10}},
        {"frame width only", [&](NodeId p) { return element(child(100, 20)).frame(FrameSize{18.0, std::nullopt, 0}).build(p); }, {300.0, 50.0}, {18, 20}, {18, 20}, {0, 0, 18, 20}},
        {"max width", [&](NodeId p) { return element(child(500, 20)).max_width(200).build(p); }, {300.0, 50.0}, {200, 20}, {300, 20}, {0, 0, 200, 20}},
        {"min width", [&](NodeId p) { return element(child(50, 20)).min_width(200).build(p); }, {100.0, 50.0}, {200, 20}, {100, 20}, {0, 0, 200, 20}},
    };
    // Each case mounts under the same root, so removal at the end keeps later cases from seeing
    // earlier wrappers.
    for (const Case& c : cases) {
        NodeId n = c.build(root());
        // Fill, padding, frame and width limits all mount the same wrapper kind around the leaf.
        EXPECT_EQ(*t().kind(n), "kiv.layout") << c.name;
        EXPECT_EQ(measure(n, c.proposal), c.measured) << c.name;
        // The wrapped leaf is the wrapper's only child, so its first child is the frame to check.
        NodeId inner = *t().first_child(n);
        EXPECT_EQ(place(n, inner, c.bounds.width, c.bounds.height), c.child_frame) << c.name;
        tree::remove(n);
    }
}

// The paddings add up. padding(5) adds 10 to each axis, and the second Insets add 6 to the width
// and 4 to the height, giving 10+10+6 = 26 by 10+10+4 = 24.
TEST_F(DecoratorTest, PaddingInsetsAddUpAndFrameBoundaryIsPassedOn) {
    NodeId outer = element(child(10, 10)).padding(5).padding(Insets{1, 2, 3, 4}).build(root());
    EXPECT_EQ(measure(outer, {}), (Size{26, 24}));
    // A frame with no width or height still copies its boundary value onto the node and leaves the
    // measured size unchanged.
    NodeId framed = element(child(10, 10)).frame(FrameSize{std::nullopt, std::nullopt, 1}).build(root());
    EXPECT_EQ(t().node(framed)->layout_boundary, 1);
    EXPECT_EQ(measure(framed, {}), (Size{10, 10}));
}

// Alignment picks one of nine positions. Index 4 centres the 20x10 piece in the 100x40 base at
// (100−20)/2 = 40 and (40−10)/2 = 15. Index 0 puts it at the top-left, and index 8 at 80,30 (the
// bottom-right).
TEST_F(DecoratorTest, OverlayCentresItsContentAndReportsThePiecesSize) {
    struct Case {
        std::uint8_t alignment;
        Rect content;
    };
    // Alignments outside 0..8 fall back to the centre instead of reading past the table.
    const Case cases[] = {{4, {40, 15, 20, 10}}, {0, {0, 0, 20, 10}}, {8, {80, 30, 20, 10}}, {200, {40, 15, 20, 10}}};
    for (const Case& c : cases) {
        NodeId n = element(child(100, 40)).overlay(BoxedPiece::of(child(20, 10)), c.alignment).build(root());
        EXPECT_EQ(*t().kind(n), "kiv.container");
        // Building the base and the content set the shared kind size in turn, so the base's size
        // is restored here before measuring.
        b().set_kind_size("kiv.sized", {100, 40});
        // Both children share the "kiv.sized" kind; give the overlay content its own size.
        NodeId content = t().node(n)->children.at(1);
        widget(content)->natural = Size{20, 10};
        widget(*t().first_child(n))->natural = Size{100, 40};
        // The container measures as its base; the overlay never grows it.
        EXPECT_EQ(measure(n, {}), (Size{100, 40}));
        EXPECT_EQ(place(n, content, 100, 40), c.content) << int(c.alignment);
        tree::remove(n);
    }
}

TEST_F(DecoratorTest, ClipAndFixedBackgroundMountContainersWithTheirProps) {
    NodeId clip = element(child(10, 10)).corner_clip(18).build(root());
    // The pointer form of `std::any_cast` yields nullptr on a type mismatch, and the ASSERT stops
    // the test before that pointer is dereferenced.
    auto* props = std::any_cast<ContainerProps>(&widget(clip)->props);
    ASSERT_NE(props, nullptr);
    EXPECT_EQ(props->corner_radius, 18);
    EXPECT_EQ(props->clip, 1);
    EXPECT_EQ(props->surface_style, 0xFF);
    NodeId bg = element(child(10, 10)).background(Rgba{1, 0, 0, 1}).build(root());
    auto* bprops = std::any_cast<ContainerProps>(&widget(bg)->props);
    ASSERT_NE(bprops, nullptr);
    EXPECT_EQ(bprops->fill, (Rgba{1, 0, 0, 1}));
    EXPECT_TRUE(widget(bg)->updates.empty());  // no effect for a fixed colour
}

// The background is read through a shared function over a signal, so the effect re-runs whenever
// the signal changes. It sends a fill update only when the new colour differs from the last one
// sent.
TEST_F(DecoratorTest, ComputedBackgroundSendsOnlyChangedColours) {
    auto colour = reactive::Signal<Rgba>::create(Rgba{0, 0, 1, 1});
    auto source = std::make_shared<const std::function<Rgba()>>([colour] { return colour.get(); });
    NodeId bg = element(child(10, 10)).background(source).build(root());
    auto* w = widget(bg);
    EXPECT_EQ(w->updates.size(), 1u);  // the effect's first run
    // Setting the same colour makes no update, so the count stays at the effect's first run.
    reactive::batch([&] { colour.set(Rgba{0, 0, 1, 1}); });
    EXPECT_EQ(w->updates.size(), 1u);
    reactive::batch([&] { colour.set(Rgba{0, 1, 0, 1}); });
    ASSERT_EQ(w->updates.size(), 2u);
    EXPECT_EQ(std::any_cast<ContainerFillUpdate>(w->updates.back()).fill, (Rgba{0, 1, 0, 1}));
    // Count path: 2 after the green colour, 3 after the NaN colour, and 4 after an update that
    // leaves every channel as it was.
    const double nan = std::nan("");
    reactive::batch([&] { colour.set(Rgba{nan, 0, 0, 1}); });
    reactive::batch([&] { colour.update([](Rgba& c) { c.a = 1; }); });  // NaN never equals: sent again
    EXPECT_EQ(w->updates.size(), 4u);
}

// The callback gets the event's coordinates as sent (3,4), not shifted by the 4 points of padding.
TEST_F(DecoratorTest, TapOnAWrappedPieceReachesTheTapCallback) {
    std::vector<std::pair<double, double>> taps;
    NodeId n = element(child(10, 10)).padding(4).on_tap_at([&](double x, double y) { taps.emplace_back(x, y); }).build(root());
    // The tap decorator wraps the padding node, which has no native view: the event
    // arrives on the leaf and is routed up to the padding node through the wrappers.
    NodeId leaf_node = *t().first_child(n);
    EXPECT_EQ(t().gestures(n), std::vector<std::uint8_t>{0});
    // The gesture is installed on the leaf's widget, since that is the nearest node with a view.
    EXPECT_EQ(b().count("gesture " + wname(leaf_node)), 1u);
    tree::receive_backend_event(leaf_node.to_u64(), BackendEvent::tapped(3, 4));
    EXPECT_EQ(taps, (std::vector<std::pair<double, double>>{{3, 4}}));
}

// The destructive style adds a style class to the widget and sets the node's tweak flag. A
// viewless padding wrapper still gets the tweak flag.
TEST_F(DecoratorTest, DestructiveStyleMarksTheWidgetAndTheTweak) {
    NodeId n = element(child(10, 10)).destructive().build(root());
    EXPECT_EQ(widget(n)->style_classes, std::vector<std::string>{"destructive-action"});
    EXPECT_EQ(t().node(n)->tweaked, 1);
    NodeId viewless = element(Sized{{1, 1}, &b()}).padding(1).destructive().build(root());
    EXPECT_EQ(t().node(viewless)->tweaked, 1);
}

// A context menu inserts a layout wrapper between the root and the piece. The menu item's id
// counts as mounted, and the piece gets no link.
TEST_F(DecoratorTest, ContextMenuWrapperSitsBetweenParentAndThePiece) {
    MenuItem open{MenuItem::Item{"Open", 1, std::string("city_open"), std::nullopt, true}};
    NodeId w = element(child(10, 10)).context_menu({open}).build(root());
    NodeId l = *t().parent(w);
    EXPECT_EQ(*t().kind(l), "kiv.layout");
    EXPECT_EQ(t().parent(l), root());
    EXPECT_TRUE(t().context_menu_source(w));
    EXPECT_EQ(t().mounted_ids(), std::vector<std::string>{"city_open"});
    EXPECT_EQ(t().link(w), std::nullopt);
}

// The services hook receives the wrapper and piece nodes with the provider. Both the tree's menu
// source and the provider the hook saw call the same closure, which is why `calls` reaches 2 after
// one call through each.
TEST_F(DecoratorTest, ContextMenuFunctionIsAttachedThroughTheMenusHook) {
    std::vector<std::pair<NodeId, NodeId>> attached;
    MenuFunction seen_provider;
    tree::services().attach_context_menu = [&](NodeId wrapper, NodeId node, MenuFunction provider) {
        attached.emplace_back(wrapper, node);
        seen_provider = provider;
    };
    int calls = 0;
    NodeId w = element(child(10, 10))
                   .context_menu_fn([&] {
                       ++calls;
                       return std::vector<MenuItem>{MenuItem{MenuItem::Separator{}}};
                   })
                   .build(root());
    NodeId l = *t().parent(w);
    ASSERT_EQ(attached.size(), 1u);
    EXPECT_EQ(attached[0], std::make_pair(l, w));
    EXPECT_EQ(calls, 0);  // built only when the menu opens
    auto source = t().context_menu_source(w);
    ASSERT_TRUE(source);
    EXPECT_EQ((*source)().size(), 1u);
    EXPECT_EQ((*seen_provider)().size(), 1u);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(b().count("context_menu_fn " + wname(w)), 1u);
}

// The outer node is the padding wrapper and the piece is its child. Both ids count as mounted, but
// only the later hook's keyed id is set on the node.
TEST_F(DecoratorTest, IdHooksNameThePiecesNodeAndKeyedIdsFollowTheItem) {
    auto city = reactive::Signal<std::string>::create("Paris");
    NodeId outer = element(child(10, 10))
                       .padding(2)
                       .id(ElementId{"city_rows", nullptr})
                       .keyed_id("city_edit", city, [](const std::string& s) { return s; })
                       .layout_flags(0xFF05FF00u, 0)
                       .build(root());
    NodeId piece = *t().first_child(outer);
    EXPECT_EQ(t().element_id(outer), std::nullopt);
    EXPECT_EQ(t().element_id(piece), "city_edit:Paris");  // the later hook stands
    EXPECT_EQ(t().node(outer)->options.row_alignment, 0xFF);
    EXPECT_EQ(t().node(outer)->options.cell_alignment, 5);
    // Clearing the log makes the counts below cover only the signal changes.
    b().clear();
    reactive::batch([&] { city.set("Paris"); });
    EXPECT_EQ(b().count("accessible"), 0u);  // same key: nothing set
    reactive::batch([&] { city.set("a:b%"); });
    // ':' and '%' in the key are percent-escaped so the separator after "city_edit" stays
    // unambiguous.
    EXPECT_EQ(t().element_id(piece), "city_edit:a%3Ab%25");
    EXPECT_EQ(t().mounted_ids(), (std::vector<std::string>{"city_edit", "city_rows"}));
}

// The key function reads the item untracked, so only the refresh function's `get` subscribes to
// it. Refreshes count 3: the first run, "Bergen" and "Gone". While the key function answers
// nullopt, the last id set stays on the node.
TEST_F(DecoratorTest, KeyedRowIdFollowsTheRowsItemWhileItsKeyLives) {
    auto item = reactive::Signal<std::string>::create("Oslo");
    auto present = std::make_shared<bool>(true);
    int refreshes = 0;
    decorators::KeyedRowId row{[item, present]() -> std::optional<std::string> {
                                   if (!*present) return std::nullopt;
                                   return element_id::keyed("city_row", item.get_untracked());
                               },
                               [item, &refreshes] {
                                   item.get();
                                   ++refreshes;
                               }};
    NodeId w = element(child(10, 10)).keyed_row_id(row).build(root());
    EXPECT_EQ(t().element_id(w), "city_row:Oslo");
    EXPECT_EQ(t().node(w)->tweaked, 1);
    EXPECT_EQ(t().link(w), std::nullopt);  // no wrapper node: the row's own node is outer
    reactive::batch([&] { item.set("Bergen"); });
    EXPECT_EQ(t().element_id(w), "city_row:Bergen");
    *present = false;
    reactive::batch([&] { item.set("Gone"); });
    EXPECT_EQ(t().element_id(w), "city_row:Bergen");  // key gone: nothing set
    EXPECT_EQ(refreshes, 3);
}

}  // namespace
}  // namespace kiv::core::test

/*
 * Tests the container pieces by building them over the fixture's recording backend and checking
 * the node tree that results: kinds, child order, layout objects and their settings, props and
 * layout options. Leaf serves as a child whose fake widget's natural size each test sets;
 * invalidate, measure and arrange then run the layout, and frames are checked against worked
 * numbers. Probe records which form caption cell is in context where it is built. The form tests
 * use it to check that probes under one form share that form's cell, even inside a section.
 * Another form, or a nested one, gets its own cell, and the cell lives as long as the form's
 * owner.
 */
#include <gtest/gtest.h>

#include "kiv/core/layout/grid.hpp"
#include "kiv/core/layout/panes.hpp"
#include "kiv/core/layout/stack.hpp"
#include "kiv/pieces/containers.hpp"
#include "pieces_fixture.hpp"

namespace kiv::pieces::test {
namespace {

using core::ContainerProps;
using core::LayoutOptions;
using core::Rect;
using core::Size;

// A label-like leaf whose native size the test chooses.
struct Leaf {
    // Defaults to a label; tests pass another kind so children can be told apart by kind.
    std::string_view kind = "kiv.label";
    NodeId build(NodeId parent) && { return core::tree::mount_child(parent, kind, core::LabelProps{}, LayoutOptions{}); }
};

// Records the form caption cell visible where it is built.
struct Probe {
    std::vector<std::shared_ptr<double>>* seen;
    NodeId build(NodeId parent) && {
        // Looks up the cell from the owner current during build; outside any form the lookup gives
        // nothing, and a null pointer is recorded.
        auto cell = reactive::Owner::use_context<FormCaptionWidth>(reactive::current_owner());
        seen->push_back(cell ? cell->width : nullptr);
        return core::tree::mount_child(parent, "kiv.label", core::LabelProps{}, LayoutOptions{});
    }
};

class ContainersTest : public PiecesTest {
protected:
    template <class L>
    const L* layout_of(NodeId id) {
        // Yields null when the node's layout is of another type, so callers assert non-null before
        // use.
        return dynamic_cast<const L*>(t().node(id)->layout.get());
    }
    void lay_out() {
        // Invalidating everything first makes natural sizes set on fake widgets after build take
        // effect in the next layout.
        t().invalidate_all();
        core::tree::layout_now();
    }
    // A node with no frame reads as all -1, so checks fail instead of throwing.
    Rect frame(NodeId id) { return core::tree::frame(id).value_or(Rect{-1, -1, -1, -1}); }
};

TEST_F(ContainersTest, ColumnIsOneContainerWithItsChildrenInOrder) {
    NodeId col = build(column(8, 0, Leaf{}, Leaf{"kiv.button"}, Leaf{"kiv.toggle"}));
    EXPECT_EQ(kind(col), "kiv.container");
    ASSERT_EQ(children(col).size(), 3u);
    EXPECT_EQ(kind(children(col)[0]), "kiv.label");
    EXPECT_EQ(kind(children(col)[1]), "kiv.button");
    EXPECT_EQ(kind(children(col)[2]), "kiv.toggle");
    // The native widget holds them in the same order.
    std::vector<std::string> names;
    // Names come from each child's fake widget, so the comparison checks the native side's order
    // against the tree's.
    for (NodeId c : children(col)) names.push_back(widget(c)->name());
    EXPECT_EQ(widget(col)->child_names(), names);
    auto* stack = layout_of<core::layout::StackLayout>(col);
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack->spacing(), 8);
    EXPECT_FALSE(stack->horizontal());
    const auto& p = props<ContainerProps>(col);
    EXPECT_FALSE(p.fill.has_value());
    // A plain column carries surface style 255, where a card carries 0.
    EXPECT_EQ(p.surface_style, 255);
    EXPECT_EQ(options(col), LayoutOptions{});
}

TEST_F(ContainersTest, ChildrenFromAListKeepTheirOrder) {
    std::vector<BoxedPiece> kids;
    for (auto k : {"kiv.label", "kiv.button"}) kids.push_back(BoxedPiece::of(Leaf{k}));
    NodeId r = build(Row<std::vector<BoxedPiece>>{std::move(kids), 4, 3});
    ASSERT_EQ(children(r).size(), 2u);
    EXPECT_EQ(kind(children(r)[1]), "kiv.button");
    auto* stack = layout_of<core::layout::StackLayout>(r);
    ASSERT_NE(stack, nullptr);
    EXPECT_TRUE(stack->horizontal());
    EXPECT_EQ(stack->alignment(), 3);
}

TEST_F(ContainersTest, BaselineRowLinesUpTheChildrensBaselines) {
    NodeId r = build(row(0, 3, Leaf{}, Leaf{}));
    widget(children(r)[0])->natural = Size{40, 20};
    widget(children(r)[0])->baseline = 15.0;
    widget(children(r)[1])->natural = Size{40, 40};
    widget(children(r)[1])->baseline = 30.0;
    // Baselines sit 15 and 30 below each top; to line them up, the first child's top goes 30 - 15
    // = 15 below the second's.
    lay_out();
    // The baselines meet: the shorter child sits 15 points lower.
    EXPECT_EQ(frame(children(r)[0]).y - frame(children(r)[1]).y, 15);
}

TEST_F(ContainersTest, ColumnsAndUnknownAlignmentsStartAtTheLeadingEdge) {
    struct Case {
        bool row;
        std::uint8_t alignment;
        double offset;  // of the smaller child across the axis
    };
    // Column alignments 3 and 9 and row alignment 200 leave the 40-point child at 0; column
    // alignment 1 puts it at (100 - 40) / 2 = 30 and alignment 2 at 100 - 40 = 60.
    for (const Case& c : std::vector<Case>{{false, 3, 0}, {false, 9, 0}, {true, 200, 0}, {false, 1, 30}, {false, 2, 60}}) {
        SCOPED_TRACE(testing::Message() << (c.row ? "row " : "column ") << int(c.alignment));
        NodeId s = c.row ? build(row(0, c.alignment, Leaf{}, Leaf{})) : build(column(0, c.alignment, Leaf{}, Leaf{}));
        widget(children(s)[0])->natural = Size{100, 100};
        widget(children(s)[1])->natural = Size{40, 40};
        t().invalidate_all();
        // An empty proposal gives the natural size, 100 across the axis here, and arranging at
        // exactly that size makes the offset depend only on alignment.
        const Size size = t().measure(s, core::SizeProposal{});
        t().arrange(s, Rect{0, 0, size.width, size.height}, false, 0, 0);
        const Rect small = frame(children(s)[1]);
        EXPECT_EQ(c.row ? small.y : small.x, c.offset);
    }
}

TEST_F(ContainersTest, LayersMeasureEveryChild) {
    NodeId l = build(Layers<std::tuple<Leaf, Leaf>>{{Leaf{}, Leaf{}}, 4});
    auto* overlay = layout_of<core::OverlayLayout>(l);
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(overlay->alignment(), 4);
    widget(children(l)[0])->natural = Size{100, 10};
    widget(children(l)[1])->natural = Size{30, 50};
    t().invalidate_all();
    // The overlay takes the largest of each dimension over its children: width 100 from the first,
    // height 50 from the second.
    EXPECT_EQ(t().measure(l, core::SizeProposal{}), (Size{100, 50}));
}

TEST_F(ContainersTest, CardInsetsItsContentAndFillsTheStackWidth) {
    NodeId col = build(column(0, 0, Card<Leaf>{Leaf{}}));
    NodeId card = children(col)[0];
    const auto& p = props<ContainerProps>(card);
    EXPECT_EQ(p.corner_radius, 10);
    EXPECT_EQ(p.clip, 1);
    EXPECT_EQ(p.surface_style, 0);
    EXPECT_EQ(options(card).grows_horizontally, 1);
    // card → padding → column (spacing 10) → content
    NodeId pad = children(card).at(0);
    NodeId inner = children(pad).at(0);
    NodeId leaf = children(inner).at(0);
    auto* inner_stack = layout_of<core::layout::StackLayout>(inner);
    ASSERT_NE(inner_stack, nullptr);
    EXPECT_EQ(inner_stack->spacing(), 10);
    widget(leaf)->natural = Size{50, 20};
    t().invalidate_all();
    // The leaf's 50 x 20 plus a 14-point inset on each side gives 78 x 48; the inner column's
    // spacing 10 adds nothing with one child.
    EXPECT_EQ(t().measure(card, core::SizeProposal{}), (Size{78, 48}));
    // Offered 300 wide, the card grows to the full width while its height stays 48.
    EXPECT_EQ(t().measure(col, core::SizeProposal{300.0, std::nullopt}), (Size{300, 48}));
    t().arrange(col, Rect{0, 0, 300, 48}, false, 0, 0);
    EXPECT_EQ(frame(card).width, 300);
    EXPECT_EQ(frame(inner), (Rect{14, 14, 50, 20}));
}

TEST_F(ContainersTest, SectionShapeFollowsHeaderAndFooter) {
    struct Case {
        const char* name;
        std::optional<core::Text> header, footer;
        std::vector<std::string> shape;  // kinds under the section's column; empty: the card alone
    };
    const std::vector<Case> cases = {
        {"neither", std::nullopt, std::nullopt, {}},
        {"header", core::Text("Head"), std::nullopt, {"kiv.label", "kiv.container"}},
        {"footer", std::nullopt, core::Text("Foot"), {"kiv.container", "kiv.layout"}},
        {"both", core::Text("Head"), core::Text("Foot"), {"kiv.label", "kiv.container", "kiv.layout"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NodeId s = build(Section<Leaf>{c.header, c.footer, Leaf{}});
        // With neither header nor footer the section is the card itself, so the node checked
        // carries the card's surface style 0.
        if (c.shape.empty()) {
            EXPECT_EQ(props<ContainerProps>(s).surface_style, 0);
            continue;
        }
        std::vector<std::string> kinds;
        for (NodeId n : children(s)) kinds.push_back(kind(n));
        EXPECT_EQ(kinds, c.shape);
        auto* stack = layout_of<core::layout::StackLayout>(s);
        ASSERT_NE(stack, nullptr);
        EXPECT_EQ(stack->spacing(), 6);
        if (c.footer) {
            NodeId pad = children(s).back();
            widget(children(pad).at(0))->natural = Size{40, 10};
            t().invalidate_all();
            // 12 points on each side, none above or below.
            EXPECT_EQ(t().measure(pad, core::SizeProposal{}), (Size{64, 10}));
            EXPECT_EQ(props<core::LabelProps>(children(pad).at(0)).text, "Foot");
        }
    }
}

TEST_F(ContainersTest, GridRowWithoutAlignmentCentresItsCellsButPassesNone) {
    // The first grid row passes alignment 255 and the second 2; the third member is a bare Leaf,
    // not a grid row.
    NodeId g = build(Grid<std::tuple<GridRow<std::tuple<Leaf, Leaf>>, GridRow<std::tuple<Leaf>>, Leaf>>{
        {grid_row(255, Leaf{}, Leaf{}), grid_row(2, Leaf{}), Leaf{}}, 5, 7, 0});
    EXPECT_EQ(kind(g), "kiv.container");
    ASSERT_EQ(children(g).size(), 3u);
    NodeId plain_row = children(g)[0];
    NodeId end_row = children(g)[1];
    EXPECT_EQ(widget(plain_row), nullptr);  // layout only: no native widget
    EXPECT_EQ(options(plain_row).row_alignment, 255);
    EXPECT_EQ(options(plain_row).grid_row, 1);
    // Row alignment 255 is kept on the options as given, while the row's own stack uses alignment
    // 1.
    EXPECT_EQ(layout_of<core::layout::StackLayout>(plain_row)->alignment(), 1);
    EXPECT_EQ(options(end_row).row_alignment, 2);
    EXPECT_EQ(layout_of<core::layout::StackLayout>(end_row)->alignment(), 2);
    EXPECT_EQ(children(plain_row).size(), 2u);
    EXPECT_EQ(options(children(g)[2]).grid_row, 0);  // a plain member is built as itself
    ASSERT_NE(layout_of<core::layout::GridLayout>(g), nullptr);
}

TEST_F(ContainersTest, GridRowsFromAListAreBuiltInOrder) {
    std::vector<GridRow<std::vector<BoxedPiece>>> rows(3);
    // Row i gets i + 1 cells, so the rows hold 1, 2 and 3 cells, which the check below reads back
    // row by row.
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t k = 0; k <= i; ++k) rows[i].cells.push_back(BoxedPiece::of(Leaf{}));
    NodeId g = build(Grid<decltype(rows)>{std::move(rows), 4, 4, 0});
    ASSERT_EQ(children(g).size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(children(children(g)[i]).size(), i + 1);
}

TEST_F(ContainersTest, EachFormHandsItsOwnCaptionCellDown) {
    std::vector<std::shared_ptr<double>> seen;
    NodeId empty = build(form());
    EXPECT_EQ(kind(empty), "kiv.container");
    EXPECT_TRUE(children(empty).empty());
    // Even with no fields the form builds its stack, with spacing 16.
    EXPECT_EQ(layout_of<core::layout::StackLayout>(empty)->spacing(), 16);

    // Two forms side by side, the second holding a nested form, and a field deeper in a section.
    build(row(0, 0, form(Probe{&seen}, Section<Probe>{core::Text("S"), std::nullopt, Probe{&seen}}),
              form(Probe{&seen}, form(Probe{&seen}))));
    // Four probes: the first form's own, the one inside its section, the second form's own and the
    // nested form's, in build order.
    ASSERT_EQ(seen.size(), 4u);
    for (auto& cell : seen) {
        ASSERT_NE(cell, nullptr);
        // Each cell starts at width 0 before any field is measured.
        EXPECT_EQ(*cell, 0.0);
    }
    EXPECT_EQ(seen[0], seen[1]);  // nested in a section: the same form's cell
    EXPECT_NE(seen[0], seen[2]);  // the other form
    EXPECT_NE(seen[2], seen[3]);  // the nested form: a fresh cell

    // Outside any form there is no cell.
    build(Probe{&seen});
    EXPECT_EQ(seen.back(), nullptr);
}

TEST_F(ContainersTest, FormFieldsLineUpTheirControls) {
    using Field = core::FormRow<Leaf>;
    NodeId f = build(form(Field{core::element(Leaf{"kiv.text_field"}), "Name"},
                          Section<Field>{std::nullopt, std::nullopt, Field{core::element(Leaf{"kiv.text_field"}), "Latitude"}}));
    NodeId near_row = children(f).at(0);
    // section card → padding → column → field
    NodeId deep_row = children(children(children(children(f).at(1)).at(0)).at(0)).at(0);
    widget(children(near_row)[0])->natural = Size{40, 20};
    widget(children(near_row)[1])->natural = Size{100, 30};
    widget(children(deep_row)[0])->natural = Size{90, 20};
    widget(children(deep_row)[1])->natural = Size{100, 30};
    t().invalidate_all();
    // Measuring each row records its caption width in the form's shared cell; the deep field's 90
    // is the widest.
    t().measure(near_row, core::SizeProposal{400.0, std::nullopt});
    t().measure(deep_row, core::SizeProposal{400.0, std::nullopt});
    t().invalidate_all();
    // The near field's control moves out to the deeper field's wider caption.
    t().arrange(near_row, Rect{0, 0, 400, 30}, false, 0, 0);
    // With the deep row measured, the near control sits at 90 + 12 = 102 rather than 40 + 12 = 52.
    EXPECT_EQ(frame(children(near_row)[1]).x, 102);

    // Another form's fields keep their own column.
    NodeId other = build(form(Field{core::element(Leaf{"kiv.text_field"}), "Id"}));
    NodeId lone = children(other).at(0);
    widget(children(lone)[0])->natural = Size{20, 20};
    widget(children(lone)[1])->natural = Size{100, 30};
    t().invalidate_all();
    t().measure(lone, core::SizeProposal{400.0, std::nullopt});
    t().arrange(lone, Rect{0, 0, 400, 30}, false, 0, 0);
    // This form's only caption is 20 wide, so its control sits at 20 + 12 = 32, unaffected by the
    // other form's 90.
    EXPECT_EQ(frame(children(lone)[1]).x, 32);
}

TEST_F(ContainersTest, CaptionCellGoesWithTheFormsOwner) {
    std::vector<std::shared_ptr<double>> seen;
    build(form(Probe{&seen}));
    // Clearing `seen` drops the test's own references, so the weak pointer can expire only when
    // the form's owner is disposed.
    std::weak_ptr<double> cell = seen.at(0);
    seen.clear();
    EXPECT_FALSE(cell.expired());  // held by the form's owner
    reactive::Owner::dispose(owner);
    // A fresh owner lets TearDown dispose one as usual.
    owner = reactive::Owner::create();
    EXPECT_TRUE(cell.expired());
}

TEST_F(ContainersTest, ElementListModes) {
    {
        // Mode 0 with no items builds an empty horizontal stack container rather than a scroll.
        NodeId r = build(ElementList<>{0, 0, {}, 6, 1});
        EXPECT_EQ(kind(r), "kiv.container");
        EXPECT_TRUE(children(r).empty());
        auto* stack = layout_of<core::layout::StackLayout>(r);
        ASSERT_NE(stack, nullptr);
        EXPECT_TRUE(stack->horizontal());
        EXPECT_EQ(stack->alignment(), 1);
    }
    // Modes 7 and 1000 are checked to build the same scroll-wrapped stack as mode 3.
    for (std::uint64_t mode : {3u, 7u, 1000u}) {
        SCOPED_TRACE(mode);
        std::vector<BoxedPiece> items;
        items.push_back(BoxedPiece::of(Leaf{}));
        items.push_back(BoxedPiece::of(Leaf{}));
        NodeId s = build(ElementList<>{mode, 0, std::move(items), 6, 0});
        EXPECT_EQ(kind(s), "kiv.scroll");
        EXPECT_TRUE(props<core::ScrollProps>(s).horizontal);
        EXPECT_EQ(options(s).grows_horizontally, 1);
        EXPECT_EQ(t().node(s)->layout_boundary, 1);
        ASSERT_EQ(children(s).size(), 1u);
        NodeId inner = children(s)[0];
        EXPECT_TRUE(layout_of<core::layout::StackLayout>(inner)->horizontal());
        EXPECT_EQ(children(inner).size(), 2u);
    }
}

TEST_F(ContainersTest, GridModeFitsEqualColumnsToTheWidth) {
    std::vector<BoxedPiece> items;
    for (int i = 0; i < 3; ++i) items.push_back(BoxedPiece::of(Leaf{}));
    NodeId g = build(ElementList<>{2, 4, std::move(items), 10, 0});
    ASSERT_NE(layout_of<core::layout::FlowGridLayout>(g), nullptr);
    const double widths[] = {40, 60, 50};
    for (int i = 0; i < 3; ++i) widget(children(g)[i])->natural = Size{widths[i], 20};
    t().invalidate_all();
    // With 200 points offered, all three items fit on one line of the flow grid.
    t().measure(g, core::SizeProposal{200.0, std::nullopt});
    t().arrange(g, Rect{0, 0, 200, 100}, false, 0, 0);
    // Three columns of one row: every element on the same line, left to right.
    std::vector<double> xs;
    for (NodeId c : children(g)) {
        EXPECT_EQ(frame(c).y, 0);
        xs.push_back(frame(c).x);
    }
    EXPECT_LT(xs[0], xs[1]);
    EXPECT_LT(xs[1], xs[2]);
    // A wrap of the same elements in 100 points breaks into lines.
    std::vector<BoxedPiece> more;
    for (int i = 0; i < 3; ++i) more.push_back(BoxedPiece::of(Leaf{}));
    NodeId w = build(ElementList<>{1, 4, std::move(more), 10, 0});
    for (int i = 0; i < 3; ++i) widget(children(w)[i])->natural = Size{widths[i], 20};
    t().invalidate_all();
    t().measure(w, core::SizeProposal{100.0, std::nullopt});
    t().arrange(w, Rect{0, 0, 100, 100}, false, 0, 0);
    // 40 + 10 + 60 passes 100 by more than 0.5: the second element starts the next line.
    EXPECT_EQ(frame(children(w)[1]).x, 0);
    // The second line starts at 24: the first line's height of 20 plus 4.
    EXPECT_EQ(frame(children(w)[1]).y, 24);
}

}  // namespace
}  // namespace kiv::pieces::test

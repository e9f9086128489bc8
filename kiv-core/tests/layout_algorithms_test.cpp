// Layout arithmetic against a made-up context: one table per layout.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fake_layout_context.hpp"
#include "kiv/core/layout.hpp"
#include "kiv/core/layout/grid.hpp"
#include "kiv/core/layout/panes.hpp"
#include "kiv/core/layout/stack.hpp"

namespace kiv::core::test {
namespace {

using layout::ColumnFit;
using layout::ColumnLine;
using layout::GridPlan;
using layout::StackLayout;

// Each helper sets one flag on default options through opts, so a test child can be marked as a
// spacer, growing, taking the remaining height, transparent or edge-to-edge.
LayoutOptions spacer() { return opts([](LayoutOptions& o) { o.spacer = 1; }); }
LayoutOptions grows_h() { return opts([](LayoutOptions& o) { o.grows_horizontally = 1; }); }
LayoutOptions grows_v() { return opts([](LayoutOptions& o) { o.grows_vertically = 1; }); }
LayoutOptions remaining() { return opts([](LayoutOptions& o) { o.takes_remaining_height = 1; }); }
LayoutOptions transparent() { return opts([](LayoutOptions& o) { o.transparent = 1; }); }
LayoutOptions edge() { return opts([](LayoutOptions& o) { o.edge_to_edge = 1; }); }
// Marks a node as a grid row. In the placement cases below, 255 means the row sets no alignment
// and the grid's alignment is used.
LayoutOptions row_of(std::uint8_t alignment = 255) {
    LayoutOptions o;
    o.grid_row = 1;
    o.row_alignment = alignment;
    return o;
}
LayoutOptions span(std::uint16_t n, std::uint8_t grow = 0) {
    LayoutOptions o;
    o.column_span = n;
    o.grows_horizontally = grow;
    return o;
}

// Shorthand for an absent width or height in a SizeProposal.
constexpr std::optional<double> none = std::nullopt;

// ---------------------------------------------------------------------------
// Shared rules.

TEST(LayoutChildren, TransparentNodesAreReplacedByTheirChildrenAtAnyDepth) {
    FakeContext cx;
    NodeId a = cx.rigid(1, 1), b = cx.rigid(2, 2), c = cx.rigid(3, 3);
    // inner is nested inside outer, so flattening must recurse two levels to reach b.
    NodeId inner = cx.group({b}, transparent());
    NodeId outer = cx.group({inner, c}, transparent());
    NodeId empty = cx.group({}, transparent());
    // The empty transparent group contributes nothing, and the order of the children is kept: a,
    // then outer's b and c.
    EXPECT_EQ(layout::collect_children(cx, {a, outer, empty}), (std::vector<NodeId>{a, b, c}));
    // A stale child is an ordinary (non-transparent) child with no size.
    NodeId stale{7, 999};
    EXPECT_EQ(layout::collect_children(cx, {stale}), (std::vector<NodeId>{stale}));
}

TEST(LayoutChildren, EmptyNodesMeasureZeroUnderContentLayouts) {
    const std::vector<std::pair<const char*, LayoutRef>> layouts = {
        {"row", std::make_shared<StackLayout>(10, 0, true)},
        {"grid", std::make_shared<layout::GridLayout>(4, 4, 0)},
        {"flow grid", std::make_shared<layout::FlowGridLayout>(4, 4, 0, false)},
        {"pass-through", std::make_shared<PassThroughLayout>()},
        {"fill-bounds", std::make_shared<FillBoundsLayout>()},
        {"cell-centre", std::make_shared<CellCentreLayout>()},
        {"list cell", std::make_shared<ListCellLayout>(Insets{8, 16, 8, 16}, 44)},
        {"maximum width", std::make_shared<MaxWidthLayout>(100)},
        {"overlay", std::make_shared<OverlayLayout>(0, 4)},
    };
    for (auto& [name, l] : layouts) {
        FakeContext cx;
        // Each layout is given a 300x200 offer, and with no children every one of them answers
        // 0x0.
        EXPECT_EQ(l->measure(cx, {}, SizeProposal{300.0, 200.0}), (Size{0, 0})) << name;
    }
    FakeContext cx;
    EXPECT_EQ(MinWidthLayout(120).measure(cx, {}, {}), (Size{120, 0}));
    // Without a child, the insets alone give the size: the second and fourth fields make the width
    // (2+4=6) and the first and third make the height (1+3=4).
    EXPECT_EQ(PaddingLayout(Insets{1, 2, 3, 4}).measure(cx, {}, {}), (Size{6, 4}));
}

TEST(LayoutChildren, FiniteRectKeepsWhatTheToolkitCanTake) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    struct Case {
        Rect in, out;
    };
    // NaN and infinite coordinates become 0, and so does a negative width such as -3; negative
    // finite positions are kept.
    const Case cases[] = {
        {{1, 2, 3, 4}, {1, 2, 3, 4}},
        {{-5, -6, 3, 4}, {-5, -6, 3, 4}},  // positions may be negative
        {{nan, inf, -3, nan}, {0, 0, 0, 0}},
        {{-inf, 1, inf, -inf}, {0, 1, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(layout::finite_rect(c.in), c.out);
}

// ---------------------------------------------------------------------------
// Stack.

TEST(StackLayoutTest, MeasurePassesShrinkAndShare) {
    struct Case {
        const char* name;
        bool horizontal;
        double spacing;
        std::function<std::vector<NodeId>(FakeContext&)> children;
        SizeProposal proposal;
        Size expected;
    };
    // First case: 50+60+70 plus two gaps of 10 is 200 against an offer of 150, and the 50 excess
    // is taken from the last child, so 70 shrinks to 20. With no main offer, a spacer counts as 0,
    // giving 40+0+60=100. A row with no flexible child ignores a 300x50 offer and answers
    // 40+5+60=105 wide by the tallest child, 20.
    const std::vector<Case> cases = {
        {"row shrinks the last child", true, 10,
         [](FakeContext& cx) { return std::vector{cx.shrinking(50, 10), cx.shrinking(60, 10), cx.shrinking(70, 10)}; },
         {150.0, none}, {150, 10}},
        {"row with spacer takes the offer", true, 0,
         [](FakeContext& cx) { return std::vector{cx.rigid(40, 10), cx.rigid(0, 0, spacer()), cx.rigid(60, 10)}; },
         {300.0, none}, {300, 10}},
        {"row with spacer unconstrained", true, 0,
         [](FakeContext& cx) { return std::vector{cx.rigid(40, 10), cx.rigid(0, 0, spacer()), cx.rigid(60, 10)}; },
         {}, {100, 10}},
        {"row without flexible child answers its content", true, 5,
         [](FakeContext& cx) { return std::vector{cx.rigid(40, 10), cx.rigid(60, 20)}; }, {300.0, 50.0}, {105, 20}},
        {"column growing across claims the offered width", false, 0,
         [](FakeContext& cx) { return std::vector{cx.rigid(40, 10), cx.rigid(60, 10, grows_h())}; },
         {320.0, none}, {320, 20}},
        {"column without cross growth answers its widest child", false, 0,
         [](FakeContext& cx) { return std::vector{cx.rigid(40, 10), cx.rigid(60, 10)}; }, {320.0, none}, {60, 20}},
        {"row growing across claims the offered height", true, 0,
         [](FakeContext& cx) { return std::vector{cx.rigid(40, 10, grows_v())}; }, {none, 90.0}, {40, 90}},
        {"cross growth without a cross offer keeps the content", true, 0,
         [](FakeContext& cx) { return std::vector{cx.rigid(40, 10, grows_v())}; }, {}, {40, 10}},
    };
    for (const Case& c : cases) {
        FakeContext cx;
        auto kids = c.children(cx);
        StackLayout s(c.spacing, 0, c.horizontal);
        EXPECT_EQ(s.measure(cx, kids, c.proposal), c.expected) << c.name;
    }
}

TEST(StackLayoutTest, ShrinkFallsOnLaterChildrenAndFittingChildrenAreMeasuredOnce) {
    FakeContext cx;
    NodeId a = cx.shrinking(50, 10), b = cx.shrinking(60, 10), c = cx.shrinking(70, 10);
    // c is measured first with no offer and then again with the 20 left over once a, b and two
    // gaps are taken from 150.
    auto sizes = layout::stack_measure(true, cx, 10, {a, b, c}, SizeProposal{150.0, none});
    EXPECT_EQ(sizes, (std::vector<Size>{{50, 10}, {60, 10}, {20, 10}}));
    EXPECT_EQ(cx.proposals_to(a).size(), 1u);
    EXPECT_EQ(cx.proposals_to(b).size(), 1u);
    EXPECT_EQ(cx.proposals_to(c), (std::vector<SizeProposal>{{none, none}, {20.0, none}}));

    FakeContext fit;
    std::vector<NodeId> kids{fit.shrinking(50, 10), fit.shrinking(60, 10), fit.shrinking(70, 10)};
    // 50+60+70+2*10 is exactly 200, so nothing shrinks and each child is measured only once.
    layout::stack_measure(true, fit, 10, kids, SizeProposal{200.0, none});
    EXPECT_EQ(fit.measured.size(), 3u) << "children that fit exactly are not measured again";
}

TEST(StackLayoutTest, SpacersAndFlexibleChildrenShareWhatIsLeft) {
    FakeContext cx;
    NodeId fixed = cx.rigid(30, 10), s1 = cx.rigid(0, 0, spacer()), flex = cx.taking(5, 10, grows_h()),
           s2 = cx.rigid(0, 0, spacer());
    // Of the 120 offered, 30 goes to the fixed child and the remaining 90 is split three ways:
    // each spacer gets 30, and the flexible child is offered 30 along with the 40 offered across.
    auto sizes = layout::stack_measure(true, cx, 0, {fixed, s1, flex, s2}, SizeProposal{120.0, 40.0});
    EXPECT_EQ(sizes[1], (Size{30, 0}));
    EXPECT_EQ(sizes[3], (Size{30, 0}));
    EXPECT_EQ(cx.proposals_to(flex), (std::vector<SizeProposal>{{30.0, 40.0}}));
    EXPECT_TRUE(cx.proposals_to(s1).empty()) << "spacers are never measured";

    // Without a main offer spacers are empty and flexible children unconstrained.
    FakeContext free;
    NodeId sp = free.rigid(0, 0, spacer()), fl = free.taking(5, 10, grows_h());
    sizes = layout::stack_measure(true, free, 0, {sp, fl}, SizeProposal{none, 40.0});
    // With no main offer, the taking child answers its own width of 5 and takes the 40 offered
    // across.
    EXPECT_EQ(sizes, (std::vector<Size>{{0, 0}, {5, 40}}));
}

TEST(StackLayoutTest, ColumnChildTakingTheRemainingHeight) {
    struct Case {
        std::optional<double> height;
        SizeProposal expected;
    };
    // 400 minus the heights 100 and 50 and two gaps of 8 leaves 234 to offer; with no height
    // offered, the child is offered nothing in either direction.
    const Case cases[] = {{400.0, {none, 234.0}}, {none, {none, none}}};
    for (const Case& c : cases) {
        FakeContext cx;
        NodeId a = cx.rigid(10, 100), rest = cx.taking(10, 20, remaining()), b = cx.rigid(10, 50);
        layout::stack_measure(false, cx, 8, {a, rest, b}, SizeProposal{none, c.height});
        EXPECT_EQ(cx.proposals_to(rest), (std::vector<SizeProposal>{c.expected}));
    }
}

TEST(StackLayoutTest, PlacementFollowsTheAlignment) {
    struct Case {
        const char* name;
        std::uint8_t alignment;
        bool horizontal;
        Rect bounds;
        std::vector<Rect> expected;
    };
    // Children: 40x20 and 60x10 (row) or the same in a column.
    const std::vector<Case> cases = {
        {"row start", 0, true, {0, 0, 200, 40}, {{0, 0, 40, 20}, {50, 0, 60, 10}}},
        {"row centre", 1, true, {0, 0, 200, 40}, {{0, 10, 40, 20}, {50, 15, 60, 10}}},
        {"row end", 2, true, {0, 0, 200, 40}, {{0, 20, 40, 20}, {50, 30, 60, 10}}},
        {"row baseline without baselines centres", 3, true, {0, 0, 200, 40}, {{0, 10, 40, 20}, {50, 15, 60, 10}}},
        {"column centre", 1, false, {0, 0, 100, 200}, {{30, 0, 40, 20}, {20, 30, 60, 10}}},
        {"column treats baseline as centre", 3, false, {0, 0, 100, 200}, {{30, 0, 40, 20}, {20, 30, 60, 10}}},
        {"end never goes negative", 2, true, {0, 0, 200, 5}, {{0, 0, 40, 20}, {50, 0, 60, 10}}},
    };
    for (const Case& c : cases) {
        FakeContext cx;
        NodeId a = cx.rigid(40, 20), b = cx.rigid(60, 10);
        StackLayout(10, c.alignment, c.horizontal).place(cx, {a, b}, c.bounds);
        EXPECT_EQ(cx.rect_of(a), c.expected[0]) << c.name;
        EXPECT_EQ(cx.rect_of(b), c.expected[1]) << c.name;
    }
}

TEST(StackLayoutTest, BaselineRowAlignsTextAndGrowsToAscentPlusDescent) {
    FakeContext cx;
    // a has baseline 15 in a height of 20, b has baseline 20 in 30, and c has no baseline.
    NodeId a = cx.rigid(10, 20, {}, 15.0), b = cx.rigid(10, 30, {}, 20.0), c = cx.rigid(10, 10);
    StackLayout row(0, 3, true);
    // The height is the largest ascent (20, from b) plus the largest descent (10, also from b),
    // which gives 30.
    EXPECT_EQ(row.measure(cx, {a, b}, {}), (Size{20, 30}));
    row.place(cx, {a, b, c}, Rect{0, 0, 30, 30});
    // Both children share the baseline at 20, so a sits at 20-15=5 and b at 0; c is centred at
    // (30-10)/2.
    EXPECT_EQ(cx.rect_of(a)->y, 5);
    EXPECT_EQ(cx.rect_of(b)->y, 0);
    EXPECT_EQ(cx.rect_of(c)->y, 10) << "a child without a baseline is centred";

    // Ascent and descent of different children can exceed every child's height.
    FakeContext deep;
    NodeId tall_top = deep.rigid(10, 20, {}, 18.0), tall_bottom = deep.rigid(10, 20, {}, 2.0);
    // The ascent of 18 comes from one child and the descent of 18 (20-2) from the other, so the
    // row is 36 high, taller than either child.
    EXPECT_EQ(row.measure(deep, {tall_top, tall_bottom}, {}).height, 36);

    EXPECT_EQ(row.baseline(cx, {a, b, c}, 30, 30), 20.0);
    StackLayout column(4, 0, false);
    // The column takes the baseline of the first child that has one, a, offset by everything above
    // it: c's height of 10 plus the gap of 4 gives 10+4+15. c alone has no baseline.
    EXPECT_EQ(column.baseline(cx, {c, a, b}, 30, 100), 10 + 4 + 15.0);
    EXPECT_EQ(column.baseline(cx, {c}, 30, 100), std::nullopt);
}

TEST(StackLayoutTest, OverflowIsReportedOnlyBeyondHalfAPoint) {
    struct Case {
        double content, bound;
        int reports;
    };
    // An excess of 0.4 is not reported and 0.6 is. Bounds of 0.5 or 0 report nothing, even for
    // wider content.
    const Case cases[] = {{100.4, 100, 0}, {100.6, 100, 1}, {100.6, 0.5, 0}, {50, 0, 0}};
    for (const Case& c : cases) {
        FakeContext cx;
        NodeId a = cx.rigid(c.content, 10);
        StackLayout(0, 0, true).place(cx, {a}, Rect{0, 0, c.bound, 10});
        EXPECT_EQ(cx.overflows, c.reports) << c.content << " in " << c.bound;
    }
}

TEST(StackLayoutTest, RightToLeftMirrorsThroughTheContext) {
    FakeContext cx;
    cx.rtl = true;
    cx.width = 300;
    NodeId a = cx.rigid(50, 10);
    cx.place_child(a, Rect{10, 0, 50, 10});
    // When mirrored within a 300 wide parent, x becomes 300-10-50=240.
    EXPECT_EQ(cx.rect_of(a)->x, 240);
    cx.clear();
    cx.place_child_unmirrored(a, Rect{10, 0, 50, 10});
    EXPECT_EQ(cx.rect_of(a)->x, 10);
    cx.clear();
    StackLayout(0, 0, true).place(cx, {a}, Rect{0, 0, 300, 10});
    // Start alignment at x 0 is mirrored to 300-0-50=250.
    EXPECT_EQ(cx.rect_of(a)->x, 250) << "a row starts at the right edge";
}

// ---------------------------------------------------------------------------
// Flow grid.

TEST(FlowGridTest, WrappingLinesAndUniformColumns) {
    struct Case {
        const char* name;
        bool uniform;
        std::vector<double> widths;
        std::vector<std::uint8_t> growing;
        std::optional<double> width;
        std::vector<ColumnLine> lines;
        double column_width;  // uniform only
    };
    // Each line is a half-open range of child indices. With spacing 10, 100+10+100+10+100 is 320,
    // so 310 forces a wrap and 320 fits exactly, while a 400 wide child sits alone on its line. In
    // uniform mode every column takes the widest width, 120: 3*120+20=380 fits in 400, and
    // 2*120+10=250 fits in 250. With a growing child the two columns widen to fill the line,
    // (300-10)/2=145. When the offer is narrower than the widest child, the columns shrink to 90
    // with one child per line.
    const std::vector<Case> cases = {
        {"third child wraps", false, {100, 100, 100}, {}, 310.0, {{0, 2, 10}, {2, 3, 10}}, 0},
        {"all on one line", false, {100, 100, 100}, {}, 320.0, {{0, 3, 10}}, 0},
        {"wide child alone", false, {50, 400, 50}, {}, 300.0, {{0, 1, 10}, {1, 2, 10}, {2, 3, 10}}, 0},
        {"no width: one line", false, {100, 100, 100}, {}, none, {{0, 3, 10}}, 0},
        {"uniform three columns", true, {80, 120, 100}, {}, 400.0, {{0, 3, 10}}, 120},
        {"uniform two columns", true, {80, 120, 100}, {}, 250.0, {{0, 2, 10}, {2, 3, 10}}, 120},
        {"uniform growing", true, {80, 120, 100}, {0, 1, 0}, 300.0, {{0, 2, 10}, {2, 3, 10}}, 145},
        {"uniform without width", true, {80, 120, 100}, {}, none, {{0, 3, 10}}, 120},
        {"uniform narrower than widest", true, {80, 120, 100}, {}, 90.0, {{0, 1, 10}, {1, 2, 10}, {2, 3, 10}}, 90},
    };
    for (const Case& c : cases) {
        FakeContext cx;
        std::vector<NodeId> kids;
        for (std::size_t i = 0; i < c.widths.size(); ++i)
            kids.push_back(cx.taking(c.widths[i], 10, (i < c.growing.size() && c.growing[i]) ? grows_h() : LayoutOptions{}));
        ColumnFit fit = layout::adaptive_columns(c.uniform, cx, kids, 10, c.width);
        EXPECT_EQ(fit.lines, c.lines) << c.name;
        for (std::size_t i = 0; i < kids.size(); ++i)
            EXPECT_EQ(fit.sizes[i].width, c.uniform ? c.column_width : c.widths[i]) << c.name;
    }
}

TEST(FlowGridTest, MeasureAndPlace) {
    FakeContext cx;
    NodeId a = cx.rigid(100, 10), b = cx.rigid(100, 30), c = cx.rigid(100, 20);
    layout::FlowGridLayout flow(10, 5, 1, false);
    // Unconstrained, all three children go on one line: 3*100+2*10=320 wide by the tallest child,
    // 30. At 210, a and b fill one line (100+10+100), and c wraps below a 5 gap, giving a height
    // of 30+5+20.
    EXPECT_EQ(flow.measure(cx, {a, b, c}, SizeProposal{500.0, none}), (Size{500, 30})) << "answers the offered width";
    EXPECT_EQ(flow.measure(cx, {a, b, c}, {}), (Size{320, 30}));
    EXPECT_EQ(flow.measure(cx, {a, b, c}, SizeProposal{210.0, none}), (Size{210, 30 + 5 + 20}));
    flow.place(cx, {a, b, c}, Rect{0, 0, 210, 55});
    // a is centred in a 30 high line: (30-10)/2=10. c starts at 30+5=35.
    EXPECT_EQ(cx.rect_of(a), (Rect{0, 10, 100, 10})) << "centred in its line";
    EXPECT_EQ(cx.rect_of(b), (Rect{110, 0, 100, 30}));
    EXPECT_EQ(cx.rect_of(c), (Rect{0, 35, 100, 20}));

    // Uniform columns without a width: every child at the widest natural width.
    FakeContext u;
    NodeId x = u.taking(80, 10), y = u.taking(120, 10);
    layout::FlowGridLayout uniform(10, 0, 0, true);
    EXPECT_EQ(uniform.measure(u, {x, y}, {}), (Size{250, 10}));
    // x is measured again at the widest natural width, 120, and the two columns give
    // 120+10+120=250.
    EXPECT_EQ(u.proposals_to(x).back(), (SizeProposal{120.0, none}));
}

// ---------------------------------------------------------------------------
// Grid.

struct GridFixture {
    // rows holds the grid's direct children: row() wraps its cells in a group marked as a grid
    // row, and a node pushed in directly is a full-width child.
    FakeContext cx;
    std::vector<NodeId> rows;
    NodeId row(std::vector<NodeId> cells, std::uint8_t alignment = 255) {
        NodeId r = cx.group(std::move(cells), row_of(alignment));
        rows.push_back(r);
        return r;
    }
};

TEST(GridLayoutTest, ColumnWidthsFromCellsSpansAndFlexibleColumns) {
    struct Case {
        const char* name;
        std::function<void(GridFixture&)> build;
        SizeProposal proposal;
        std::vector<double> widths;
        double width;
    };
    // Columns are spaced 10 apart. In the first case, 100+10+50=160 is 40 short of the 200 span,
    // and the 40 is split evenly to give 120 and 70. When the second column is flexible it takes
    // all 40 (90), or the whole rest of a 400 offer (400-100-10=290). A full-width child of 150
    // raises the grid width but leaves the columns at 30. A spacer cell makes a column 0 wide,
    // giving 0+10+40=50.
    const std::vector<Case> cases = {
        {"spanning cell spreads its excess",
         [](GridFixture& g) {
             g.row({g.cx.taking(100, 10), g.cx.taking(50, 10)});
             g.row({g.cx.taking(200, 10, span(2))});
         },
         {}, {120, 70}, 200},
        {"excess goes to the flexible column",
         [](GridFixture& g) {
             g.row({g.cx.taking(100, 10), g.cx.taking(50, 10, grows_h())});
             g.row({g.cx.taking(200, 10, span(2))});
         },
         {}, {100, 90}, 200},
        {"flexible column takes the offered width",
         [](GridFixture& g) { g.row({g.cx.taking(100, 10), g.cx.taking(50, 10, grows_h())}); },
         {400.0, none}, {100, 290}, 400},
        {"full-width child sets a minimum width",
         [](GridFixture& g) {
             g.row({g.cx.taking(30, 10), g.cx.taking(30, 10)});
             g.rows.push_back(g.cx.taking(150, 10));
         },
         {400.0, none}, {30, 30}, 150},
        {"growing full-width child takes the offer",
         [](GridFixture& g) {
             g.row({g.cx.taking(30, 10)});
             g.rows.push_back(g.cx.taking(10, 10, grows_h()));
         },
         {400.0, none}, {30}, 400},
        {"spacer cells count for columns only",
         [](GridFixture& g) { g.row({g.cx.rigid(500, 500, spacer()), g.cx.taking(40, 10)}); },
         {}, {0, 40}, 50},
    };
    for (const Case& c : cases) {
        GridFixture g;
        c.build(g);
        GridPlan plan = layout::grid_place(g.cx, g.rows, c.proposal, 0, 10);
        EXPECT_EQ(plan.column_widths, c.widths) << c.name;
        EXPECT_EQ(plan.width, c.width) << c.name;
    }
}

TEST(GridLayoutTest, FullWidthChildSpansEveryColumn) {
    GridFixture g;
    g.row({g.cx.taking(10, 10), g.cx.taking(10, 10, span(3))});
    NodeId full = g.cx.taking(10, 10);
    g.rows.push_back(full);
    // The first row has 1+3=4 columns, so the full-width row is one cell spanning all 4 and keeps
    // the default alignment of 255.
    GridPlan plan = layout::grid_place(g.cx, g.rows, {}, 0, 0);
    ASSERT_EQ(plan.rows.size(), 2u);
    EXPECT_TRUE(plan.rows[1].full_width);
    EXPECT_EQ(plan.rows[1].cells[0].span, 4u);
    EXPECT_EQ(plan.rows[1].alignment, 255);
}

TEST(GridLayoutTest, GrowingRowsShareTheExtraHeight) {
    struct Case {
        int growing;
        std::optional<double> height;
        std::vector<double> heights;
    };
    // Rows are 20 high and spaced 10 apart. With one growing row, 200-10-20-20=150 extra goes to
    // it (170). With two growing rows, 200-10=190 is split evenly (95 each). With no height
    // offered, or no growing row, the rows stay at 20.
    const Case cases[] = {{1, 200.0, {170, 20}}, {2, 200.0, {95, 95}}, {2, none, {20, 20}}, {0, 200.0, {20, 20}}};
    for (const Case& c : cases) {
        GridFixture g;
        g.row({g.cx.taking(10, 20, c.growing >= 1 ? grows_v() : LayoutOptions{})});
        g.row({g.cx.taking(10, 20, c.growing >= 2 ? grows_v() : LayoutOptions{})});
        GridPlan plan = layout::grid_place(g.cx, g.rows, SizeProposal{none, c.height}, 10, 0);
        EXPECT_EQ(plan.row_heights, c.heights) << c.growing;
        if (c.height && c.growing) {
            EXPECT_EQ(plan.height, *c.height);
        }
    }
}

TEST(GridLayoutTest, PlacementUsesCellRowAndGridAlignment) {
    struct Case {
        const char* name;
        std::uint8_t cell_alignment, row_alignment, grid_alignment;
        Rect expected;  // small cell 20x10 in a 100x40 area
    };
    // The cases fit cell alignment = 3*vertical + horizontal, running from 0 (top leading) to 8
    // (bottom trailing). The small cell's area is column 0 (100 wide, set by wide) by row 0 (40
    // high, set by tall). A cell alignment of 255 falls back to the row's alignment for the
    // vertical position, and then to the grid's; a baseline row (3) centres vertically.
    const std::vector<Case> cases = {
        {"cell bottom trailing", 8, 255, 0, {80, 30, 20, 10}},
        {"cell centre", 4, 255, 0, {40, 15, 20, 10}},
        {"row end, grid trailing", 255, 2, 2, {80, 30, 20, 10}},
        {"row baseline counts as centre", 255, 3, 0, {0, 15, 20, 10}},
        {"grid alignment alone", 255, 255, 7, {40, 30, 20, 10}},
    };
    for (const Case& c : cases) {
        GridFixture g;
        LayoutOptions o;
        o.cell_alignment = c.cell_alignment;
        LayoutOptions top_leading;
        top_leading.cell_alignment = 0;
        NodeId small = g.cx.rigid(20, 10, o);
        NodeId tall = g.cx.rigid(10, 40, top_leading);
        NodeId wide = g.cx.rigid(100, 5, top_leading);
        g.row({small, tall}, c.row_alignment);
        g.row({wide});
        // The columns are 100 and 10 wide, and the rows 40 and 5 high, so the grid exactly fills
        // 110x45.
        layout::GridLayout(0, 0, c.grid_alignment).place(g.cx, g.rows, Rect{0, 0, 110, 45});
        EXPECT_EQ(g.cx.rect_of(small), c.expected) << c.name;
        EXPECT_EQ(g.cx.rect_of(tall), (Rect{100, 0, 10, 40})) << c.name;
        EXPECT_EQ(g.cx.rect_of(wide), (Rect{0, 40, 100, 5})) << c.name;
    }
}

TEST(GridLayoutTest, PlacesCellsNotRowsAndSkipsSpacers) {
    GridFixture g;
    NodeId a = g.cx.taking(100, 10), sp = g.cx.rigid(30, 30, spacer()), b = g.cx.taking(50, 10, grows_h());
    NodeId row = g.row({a, sp, b});
    layout::GridLayout(0, 10, 0).place(g.cx, g.rows, Rect{0, 0, 300, 10});
    EXPECT_EQ(g.cx.rect_of(a), (Rect{0, 0, 100, 10}));
    // The spacer's column is 0 wide, so b starts at 100+10+0+10=120 and, being flexible, takes the
    // remaining 300-120=180.
    EXPECT_EQ(g.cx.rect_of(b), (Rect{120, 0, 180, 10}));
    // Only cells are placed: the spacer and the row group itself get no rect.
    EXPECT_FALSE(g.cx.rect_of(sp));
    EXPECT_FALSE(g.cx.rect_of(row));
    EXPECT_TRUE(g.cx.proposals_to(sp).empty());
    // Each cell measured at most twice per plan.
    EXPECT_LE(g.cx.proposals_to(a).size(), 2u);
    EXPECT_EQ(layout::GridLayout(0, 0, 0).measure(g.cx, {}, SizeProposal{100.0, 100.0}), (Size{0, 0}));
}

// ---------------------------------------------------------------------------
// Single-child layouts.

TEST(SingleChildLayoutTest, MeasureAndPlaceTable) {
    struct Case {
        const char* name;
        LayoutRef layout;
        std::function<NodeId(FakeContext&)> child;
        SizeProposal proposal;
        Size measured;
        Rect bounds;
        Rect placed;
    };
    // A rigid child answers its own size; the taking child in the frame case answers the size it
    // is offered.
    auto rigid = [](double w, double h) { return [=](FakeContext& cx) { return cx.rigid(w, h); }; };
    auto taking = [](double w, double h) { return [=](FakeContext& cx) { return cx.taking(w, h); }; };
    // A list cell adds 16 on each side and 8 above and below, with a 44 minimum: 120+32=152 wide,
    // and max(20+16, 44)=44 high, or 40+16=56 for taller content. Its content is centred in the
    // bounds: y=(44-20)/2=12, or (44-40)/2=2. Aspect 2.0 fits the largest 2:1 box in the offer: a
    // 300x100 offer gives 200x100, and 100x100 gives 100x50. Each aspect case is placed to fill
    // its bounds.
    const std::vector<Case> cases = {
        {"pass-through", std::make_shared<PassThroughLayout>(), rigid(120, 40), {}, {120, 40}, {0, 0, 400, 300}, {0, 0, 120, 40}},
        {"fill-bounds", std::make_shared<FillBoundsLayout>(), rigid(120, 40), {}, {120, 40}, {0, 0, 400, 300}, {0, 0, 400, 300}},
        {"cell-centre short", std::make_shared<CellCentreLayout>(), rigid(50, 20), {}, {50, 20}, {0, 0, 300, 44}, {0, 12, 300, 20}},
        {"cell-centre tall", std::make_shared<CellCentreLayout>(), rigid(50, 60), {}, {50, 60}, {0, 0, 300, 44}, {0, 0, 300, 44}},
        {"list cell", std::make_shared<ListCellLayout>(Insets{8, 16, 8, 16}, 44), rigid(120, 20), {}, {152, 44}, {0, 0, 300, 44}, {16, 12, 268, 20}},
        {"list cell content taller than inner", std::make_shared<ListCellLayout>(Insets{8, 16, 8, 16}, 44), rigid(120, 40), {}, {152, 56}, {0, 0, 300, 44}, {16, 2, 268, 40}},
        {"padding", std::make_shared<PaddingLayout>(Insets::all(10)), rigid(100, 50), {}, {120, 70}, {0, 0, 120, 70}, {10, 10, 100, 50}},
        {"fill width", std::make_shared<FillLayout>(1, 0), rigid(100, 50), {300.0, 200.0}, {300, 50}, {0, 0, 300, 200}, {0, 0, 300, 50}},
        {"frame width only", std::make_shared<FrameLayout>(200.0, std::nullopt), taking(10, 30), {none, 100.0}, {200, 100}, {0, 0, 200, 100}, {0, 0, 200, 100}},
        {"maximum width caps", std::make_shared<MaxWidthLayout>(400), rigid(500, 20), {}, {400, 20}, {0, 0, 600, 20}, {0, 0, 400, 20}},
        {"minimum width raises", std::make_shared<MinWidthLayout>(120), rigid(50, 20), {}, {120, 20}, {0, 0, 100, 20}, {0, 0, 120, 20}},
        {"aspect wide offer", std::make_shared<AspectLayout>(2.0), rigid(1, 1), {300.0, 100.0}, {200, 100}, {0, 0, 80, 40}, {0, 0, 80, 40}},
        {"aspect tall offer", std::make_shared<AspectLayout>(2.0), rigid(1, 1), {100.0, 100.0}, {100, 50}, {0, 0, 80, 40}, {0, 0, 80, 40}},
        {"aspect width only", std::make_shared<AspectLayout>(2.0), rigid(1, 1), {80.0, none}, {80, 40}, {0, 0, 80, 40}, {0, 0, 80, 40}},
        {"aspect height only", std::make_shared<AspectLayout>(2.0), rigid(1, 1), {none, 30.0}, {60, 30}, {0, 0, 80, 40}, {0, 0, 80, 40}},
    };
    for (const Case& c : cases) {
        FakeContext cx;
        NodeId child = c.child(cx);
        EXPECT_EQ(c.layout->measure(cx, {child}, c.proposal), c.measured) << c.name;
        c.layout->place(cx, {child}, c.bounds);
        EXPECT_EQ(cx.rect_of(child), c.placed) << c.name;
    }
}

TEST(SingleChildLayoutTest, OffersToTheChild) {
    struct Case {
        const char* name;
        LayoutRef layout;
        SizeProposal proposal;
        SizeProposal offered;
    };
    // Padding of 10 on each side leaves 15-20 of the offer, which is clamped to 0. The list cell
    // offers 300-32=268 by 44-16=28.
    const std::vector<Case> cases = {
        {"padding never offers a negative width", std::make_shared<PaddingLayout>(Insets::all(10)), {15.0, none}, {0.0, none}},
        {"frame fills in its own width", std::make_shared<FrameLayout>(200.0, std::nullopt), {none, 100.0}, {200.0, 100.0}},
        {"maximum width offers its limit when unconstrained", std::make_shared<MaxWidthLayout>(400), {}, {400.0, none}},
        {"maximum width offers the smaller", std::make_shared<MaxWidthLayout>(400), {300.0, 10.0}, {300.0, 10.0}},
        {"minimum width keeps an absent width absent", std::make_shared<MinWidthLayout>(120), {}, {none, none}},
        {"minimum width raises the offer", std::make_shared<MinWidthLayout>(120), {100.0, none}, {120.0, none}},
        {"list cell takes its insets off", std::make_shared<ListCellLayout>(Insets{8, 16, 8, 16}, 44), {300.0, 44.0}, {268.0, 28.0}},
    };
    for (const Case& c : cases) {
        FakeContext cx;
        NodeId child = cx.rigid(10, 10);
        c.layout->measure(cx, {child}, c.proposal);
        EXPECT_EQ(cx.proposals_to(child), (std::vector<SizeProposal>{c.offered})) << c.name;
    }
}

TEST(SingleChildLayoutTest, EdgeToEdgeContentDropsVerticalInsetsDownEightNodes) {
    ListCellLayout cell(Insets{8, 16, 8, 16}, 44);
    struct Case {
        const char* name;
        int wrappers;  // single-child nodes above the content
        bool flagged;
        double height;
    };
    // Eight nodes are examined: the content plus up to seven wrappers. A flag that is seen drops
    // both the vertical insets and the 44 minimum, leaving 36. Otherwise the height is 36+16=52.
    const Case cases[] = {
        {"flag on the content", 0, true, 36},
        {"flag on the eighth node examined", 7, true, 36},
        {"flag on the ninth node is not seen", 8, true, 36 + 16},
        {"no flag: insets and minimum height", 0, false, 36 + 16},
    };
    for (const Case& c : cases) {
        FakeContext cx;
        NodeId top = cx.rigid(100, 36, c.flagged ? edge() : LayoutOptions{});
        for (int i = 0; i < c.wrappers; ++i)
            top = cx.add(FakeContext::Child{[](const SizeProposal&) { return Size{100, 36}; }, {}, {top}, std::nullopt});
        EXPECT_EQ(cell.measure(cx, {top}, {}).height, c.height) << c.name;
        if (c.height == 36) {
            cell.place(cx, {top}, Rect{0, 0, 300, 36});
            EXPECT_EQ(cx.rect_of(top), (Rect{16, 0, 268, 36})) << c.name;
        }
    }
    // Leading and trailing stay with an edge-to-edge child.
    FakeContext cx;
    NodeId flagged = cx.rigid(100, 36, edge());
    // 100 plus the 16 inset on each side gives 132.
    EXPECT_EQ(cell.measure(cx, {flagged}, {}).width, 132);
}

TEST(SingleChildLayoutTest, AspectWithAnUnusableRatioAnswersTheNativeSize) {
    const double bad[] = {0.0, -2.0, std::numeric_limits<double>::infinity(), std::nan("")};
    for (double ratio : bad) {
        FakeContext cx;
        cx.native = Size{64, 48};
        // For each unusable ratio, the native size is asked for once with the offer, and that size
        // is returned unchanged.
        Size s = AspectLayout(ratio).measure(cx, {}, SizeProposal{300.0, 100.0});
        EXPECT_EQ(s, (Size{64, 48})) << ratio;
        EXPECT_EQ(cx.native_asked, (std::vector<SizeProposal>{{300.0, 100.0}})) << ratio;
    }
    FakeContext cx;
    cx.native = Size{64, 48};
    EXPECT_EQ(AspectLayout(2.0).measure(cx, {}, {}), (Size{64, 48})) << "no offer: the image's own size";
}

TEST(SingleChildLayoutTest, BaselinesOfWrappers) {
    FakeContext cx;
    NodeId child = cx.rigid(10, 20, {}, 14.0);
    // Padding adds its top inset to the child's baseline (6+14=20). Fill-bounds passes the
    // baseline through unchanged, and pass-through reports none.
    EXPECT_EQ(PaddingLayout(Insets{6, 0, 0, 0}).baseline(cx, {child}, 100, 100), 20.0);
    EXPECT_EQ(FillBoundsLayout().baseline(cx, {child}, 100, 100), 14.0);
    EXPECT_EQ(PassThroughLayout().baseline(cx, {child}, 100, 100), std::nullopt);
    EXPECT_EQ(ListCellLayout(Insets::all(8), 0).baseline(cx, {child}, 100, 100), 14.0) << "insets are not added";
    NodeId plain = cx.rigid(10, 20);
    EXPECT_EQ(PaddingLayout(Insets{6, 0, 0, 0}).baseline(cx, {plain}, 100, 100), std::nullopt);
}

// ---------------------------------------------------------------------------
// Scroll, overlay, split, cover, sheet.

TEST(ScrollLayoutTest, ContentAndContentSize) {
    struct Case {
        const char* name;
        bool horizontal;
        double bar;
        Size content;
        Rect bounds;
        Rect placed;
    };
    // The content gets at least the bounds' size in both directions. An overflowing vertical child
    // is narrowed by the 12 wide bar to 288 and measured again at that width, while content that
    // fits ignores the bar. The size reported to the context equals the placed size.
    const std::vector<Case> cases = {
        {"tall content", false, 0, {300, 1000}, {0, 0, 300, 400}, {0, 0, 300, 1000}},
        {"short content fills", false, 0, {300, 200}, {0, 0, 300, 400}, {0, 0, 300, 400}},
        {"horizontal", true, 0, {900, 50}, {0, 0, 300, 80}, {0, 0, 900, 80}},
        {"scroll bar narrows overflowing content", false, 12, {300, 1000}, {0, 0, 300, 400}, {0, 0, 288, 1000}},
        {"scroll bar ignored without overflow", false, 12, {300, 200}, {0, 0, 300, 400}, {0, 0, 300, 400}},
    };
    for (const Case& c : cases) {
        FakeContext cx;
        cx.bar = c.bar;
        NodeId content = c.horizontal ? cx.taking(c.content.width, c.content.height)
                                      : cx.add(FakeContext::Child{[s = c.content](const SizeProposal& p) {
                                                                      return Size{p.width.value_or(s.width), s.height};
                                                                  },
                                                                  {}, {}, std::nullopt});
        layout::ScrollLayout(c.horizontal).place(cx, {content}, c.bounds);
        EXPECT_EQ(cx.rect_of(content), c.placed) << c.name;
        EXPECT_EQ(cx.content, (Size{c.placed.width, c.placed.height})) << c.name;
        if (c.bar > 0 && c.placed.width == 288) {
            EXPECT_EQ(cx.proposals_to(content).back(), (SizeProposal{288.0, none})) << c.name;
        }
    }
    FakeContext cx;
    NodeId content = cx.rigid(250, 700);
    layout::ScrollLayout vertical(false);
    EXPECT_EQ(vertical.measure(cx, {content}, {}), (Size{250, 700}));
    // With an offer, the scroll answers the full offer but lets the content's height stay
    // unconstrained.
    EXPECT_EQ(vertical.measure(cx, {content}, SizeProposal{320.0, 480.0}), (Size{320, 480}));
    EXPECT_EQ(cx.proposals_to(content).back(), (SizeProposal{320.0, none}));
}

TEST(OverlayLayoutTest, PositionsBySizeAndAlignment) {
    struct Case {
        std::uint8_t alignment;
        double child_w;
        Rect expected;
    };
    // Alignment 4 centres the child: (200-50)/2=75 and (100-20)/2=40. Alignment 8 puts it at the
    // bottom trailing corner (150, 80). A child wider than the bounds gets a negative x of -50,
    // which is not clamped.
    const Case cases[] = {{4, 50, {75, 40, 50, 20}}, {8, 50, {150, 80, 50, 20}}, {0, 50, {0, 0, 50, 20}},
                          {4, 300, {-50, 40, 300, 20}}};
    for (const Case& c : cases) {
        FakeContext cx;
        NodeId child = cx.rigid(c.child_w, 20);
        OverlayLayout(0, c.alignment).place(cx, {child}, Rect{0, 0, 200, 100});
        EXPECT_EQ(cx.rect_of(child), c.expected) << int(c.alignment) << " " << c.child_w;
    }
    FakeContext cx;
    NodeId first = cx.rigid(50, 20), second = cx.rigid(80, 10);
    EXPECT_EQ(OverlayLayout(1, 4).measure(cx, {first, second}, {}), (Size{50, 20}));
    // With a first argument of 1 the size follows the first child alone; with 0 it is the largest
    // width and height over both children.
    EXPECT_EQ(OverlayLayout(0, 4).measure(cx, {first, second}, {}), (Size{80, 20}));
}

TEST(SplitLayoutTest, WidthsByModeAndStoredSizes) {
    SplitState fresh = nav::new_split_state();
    EXPECT_EQ(*fresh.mode, 1);
    EXPECT_EQ(*fresh.sidebar_visible, 1);
    EXPECT_EQ(fresh.sidebar_width, 300.0);
    EXPECT_FALSE(*fresh.sidebar);
    EXPECT_FALSE(*fresh.pane);

    struct Case {
        const char* name;
        std::uint8_t mode;
        bool sidebar_visible;
        std::vector<double> widths;  // sidebar, pane, content, stored
    };
    // Side by side, content gets 659, one less than 1200-300-240; with the sidebar hidden it gets
    // 959. Collapsed, every pane takes the full 1200. The stored child keeps its stored 77x33 in
    // every mode.
    const std::vector<Case> cases = {
        {"side by side", 0, true, {300, 240, 659, 77}},
        {"sidebar hidden", 0, false, {300, 240, 959, 77}},
        {"collapsed", 1, true, {1200, 1200, 1200, 77}},
        {"panes at their widths", 2, true, {300, 240, 1200, 77}},
    };
    for (const Case& c : cases) {
        FakeContext cx;
        NodeId sidebar = cx.rigid(1, 1), pane = cx.rigid(1, 1), content = cx.rigid(1, 1), stored = cx.rigid(1, 1);
        // Stored sizes are keyed by the node's to_u64 value.
        SplitState s = nav::new_split_state({{stored.to_u64(), Size{77, 33}}});
        *s.mode = c.mode;
        *s.sidebar = sidebar;
        *s.pane = pane;
        *s.sidebar_visible = c.sidebar_visible;
        cx.rtl = true;  // the native split view mirrors; the layout never does
        cx.width = 1200;
        layout::SplitLayout(s).place(cx, {sidebar, pane, content, stored}, Rect{0, 0, 1200, 800});
        const NodeId order[] = {sidebar, pane, content, stored};
        for (std::size_t i = 0; i < 4; ++i) {
            const double h = i == 3 ? 33 : 800;
            EXPECT_EQ(cx.rect_of(order[i]), (Rect{0, 0, c.widths[i], h})) << c.name << " child " << i;
        }
    }
}

TEST(CoverLayoutTest, PlacesAtTheStoredSizeOnly) {
    FakeContext cx;
    NodeId child = cx.rigid(1, 1);
    auto size = layout::new_cover_size();
    layout::CoverLayout cover(size);
    cover.place(cx, {child}, Rect{0, 0, 100, 100});
    // While the shared size cell is empty, nothing is placed.
    EXPECT_TRUE(cx.placed.empty());
    size->with([](std::optional<Size>& s) { s = Size{800, 600}; });
    cover.place(cx, {child}, Rect{0, 0, 100, 100});
    // Once the size is set, the child is placed at that size at the origin, whatever the bounds,
    // while measure stays 0x0.
    EXPECT_EQ(cx.rect_of(child), (Rect{0, 0, 800, 600}));
    EXPECT_EQ(cover.measure(cx, {child}, SizeProposal{5.0, 5.0}), (Size{0, 0}));
    // Reading the cell while it is held for writing is a programming error.
    EXPECT_THROW(size->with([&](std::optional<Size>&) { cover.place(cx, {child}, Rect{}); }), kiv::Panic);
}

TEST(SheetLayoutTest, PanelIsBoundedAndCentred) {
    struct Case {
        double w, h;
        bool large;
        Rect panel;
    };
    // In the 500x400 bounds, the panel keeps 20 clear on the sides and 40 above and below. Bounds
    // of 300x250 give the panel the whole area. In 2000x1200, a panel capped at 640x620 is
    // centred: (2000-640)/2=680 and (1200-620)/2=290. The large sheet's cap of 1040x880 gives 480
    // and 160.
    const Case cases[] = {
        {500, 400, false, {20, 40, 460, 320}},   {300, 250, false, {0, 0, 300, 250}},
        {2000, 1200, false, {680, 290, 640, 620}}, {2000, 1200, true, {480, 160, 1040, 880}},
    };
    for (const Case& c : cases) {
        FakeContext cx;
        NodeId backdrop = cx.rigid(1, 1), panel = cx.rigid(1, 1), extra = cx.rigid(1, 1);
        layout::SheetLayout(c.large).place(cx, {backdrop, panel, extra}, Rect{0, 0, c.w, c.h});
        EXPECT_EQ(cx.rect_of(backdrop), (Rect{0, 0, c.w, c.h}));
        EXPECT_EQ(cx.rect_of(panel), c.panel) << c.w << "x" << c.h;
        // Only the backdrop and the panel are placed; a third child gets nothing.
        EXPECT_FALSE(cx.rect_of(extra));
    }
    FakeContext cx;
    EXPECT_EQ(layout::SheetLayout(false).measure(cx, {}, SizeProposal{none, 30.0}), (Size{0, 30}));
    // With no children, a sheet answers only the offered height and a layer stack only the offered
    // width.
    EXPECT_EQ(layout::LayersLayout().measure(cx, {}, SizeProposal{20.0, none}), (Size{20, 0}));
}

}  // namespace
}  // namespace kiv::core::test

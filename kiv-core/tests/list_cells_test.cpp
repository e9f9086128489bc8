// List views in the tree: cell hosts made, bound, recycled, unbound and released
// through the native list driver; row heights measured or fixed and fed back; the
// commands that reach the native list.
#include <gtest/gtest.h>

#include <algorithm>

#include "cells_fixture.hpp"
#include "kiv/base/number_text.hpp"
#include "kiv/core/list/list.hpp"

namespace kiv::core::test {
namespace {

// Every test lays a "kiv.list" leaf inside a frame with a FillLayout; the widths expected below
// (800, and 500 later) are that list's width.
class ListCellsTest : public TreeTest {
protected:
    void SetUp() override {
        TreeTest::SetUp();
        frame_ = plain(root(), std::make_shared<FillLayout>(1, 1));
        list_ = leaf(frame_, "kiv.list");
    }

    // Four rows; sectioned: all in one section (header at position 0).
    ListSource source(bool sectioned = false, std::optional<double> fixed = std::nullopt) {
        // row_count reads the fixture's count when it is called, so a test can change count after
        // install. Row keys are 100 + row, and headers are built as row 1000 + the row passed in,
        // so rows.built[i]->first tells a header from a row.
        ListSource s;
        s.row_height = fixed;
        s.row_count = [this] { return count; };
        s.row_key = [](std::uint64_t row) { return 100 + row; };
        s.build_row = [this](std::uint64_t row, NodeId host) { return rows.build(row, host); };
        if (sectioned) {
            s.section_key = [](std::uint64_t) { return std::uint64_t{1}; };
            // Only sectioned sources get a header builder. With one section key for every row, the
            // header sits at native position 0 and row r at position r + 1.
            s.build_header = [this](std::uint64_t row, NodeId host) { return rows.build(1000 + row, host); };
        }
        return s;
    }
    // layout_now runs right after set_source, so cells bound afterwards see a laid-out list width.
    void install(ListSource s, NodeId node = NodeId{}) {
        list::set_source(node.is_none() ? list_ : node, std::move(s));
        tree::layout_now();
    }
    // The driver the tree built for a node (also for nodes without a native view).
    NativeListDriver driver(NodeId node = NodeId{}) {
        if (node.is_none()) node = list_;
        // The driver is built from the source the tree holds and the node's state, so the same
        // calls work for nodes with no native view. Each call makes a fresh driver over the same
        // records.
        ListSourceRef src = tree::with_tree([&](Tree& tr) { return tr.list_driver(node); });
        return list::make_native_driver(node, src, list::find_state(node));
    }
    const ListCellRecord* record(const NativeView& cell, NodeId node = NodeId{}) {
        // Null once the cell's record is gone, whether the cell was released or was never bound.
        return t().list_cell(node.is_none() ? list_ : node, cell);
    }
    std::string name(const NativeView& v) { return RecordingBackend::widget(v)->name(); }
    std::vector<std::string> list_calls() {
        std::vector<std::string> out;
        // The trailing space in the prefix keeps "list_driver" calls out, leaving only the
        // commands sent to the native list.
        for (const auto& c : b().calls())
            if (c.starts_with("list ")) out.push_back(c);
        return out;
    }

    NodeId frame_, list_;
    // Read lazily by row_count, so setting it to 0 takes effect at the next query.
    std::uint64_t count = 4;
    CellRows rows;
};

// Native list rows get 12 on each side and 8 above and below, with a row height of at least 44 and
// the content centred. For content 20, 20 + 16 = 36 is lifted to 44, so the content sits at (44 -
// 20) / 2 = 12. For content 60, 60 + 16 = 76 keeps the 8 inset. Headers take only the side insets
// and their content height. A list without a native view gives rows the full 800 width and no
// insets.
TEST_F(ListCellsTest, CellHostsTakeInsetsByCase) {
    struct Case {
        const char* what;
        bool native_list;
        bool header;
        double content;
        double row;
        Rect placed;  // the content inside the host
    };
    const Case cases[] = {
        {"short row, native list", true, false, 20, 44, Rect{12, 12, 776, 20}},
        {"tall row, native list", true, false, 60, 76, Rect{12, 8, 776, 60}},
        {"header, native list", true, true, 20, 20, Rect{12, 0, 776, 20}},
        {"row, list without a view", false, false, 20, 20, Rect{0, 0, 800, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case builds its own list node and removes it at the end, so no cell from one case
        // remains in the next.
        NodeId node = c.native_list ? leaf(frame_, "kiv.list") : plain(frame_);
        *rows.height = c.content;
        install(source(c.header), node);
        NativeView cell = b().make_view("cell");
        // Position 0 is the header when the source is sectioned, and a row otherwise.
        driver(node).bind_cell(0, cell);
        const ListCellRecord* rec = record(cell, node);
        ASSERT_NE(rec, nullptr);
        const TreeNode* host = t().node(rec->host);
        ASSERT_NE(host, nullptr);
        EXPECT_EQ(host->kind, "kiv.list_cell");
        // The host has no parent in the tree, is its own layout boundary and wraps the native cell
        // view itself.
        EXPECT_FALSE(t().parent(rec->host));
        EXPECT_TRUE(host->native_view == cell);
        EXPECT_EQ(host->layout_boundary, 1);
        EXPECT_EQ(rec->header, c.header ? 1 : 0);
        // row_height is what the list reports for the cell: content plus insets, raised to the
        // minimum for rows.
        EXPECT_EQ(tree::row_height(node, cell), c.row);
        EXPECT_EQ(t().frame(rows.built.back()->content), c.placed);
        tree::remove(node);
    }
}

TEST_F(ListCellsTest, RecycledCellIsReboundNotRebuilt) {
    install(source());
    NativeListDriver d = driver();
    NativeView cell = b().make_view("cell");

    // The first bind builds row 0 once, registers its content's id and adds the row to the list's
    // measured rows.
    d.bind_cell(0, cell);
    ASSERT_EQ(rows.built.size(), 1u);
    const NodeId host = rows.built[0]->host;
    EXPECT_EQ(tree::find_by_id("row-content"), rows.built[0]->content);
    EXPECT_EQ(t().measured_rows(list_).size(), 1u);

    // Scrolled away: its content is no longer found and it reports no height.
    d.unbind_cell(cell);
    // Unbinding keeps the host alive but takes its content out of id lookup and out of the
    // measured set. cell_height answers 0 until the next bind.
    EXPECT_FALSE(tree::find_by_id("row-content"));
    EXPECT_EQ(d.cell_height(cell), 0.0);
    EXPECT_TRUE(t().measured_rows(list_).empty());
    ASSERT_TRUE(tree::contains(host)) << "the host waits for reuse";

    // Reused for another row: same host and content, pointed at row 3.
    d.bind_cell(3, cell);
    // There is no second build: the existing content receives a rebind to row 3 and reports the
    // row height again.
    EXPECT_EQ(rows.built.size(), 1u);
    EXPECT_EQ(rows.built[0]->rebinds, (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(record(cell)->host, host);
    EXPECT_EQ(tree::find_by_id("row-content"), rows.built[0]->content);
    EXPECT_EQ(d.cell_height(cell), 44.0);

    // Torn down: host and content go, the row's owner (and the host's own) end once
    // the tree is free.
    const OwnerKey host_owner = t().node(host)->owner;
    ASSERT_TRUE(reactive::Owner::is_alive(host_owner));
    d.release_cell(cell);
    EXPECT_FALSE(reactive::Owner::is_alive(host_owner));
    EXPECT_FALSE(tree::contains(host));
    EXPECT_FALSE(tree::contains(rows.built[0]->content));
    EXPECT_EQ(record(cell), nullptr);
    // The disposal label is the row the content was first built for ("0"), not the row it was last
    // rebound to (3).
    EXPECT_EQ(rows.disposed, (std::vector<std::string>{"0"}));
    EXPECT_EQ(rows.tree_free_at_dispose, (std::vector<bool>{true}));
    EXPECT_FALSE(reactive::Owner::is_alive(rows.built[0]->owner));
}

TEST_F(ListCellsTest, ReleaseDuringATreeAccessWaitsForItsEnd) {
    install(source());
    NativeListDriver d = driver();
    NativeView cell = b().make_view("cell");
    d.bind_cell(1, cell);
    const NodeId host = rows.built.at(0)->host;
    // Inside the access the release only waits: no disposal runs until with_tree returns, and it
    // then runs with the tree free.
    tree::with_tree([&](Tree&) {
        d.release_cell(cell);
        EXPECT_TRUE(rows.disposed.empty());
    });
    EXPECT_FALSE(tree::contains(host));
    EXPECT_EQ(rows.disposed, (std::vector<std::string>{"1"}));
    EXPECT_EQ(rows.tree_free_at_dispose, (std::vector<bool>{true}));
}

TEST_F(ListCellsTest, NativeCallbacksWhileTheTreeIsBusyDoNothing) {
    install(source());
    NativeListDriver d = driver();
    NativeView cell = b().make_view("cell");
    const std::uint32_t live = t().live_count();
    // Bind, width and height callbacks made while the tree is held are dropped, not deferred.
    // Nothing is built, no record appears, the live node count is unchanged and the height reads
    // 0.
    tree::with_tree([&](Tree&) {
        d.bind_cell(0, cell);
        d.set_cell_width(cell, 300);
        EXPECT_EQ(d.cell_height(cell), 0.0);
    });
    EXPECT_TRUE(rows.built.empty());
    EXPECT_EQ(record(cell), nullptr);
    EXPECT_EQ(t().live_count(), live);
}

TEST_F(ListCellsTest, HeaderCellReusedForARowStartsAfresh) {
    install(source(true));  // H r0 r1 r2 r3
    NativeListDriver d = driver();
    NativeView cell = b().make_view("cell");
    // Position 0 is the section header. It is built through build_header with the section's first
    // row, so first is 1000 + 0.
    d.bind_cell(0, cell);
    ASSERT_EQ(rows.built.size(), 1u);
    EXPECT_EQ(rows.built[0]->first, 1000u) << "header of the section starting at row 0";
    const NodeId header_host = rows.built[0]->host;
    d.unbind_cell(cell);

    d.bind_cell(2, cell);  // row 1
    // A host built as a header is not reused for a row. It is disposed ("1000") and a fresh row
    // host is built, so the old content's rebinds stay empty.
    ASSERT_EQ(rows.built.size(), 2u);
    EXPECT_EQ(rows.built[1]->first, 1u);
    EXPECT_TRUE(rows.built[0]->rebinds.empty());
    EXPECT_FALSE(tree::contains(header_host));
    EXPECT_EQ(rows.disposed, (std::vector<std::string>{"1000"}));
    EXPECT_NE(record(cell)->host, header_host);
    EXPECT_EQ(record(cell)->header, 0);
    EXPECT_EQ(d.cell_height(cell), 44.0) << "a row host has the row insets";
}

// Row heights are content + 16, raised to 44. A change reaches the native list only when it is
// larger than a quarter point. From 28 to 44, the row goes from 44 to 60 and is sent. From 28 to
// 28.2, it goes from 44 to 44.2 and is only stored. From 60 to 20, it drops from 76 to the 44
// minimum and is sent.
TEST_F(ListCellsTest, HeightChangesAreFedBackBeyondAQuarterPoint) {
    struct Case {
        double from, to;
        std::optional<double> sent;  // the new row height reported after the first layout
    };
    const Case cases[] = {
        {28, 44, 60.0},          // a row of 44 grows to 60
        {28, 28.2, std::nullopt},  // 44 to 44.2: too small to report
        {60, 20, 44.0},          // shrinks to the minimum
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        *rows.height = c.from;
        install(source());
        NativeView cell = b().make_view("cell");
        // Clearing before the bind leaves only the calls made by binding and by the relayout
        // below.
        b().clear();
        driver().bind_cell(0, cell);
        EXPECT_TRUE(list_calls().empty()) << "a first measurement is asked for, not sent";
        *rows.height = c.to;
        // Relayouting the content node measures the new height and decides whether the change is
        // sent.
        tree::relayout_node(rows.built.back()->content, true);
        std::vector<std::string> expected;
        if (c.sent)
            expected.push_back("list " + widget(list_)->name() + " 2 " + name(cell) + " " + base::format_double(*c.sent));
        EXPECT_EQ(list_calls(), expected);
        // The stored height follows the content even when the change was too small to send.
        EXPECT_EQ(tree::row_height(list_, cell), std::max(c.to + 16, 44.0));
        // Releasing each case's cell keeps hosts from piling up across cases.
        driver().release_cell(cell);
    }
}

// With a fixed height of 30, rows take 30 whatever their content, and the row host is sized 800 by
// 30. Headers still measure their content: 60, with no vertical insets. A later content change on
// the row sends nothing and leaves its height at 30.
TEST_F(ListCellsTest, FixedRowHeightsIgnoreContentButHeadersAreMeasured) {
    *rows.height = 60;
    install(source(true, 30.0));
    NativeListDriver d = driver();
    NativeView header = b().make_view("cell"), row = b().make_view("cell");
    d.bind_cell(0, header);
    d.bind_cell(1, row);
    EXPECT_EQ(d.cell_height(header), 60.0);
    EXPECT_EQ(d.cell_height(row), 30.0);
    EXPECT_EQ(t().frame(record(row)->host), (Rect{0, 0, 800, 30}));
    b().clear();
    *rows.height = 90;
    tree::relayout_node(rows.built.back()->content, true);
    EXPECT_EQ(d.cell_height(row), 30.0);
    EXPECT_TRUE(list_calls().empty());
}

// A cell without a width of its own takes the list's width less 24 of side insets. A width set on
// one cell overrides that for that cell only: 300 lays content out at 276 and sizes the host 300
// by 44.
TEST_F(ListCellsTest, RowsAreLaidOutAtTheirWidth) {
    install(source());
    NativeListDriver d = driver();
    NativeView given = b().make_view("cell"), plain_cell = b().make_view("cell");
    d.bind_cell(0, given);
    d.bind_cell(1, plain_cell);
    auto last_width = [&](std::size_t i) { return rows.built.at(i)->layout->widths.back(); };
    EXPECT_EQ(last_width(1), 776.0) << "the list's width less the side insets";

    d.set_cell_width(given, 300);
    EXPECT_EQ(last_width(0), 276.0);
    EXPECT_EQ(t().frame(record(given)->host), (Rect{0, 0, 300, 44}));

    // The list narrows: rows without a width of their own rewrap at the new width.
    tree::set_viewport_size(500, 600);
    tree::layout_now();
    // 500 - 24 = 476 for the plain cell, while the cell with its own width stays at 276.
    EXPECT_EQ(last_width(1), 476.0);
    EXPECT_EQ(last_width(0), 276.0);

    // Everything invalidated: each cell is measured again at its next layout.
    const int before = rows.built[1]->layout->measures;
    // invalidate_all drops cached measurements, so the next layout measures the cell's content
    // again.
    tree::with_tree([](Tree& tr) { tr.invalidate_all(); });
    tree::layout_now();
    EXPECT_GT(rows.built[1]->layout->measures, before);
}

TEST_F(ListCellsTest, PinnedCellsKeepTheirIdsHidden) {
    install(source(true));
    NativeListDriver d = driver();
    NativeView pinned = b().make_view("cell");
    // A pinned bind builds the content but keeps its ids out of find_by_id, and the record counts
    // this in ids_suppressed.
    d.bind_pinned_cell(0, pinned);
    ASSERT_EQ(rows.built.size(), 1u);
    EXPECT_FALSE(tree::find_by_id("row-content"));
    d.unbind_cell(pinned);
    d.bind_pinned_cell(0, pinned);
    EXPECT_FALSE(tree::find_by_id("row-content")) << "a reuse leaves suppressed ids stashed";
    EXPECT_EQ(record(pinned)->ids_suppressed, 1);
}

// Each command reaches the backend as a code and its arguments, in the order made: reload 0, rows
// command 1, rows changed 3, set position 4, positions command 5, option 6. A plain list passes
// rows through unchanged, and position 10 is clamped to the last row, 3.
TEST_F(ListCellsTest, CommandsReachTheNativeListInOrder) {
    install(source());
    b().clear();
    const std::string w = widget(list_)->name();
    tree::with_tree([&](Tree& tr) {
        tr.list_reload(list_);
        tr.list_rows_command(list_, {3, 1});
        tr.list_rows_changed(list_);
        tr.list_set_position(list_, 10);
        tr.list_positions_command(list_, {0, 2});
        tr.list_option(list_, 1);
    });
    EXPECT_EQ(list_calls(), (std::vector<std::string>{"list " + w + " 0", "list " + w + " 1 3 1", "list " + w + " 3",
                                                      "list " + w + " 4 3", "list " + w + " 5 0 2",
                                                      "list " + w + " 6 1"}));

    // Sectioned: rows become native positions behind the header; a rows command reloads.
    install(source(true));
    b().clear();
    // Behind the header at 0, row 1 goes to position 2 and row 0 to position 1. Row 9 does not
    // exist among four rows and is dropped from the positions command.
    tree::with_tree([&](Tree& tr) {
        tr.list_rows_command(list_, {3});
        tr.list_set_position(list_, 1);
        tr.list_positions_command(list_, {0, 9});
    });
    EXPECT_EQ(list_calls(), (std::vector<std::string>{"list " + w + " 0", "list " + w + " 4 2", "list " + w + " 5 1"}));

    // No rows: nothing about rows is sent.
    count = 0;
    b().clear();
    tree::with_tree([&](Tree& tr) {
        tr.list_rows_changed(list_);
        tr.list_set_position(list_, 10);
    });
    EXPECT_TRUE(list_calls().empty());

    // A list without a native view, or a removed one, gets no commands.
    NodeId viewless = plain(frame_);
    install(source(), viewless);
    b().clear();
    tree::remove(list_);
    tree::with_tree([&](Tree& tr) {
        // Both nodes get every command, and neither produces a backend call.
        for (NodeId n : {viewless, list_}) {
            tr.list_reload(n);
            tr.list_option(n, 2);
        }
    });
    EXPECT_TRUE(list_calls().empty());
}

// make_list_cell on a node with no source still returns a host, with no binding to reuse. Binding
// and laying it out then find no list record, so the host is discarded, its content is disposed
// ("7") and the live count returns to its earlier value.
TEST_F(ListCellsTest, NodeWithoutAListRecordKeepsNothing) {
    NodeId other = plain(frame_);
    NativeView cell = b().make_view("cell");
    const std::uint32_t live = t().live_count();
    auto made = tree::make_list_cell(other, cell, cell, false);
    ASSERT_TRUE(made && !made->binding && !made->host.is_none());
    RowContent content = rows.build(7, made->host);
    tree::list_bind_cell(other, cell, made->host, std::move(content), false);
    tree::list_layout_cell(other, cell, false);
    EXPECT_FALSE(tree::contains(made->host)) << "a host nothing records is not kept";
    EXPECT_EQ(t().live_count(), live);
    EXPECT_EQ(rows.disposed, (std::vector<std::string>{"7"}));
    EXPECT_EQ(tree::row_height(other, cell), 0.0);
    EXPECT_TRUE(t().measured_rows(other).empty());
    EXPECT_EQ(t().list_driver(other), nullptr);
}

TEST_F(ListCellsTest, RemovingTheListFreesItsCells) {
    install(source());
    NativeListDriver d = driver();
    std::vector<NativeView> cells;
    // Three cells are bound to rows 0 to 2. The third is unbound before removal, so unbound hosts
    // are shown to go as well.
    for (std::uint64_t i = 0; i < 3; ++i) {
        cells.push_back(b().make_view("cell"));
        d.bind_cell(i, cells.back());
    }
    d.unbind_cell(cells[2]);  // unbound cells go too
    tree::remove(list_);
    for (const auto& r : rows.built) {
        EXPECT_FALSE(tree::contains(r->host));
        EXPECT_FALSE(tree::contains(r->content));
        EXPECT_FALSE(reactive::Owner::is_alive(r->owner));
    }
    std::vector<std::string> disposed = rows.disposed;
    // The order of disposal across cells is not fixed here, so the labels are compared sorted.
    std::sort(disposed.begin(), disposed.end());
    EXPECT_EQ(disposed, (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(rows.tree_free_at_dispose, (std::vector<bool>{true, true, true}));
    // The native list may still tear its widgets down afterwards.
    for (const auto& c : cells) d.release_cell(c);
}

// Installing a second source releases the hosts bound under the first. The cell's next bind builds
// new content instead of rebinding.
TEST_F(ListCellsTest, ANewSourceReleasesTheCellsOfTheOldOne) {
    install(source());
    NativeView cell = b().make_view("cell");
    driver().bind_cell(0, cell);
    const NodeId host = rows.built.at(0)->host;
    install(source());
    EXPECT_FALSE(tree::contains(host));
    EXPECT_EQ(rows.disposed, (std::vector<std::string>{"0"}));
    driver().bind_cell(0, cell);
    EXPECT_EQ(rows.built.size(), 2u) << "the widget's next bind builds afresh";
}

}  // namespace
}  // namespace kiv::core::test

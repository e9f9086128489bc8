// Outline views in the tree: the driver's native callbacks, cells bound and rebound
// by key, imposed and measured row heights, commands, and the guarded row move.
#include <gtest/gtest.h>

#include "cells_fixture.hpp"
#include "kiv/core/tree_driver.hpp"

namespace kiv::core::test {
namespace {

// Fixture with one kiv.tree leaf under the root, laid out before each test. driver() builds an
// OutlineDriver whose callbacks give fixed, checkable answers, and rows builds the cell content
// for each key.
class OutlineViewsTest : public TreeTest {
protected:
    void SetUp() override {
        TreeTest::SetUp();
        outline_ = leaf(root(), "kiv.tree");
        tree::layout_now();
    }

    // There are three top-level rows and two children per parent. Keys are index + 1 at the top
    // and parent * 10 + index + 1 under a parent, so child 1 of key 2 is 22. Keys below 10 expand,
    // key 1 is not selectable, key 2 is expanded, and only the id "first" maps to a key. A given
    // height fixes every row; without one, rows are measured.
    OutlineDriver driver(std::optional<double> fixed = std::nullopt) {
        OutlineDriver d;
        d.row_height = fixed;
        // Each count request is logged, so tests can see which parents the native side asked about
        // and in what order.
        d.child_count = [this](bool has_parent, std::uint64_t parent) -> std::uint64_t {
            asked.push_back("count " + std::to_string(has_parent) + " " + std::to_string(parent));
            return has_parent ? 2 : 3;
        };
        d.child_key = [](bool has_parent, std::uint64_t parent, std::uint64_t index) {
            return (has_parent ? parent * 10 : 0) + index + 1;
        };
        d.expandable = [](std::uint64_t key) { return key < 10; };
        d.not_selectable = [](std::uint64_t key) { return key == 1; };
        d.is_expanded = [](std::uint64_t key) { return key == 2; };
        d.build_row = [this](std::uint64_t key, NodeId host) { return rows.build(key, host); };
        d.label_of = [](std::uint64_t key) { return "row " + std::to_string(key); };
        d.key_of_id = [](std::string_view id) -> std::optional<std::uint64_t> {
            if (id == "first") return 1;
            return std::nullopt;
        };
        return d;
    }
    // Reads the handler set the backend received for the outline's widget. at() throws if no
    // driver was installed there.
    const OutlineNativeHandlers& handlers() { return *b().outline_drivers.at(widget(outline_)); }
    const OutlineCellRecord* record(const NativeView& cell) { return t().outline_cell(outline_, cell); }
    // Keeps only the backend calls prefixed "outline ", so unrelated calls do not affect
    // comparisons.
    std::vector<std::string> outline_calls() {
        std::vector<std::string> out;
        for (const auto& c : b().calls())
            if (c.starts_with("outline ")) out.push_back(c);
        return out;
    }

    NodeId outline_;
    CellRows rows;
    std::vector<std::string> asked;
};

// The native handlers wrap each driver callback. The optional row menu and move entries exist only
// when the driver supplies them, and installing a new driver replaces the whole set.
TEST_F(OutlineViewsTest, HandlersForwardToTheDriver) {
    tree::install_outline_driver(outline_, driver());
    const OutlineNativeHandlers& h = handlers();
    EXPECT_EQ(h.child_count(false, 0), 3u);
    EXPECT_EQ(h.child_count(true, 2), 2u);
    EXPECT_EQ(asked, (std::vector<std::string>{"count 0 0", "count 1 2"}));
    EXPECT_EQ(h.child_key(true, 2, 1), 22u);
    EXPECT_TRUE(h.expandable(3));
    EXPECT_FALSE(h.expandable(31));
    EXPECT_TRUE(h.not_selectable(1));
    EXPECT_TRUE(h.is_expanded(2));
    EXPECT_EQ(h.label_of(5), "row 5");
    // Neither a row menu nor a move pair: those entries are absent.
    EXPECT_FALSE(h.row_menu);
    EXPECT_FALSE(h.move_guard);
    EXPECT_FALSE(h.move_row);

    OutlineDriver full = driver();
    full.row_menu = [](std::uint64_t key) {
        MenuItem::Item item;
        item.label = "open " + std::to_string(key);
        return std::vector<MenuItem>{MenuItem{item}};
    };
    std::vector<std::uint64_t> moved;
    // The first callback is the guard, where returning true refuses the move. The second performs
    // the move.
    full.move = OutlineDriver::Move{[](std::uint64_t, bool, std::uint64_t, std::uint64_t, std::uint64_t) { return false; },
                                    [&](std::uint64_t key, bool, std::uint64_t, std::uint64_t, std::uint64_t) {
                                        moved.push_back(key);
                                    }};
    tree::install_outline_driver(outline_, std::move(full));
    const OutlineNativeHandlers& h2 = handlers();
    ASSERT_TRUE(h2.row_menu && h2.move_guard && h2.move_row);
    EXPECT_EQ(h2.row_menu(4).size(), 1u);
    EXPECT_FALSE(h2.move_guard(4, false, 0, 1, 0));
    h2.move_row(4, false, 0, 1, 0);
    EXPECT_EQ(moved, (std::vector<std::uint64_t>{4}));
}

// Binding builds a row for the key under a kiv.list_cell host that has no parent and wraps the
// native cell. Unbinding hides the row's content from find_by_id. Binding the same cell to key 9
// rebinds the existing row instead of building a new one.
TEST_F(OutlineViewsTest, CellReusedForAnotherKeyIsReboundAndFoundAgain) {
    tree::install_outline_driver(outline_, driver());
    const OutlineNativeHandlers& h = handlers();
    NativeView cell = b().make_view("cell");
    h.bind_cell(7, cell);
    ASSERT_EQ(rows.built.size(), 1u);
    const NodeId host = rows.built[0]->host;
    const TreeNode* hn = t().node(host);
    ASSERT_NE(hn, nullptr);
    EXPECT_EQ(hn->kind, "kiv.list_cell");
    EXPECT_FALSE(t().parent(host));
    EXPECT_TRUE(hn->native_view == cell);
    EXPECT_EQ(tree::find_by_id("row-content"), rows.built[0]->content);

    h.unbind_cell(cell);
    EXPECT_FALSE(tree::find_by_id("row-content"));
    h.bind_cell(9, cell);
    EXPECT_EQ(rows.built.size(), 1u);
    EXPECT_EQ(rows.built[0]->rebinds, (std::vector<std::uint64_t>{9}));
    EXPECT_EQ(record(cell)->host, host);
    EXPECT_EQ(tree::find_by_id("row-content"), rows.built[0]->content);
}

// A height imposed by the native side wins. Otherwise the driver's fixed height applies, and
// failing that, the content's measured height, which is 20 with this fixture. The host always
// spans the given width of 300.
TEST_F(OutlineViewsTest, RowHeightsImposedFixedOrMeasured) {
    struct Case {
        const char* what;
        std::optional<double> fixed;
        std::optional<double> imposed;
        double expected;
    };
    const Case cases[] = {
        {"measured", std::nullopt, std::nullopt, 20},
        {"fixed by the driver", 32.0, std::nullopt, 32},
        {"imposed by the native side, though the driver measures", std::nullopt, 50.0, 50},
        {"imposed over a fixed height", 32.0, 50.0, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tree::install_outline_driver(outline_, driver(c.fixed));
        const OutlineNativeHandlers& h = handlers();
        NativeView cell = b().make_view("cell");
        h.bind_cell(1, cell);
        // set_cell_size imposes a height. set_cell_width gives only the width and leaves the
        // height to the driver or to measurement.
        if (c.imposed) h.set_cell_size(cell, 300, *c.imposed);
        else h.set_cell_width(cell, 300);
        EXPECT_EQ(h.row_height(cell), c.expected);
        EXPECT_EQ(t().frame(record(cell)->host), (Rect{0, 0, 300, c.expected}));
        // The content is centred vertically, never taller than the row.
        const double content_h = std::min(*rows.height, c.expected);
        EXPECT_EQ(t().frame(rows.built.back()->content), (Rect{0, (c.expected - content_h) / 2, 300, content_h}));
    }
}

// Imposing an unchanged size is skipped: the layout's measure count does not grow, and the
// content's measure cache keeps its single entry. A new height invalidates the cache before the
// content is measured again.
TEST_F(OutlineViewsTest, ImposingTheSameHeightAgainKeepsMeasurements) {
    tree::install_outline_driver(outline_, driver());
    const OutlineNativeHandlers& h = handlers();
    NativeView cell = b().make_view("cell");
    h.bind_cell(1, cell);
    h.set_cell_size(cell, 300, 40);
    const NodeId content = rows.built.at(0)->content;
    const int measures = rows.built[0]->layout->measures;
    h.set_cell_size(cell, 300, 40);
    EXPECT_EQ(rows.built[0]->layout->measures, measures);
    EXPECT_EQ(t().node(content)->measure_cache.size(), 1u);
    h.set_cell_size(cell, 300, 50);
    // Invalidated: the cache holds only the new proposal, not both.
    EXPECT_EQ(t().node(content)->measure_cache.size(), 1u);
    EXPECT_EQ(h.row_height(cell), 50.0);
}

// Relayout of the content changes what row_height reports. The native side reads it back, and no
// outline call is emitted to push it.
TEST_F(OutlineViewsTest, ContentChangesAreLaidOutByThePass) {
    tree::install_outline_driver(outline_, driver());
    const OutlineNativeHandlers& h = handlers();
    NativeView cell = b().make_view("cell");
    h.bind_cell(1, cell);
    EXPECT_EQ(h.row_height(cell), 20.0);
    *rows.height = 35;
    tree::relayout_node(rows.built.at(0)->content, true);
    EXPECT_EQ(h.row_height(cell), 35.0);
    EXPECT_TRUE(outline_calls().empty()) << "outline heights are read back, not sent";
}

// While with_tree holds the tree, every callback is a no-op: row_height answers 0, bind builds no
// row and the width is not recorded. Afterwards the earlier binding still answers its measured
// height.
TEST_F(OutlineViewsTest, CallbacksWhileTheTreeIsBusyDoNothing) {
    tree::install_outline_driver(outline_, driver());
    const OutlineNativeHandlers& h = handlers();
    NativeView cell = b().make_view("cell");
    h.bind_cell(1, cell);
    tree::with_tree([&](Tree&) {
        EXPECT_EQ(h.row_height(cell), 0.0);
        NativeView other = b().make_view("cell");
        h.bind_cell(2, other);
        h.set_cell_width(cell, 10);
    });
    EXPECT_EQ(rows.built.size(), 1u);
    EXPECT_EQ(h.row_height(cell), 20.0);
    EXPECT_EQ(record(cell)->given_width, std::nullopt);
}

TEST_F(OutlineViewsTest, ExpansionAndSelectionCommandsReachTheViewInOrder) {
    tree::install_outline_driver(outline_, driver());
    // Clearing after install keeps the install's own backend calls out of the comparison.
    b().clear();
    const std::string w = widget(outline_)->name();
    tree_driver::reload(outline_);
    tree::outline_row_command(outline_, 2, 1);  // expand
    tree::outline_row_command(outline_, 3, 0);  // collapse
    tree_driver::data_command(outline_, {5, 7});  // selection
    tree_driver::item_command(outline_, 7);
    EXPECT_EQ(outline_calls(), (std::vector<std::string>{"outline " + w + " reload", "outline " + w + " row 2 1",
                                                         "outline " + w + " row 3 0", "outline " + w + " data 5 7",
                                                         "outline " + w + " item 7"}));

    // Without a native view, or once removed, commands are dropped; the record stays.
    NodeId viewless = plain(root());
    tree::install_outline_driver(viewless, driver());
    EXPECT_NE(tree_driver::outline_driver(viewless), nullptr);
    tree::remove(outline_);
    b().clear();
    // Each command kind is sent to both the viewless node and the removed outline, and the backend
    // must record none of them.
    for (NodeId n : {viewless, outline_}) {
        tree_driver::reload(n);
        tree::outline_row_command(n, 1, 1);
        tree_driver::data_command(n, {1});
        tree_driver::item_command(n, 1);
    }
    EXPECT_TRUE(b().calls().empty());
}

// move_row checks in order for an installed driver, then a move pair, then the guard's answer, and
// returns the matching tree_driver error at the first failure. The move callback runs only when
// the guard returns false.
TEST_F(OutlineViewsTest, MovingARowAsksTheGuard) {
    struct Case {
        const char* what;
        bool install;
        bool movable;
        bool refuse;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"no outline at the node", false, false, false, std::string(tree_driver::kNoOutline)},
        {"no move pair", true, false, false, std::string(tree_driver::kNotMovable)},
        {"guard refuses", true, true, true, std::string(tree_driver::kMoveDenied)},
        {"guard agrees", true, true, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh node per case keeps drivers from earlier cases from affecting the result.
        NodeId node = leaf(root(), "kiv.tree");
        std::vector<std::string> log;
        if (c.install) {
            OutlineDriver d = driver();
            if (c.movable) {
                d.move = OutlineDriver::Move{
                    [&](std::uint64_t key, bool has_parent, std::uint64_t parent, std::uint64_t a, std::uint64_t b) {
                        log.push_back("guard " + std::to_string(key) + " " + std::to_string(has_parent) + " " +
                                      std::to_string(parent) + " " + std::to_string(a) + " " + std::to_string(b));
                        return c.refuse;
                    },
                    [&](std::uint64_t key, bool, std::uint64_t, std::uint64_t, std::uint64_t) {
                        log.push_back("move " + std::to_string(key));
                    }};
            }
            tree::install_outline_driver(node, std::move(d));
        }
        // The arguments are key 4, has_parent true, parent 2, then 1 and 0. The guard log echoes
        // them as "guard 4 1 2 1 0".
        auto result = tree_driver::move_row(node, 4, true, 2, 1, 0);
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error);
        } else {
            EXPECT_TRUE(result);
        }
        std::vector<std::string> expected;
        if (c.movable) expected.push_back("guard 4 1 2 1 0");
        if (c.movable && !c.refuse) expected.push_back("move 4");
        EXPECT_EQ(log, expected);
    }
}

// key_of_id is reached through the stored driver reference. A node without a driver yields
// nullptr.
TEST_F(OutlineViewsTest, AutomationFindsRowsThroughTheDriver) {
    tree::install_outline_driver(outline_, driver());
    OutlineDriverRef d = tree_driver::outline_driver(outline_);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->key_of_id("first"), std::optional<std::uint64_t>{1});
    EXPECT_EQ(d->key_of_id("other"), std::nullopt);
    EXPECT_EQ(tree_driver::outline_driver(plain(root())), nullptr);
}

// Removing the outline frees every row it built, including the one already unbound. Hosts and
// contents leave the tree, their owners are dead, and both disposals run while the tree is free,
// as tree_free_at_dispose records.
TEST_F(OutlineViewsTest, RemovingTheOutlineFreesItsCells) {
    tree::install_outline_driver(outline_, driver());
    const OutlineNativeHandlers& h = handlers();
    std::vector<NativeView> cells{b().make_view("cell"), b().make_view("cell")};
    h.bind_cell(1, cells[0]);
    h.bind_cell(2, cells[1]);
    h.unbind_cell(cells[1]);
    tree::remove(outline_);
    ASSERT_EQ(rows.built.size(), 2u);
    for (const auto& r : rows.built) {
        EXPECT_FALSE(tree::contains(r->host));
        EXPECT_FALSE(tree::contains(r->content));
        EXPECT_FALSE(reactive::Owner::is_alive(r->owner));
    }
    EXPECT_EQ(rows.disposed.size(), 2u);
    EXPECT_EQ(rows.tree_free_at_dispose, (std::vector<bool>{true, true}));
}

// Without a driver, the low-level cell calls keep nothing. make_outline_cell returns a host with
// no binding, the row passed to bind is disposed straight away, the height reads 0, and the live
// node count ends where it started.
TEST_F(OutlineViewsTest, WithoutADriverNothingIsKept) {
    NodeId other = leaf(root(), "kiv.tree");
    NativeView cell = b().make_view("cell");
    const std::uint32_t live = t().live_count();
    auto made = tree::make_outline_cell(other, cell, cell);
    ASSERT_TRUE(made && !made->binding);
    tree::outline_bind_cell(other, cell, made->host, rows.build(3, made->host));
    tree::outline_layout_cell(other, cell);
    tree::set_outline_row_size(other, cell, 100, 20);
    EXPECT_EQ(tree::outline_row_height(other, cell), 0.0);
    EXPECT_EQ(t().live_count(), live);
    EXPECT_EQ(rows.disposed, (std::vector<std::string>{"3"}));
}

}  // namespace
}  // namespace kiv::core::test

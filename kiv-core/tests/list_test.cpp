// The list row model: row cache, node operations, native driver, event translation
// and guarded edits, over a small tree that keeps list records the way the piece
// tree's list operations describe them.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kiv/base/number_text.hpp"
#include "kiv/core/list/list.hpp"
#include "kiv/core/tree.hpp"
#include "tree_fixture.hpp"

namespace kiv::core::test {
namespace {

// A tree with list nodes only: records sources, answers list commands and cells.
class ListTree final : public Tree {
public:
    // Ids count up from {1, 1} while the root is {1, 0}, so a created node never equals the root.
    // Structural calls do nothing, and contains answers true for any id.
    NodeId create_node(std::string_view, Props, LayoutRef, const LayoutOptions&, bool, std::uint8_t, OwnerKey) override {
        return NodeId{1, ++next_};
    }
    void append_child(NodeId, NodeId) override {}
    void insert_child(NodeId, NodeId, std::size_t) override {}
    void remove(NodeId) override {}
    bool contains(NodeId) override { return true; }
    void add_handler(NodeId, NodeHandlerRef) override {}
    std::vector<NodeHandlerRef> handlers(NodeId) override { return {}; }
    NodeId root() override { return NodeId{1, 0}; }

    // Each set_source replaces the node's whole record with one from list::make_record. The record
    // holds the source, the driver and, for sectioned sources, the row cache, so dropping the
    // record is what ends the cache.
    void set_list_source(NodeId node, std::shared_ptr<ListSource> source) override {
        records[node.to_u64()] = list::make_record(node, std::move(source));
    }
    std::shared_ptr<ListSource> list_driver(NodeId node) override {
        auto it = records.find(node.to_u64());
        return it == records.end() ? nullptr : it->second.source;
    }
    // A reload marks the row cache dirty so the next read rebuilds it. "reload" is logged even for
    // a list with no cache.
    void list_reload(NodeId node) override {
        if (auto* r = record(node)) {
            if (r->state) r->state->mark_dirty();
            sent.push_back("reload");
        }
    }
    void list_rows_changed(NodeId node) override {
        // An empty list logs nothing here.
        if (auto* r = record(node); r && r->source->row_count() != 0) sent.push_back("rows changed");
    }
    void list_set_position(NodeId node, std::uint64_t row) override {
        // Logs whatever position position_for_row gives, and nothing when it gives none.
        if (auto* r = record(node))
            if (auto p = list::position_for_row(*r, row)) sent.push_back("row " + base::format_int(*p));
    }
    void list_positions_command(NodeId node, std::vector<std::uint64_t> rows) override {
        // The "rows" line is logged even when no row maps to a position.
        if (auto* r = record(node)) {
            std::string line = "rows";
            for (auto p : list::positions_for_rows(*r, std::move(rows))) line += " " + base::format_int(p);
            sent.push_back(line);
        }
    }
    void list_option(NodeId node, std::uint8_t option) override {
        if (record(node)) sent.push_back("option " + base::format_int(option));
    }
    // A cell that already has an entry in bindings is handed back with it, so the driver rebinds
    // instead of building. Every host gets the same id, {1, 77}.
    CellHost make_list_cell(NodeId, const NativeView& cell, const NativeView&, bool header) override {
        cells.push_back(header ? "header cell" : "row cell");
        auto it = bindings.find(cell.get());
        if (it != bindings.end()) return CellHost{it->second, NodeId{1, 77}};
        return CellHost{std::nullopt, NodeId{1, 77}};
    }
    // Binding, layout and id hiding only log, so tests can check the order of cell calls.
    void list_bind_cell(NodeId, const NativeView&, NodeId, RowContent, bool header) override {
        cells.push_back(header ? "bound header" : "bound row");
    }
    void list_layout_cell(NodeId, const NativeView&) override { cells.push_back("laid out"); }
    void list_hide_cell_ids(NodeId, const NativeView&) override { cells.push_back("ids hidden"); }

    // Null when the node has no record, which is how this tree answers for nodes without a source.
    list::ListRecord* record(NodeId node) {
        auto it = records.find(node.to_u64());
        return it == records.end() ? nullptr : &it->second;
    }

    std::map<std::uint64_t, list::ListRecord> records;
    std::vector<std::string> sent;
    std::vector<std::string> cells;
    // Keyed by the cell view's pointer, the same key make_list_cell looks up.
    std::map<void*, RowBinding> bindings;

private:
    std::uint32_t next_ = 0;
};

// Rows with section keys, recording what the list asks of them.
struct Rows {
    explicit Rows(std::vector<std::uint64_t> section_keys) : keys(std::move(section_keys)) {}
    // The row count is keys.size(), so editing keys changes the list that the source reports.
    std::vector<std::uint64_t> keys;   // section key of each row
    std::vector<std::string> log;      // moves, deletes, swipes, builds
    std::vector<std::pair<std::uint64_t, std::uint64_t>> guard_asked;
    // The default guard accepts whatever target it is offered. Tests swap it for one that returns
    // a fixed row, or -1 to refuse.
    std::function<std::int64_t(std::uint64_t, std::uint64_t)> guard = [](std::uint64_t, std::uint64_t to) {
        return static_cast<std::int64_t>(to);
    };

    // Row keys are 1000 + row. Every source has a reorder guard and move_row, and sectioned ones
    // add section keys from keys and a header builder. Both builders log and return empty content.
    ListSource source(bool sectioned = true) {
        ListSource s;
        s.row_count = [this] { return keys.size(); };
        s.row_key = [](std::uint64_t row) { return 1000 + row; };
        s.build_row = [this](std::uint64_t row, NodeId) {
            log.push_back("row " + base::format_int(row));
            return RowContent{};
        };
        if (sectioned) {
            s.section_key = [this](std::uint64_t row) { return keys.at(row); };
            s.build_header = [this](std::uint64_t row, NodeId) {
                log.push_back("header " + base::format_int(row));
                return RowContent{};
            };
        }
        // Each guard call is recorded before it answers, so a test can see the proposal the list
        // made.
        s.reorder_guard = [this](std::uint64_t from, std::uint64_t to) {
            guard_asked.emplace_back(from, to);
            return guard(from, to);
        };
        s.move_row = [this](std::uint64_t from, std::uint64_t to) {
            log.push_back("move " + base::format_int(from) + "->" + base::format_int(to));
        };
        return s;
    }
};

class ListTest : public ::testing::Test {
protected:
    // tree::install takes ownership of the ListTree, and tree_ keeps a raw pointer to inspect it.
    // Each test starts with one "kiv.list" node.
    void SetUp() override {
        auto owned = std::make_unique<ListTree>();
        tree_ = owned.get();
        tree::install(std::move(owned));
        node_ = tree::create_node("kiv.list", EmptyProps{}, LayoutOptions{});
    }
    // The event observer and translate_event are process-wide, so they are cleared to keep one
    // test's hooks from reaching the next.
    void TearDown() override {
        tree::set_event_observer(std::nullopt);
        CoreState::get().services.translate_event = nullptr;
    }
    ListTree& t() { return *tree_; }
    NodeId node() const { return node_; }
    // The driver lives inside the node's record, so the reference is valid only while that record
    // exists.
    NativeListDriver& driver() { return t().record(node_)->driver; }
    ListStateRef state() { return list::find_state(node_); }

    ListTree* tree_ = nullptr;
    NodeId node_;
};

// ---------------------------------------------------------------------------
// Row cache.

TEST_F(ListTest, SectionsFollowRunsOfEqualKeys) {
    // Sections follow runs of equal keys, not distinct keys. {7, 7, 9, 7} gives H r0 r1 H r2 H r3,
    // with rows at positions 1, 2, 4 and 6 and sections starting at 0, 3 and 5. An identity
    // combines the key with how many earlier sections had that key, so the second run of 7 gets
    // (7, 1).
    constexpr std::uint64_t a = 7, b = 9;
    Rows rows{{a, a, b, a}};
    list::set_source(node(), rows.source());
    ListStateRef s = state();
    ASSERT_TRUE(s);
    s->sync_rows();
    using E = ListEntry;
    EXPECT_EQ(s->entries(), (std::vector<E>{{E::kHeader, 0}, {E::kRow, 0}, {E::kRow, 1}, {E::kHeader, 2}, {E::kRow, 2},
                                           {E::kHeader, 3}, {E::kRow, 3}}));
    EXPECT_EQ(s->row_positions(), (std::vector<std::uint64_t>{1, 2, 4, 6}));
    EXPECT_EQ(s->sections(), (std::vector<SectionStart>{{0, section_identity(a, 0)},
                                                        {3, section_identity(b, 0)},
                                                        {5, section_identity(a, 1)}}));
    EXPECT_NE(section_identity(a, 0), section_identity(a, 1)) << "a returning key opens a section of its own";
}

// Pins the exact identities for key 0 at counts 0 and 1, so any change to how identities are
// computed fails here.
TEST(SectionIdentity, FixedValues) {
    EXPECT_EQ(section_identity(0, 0), 0xd1b54a32d192ed03ull);
    EXPECT_EQ(section_identity(0, 1), 0xfe5c05b062540234ull);
}

TEST_F(ListTest, EmptyListHasNoEntriesAndSendsNothing) {
    // A source with no rows still gets a cache, but that cache maps nothing, and no position or
    // rows-changed command is sent.
    Rows rows{{}};
    list::set_source(node(), rows.source());
    ListStateRef s = state();
    EXPECT_EQ(s->native_index(0), std::nullopt);
    EXPECT_TRUE(s->entries().empty());
    EXPECT_TRUE(s->row_positions().empty());
    EXPECT_TRUE(s->sections().empty());
    list::set_row_index(node(), 3);
    list::rows_changed(node());
    EXPECT_TRUE(t().sent.empty());
}

TEST_F(ListTest, SectionRangeOfRowsAndHeaders) {
    Rows rows{{1, 1, 2, 2, 2}};  // entries: H r0 r1 H r2 r3 r4
    list::set_source(node(), rows.source());
    ListStateRef s = state();
    struct Case {
        std::uint64_t position;
        std::optional<SectionRange> range;
    };
    const Case cases[] = {
        {0, std::nullopt}, {1, SectionRange{1, 2, 1}}, {2, SectionRange{1, 2, 1}}, {3, std::nullopt},
        {4, SectionRange{4, 6, 2}}, {6, SectionRange{4, 6, 2}}, {7, std::nullopt}, {~0ull, std::nullopt},
    };
    // A row position gets its section's span of row positions: 1 to 2 for the first section and 4
    // to 6 for the second. Headers, positions past the last entry and ~0 get none.
    for (const Case& c : cases) EXPECT_EQ(s->section_range(c.position), c.range) << c.position;
}

// The cache rebuilds at the next read, and only when it is dirty or row_count differs from the
// count it was built at. A key change with the same count goes unseen: row 2 stays at 4 until
// refresh_native reloads, after which {1,1,1} gives H r0 r1 r2 and row 2 sits at 3. Adding a row
// changes the count, so {1,1,1,3} is rebuilt at once and row 3 lands at 5.
TEST_F(ListTest, CleanCacheIsRebuiltOnlyWhenDirtyOrTheCountChanges) {
    Rows rows{{1, 1, 2}};
    list::set_source(node(), rows.source());
    ListStateRef s = state();
    EXPECT_TRUE(s->dirty());
    EXPECT_EQ(s->native_index(2), 4u);
    EXPECT_FALSE(s->dirty());

    rows.keys = {1, 1, 1};  // same count, other sections: not seen yet
    EXPECT_EQ(s->native_index(2), 4u);
    list::refresh_native(node());
    EXPECT_EQ(t().sent, (std::vector<std::string>{"reload"}));
    EXPECT_EQ(s->native_index(2), 3u) << "a reload rebuilds at the next read";

    rows.keys.push_back(3);  // a changed count is seen at once
    EXPECT_EQ(s->native_index(3), 5u);
}

// Only sectioned sources get a cache. Without one, set_row_index sends the row itself as the
// position. The registry does not keep a cache alive: once the tree drops the record, the weak
// pointer expires and find_state finds nothing.
TEST_F(ListTest, RegistryHoldsLiveSectionedCachesOnly) {
    Rows plain{{1, 2}};
    list::set_source(node(), plain.source(/*sectioned=*/false));
    EXPECT_FALSE(state()) << "a list without a section key has no row cache";
    list::set_row_index(node(), 1);
    EXPECT_EQ(t().sent.back(), "row 1") << "rows are their own native positions";

    Rows rows{{1}};
    list::set_source(node(), rows.source());
    std::weak_ptr<ListState> weak = state();
    EXPECT_TRUE(weak.lock());
    t().records.clear();  // the tree drops the node's record
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(list::find_state(node()));
}

// A section_key that reads the same node's cache while sync_rows is rebuilding it re-enters the
// rebuild, and that re-entry ends in kiv::Panic.
TEST_F(ListTest, SourceReadingItsOwnCacheDuringRebuildStops) {
    Rows rows{{1, 2}};
    ListSource src = rows.source();
    NodeId n = node();
    src.section_key = [n](std::uint64_t row) {
        list::find_state(n)->native_index(0);
        return row;
    };
    list::set_source(node(), std::move(src));
    EXPECT_THROW(state()->sync_rows(), kiv::Panic);
}

// ---------------------------------------------------------------------------
// Node operations.

TEST_F(ListTest, SentRowsAreClampedAndMappedAcrossHeaders) {
    Rows rows{{1, 1, 2}};  // rows at positions 1, 2, 4
    list::set_source(node(), rows.source());
    // Rows 0 and 99 become positions 1 and 4, with 99 clamped to the last row, 2. apply_driver_op
    // maps rows 2 and 0 to 4 and 1 and drops 17, keeping the given order. Rows-changed and the
    // option pass through.
    list::set_row_index(node(), 0);
    list::set_row_index(node(), 99);
    list::apply_driver_op(node(), {2, 0, 17});
    list::rows_changed(node());
    list::set_native_option(node(), 3);
    EXPECT_EQ(t().sent, (std::vector<std::string>{"row 1", "row 4", "rows 4 1", "rows changed", "option 3"}));
}

// ---------------------------------------------------------------------------
// Native driver.

TEST_F(ListTest, DriverCallbacksTranslatePositions) {
    Rows rows{{1, 1, 2}};  // H r0 r1 H r2
    ListSource src = rows.source();
    // Delete callbacks are supplied, yet the sectioned driver still offers no native delete.
    src.delete_guard = [](std::uint64_t) { return std::pair{true, std::uint64_t{5}}; };
    src.delete_row = [](std::uint64_t, std::uint64_t) {};
    src.swipe_actions = [](std::uint64_t row, std::uint8_t) {
        return std::vector<SwipeAction>{{"Delete " + base::format_int(row), {}}};
    };
    src.swipe = [&rows](std::uint64_t row, std::uint8_t edge, std::uint64_t action) {
        rows.log.push_back("swipe " + base::format_int(row) + "/" + base::format_int(edge) + "/" + base::format_int(action));
    };
    list::set_source(node(), std::move(src));
    NativeListDriver& d = driver();
    // There are five entries, two headers and three rows, and position 5, past the end, is not a
    // header. Header keys are section identities, while row keys come from row_key, so position 4
    // (row 2) has key 1002.
    EXPECT_EQ(d.entry_count(), 5u);
    std::vector<bool> headers;
    for (std::uint64_t p = 0; p < 6; ++p) headers.push_back(d.is_header(p));
    EXPECT_EQ(headers, (std::vector<bool>{true, false, false, true, false, false}));
    EXPECT_EQ(d.entry_key(0), section_identity(1, 0));
    EXPECT_EQ(d.entry_key(3), section_identity(2, 0));
    EXPECT_EQ(d.entry_key(4), 1002u);
    EXPECT_FALSE(d.can_delete) << "a sectioned list offers no native delete";
    EXPECT_FALSE(d.delete_entry);
    EXPECT_FALSE(d.first_visible) << "only when the source asks for it";

    // Headers and positions past the end offer no swipe actions. A press on a header is ignored,
    // while a press on position 2 reaches row 1.
    EXPECT_TRUE(d.entry_swipe_actions(0, 1).empty());
    EXPECT_TRUE(d.entry_swipe_actions(9, 1).empty());
    EXPECT_EQ(d.entry_swipe_actions(4, 1).at(0).label, "Delete 2");
    d.press_swipe(3, 1, 0);
    d.press_swipe(2, 0, 0);
    EXPECT_EQ(rows.log, (std::vector<std::string>{"swipe 1/0/0"}));
}

TEST_F(ListTest, DropTargetStaysInsideTheDraggedRowsSection) {
    Rows rows{{1, 1, 2}};  // H r0 r1 H r2
    list::set_source(node(), rows.source());
    NativeListDriver& d = driver();
    // Dragging position 4 means row 2. Position 1 lies in the other section, so the proposal is
    // clamped to row 2, the guard accepts it and the answer is row 2's position, 4. A guard answer
    // outside the dragged row's section, a refusal of -1, or a header as the source each give -1.
    EXPECT_EQ(d.drop_target(4, 1), 4);
    EXPECT_EQ(rows.guard_asked.back(), (std::pair<std::uint64_t, std::uint64_t>{2, 2})) << "target clamped into its section";
    rows.guard = [](std::uint64_t, std::uint64_t) { return std::int64_t{0}; };
    EXPECT_EQ(d.drop_target(4, 4), -1) << "the guard's row lies in the other section";
    rows.guard = [](std::uint64_t, std::uint64_t) { return std::int64_t{-1}; };
    EXPECT_EQ(d.drop_target(1, 2), -1);
    EXPECT_EQ(d.drop_target(0, 2), -1) << "a header cannot be dragged";

    rows.log.clear();
    // commit_move maps positions 2 and 1 to rows 1 and 0 and calls move_row. It marks the cache
    // dirty but sends no reload.
    d.commit_move(2, 1);
    EXPECT_EQ(rows.log, (std::vector<std::string>{"move 1->0"}));
    EXPECT_TRUE(state()->dirty());
    EXPECT_TRUE(t().sent.empty()) << "a native commit sends no reload";
}

// Position 3 is the header of the section starting at row 2, so it is built through
// build_header(2). Pinned position 4 builds row 2 and hides its ids after layout. Each bind logs
// make, bind and lay out, in that order.
TEST_F(ListTest, CellsAreBoundWithRowsOrHeaders) {
    Rows rows{{1, 1, 2}};
    list::set_source(node(), rows.source());
    NativeListDriver& d = driver();
    NativeView cell(std::make_shared<int>(0));
    d.bind_cell(3, cell);
    d.bind_pinned_cell(4, cell);
    EXPECT_EQ(rows.log, (std::vector<std::string>{"header 2", "row 2"}));
    EXPECT_EQ(t().cells, (std::vector<std::string>{"header cell", "bound header", "laid out", "row cell", "bound row",
                                                   "laid out", "ids hidden"}));

    // Content already built in a cell is re-bound with the row index.
    std::vector<std::uint64_t> bound;
    // With a binding stored for the cell, make_list_cell returns it, and the driver calls it with
    // the row instead of building; position 2 is row 1.
    t().bindings[cell.get()] = RowBinding{std::make_shared<const std::function<void(std::uint64_t)>>(
        [&bound](std::uint64_t row) { bound.push_back(row); })};
    d.bind_cell(2, cell);
    EXPECT_EQ(bound, (std::vector<std::uint64_t>{1}));

    // While the tree is in use the cell is left alone.
    t().cells.clear();
    // A bind made during a tree access makes no cell calls, and the cell's height reads 0.
    tree::with_tree([&](Tree&) { d.bind_cell(1, cell); });
    EXPECT_TRUE(t().cells.empty());
    EXPECT_EQ(d.cell_height(cell), 0.0);
}

TEST_F(ListTest, FirstVisibleRowIsReportedOncePerChange) {
    // Only first-visible events are collected, with the first real value read as the row.
    std::vector<double> reported;
    tree::set_event_observer([&](std::uint64_t, const BackendEvent& e) {
        if (e.event_name() == list::kFirstVisibleEvent) reported.push_back(e.reals.at(0));
    });
    Rows rows{{1, 1, 2}};
    ListSource src = rows.source();
    src.reports_first_visible = true;
    list::set_source(node(), std::move(src));
    NativeListDriver& d = driver();
    d.first_visible(3);  // header of the section starting at row 2
    d.first_visible(4);  // row 2 again: nothing
    d.first_visible(9);  // no entry: ignored
    d.first_visible(1);
    d.first_visible(3);
    // A row is reported only when it differs from the last one reported. Positions 3 and 4 both
    // mean row 2 and position 9 is ignored, so the reports are 2, 0 and 2.
    EXPECT_EQ(reported, (std::vector<double>{2, 0, 2}));
}

TEST_F(ListTest, EventsAreRewrittenIntoRowIndexes) {
    Rows rows{{1, 1, 2}};  // H r0 r1 H r2
    list::set_source(node(), rows.source());
    // install_event_translation sets the process-wide translate_event service that TearDown
    // clears. The table below calls translate_event directly.
    list::install_event_translation();
    auto translate = [&](BackendEvent e) { return list::translate_event(node(), std::move(e)); };
    // The no-selection marker is -1 held as an unsigned value. A single event carrying it passes
    // unchanged, while a selection list drops it.
    const std::uint64_t minus_one = static_cast<std::uint64_t>(std::int64_t{-1});
    struct Case {
        const char* name;
        BackendEvent in;
        std::optional<std::vector<std::uint64_t>> out;
    };
    // Events carrying a position are mapped to rows. A single-value event on a header or past the
    // last entry is dropped. A selection list keeps only its rows and still passes when none
    // remain. Other kinds are left as they are.
    const std::vector<Case> cases = {
        {"no selection passes", BackendEvent::selected(minus_one), std::vector{minus_one}},
        {"selected header dropped", BackendEvent::selected(3), std::nullopt},
        {"selected row mapped", BackendEvent::selected(4), std::vector<std::uint64_t>{2}},
        {"activated row mapped", BackendEvent::row_activated(2), std::vector<std::uint64_t>{1}},
        {"activated past the end dropped", BackendEvent::row_activated(5), std::nullopt},
        {"selection list keeps rows only", BackendEvent::selected_rows({0, 1, 4, minus_one}), std::vector<std::uint64_t>{0, 2}},
        {"empty selection list still passes", BackendEvent::selected_rows({0, 3}), std::vector<std::uint64_t>{}},
        {"other kinds untouched", BackendEvent::row_deleted(3), std::vector<std::uint64_t>{3}},
    };
    for (const Case& c : cases) {
        auto out = translate(c.in);
        ASSERT_EQ(out.has_value(), c.out.has_value()) << c.name;
        if (out) {
            EXPECT_EQ(out->values, *c.out) << c.name;
        }
    }
    // A node without a row cache passes everything through, through the tree's sink too.
    std::vector<std::uint64_t> seen;
    tree::set_event_observer([&](std::uint64_t, const BackendEvent& e) { seen.push_back(e.values.at(0)); });
    // Node 4242 has no record, so selected(3) passes unchanged. On the list node, 3 is a header
    // and is dropped, while 1 becomes row 0.
    tree::receive_backend_event(NodeId{1, 4242}.to_u64(), BackendEvent::selected(3));
    tree::receive_backend_event(node().to_u64(), BackendEvent::selected(3));
    tree::receive_backend_event(node().to_u64(), BackendEvent::selected(1));
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{3, 0}));
}

// ---------------------------------------------------------------------------
// Guarded edits.

TEST_F(ListTest, RefusalsAnswerTheirFixedMessages) {
    // missing has no source, other has only a row count, and node() is unsectioned with three
    // rows. No refusal sends anything or calls the source.
    Rows rows{{1, 1, 2}};
    ListSource bare;
    bare.row_count = [] { return std::uint64_t{3}; };
    const NodeId other = tree::create_node("kiv.list", EmptyProps{}, LayoutOptions{});
    const NodeId missing = tree::create_node("kiv.list", EmptyProps{}, LayoutOptions{});
    list::set_source(other, bare);
    list::set_source(node(), rows.source(false));

    EXPECT_EQ(list::reorder_row(missing, 0, 1).error(), "no list at this node");
    EXPECT_EQ(list::delete_row(missing, 0).error(), "no list at this node");
    EXPECT_EQ(list::swipe_row(missing, 0, 1, 0, std::nullopt).error(), "no list at this node");
    EXPECT_EQ(list::reorder_row(other, 0, 1).error(), "list is not reorderable");
    EXPECT_EQ(list::delete_row(other, 0).error(), "list is not deletable");
    EXPECT_EQ(list::swipe_row(other, 0, 1, 0, std::nullopt).error(), "list has no swipe actions");
    EXPECT_EQ(list::reorder_row(node(), 3, 0).error(), "row index out of bounds");
    EXPECT_EQ(list::reorder_row(node(), 0, 3).error(), "row index out of bounds");
    rows.guard = [](std::uint64_t, std::uint64_t) { return std::int64_t{-1}; };
    EXPECT_EQ(list::reorder_row(node(), 0, 1).error(), "reorder denied by the guard");
    EXPECT_TRUE(t().sent.empty()) << "a refusal changes nothing";
    EXPECT_TRUE(rows.log.empty());
}

// A guard answer past the end is clamped to the last row: moving 1 to 2 lands at 3, and move_row
// gets 1->3. A reorder onto the same row returns that row without calling move_row, yet still
// sends a reload.
TEST_F(ListTest, ReorderMovesReloadsAndAnswersTheLandingRow) {
    Rows rows{{1, 1, 1, 1}};
    list::set_source(node(), rows.source(false));
    rows.guard = [](std::uint64_t, std::uint64_t) { return std::int64_t{50}; };
    EXPECT_EQ(list::reorder_row(node(), 1, 2), 3u) << "a guard's row beyond the end lands on the last row";
    rows.guard = [](std::uint64_t, std::uint64_t to) { return static_cast<std::int64_t>(to); };
    EXPECT_EQ(list::reorder_row(node(), 2, 2), 2u);
    EXPECT_EQ(rows.log, (std::vector<std::string>{"move 1->3"})) << "a move onto itself calls no move";
    EXPECT_EQ(t().sent, (std::vector<std::string>{"reload", "reload"}));
}

// In a sectioned list the target is clamped into the dragged row's section before the guard sees
// it. Moving 3 to 0 proposes row 2, the first row of rows 2 to 4. A guard answer outside that
// section, such as row 1, is refused.
TEST_F(ListTest, SectionedReorderProposesInsideTheSection) {
    Rows rows{{1, 1, 2, 2, 2}};  // sections: rows 0-1 and 2-4
    list::set_source(node(), rows.source());
    EXPECT_EQ(list::reorder_row(node(), 3, 0), 2u);
    EXPECT_EQ(rows.guard_asked.back(), (std::pair<std::uint64_t, std::uint64_t>{3, 2}));
    rows.guard = [](std::uint64_t, std::uint64_t) { return std::int64_t{1}; };
    EXPECT_EQ(list::reorder_row(node(), 3, 0).error(), "reorder would leave the row's section");
    EXPECT_EQ(rows.log, (std::vector<std::string>{"move 3->2"}));
    EXPECT_EQ(t().sent, (std::vector<std::string>{"reload"})) << "only the accepted reorder reloads";
}

// The guard returns whether the row may go, together with a token. The token reaches delete_row
// unchanged: 0xBEEF, printed in decimal as 48879. Row 2 of two rows is out of bounds.
TEST_F(ListTest, DeleteHandsTheGuardsTokenOn) {
    Rows rows{{1, 1}};
    ListSource src = rows.source(false);
    std::vector<std::string> deleted;
    src.delete_guard = [](std::uint64_t row) { return std::pair{row == 1, std::uint64_t{0xBEEF}}; };
    src.delete_row = [&](std::uint64_t row, std::uint64_t token) {
        deleted.push_back(base::format_int(row) + ":" + base::format_int(token));
    };
    list::set_source(node(), std::move(src));
    EXPECT_EQ(list::delete_row(node(), 0).error(), "delete denied by the guard");
    EXPECT_EQ(list::delete_row(node(), 2).error(), "row index out of bounds");
    EXPECT_TRUE(list::delete_row(node(), 1).has_value());
    EXPECT_EQ(deleted, (std::vector<std::string>{"1:48879"}));
    EXPECT_EQ(t().sent, (std::vector<std::string>{"reload"}));
}

// swipe_row takes a row, an edge, an action index and an optional expected label. A label that
// differs from the offered action is refused without pressing anything. Edge 0 offers one action
// here, so action 1 on it does not exist. The label of the pressed action is returned.
TEST_F(ListTest, SwipePressesOnlyTheExpectedAction) {
    Rows rows{{1, 1}};
    ListSource src = rows.source(false);
    std::vector<std::string> pressed;
    src.swipe_actions = [](std::uint64_t, std::uint8_t edge) {
        if (edge == swipe_edge::kLeading) return std::vector<SwipeAction>{{"Pin", {}}};
        return std::vector<SwipeAction>{{"Archive", {}}, {"Delete", {}}};
    };
    src.swipe = [&](std::uint64_t row, std::uint8_t edge, std::uint64_t action) {
        pressed.push_back(base::format_int(row) + "/" + base::format_int(edge) + "/" + base::format_int(action));
    };
    list::set_source(node(), std::move(src));
    EXPECT_EQ(list::swipe_row(node(), 0, 1, 1, "Archive").error(), "the offer holds Delete, expected Archive \u2014 not pressed");
    EXPECT_EQ(list::swipe_row(node(), 0, 0, 1, std::nullopt).error(), "no such action in this row's offer");
    EXPECT_EQ(list::swipe_row(node(), 2, 0, 0, std::nullopt).error(), "row index out of bounds");
    EXPECT_TRUE(pressed.empty());
    EXPECT_EQ(list::swipe_row(node(), 1, 1, 1, "Delete"), "Delete");
    EXPECT_EQ(list::swipe_row(node(), 0, 0, 0, std::nullopt), "Pin");
    EXPECT_EQ(pressed, (std::vector<std::string>{"1/1/1", "0/0/0"}));
    EXPECT_TRUE(t().sent.empty()) << "a swipe sends no reload";
}

// A node without a source can answer reorders through a registered override, and register_handlers
// returns the override it replaces, which is none the first time. Deletes and swipes are not
// answered by the override.
TEST_F(ListTest, ReorderOverrideAnswersForNodesWithoutASource) {
    const NodeId sidebar = tree::create_node("kiv.sidebar", EmptyProps{}, LayoutOptions{});
    auto first = std::make_shared<const std::function<std::expected<std::uint64_t, std::string>(std::uint64_t, std::uint64_t)>>(
        [](std::uint64_t, std::uint64_t to) -> std::expected<std::uint64_t, std::string> { return to + 1; });
    auto second = std::make_shared<const std::function<std::expected<std::uint64_t, std::string>(std::uint64_t, std::uint64_t)>>(
        [](std::uint64_t, std::uint64_t) -> std::expected<std::uint64_t, std::string> {
            return std::unexpected(std::string("fixed rows cannot move"));
        });
    EXPECT_FALSE(list::register_handlers(sidebar, first));
    EXPECT_EQ(list::reorder_row(sidebar, 0, 4), 5u);
    EXPECT_EQ(list::register_handlers(sidebar, second), first) << "the earlier override is handed back";
    EXPECT_EQ(list::reorder_row(sidebar, 0, 4).error(), "fixed rows cannot move");
    EXPECT_EQ(list::delete_row(sidebar, 0).error(), "no list at this node");
    EXPECT_EQ(list::swipe_row(sidebar, 0, 1, 0, std::nullopt).error(), "no list at this node");
}


// Installing a new tree clears the reorder override and the state lookup for the old tree's node.
// This holds even while kept still references the cache.
TEST_F(ListTest, InstallingANewTreeForgetsTheOldTreesNodes) {
    Rows rows{{1}};
    list::set_source(node(), rows.source());
    auto handler = std::make_shared<const std::function<std::expected<std::uint64_t, std::string>(std::uint64_t, std::uint64_t)>>(
        [](std::uint64_t, std::uint64_t to) -> std::expected<std::uint64_t, std::string> { return to; });
    list::register_handlers(node(), handler);
    ListStateRef kept = state();  // still held, as a backend might
    tree::install(std::make_unique<ListTree>());
    // Node ids start again in the new tree: nothing registered for the old nodes answers.
    EXPECT_FALSE(list::find_reorder_override(node()));
    EXPECT_FALSE(list::find_state(node()));
}

// ---------------------------------------------------------------------------
// The piece tree keeps list records and forwards list commands to its backend.

class TreeListTest : public TreeTest {};

// Against the piece tree with the recording backend, set_source makes the backend create a driver,
// logged as "list_driver", whose entry count includes headers. Row 99 clamps to row 2 at position
// 4. The positions command maps rows 0 and 2 to 1 and 4 and drops 7.
TEST_F(TreeListTest, ListNodesForwardCommandsAtNativePositions) {
    NodeId list_node = leaf(root(), "kiv.list");
    const std::string w = widget(list_node)->name();
    Rows rows{{1, 1, 2}};  // rows at native positions 1, 2, 4
    b().clear();
    list::set_source(list_node, rows.source());
    ASSERT_TRUE(b().list_drivers.count(widget(list_node)));
    EXPECT_EQ(b().list_drivers[widget(list_node)]->entry_count(), 5u);
    list::set_row_index(list_node, 99);
    list::apply_driver_op(list_node, {0, 2, 7});
    list::refresh_native(list_node);
    list::rows_changed(list_node);
    list::set_native_option(list_node, 2);
    std::vector<std::string> list_calls;
    for (const auto& c : b().calls())
        if (c.rfind("list", 0) == 0) list_calls.push_back(c);
    EXPECT_EQ(list_calls, (std::vector<std::string>{"list_driver " + w, "list " + w + " 4 4", "list " + w + " 5 1 4",
                                                    "list " + w + " 0", "list " + w + " 3", "list " + w + " 6 2"}));
    EXPECT_TRUE(list::find_state(list_node)->dirty()) << "a reload marks the row cache dirty";

    // Clearing keys empties the list, so rows-changed and set-position then send nothing.
    rows.keys.clear();
    b().clear();
    list::rows_changed(list_node);
    list::set_row_index(list_node, 0);
    EXPECT_EQ(b().count("list "), 0u) << "nothing is sent while there are no rows";

    // After removal the node's cache and record are gone, so list operations answer that there is
    // no list.
    tree::remove(list_node);
    b().list_drivers.clear();  // the backend drops the released widget's driver
    EXPECT_FALSE(list::find_state(list_node)) << "the row cache goes with the node";
    EXPECT_EQ(list::reorder_row(list_node, 0, 0).error(), "no list at this node");
}

}  // namespace
}  // namespace kiv::core::test

// Scrolling a list: the native list unbinds cells that leave the screen and binds
// them again to the rows that come in. Recycled cells are only rebound; a fresh cell
// builds its row and a released one takes its content and owner away.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "kiv/core/list/list.hpp"
#include "kiv/core/testing/recording_backend.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/reactive/runtime.hpp"

namespace {

using namespace kiv::core;

// This is the row count the source reports. Bound rows are taken modulo this value, so a long run
// wraps back to row 0 rather than going past the end.
constexpr std::uint64_t kRows = 100000;
constexpr std::size_t kCells = 24;  // about one screen of rows

// Every row's content is 30 tall. It takes the proposed width, or 100 when no width is proposed.
class RowLayout final : public Layout {
public:
    Size measure(LayoutContext&, const std::vector<NodeId>&, const SizeProposal& p) const override {
        return Size{p.width.value_or(100), 30};
    }
    void place(LayoutContext&, const std::vector<NodeId>&, const Rect&) const override {}
};

// The fixture installs a recording tree and attaches a kiv.list node to its root. The rebinds
// counter is a shared_ptr, so each copy of the build_row closure and each binding callback
// increments the same count.
struct Fixture {
    testing::RecordingTree rt = testing::install_recording_tree(800, 600);
    NodeId list = tree::create_node("kiv.list", EmptyProps{}, LayoutOptions{});
    std::vector<NativeView> cells;
    std::shared_ptr<std::uint64_t> rebinds = std::make_shared<std::uint64_t>(0);

    // With fixed set, the source reports that constant row height. With std::nullopt, row_height
    // is left empty and rows are sized from their content.
    explicit Fixture(std::optional<double> fixed) {
        tree::append_child(rt.root, list);
        ListSource s;
        s.row_height = fixed;
        s.row_count = [] { return kRows; };
        s.row_key = [](std::uint64_t r) { return r; };
        auto layout = std::make_shared<RowLayout>();
        auto rebinds_seen = rebinds;
        // build_row runs each time a row is built into a host cell. It creates a fresh owner and
        // builds one RowLayout node under it as the host's child. It returns that owner together
        // with a binding whose callback only counts its calls.
        s.build_row = [layout, rebinds_seen](std::uint64_t, NodeId host) {
            OwnerKey owner = kiv::reactive::Owner::create();
            kiv::reactive::with_owner(owner, [&] {
                NodeId content = tree::create_layout_node(layout, LayoutOptions{}, 0);
                tree::append_child(host, content);
            });
            RowBinding binding{std::make_shared<const std::function<void(std::uint64_t)>>(
                [rebinds_seen](std::uint64_t) { ++*rebinds_seen; })};
            return RowContent{owner, binding};
        };
        // The source is moved into the list, and then layout runs. This happens before the cells
        // are made and before driver() looks up the list's native view.
        list::set_source(list, std::move(s));
        tree::layout_now();
        // These are the 24 native cell views. The benchmarks reuse them by index, row % kCells.
        for (std::size_t i = 0; i < kCells; ++i) cells.push_back(rt.backend->make_view("cell"));
    }
    // This looks up the list's native view, takes its recording-backend widget, and finds the list
    // driver registered for it. map::at throws if no driver was registered for that widget.
    const NativeListDriver& driver() { return *rt.backend->list_drivers.at(testing::RecordingBackend::widget(*rt.tree->native_view(list))); }
};

// All 24 cells are first bound to rows 0 to 23. Each iteration then takes the cell that holds the
// row 24 places back, unbinds it, and binds it to the next row, the way a list scrolls down one
// row. For example, the first iteration takes cell 0, which holds row 0, and binds it to row 24.
void scroll_recycled(benchmark::State& state, std::optional<double> fixed) {
    Fixture f(fixed);
    const NativeListDriver& d = f.driver();
    for (std::size_t i = 0; i < kCells; ++i) d.bind_cell(i, f.cells[i]);
    // This snapshot is taken after the first screen is bound. The counter below therefore shows
    // only the nodes that recycling adds.
    const std::uint32_t live = f.rt.tree->live_count();
    std::uint64_t row = kCells;
    for (auto _ : state) {
        const NativeView& cell = f.cells[row % kCells];
        d.unbind_cell(cell);
        d.bind_cell(row % kRows, cell);
        ++row;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    // Recycling builds nothing: the node count stays where the first screen left it.
    state.counters["extra_live_nodes"] = static_cast<double>(f.rt.tree->live_count()) - static_cast<double>(live);
}

void BM_ScrollRecycledMeasured(benchmark::State& state) { scroll_recycled(state, std::nullopt); }
BENCHMARK(BM_ScrollRecycledMeasured);

void BM_ScrollRecycledFixedHeight(benchmark::State& state) { scroll_recycled(state, 44.0); }
BENCHMARK(BM_ScrollRecycledFixedHeight);

// No cell is bound before the loop. Each iteration binds a cell and then releases it, so every
// bind starts from a cell with no content.
void BM_FreshCellBindAndRelease(benchmark::State& state) {
    Fixture f(std::nullopt);
    const NativeListDriver& d = f.driver();
    // The live count is taken before any bind. Any node left behind by a release shows up as
    // extra_live_nodes.
    const std::uint32_t live = f.rt.tree->live_count();
    std::uint64_t row = 0;
    for (auto _ : state) {
        const NativeView& cell = f.cells[row % kCells];
        d.bind_cell(row % kRows, cell);
        d.release_cell(cell);
        ++row;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    // Released cells leave nothing behind in the node store.
    state.counters["extra_live_nodes"] = static_cast<double>(f.rt.tree->live_count()) - static_cast<double>(live);
}
BENCHMARK(BM_FreshCellBindAndRelease);

}  // namespace

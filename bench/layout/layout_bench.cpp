// Layout passes through the piece tree over a 1,000-child stack and a 100 x 10 grid,
// with the number of times each child's layout really measured (the tree's measure
// cache answers repeated proposals); and the list row cache at 100,000 rows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "kiv/core/layout.hpp"
#include "kiv/core/layout/grid.hpp"
#include "kiv/core/layout/panes.hpp"
#include "kiv/core/layout/stack.hpp"
#include "kiv/core/list/list.hpp"
#include "kiv/core/native_tree.hpp"
#include "kiv/core/testing/recording_backend.hpp"
#include "kiv/core/tree.hpp"

namespace {

using namespace kiv::core;

// A leaf of fixed size that counts how often it is really measured.
class CountingLeaf final : public Layout {
public:
    CountingLeaf(Size size, std::uint64_t* count) : size_(size), count_(count) {}
    Size measure(LayoutContext&, const std::vector<NodeId>&, const SizeProposal& p) const override {
        ++*count_;
        return Size{p.width ? std::min(size_.width, *p.width) : size_.width, size_.height};
    }
    void place(LayoutContext&, const std::vector<NodeId>&, const Rect&) const override {}

private:
    Size size_;
    std::uint64_t* count_;
};

void BM_StackPass1000(benchmark::State& state) {
    auto rt = testing::install_recording_tree(800, 600);
    std::uint64_t measures = 0;
    // A long column scrolls: it is measured with its height unconstrained, so no child
    // has to shrink and each is measured once per pass.
    NodeId scroll = tree::create_layout_node(std::make_shared<layout::ScrollLayout>(false), LayoutOptions{}, 1);
    tree::append_child(rt.root, scroll);
    NodeId column = tree::create_layout_node(std::make_shared<layout::StackLayout>(4, 1, false), LayoutOptions{}, 0);
    tree::append_child(scroll, column);
    LayoutOptions spacer;
    spacer.spacer = 1;
    for (int i = 0; i < 1000; ++i) {
        // Every tenth child is a spacer: shares the rest, never measured.
        NodeId child = tree::create_layout_node(std::make_shared<CountingLeaf>(Size{120, 18}, &measures),
                                                i % 10 == 9 ? spacer : LayoutOptions{}, 0);
        tree::append_child(column, child);
    }
    for (auto _ : state) {
        rt.tree->invalidate_all();
        rt.tree->layout_if_needed();
    }
    state.counters["measures_per_child_per_pass"] =
        static_cast<double>(measures) / (900.0 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_StackPass1000);

void BM_GridPass100x10(benchmark::State& state) {
    auto rt = testing::install_recording_tree(1200, 900);
    std::uint64_t measures = 0;
    NodeId grid = tree::create_layout_node(std::make_shared<layout::GridLayout>(4, 8, 0), LayoutOptions{}, 0);
    tree::append_child(rt.root, grid);
    LayoutOptions row_options;
    row_options.grid_row = 1;
    for (int r = 0; r < 100; ++r) {
        NodeId row = tree::create_layout_node(std::make_shared<layout::StackLayout>(8, 0, true), row_options, 0);
        tree::append_child(grid, row);
        for (int c = 0; c < 10; ++c) {
            LayoutOptions cell;
            cell.grows_horizontally = c == 9 ? 1 : 0;
            NodeId n = tree::create_layout_node(
                std::make_shared<CountingLeaf>(Size{40.0 + c * 3 + r % 7, 20}, &measures), cell, 0);
            tree::append_child(row, n);
        }
    }
    for (auto _ : state) {
        rt.tree->invalidate_all();
        rt.tree->layout_if_needed();
    }
    // At most twice per cell: its natural width and its column width.
    state.counters["measures_per_cell_per_pass"] =
        static_cast<double>(measures) / (1000.0 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_GridPass100x10);

ListSourceRef source_of(std::uint64_t rows) {
    auto s = std::make_shared<ListSource>();
    s->row_count = [rows] { return rows; };
    s->row_key = [](std::uint64_t r) { return r; };
    // Sections of seven rows, with keys that come back every 100 sections.
    s->section_key = [](std::uint64_t r) { return (r / 7) % 100; };
    return s;
}

void BM_SyncRows100k(benchmark::State& state) {
    ListState cache(NodeId{1, 1}, source_of(100000));
    for (auto _ : state) {
        cache.mark_dirty();
        cache.sync_rows();
        benchmark::DoNotOptimize(cache.dirty());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 100000);
}
BENCHMARK(BM_SyncRows100k);

void BM_SyncRowsClean100k(benchmark::State& state) {
    ListState cache(NodeId{1, 1}, source_of(100000));
    cache.sync_rows();
    for (auto _ : state) cache.sync_rows();
}
BENCHMARK(BM_SyncRowsClean100k);

void BM_SectionRange100k(benchmark::State& state) {
    ListState cache(NodeId{1, 1}, source_of(100000));
    const std::uint64_t entries = cache.entry_count();
    std::uint64_t p = 1, hits = 0;
    for (auto _ : state) {
        p = (p * 6364136223846793005ull + 1442695040888963407ull);
        auto range = cache.section_range(p % entries);
        hits += range.has_value();
        benchmark::DoNotOptimize(range);
    }
    state.counters["row_hits"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SectionRange100k);

}  // namespace

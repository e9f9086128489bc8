// The piece tree under load: mounting 10k nodes, a layout pass after a one-leaf
// change, a steady-state pass, and find_by_id over 10k nodes.
#include <benchmark/benchmark.h>

#include <string>

#include "kiv/core/element.hpp"
#include "kiv/core/native_tree.hpp"
#include "kiv/core/testing/recording_backend.hpp"
#include "kiv/core/tree.hpp"

namespace {

using namespace kiv::core;

// Stacks children vertically at their measured height (enough to exercise the pass).
class ColumnBench final : public Layout {
public:
    // Proposes the parent's width and no height to each child, keeps the widest child and sums the
    // heights; 98 labels of 18 give 1764.
    Size measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const override {
        Size out;
        for (NodeId c : children) {
            Size s = cx.measure_child(c, SizeProposal{p.width, std::nullopt});
            out.width = std::max(out.width, s.width);
            out.height += s.height;
        }
        return out;
    }
    // Measures each child again at the final width and stacks them from y = 0, so each top is the
    // sum of the heights above it.
    void place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& b) const override {
        double y = 0;
        for (NodeId c : children) {
            Size s = cx.measure_child(c, SizeProposal{b.width, std::nullopt});
            cx.place_child(c, Rect{0, y, b.width, s.height});
            y += s.height;
        }
    }
};

// 100 groups (a native container and a view-less wrapper) of 99 labels: ~10k nodes.
std::vector<NodeId> mount_tree(NodeId root, testing::RecordingBackend& backend) {
    // Every label reports 120x18 from the recording backend, so measuring needs no real text.
    backend.set_kind_size("kiv.label", Size{120, 18});
    std::vector<NodeId> leaves;
    // One stateless layout object is shared by every container in the tree.
    auto column = std::make_shared<ColumnBench>();
    NodeId top = tree::mount_child(root, "kiv.container", ContainerProps{}, column, LayoutOptions{}, 0);
    for (int g = 0; g < 100; ++g) {
        NodeId group = tree::mount_child(top, "kiv.container", ContainerProps{}, column, LayoutOptions{}, 0);
        NodeId wrap = tree::mount_layout_child(group, column, LayoutOptions{}, 0);
        // Each wrapper holds 98 labels, so the tree below the root has 1 + 100 × (1 + 1 + 98) =
        // 10001 nodes.
        for (int i = 0; i < 98; ++i) {
            NodeId leaf = tree::mount_child(wrap, "kiv.label", LabelProps{}, LayoutOptions{});
            leaves.push_back(leaf);
        }
    }
    return leaves;
}

void BM_Mount10k(benchmark::State& state) {
    for (auto _ : state) {
        // The tree is built fresh on each iteration, and it is destroyed at the end of the loop
        // body, so teardown is timed too.
        auto rt = testing::install_recording_tree(800, 600);
        auto leaves = mount_tree(rt.root, *rt.backend);
        benchmark::DoNotOptimize(leaves.data());
        // Reports the live node count from the last iteration.
        state.counters["nodes"] = rt.tree->live_count();
    }
}
BENCHMARK(BM_Mount10k)->Unit(benchmark::kMillisecond);

void BM_LayoutAfterOneLeafChange(benchmark::State& state) {
    auto rt = testing::install_recording_tree(800, 600);
    auto leaves = mount_tree(rt.root, *rt.backend);
    // A full first pass here keeps the loop timing only the incremental relayout.
    tree::layout_now();
    NodeId leaf = leaves[leaves.size() / 2];
    double h = 18;
    for (auto _ : state) {
        // Alternating between 18 and 19 makes every iteration see a different natural size from
        // the one before.
        h = h == 18 ? 19 : 18;
        // Writes the natural size directly on the recorded widget behind the leaf's native view.
        testing::RecordingBackend::widget(*rt.tree->native_view(leaf))->natural = Size{120, h};
        tree::relayout_node(leaf, true);
    }
    rt.backend->clear();
}
BENCHMARK(BM_LayoutAfterOneLeafChange)->Unit(benchmark::kMicrosecond);

void BM_SteadyStateLayout(benchmark::State& state) {
    auto rt = testing::install_recording_tree(800, 600);
    mount_tree(rt.root, *rt.backend);
    tree::layout_now();
    // Drops the calls recorded during mount and the first pass, so the check after the loop sees
    // only calls made by the loop.
    rt.backend->clear();
    for (auto _ : state) tree::layout_now();
    // A pass over an unchanged tree must reach the backend zero times; any recorded call fails the
    // run.
    if (!rt.backend->calls().empty()) state.SkipWithError("steady-state pass made backend calls");
}
BENCHMARK(BM_SteadyStateLayout)->Unit(benchmark::kMicrosecond);

void BM_FindById10k(benchmark::State& state) {
    auto rt = testing::install_recording_tree(800, 600);
    auto leaves = mount_tree(rt.root, *rt.backend);
    // Only the last mounted leaf carries the id.
    tree::set_id(leaves.back(), "needle");
    for (auto _ : state) benchmark::DoNotOptimize(tree::find_by_id("needle"));
}
BENCHMARK(BM_FindById10k)->Unit(benchmark::kMicrosecond);

}  // namespace

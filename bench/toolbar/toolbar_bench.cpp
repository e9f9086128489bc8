// Toolbar rebuild cost: the diff of two bars and a full model rebuild of one window,
// for bars of 10 to 200 items of which a share moved, with the operations and state
// changes each rebuild sends.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kiv/core/toolbar.hpp"
#include "kiv/core/tree.hpp"

namespace {

using namespace kiv::core;

ToolbarEntry item(std::size_t i) {
    ToolbarEntry e;
    e.id = "item" + std::to_string(i);
    e.label = "Item " + std::to_string(i);
    e.action = 1000 + i;
    if (i % 3 == 0) e.content.value = ToolbarContent::Toggle{false};
    return e;
}

std::vector<ToolbarEntry> bar(std::size_t n) {
    std::vector<ToolbarEntry> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(item(i));
    return out;
}

// A tenth of the items (at least one) moved to random places, and every seventh relabelled.
std::vector<ToolbarEntry> moved(std::vector<ToolbarEntry> entries, unsigned seed) {
    std::mt19937 rng(seed);
    const std::size_t moves = std::max<std::size_t>(1, entries.size() / 10);
    for (std::size_t k = 0; k < moves; ++k) {
        std::uniform_int_distribution<std::size_t> pick(0, entries.size() - 1);
        const std::size_t from = pick(rng);
        ToolbarEntry e = std::move(entries[from]);
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(from));
        entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(pick(rng) % (entries.size() + 1)), std::move(e));
    }
    for (std::size_t i = 0; i < entries.size(); i += 7) entries[i].label += "*";
    return entries;
}

void BM_DiffBars(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto old_bar = bar(n);
    const auto new_bar = moved(old_bar, 7);
    std::size_t ops = 0, changes = 0;
    for (auto _ : state) {
        auto diff = toolbar::diff_bars(old_bar, new_bar);
        ops = diff.ops.size();
        changes = diff.changes.size();
        benchmark::DoNotOptimize(diff);
    }
    state.counters["ops"] = static_cast<double>(ops);
    state.counters["changes"] = static_cast<double>(changes);
}
BENCHMARK(BM_DiffBars)->Arg(10)->Arg(50)->Arg(100)->Arg(200);

class CountingTree final : public Tree {
public:
    NodeId create_node(std::string_view, Props, LayoutRef, const LayoutOptions&, bool, std::uint8_t, OwnerKey) override {
        return NodeId{1, 1};
    }
    void append_child(NodeId, NodeId) override {}
    void insert_child(NodeId, NodeId, std::size_t) override {}
    void remove(NodeId) override {}
    bool contains(NodeId) override { return true; }
    void add_handler(NodeId, NodeHandlerRef) override {}
    std::vector<NodeHandlerRef> handlers(NodeId) override { return {}; }
    NodeId root() override { return NodeId{1, 0}; }
    bool set_toolbar(NodeId, std::vector<ToolbarOp> sent) override {
        ops += sent.size();
        return true;
    }
    bool update_toolbar_item(NodeId, ToolbarChange) override {
        ++changes;
        return true;
    }
    std::size_t ops = 0, changes = 0;
};

// Each iteration swaps the registration between two orders of the same items: one
// rebuild (with stable ids, redirects and the diff) per iteration.
void BM_Rebuild(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto owned = std::make_unique<CountingTree>();
    CountingTree* t = owned.get();
    tree::install(std::move(owned));
    const auto a = bar(n);
    const auto b = moved(a, 11);
    const auto reg = toolbar::register_items({}, a);
    t->ops = t->changes = 0;
    bool flip = false;
    std::size_t rebuilds = 0;
    for (auto _ : state) {
        flip = !flip;
        toolbar::replace_items(reg, flip ? b : a);
        ++rebuilds;
    }
    toolbar::unregister_items(reg);
    state.counters["ops_per_rebuild"] = static_cast<double>(t->ops) / static_cast<double>(rebuilds);
    state.counters["changes_per_rebuild"] = static_cast<double>(t->changes) / static_cast<double>(rebuilds);
}
BENCHMARK(BM_Rebuild)->Arg(10)->Arg(50)->Arg(100)->Arg(200);

}  // namespace

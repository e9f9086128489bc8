#include <benchmark/benchmark.h>

#include <vector>

#include "kiv/gtk/bridge.hpp"
#include "kiv/gtk/state.hpp"

namespace {

// Posts a batch of tasks from the main thread and runs the loop until all ran.
void BM_PostAndRunTasks(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        int ran = 0;
        for (int i = 0; i < n; ++i) kiv::gtk::toolkit::post_main([&ran] { ++ran; });
        while (ran < n) g_main_context_iteration(nullptr, FALSE);
        benchmark::DoNotOptimize(ran);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PostAndRunTasks)->Arg(1)->Arg(1000);

// Insert, look up and release entries of many objects in one registry.
void BM_RegistryInsertGetRelease(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto reg = kiv::gtk::NativeRegistry<std::uint64_t>::install();
    std::vector<GObject*> objects;
    for (int i = 0; i < n; ++i) objects.push_back(static_cast<GObject*>(g_object_new(G_TYPE_OBJECT, nullptr)));
    for (auto _ : state) {
        for (GObject* o : objects) reg.insert(o, kiv::gtk::widget_key(o));
        std::uint64_t sum = 0;
        for (GObject* o : objects) sum += reg.get(kiv::gtk::widget_key(o)).value_or(0);
        benchmark::DoNotOptimize(sum);
        for (GObject* o : objects) kiv::gtk::toolkit::run_release_hooks(kiv::gtk::widget_key(o));
    }
    for (GObject* o : objects) g_object_unref(o);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RegistryInsertGetRelease)->Arg(1000);

}  // namespace

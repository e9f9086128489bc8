#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "kiv/base/log.hpp"
#include "kiv/core/dirs.hpp"
#include "kiv/core/lib.hpp"
#include "kiv/core/present.hpp"
#include "kiv/core/widget_hooks.hpp"

namespace {

using namespace kiv::core;

// A record above the maximum level costs one comparison, nothing is formatted.
void BM_DisabledDebugRecord(benchmark::State& state) {
    kiv::log::set_max_level(kiv::log::Level::Info);
    int n = 0;
    for (auto _ : state) {
        kiv::log::debug("kiv_core", "value {} and {}", n, 3.5);
        benchmark::DoNotOptimize(++n);
    }
}
BENCHMARK(BM_DisabledDebugRecord);

// One run over N hooks (0: no copy is allocated).
void BM_RunHooks(benchmark::State& state) {
    static bool registered = false;
    static int calls = 0;
    if (!registered) {
        for (int i = 0; i < 8; ++i) hooks::push_hook([](void*) { ++calls; });
        registered = true;
    }
    int widget = 0;
    for (auto _ : state) hooks::run_hooks(&widget);
    benchmark::DoNotOptimize(calls);
}
BENCHMARK(BM_RunHooks);

void BM_FontNames(benchmark::State& state) {
    std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) {
        state.SkipWithError("DejaVuSans.ttf is not installed");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(fonts::font_names(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_FontNames);

// Spawning a task that is ready at its first poll: table insert, poll, removal.
void BM_SpawnReadyTask(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(present::spawn_task(kiv::async::ready(kiv::async::Unit{})));
}
BENCHMARK(BM_SpawnReadyTask);

}  // namespace

/*
 * Measures three window-core paths: how often an effect that reads a root's size classes runs
 * while the width sweeps between 900 and 1100, the cost of running one frame closure for a node
 * with eight callbacks, and lookup of the last saved window frame in a file of 10 or 1000 lines.
 * Each benchmark sets up its own recording tree, frame scheduler or temporary config directory
 * before the timed loop and reports a counter beside the time.
 */
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kiv/core/ambient.hpp"
#include "kiv/core/dirs.hpp"
#include "kiv/core/frame.hpp"
#include "kiv/core/testing/recording_backend.hpp"
#include "kiv/core/windows.hpp"
#include "kiv/reactive/effect.hpp"
#include "kiv/reactive/runtime.hpp"

namespace {

using namespace kiv::core;

// Resizes that stay within one class write only the real-classes signal.
void BM_ResizeWithinOneClass(benchmark::State& state) {
    auto rt = testing::install_recording_tree(900, 600);
    int reruns = 0;
    kiv::reactive::with_owner(kiv::reactive::root_owner(), [&] {
        // reruns counts every run of this effect over the whole sweep and becomes the effect_runs
        // counter.
        kiv::reactive::Effect::create([&, root = rt.root] {
            (void)ambient::size_classes(root);
            ++reruns;
        });
    });
    double w = 900;
    for (auto _ : state) {
        // Width steps by one per iteration and wraps from 1100 back to 900, so consecutive writes
        // differ by a single unit.
        w = w >= 1100 ? 900 : w + 1;
        const SizeClasses c = ambient::classes_for_size(w, 600);
        ambient::set_size_classes(rt.root, c.height, c.width);
        kiv::reactive::flush_now();
    }
    state.counters["effect_runs"] = reruns;
}
BENCHMARK(BM_ResizeWithinOneClass);

// One frame of a node with eight registrations.
void BM_FrameWithEightCallbacks(benchmark::State& state) {
    std::vector<FrameClosure> pending;
    // Frame requests are captured in pending instead of being scheduled, so each iteration takes
    // the most recently requested closure and runs it by hand.
    frame::install_scheduler(std::make_shared<const std::function<FrameRequest(NodeId, FrameClosure)>>(
        [&](NodeId, FrameClosure c) {
            pending.push_back(std::move(c));
            return FrameRequest();
        }));
    const NodeId node{1, 77};
    std::uint64_t calls = 0;
    for (std::uint64_t k = 0; k < 8; ++k) frame::add_registration(node, k, [&](const FrameInfo&) { ++calls; return false; });
    double t = 0;
    for (auto _ : state) {
        FrameClosure c = std::move(pending.back());
        pending.pop_back();
        // Each frame carries a time 0.016 later than the previous one.
        c(FramePayload{std::nullopt, t += 0.016});
    }
    frame::forget_node(node);  // the next run starts without registrations
    state.counters["callbacks"] = static_cast<double>(calls);
}
BENCHMARK(BM_FrameWithEightCallbacks);

// Lookup of the last key in a file of `n` remembered windows.
void BM_FrameFileLookup(benchmark::State& state) {
    // The directory name includes the process id, and XDG_CONFIG_HOME is set before config_dir is
    // read; the whole directory is removed after timing.
    const auto home = std::filesystem::temp_directory_path() / ("kiv-bench-frames-" + std::to_string(::getpid()));
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    const auto path = *dirs::config_dir() / frames::kFileName;
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream out(path);
        for (int i = 0; i < state.range(0); ++i)
            out << frames::format_line(frames::SavedFrame{"w" + std::to_string(i), 10, 20, 800, 600, false}) << '\n';
    }
    // The last key is w followed by n minus one, e.g. w999 for n = 1000, the final line written
    // above.
    const std::string last = "w" + std::to_string(state.range(0) - 1);
    for (auto _ : state) benchmark::DoNotOptimize(frames::lookup(last));
    std::filesystem::remove_all(home);
}
BENCHMARK(BM_FrameFileLookup)->Arg(10)->Arg(1000);

}  // namespace

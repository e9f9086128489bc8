// The main-loop bridge over a real GLib main loop: posters from worker threads, tasks
// deferred while the tree is in use, sources removed before they run, effect drains,
// the spawner and failures contained at the boundary.
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "gtk_fixture.hpp"
#include "kiv/async/future.hpp"
#include "kiv/base/log_capture.hpp"
#include "kiv/base/panic.hpp"
#include "kiv/core/present.hpp"
#include "kiv/core/testing/recording_backend.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/gtk/bridge.hpp"
#include "kiv/reactive/effect.hpp"
#include "kiv/reactive/hooks.hpp"
#include "kiv/reactive/runtime.hpp"
#include "kiv/reactive/signal.hpp"

namespace kiv::gtk {
namespace {

using testing::spin_until;

TEST(Bridge, WorkerThreadTasksRunOnTheMainThreadInPostingOrder) {
    toolkit::install_hooks();
    const std::thread::id main_id = std::this_thread::get_id();
    std::mutex m;
    std::map<int, std::vector<int>> seen;
    std::atomic<int> off_main{0}, ran{0};
    constexpr int kThreads = 4, kEach = 250;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                reactive::post_to_main([&, t, i] {
                    if (std::this_thread::get_id() != main_id) ++off_main;
                    std::lock_guard lock(m);
                    seen[t].push_back(i);
                    ++ran;
                });
            }
        });
    }
    for (auto& w : workers) w.join();
    ASSERT_TRUE(spin_until([&] { return ran == kThreads * kEach; }));
    EXPECT_EQ(off_main, 0);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), std::size_t(kEach));
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
    // One thread's main and delayed posts keep their order too.
    std::vector<int> order;
    reactive::post_delayed(30, [&] { order.push_back(3); });
    reactive::post_to_main([&] { order.push_back(1); });
    reactive::post_to_main([&] { order.push_back(2); });
    ASSERT_TRUE(spin_until([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Bridge, TasksWaitWhileTheTreeIsInUse) {
    toolkit::install_hooks();
    core::testing::install_recording_tree();
    bool inside = false, ran_inside = false, ran = false;
    reactive::post_to_main([&] {
        ran_inside = inside;
        ran = true;
    });
    core::tree::with_tree([&](core::Tree&) {
        inside = true;
        // A nested main-loop iteration during a tree operation.
        for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
        EXPECT_FALSE(ran);
        inside = false;
    });
    // The access tail ran the deferred task once the tree was free.
    EXPECT_TRUE(ran);
    EXPECT_FALSE(ran_inside);
}

struct DropCounter {
    std::shared_ptr<int> drops;
    std::shared_ptr<int> runs;
    DropCounter(std::shared_ptr<int> d, std::shared_ptr<int> r) : drops(std::move(d)), runs(std::move(r)) {}
    DropCounter(DropCounter&& o) noexcept : drops(std::move(o.drops)), runs(std::move(o.runs)) {}
    ~DropCounter() {
        if (drops) ++*drops;
    }
    void operator()() { ++*runs; }
};

TEST(Bridge, ARemovedSourceDropsItsTaskOnceWithoutRunningIt) {
    auto drops = std::make_shared<int>(0), runs = std::make_shared<int>(0);
    const unsigned id = toolkit::post_main(DropCounter(drops, runs));
    const unsigned delayed = toolkit::post_delayed(10, DropCounter(drops, runs));
    EXPECT_EQ(*drops, 0);
    g_source_remove(id);
    g_source_remove(delayed);
    EXPECT_EQ(*drops, 2);
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(*runs, 0);
    EXPECT_EQ(*drops, 2);
    // A task that runs is dropped once too.
    toolkit::post_main(DropCounter(drops, runs));
    ASSERT_TRUE(spin_until([&] { return *runs == 1; }));
    EXPECT_EQ(*drops, 3);
}

TEST(Bridge, SignalWritesDrainOnTheMainLoop) {
    toolkit::install_hooks();
    core::testing::install_recording_tree();
    auto signal = reactive::Signal<int>::create(0);
    std::vector<int> seen;
    auto effect = reactive::Effect::create([&] { seen.push_back(signal.get()); });
    (void)effect;
    spin_until([&] { return !seen.empty(); }, 200);
    seen.clear();
    signal.set(5);
    EXPECT_TRUE(seen.empty());  // not inside the write
    ASSERT_TRUE(spin_until([&] { return !seen.empty(); }));
    EXPECT_EQ(seen, std::vector<int>{5});
}

TEST(Bridge, SpawnedFuturesArePolledOnTheMainLoop) {
    toolkit::install_hooks();
    core::testing::install_recording_tree();
    // Completes during its first poll: gone from the table before spawn returns.
    bool first = false;
    auto h1 = reactive::spawn_local((
        kiv::async::poll_fn<kiv::async::Unit>([&](kiv::async::Context&) -> kiv::async::Poll<kiv::async::Unit> {
            first = true;
            return kiv::async::Unit{};
        })));
    EXPECT_TRUE(first);
    EXPECT_EQ(core::present::task_count(), 0u);
    // Woken from another thread: the next poll runs on the main loop.
    int polls = 0;
    std::thread waker_thread;
    auto h2 = reactive::spawn_local((
        kiv::async::poll_fn<kiv::async::Unit>([&](kiv::async::Context& cx) -> kiv::async::Poll<kiv::async::Unit> {
            if (++polls == 1) {
                waker_thread = std::thread([w = cx.waker] { w.wake(); });
                return std::nullopt;
            }
            return kiv::async::Unit{};
        })));
    EXPECT_EQ(polls, 1);
    ASSERT_TRUE(spin_until([&] { return polls == 2; }));
    waker_thread.join();
    EXPECT_EQ(core::present::task_count(), 0u);
}

TEST(Bridge, AFailingTaskIsContainedAndTheLoopGoesOn) {
    toolkit::install_hooks();
    kiv::log::LogCapture logs;
    bool after = false;
    toolkit::post_main([] { kiv::panic("boom in a source"); });
    toolkit::post_main([&] { after = true; });
    ASSERT_TRUE(spin_until([&] { return after; }));
    EXPECT_EQ(logs.count_containing("panic contained at an FFI boundary: boom in a source"), 1u);
    // Through the posters the core's task runner contains it, as a warning.
    bool later = false;
    reactive::post_to_main([] { kiv::panic("boom in a posted task"); });
    reactive::post_to_main([&] { later = true; });
    ASSERT_TRUE(spin_until([&] { return later; }));
    EXPECT_EQ(logs.count_containing("boom in a posted task"), 1u);
}

}  // namespace
}  // namespace kiv::gtk

/*
 * Runs the runtime's hooks against a real GLib main loop on one process-wide GMainContext that the
 * test thread iterates. The backend installed once per process posts tasks as idle sources and
 * delayed tasks as time-out sources. The flush hook posts a task that calls drain_effects. The
 * spawner keeps futures in a map keyed by id and polls them on the loop, and each future's waker
 * posts another poll of its id. The fixture starts every test with pending work run, a reset turn
 * and a fresh owner, and disposes that owner afterwards.
 */
#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kiv/async/task.hpp"
#include "kiv/base/boundary.hpp"
#include "kiv/reactive/reactive.hpp"

// The runtime's hooks on a real GLib main loop, with work posted from other threads.
// A small test-only backend: idle and time-out sources at default priority on one
// process-wide GMainContext that the test thread iterates.

using namespace kiv::reactive;
using kiv::async::BoxFuture;
using kiv::async::Unit;

namespace {

GMainContext* loop_context() {
    // Created on the first call and never freed; static local initialisation is thread-safe, so
    // posters on other threads reach the same context.
    static GMainContext* ctx = g_main_context_new();  // lives for the whole process
    return ctx;
}

// Atomic because the delayed poster can be called from posting threads while the loop thread reads
// the counts.
std::atomic<int> g_delayed_posts{0};
std::atomic<int> g_drains{0};

// The task runs inside kiv::base::contain, so a failure is caught on the loop. Returning
// G_SOURCE_REMOVE makes each source fire once.
gboolean run_task(gpointer data) {
    auto* task = static_cast<MainTask*>(data);
    kiv::base::contain([&] { (*task)(); });
    return G_SOURCE_REMOVE;
}
void free_task(gpointer data) { delete static_cast<MainTask*>(data); }

// The source owns the heap copy of the task, and free_task deletes it when the source is
// destroyed. Once attached, the context holds its own reference, so ours is dropped at once.
void attach(GSource* source, MainTask task) {
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_task, new MainTask(std::move(task)), free_task);
    g_source_attach(source, loop_context());
    g_source_unref(source);
}

// The task table of the test spawner (loop thread only).
struct Executor {
    // Ordered by id; only the loop thread reads or changes it.
    std::map<std::uint64_t, BoxFuture<Unit>> tasks;
    std::uint64_t next_id = 0;
};
Executor& executor() {
    static Executor e;
    return e;
}

// A wake posts a poll by id rather than holding the future, so a wake arriving after cancellation
// or completion finds no entry and does nothing. A future that returns ready is erased.
void poll_task(std::uint64_t id) {
    auto it = executor().tasks.find(id);
    if (it == executor().tasks.end()) return;  // cancelled or finished
    kiv::async::Context cx{kiv::async::Waker::from_fn([id] { post_to_main([id] { poll_task(id); }); })};
    if (it->second->poll(cx)) executor().tasks.erase(id);
}

void install_backend() {
    // Test 544 relies on this hook to clear the draining flag after a contained failure.
    install_reset_hook();
    install_main_poster(std::make_shared<const std::function<void(MainTask)>>(
        [](MainTask task) { attach(g_idle_source_new(), std::move(task)); }));
    install_delayed_poster(std::make_shared<const std::function<void(std::uint32_t, MainTask)>>(
        [](std::uint32_t ms, MainTask task) {
            ++g_delayed_posts;
            attach(g_timeout_source_new(ms), std::move(task));
        }));
    // Posting the drain instead of draining in place lets several writes made in one turn share
    // one later drain; g_drains counts those drains.
    install_flush_hook(std::make_shared<const std::function<void()>>([] {
        post_to_main([] {
            ++g_drains;
            drain_effects();
        });
    }));
    // Ids start at 1. The new future is polled once right away, and the returned handle cancels by
    // erasing the entry.
    install_spawner(std::make_shared<const std::function<TaskHandle(BoxFuture<Unit>)>>([](BoxFuture<Unit> f) {
        const std::uint64_t id = ++executor().next_id;
        executor().tasks[id] = std::move(f);
        poll_task(id);
        return TaskHandle([id] { executor().tasks.erase(id); });
    }));
}

// Iterates the loop until `done` holds; a generous safety source ends a hung test
// with a failure instead of blocking the suite.
template <class Pred>
bool run_until(Pred done) {
    bool expired = false;
    // The 20-second guard makes the blocking iteration below return even if nothing else fires,
    // and it sets expired to end the wait.
    GSource* guard = g_timeout_source_new_seconds(20);
    g_source_set_callback(
        guard, [](gpointer p) -> gboolean { *static_cast<bool*>(p) = true; return G_SOURCE_REMOVE; }, &expired,
        nullptr);
    g_source_attach(guard, loop_context());
    while (!done() && !expired) g_main_context_iteration(loop_context(), TRUE);
    // Destroyed in case it never fired; then our reference is dropped.
    g_source_destroy(guard);
    g_source_unref(guard);
    return !expired;
}

// Runs whatever is ready now, without blocking.
void run_pending() {
    // g_main_context_iteration with FALSE returns whether anything was dispatched, so this loops
    // until nothing is ready.
    while (g_main_context_iteration(loop_context(), FALSE)) {
    }
}

class GlibLoop : public ::testing::Test {
protected:
    // The static flag installs the backend once per process, because later installs are refused
    // (see the first test). Leftover tasks from earlier tests run before the reset so that they
    // cannot leak into this test's turn.
    void SetUp() override {
        static bool installed = false;
        if (!installed) {
            install_backend();
            installed = true;
        }
        run_pending();
        reset_turn_state();
        owner_ = Owner::create();
    }
    void TearDown() override {
        // Disposing the fixture owner releases the signals and effects each test made through
        // scoped.
        Owner::dispose(owner_);
        run_pending();
    }
    template <class F>
    decltype(auto) scoped(F&& f) {
        return with_owner(owner_, std::forward<F>(f));
    }
    OwnerKey owner_{};
};

}  // namespace

// A second install of either poster returns false and keeps the first; post_to_main never runs the
// task synchronously.
TEST_F(GlibLoop, SecondPosterInstallationKeepsTheFirst) {
    ASSERT_TRUE(has_main_poster());
    std::atomic<int> second_used{0};
    EXPECT_FALSE(install_main_poster(
        std::make_shared<const std::function<void(MainTask)>>([&](MainTask) { ++second_used; })));
    EXPECT_FALSE(install_delayed_poster(std::make_shared<const std::function<void(std::uint32_t, MainTask)>>(
        [&](std::uint32_t, MainTask) { ++second_used; })));
    bool ran = false;
    post_to_main([&] { ran = true; });
    EXPECT_FALSE(ran);  // never synchronously
    ASSERT_TRUE(run_until([&] { return ran; }));
    EXPECT_EQ(second_used, 0);
}

// 4 threads post 50 tasks each. Every task must run on the loop thread, and each thread's tasks
// must run in the order it posted them.
TEST_F(GlibLoop, TasksPostedFromOtherThreadsRunOnTheLoopThreadInOrder) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50;
    std::mutex mutex;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> wrong_thread{0};
    const auto loop_thread = std::this_thread::get_id();
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                post_to_main([&, t, i] {
                    if (std::this_thread::get_id() != loop_thread) ++wrong_thread;
                    std::lock_guard lock(mutex);
                    seen[t].push_back(i);
                });
            }
        });
    }
    for (auto& p : posters) p.join();
    ASSERT_TRUE(run_until([&] {
        std::lock_guard lock(mutex);
        for (auto& s : seen)
            if (s.size() < kPerThread) return false;
        return true;
    }));
    EXPECT_EQ(wrong_thread, 0);
    std::vector<int> expected(kPerThread);
    for (int i = 0; i < kPerThread; ++i) expected[i] = i;
    for (auto& s : seen) EXPECT_EQ(s, expected);  // FIFO per poster
}

// The delayed task is posted first but runs after the immediate one, because of its 30 ms
// time-out.
TEST_F(GlibLoop, DelayedTaskFromAnotherThreadRunsAfterImmediateOnes) {
    std::vector<std::string> order;
    std::thread([&] {
        post_delayed(30, [&] { order.push_back("delayed"); });
        post_to_main([&] { order.push_back("immediate"); });
    }).join();
    ASSERT_TRUE(run_until([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<std::string>{"immediate", "delayed"}));
}

// Three writes in one turn trigger one posted drain: sums holds 0 from creation and then 3 + 2 =
// 5, and g_drains rises by one. A write from a task posted by another thread gives 3 + 10 = 13 and
// one more drain.
TEST_F(GlibLoop, WritesOfOneTurnLeadToOneDrainOnTheLoop) {
    auto a = scoped([] { return Signal<int>::create(0); });
    auto b = scoped([] { return Signal<int>::create(0); });
    std::vector<int> sums;
    scoped([&] { Effect::create([&] { sums.push_back(a.get() + b.get()); }); });
    const int drains = g_drains;
    a.set(1);
    b.set(2);
    a.set(3);
    EXPECT_EQ(sums, (std::vector<int>{0}));  // nothing runs synchronously
    ASSERT_TRUE(run_until([&] { return sums.size() == 2; }));
    run_pending();
    EXPECT_EQ(sums, (std::vector<int>{0, 5}));
    EXPECT_EQ(g_drains, drains + 1);

    // A write made by a task posted from another thread takes the same road.
    std::thread([&] { post_to_main([&] { b.set(10); }); }).join();
    ASSERT_TRUE(run_until([&] { return sums.size() == 3; }));
    EXPECT_EQ(sums.back(), 13);
    EXPECT_EQ(g_drains, drains + 2);
}

// The effect panics inside the posted drain; contain catches it and the turn is reset. s = 2 then
// re-runs the effect, and runs reaches 2: one from creation, none from the failed run, and one
// now.
TEST_F(GlibLoop, FailingPostedTaskIsContainedAndTheTurnIsReset) {
    auto s = scoped([] { return Signal<int>::create(0); });
    int runs = 0;
    scoped([&] {
        Effect::create([&] {
            if (s.get() == 1) kiv::panic("effect failed on the loop");
            ++runs;
        });
    });
    s.set(1);
    run_pending();
    EXPECT_FALSE(debug::turn().draining);  // reset by the boundary's hook
    s.set(2);
    ASSERT_TRUE(run_until([&] { return runs == 2; }));
}

namespace {
// The signal handle is taken by value, so the coroutine frame keeps its own copy across the
// suspension.
kiv::async::Task<> sleep_then_set(Signal<int> target, int value, std::uint32_t ms) {
    Sleep sleep(ms);
    co_await sleep;
    target.set(value);
}
}  // namespace

// Cancelling the second task erases it from the table at once. The first finishes after its 5 ms
// sleep. Waiting 30 ms more lets the cancelled task's 10 ms timer fire too, and s stays 1 because
// that wake finds no task.
TEST_F(GlibLoop, SpawnedTasksRunToCompletionAndCancelledOnesNever) {
    auto s = scoped([] { return Signal<int>::create(0); });
    TaskHandle done = spawn_local(kiv::async::box(sleep_then_set(s, 1, 5)));
    TaskHandle cancelled = spawn_local(kiv::async::box(sleep_then_set(s, 2, 10)));
    EXPECT_EQ(executor().tasks.size(), 2u);
    cancelled();
    EXPECT_EQ(executor().tasks.size(), 1u);
    ASSERT_TRUE(run_until([&] { return executor().tasks.empty(); }));
    // Let the cancelled task's delay elapse too: its wake finds no task.
    bool later = false;
    post_delayed(30, [&] { later = true; });
    ASSERT_TRUE(run_until([&] { return later; }));
    EXPECT_EQ(s.get(), 1);
    (void)done;
}

// Three polls of one pending Sleep post only one delayed task. When it fires, only the waker from
// the latest poll is woken, once, and the next poll is ready without posting again.
TEST_F(GlibLoop, SleepPolledThreeTimesPostsOnceAndWakesTheLastWakerOnce) {
    Sleep sleep(10);
    std::atomic<int> wakes[3] = {0, 0, 0};
    const int posted_before = g_delayed_posts;
    for (int i = 0; i < 3; ++i) {
        kiv::async::Context cx{kiv::async::Waker::from_fn([&wakes, i] { ++wakes[i]; })};
        EXPECT_FALSE(sleep.poll(cx).has_value());
    }
    EXPECT_EQ(g_delayed_posts, posted_before + 1);
    ASSERT_TRUE(run_until([&] { return wakes[2] > 0; }));
    run_pending();
    EXPECT_EQ(wakes[0], 0);
    EXPECT_EQ(wakes[1], 0);
    EXPECT_EQ(wakes[2], 1);
    kiv::async::Context cx{};
    EXPECT_TRUE(sleep.poll(cx).has_value());
    EXPECT_EQ(g_delayed_posts, posted_before + 1);
}

namespace {
// Sleeps 5 ms, then returns an error for an empty host and a result string otherwise.
kiv::async::Task<std::expected<std::string, std::string>> slow_load(std::string host) {
    Sleep sleep(5);
    co_await sleep;
    if (host.empty()) co_return std::unexpected(std::string("no host"));
    co_return "forecast from " + host;
}
}  // namespace

// The host changes before the first load finishes, and the state becomes ready with the result for
// b.example. It is unchanged after the remaining work runs, so the earlier load is not published
// after it. An empty host then ends in the failed state with "no host".
TEST_F(GlibLoop, ResourceLoadsOnTheLoopAndPublishesTheLatestResult) {
    using R = Resource<std::string, std::string, std::string>;
    auto host = scoped([] { return Signal<std::string>::create("a.example"); });
    R r = scoped([&] {
        return R::create([host] { return host.get(); },
                         [](const std::string& h) { return kiv::async::box(slow_load(h)); });
    });
    EXPECT_TRUE(r.state().get().is_loading());
    host.set("b.example");  // before the first load finishes
    ASSERT_TRUE(run_until([&] { return r.state().get().ready() != nullptr; }));
    EXPECT_EQ(*r.state().get().ready(), "forecast from b.example");
    run_pending();
    EXPECT_EQ(*r.state().get().ready(), "forecast from b.example");

    host.set("");
    ASSERT_TRUE(run_until([&] { return r.state().get().failed() != nullptr; }));
    EXPECT_EQ(*r.state().get().failed(), "no host");
}

/*
 * Tests the hook layer in an executable that installs no process-wide posters. Posting, delayed
 * posting and polling a Sleep all panic with a "backend not started" message, and spawn_local
 * without a spawner releases the future and then panics. It also checks that a spawner receives
 * the future and its TaskHandle cancels at most once, that bump_generation cancels only the
 * previous load, and that the flush hook belongs to one thread's runtime.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kiv/reactive/reactive.hpp"
#include "support.hpp"

// This executable never installs the process-wide posters (see glib_loop_test.cpp for
// the tests that do).

using namespace kiv::reactive;
using kivtest::on_fresh_thread;
using kivtest::panic_message;
using kiv::async::BoxFuture;
using kiv::async::Unit;

namespace {

// A future that is never ready and sets the shared flag when destroyed, so a test can see when the
// runtime or a spawner releases it.
struct Flagged final : kiv::async::Future<Unit> {
    explicit Flagged(std::shared_ptr<bool> released) : released_(std::move(released)) {}
    ~Flagged() override { *released_ = true; }
    kiv::async::Poll<Unit> poll(kiv::async::Context&) override { return std::nullopt; }
    std::shared_ptr<bool> released_;
};

}  // namespace

TEST(Hooks, PostingBeforeTheBackendStartedStops) {
    EXPECT_FALSE(has_main_poster());
    bool ran = false;
    EXPECT_EQ(panic_message([&] { post_to_main([&] { ran = true; }); }),
              "kiv-reactive: no main poster installed (backend not started)");
    EXPECT_EQ(panic_message([&] { post_delayed(10, [&] { ran = true; }); }),
              "kiv-reactive: no delayed poster installed (backend not started)");
    EXPECT_FALSE(ran);

    // The first poll of a Sleep needs the delayed poster, so polling here panics with the same
    // message.
    Sleep sleep(5);
    kiv::async::Context cx{};
    EXPECT_EQ(panic_message([&] { (void)sleep.poll(cx); }),
              "kiv-reactive: no delayed poster installed (backend not started)");
}

TEST(Hooks, SpawnWithoutSpawnerReleasesTheFutureAndStops) {
    on_fresh_thread([] {
        auto released = std::make_shared<bool>(false);
        EXPECT_EQ(panic_message([&] { spawn_local(std::make_unique<Flagged>(released)); }),
                  "kiv-reactive: no spawner installed (backend not started)");
        // The future was destroyed even though the spawn failed.
        EXPECT_TRUE(*released);
    });
}

// The fake spawner keeps each future and returns a handle that counts cancels.
TEST(Hooks, SpawnerReceivesTheFutureAndItsHandleCancelsOnce) {
    on_fresh_thread([] {
        std::vector<BoxFuture<Unit>> received;
        int cancels = 0;
        install_spawner(std::make_shared<const std::function<TaskHandle(BoxFuture<Unit>)>>(
            [&](BoxFuture<Unit> f) {
                received.push_back(std::move(f));
                return TaskHandle([&] { ++cancels; });
            }));
        auto released = std::make_shared<bool>(false);
        TaskHandle h = spawn_local(std::make_unique<Flagged>(released));
        EXPECT_EQ(received.size(), 1u);
        EXPECT_FALSE(*released);
        ASSERT_TRUE(h);
        // Calling the handle twice cancels once, and after the first call the handle tests false.
        h();
        h();
        EXPECT_EQ(cancels, 1);
        EXPECT_FALSE(h);

        // Dropping a handle uncalled leaves the task alone.
        { TaskHandle dropped = spawn_local(kiv::async::ready(Unit{})); }
        EXPECT_EQ(cancels, 1);

        // A new spawner replaces (and releases) the old one.
        auto old_alive = std::make_shared<int>(0);
        std::weak_ptr<int> watch = old_alive;
        // Installing a replacement and then nullptr releases the capture of the replaced spawner.
        // After nullptr, spawning panics again.
        install_spawner(std::make_shared<const std::function<TaskHandle(BoxFuture<Unit>)>>(
            [keep = std::move(old_alive)](BoxFuture<Unit>) { return TaskHandle(); }));
        install_spawner(nullptr);
        EXPECT_TRUE(watch.expired());
        EXPECT_EQ(panic_message([] { spawn_local(kiv::async::ready(Unit{})); }),
                  "kiv-reactive: no spawner installed (backend not started)");
    });
}

// bump_generation returns the new count, starting at 1. It calls a stored handle once and clears
// it, so the next bump cancels nothing.
TEST(Hooks, BumpGenerationCancelsThePreviousLoadExactlyOnce) {
    GenerationRecord record;
    EXPECT_EQ(bump_generation(record), 1u);  // empty slot: only counts
    int cancels = 0;
    record.store_handle(TaskHandle([&] { ++cancels; }));
    EXPECT_EQ(bump_generation(record), 2u);
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(record.has_handle());
    EXPECT_EQ(bump_generation(record), 3u);
    EXPECT_EQ(cancels, 1);

    // Storing over a handle releases it without calling it.
    int replaced_cancels = 0;
    // Storing over a handle drops the older one uncalled; only the newer one is called by the next
    // bump.
    record.store_handle(TaskHandle([&] { ++replaced_cancels; }));
    record.store_handle(TaskHandle([&] { ++cancels; }));
    EXPECT_EQ(replaced_cancels, 0);
    bump_generation(record);
    EXPECT_EQ(cancels, 2);
    EXPECT_EQ(replaced_cancels, 0);
}

// The second install replaces the first, so one write calls only "second". A runtime on another
// thread has no hook: its write just sets flush_scheduled, and calls gains nothing.
TEST(Hooks, FlushHookIsPerRuntimeAndReplaceable) {
    on_fresh_thread([] {
        auto s = Signal<int>::create(0);
        std::vector<std::string> calls;
        install_flush_hook(std::make_shared<const std::function<void()>>([&] { calls.push_back("first"); }));
        install_flush_hook(std::make_shared<const std::function<void()>>([&] { calls.push_back("second"); }));
        s.set(1);
        EXPECT_EQ(calls, (std::vector<std::string>{"second"}));
        // Another thread's runtime has no hook of its own.
        on_fresh_thread([] {
            auto t = Signal<int>::create(0);
            t.set(1);
            EXPECT_TRUE(debug::turn().flush_scheduled);
        });
        EXPECT_EQ(calls.size(), 1u);
    });
}

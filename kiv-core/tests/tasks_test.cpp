/*
 * Tests the present module's local task runner, each test on a fresh thread so ids start at 1 and
 * no tasks are left over. task_of wraps a script of poll steps in a task whose Probe counts polls
 * and records when the task's closure is destroyed. spawn_task polls once before it returns. Later
 * polls come from wakes posted to the loop, or from poll_task. The tests check the order of poll,
 * completion, cancellation, shutdown and release, including calls made from inside a task's own
 * poll.
 */
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "kiv/core/present.hpp"

namespace kiv::core::test {
namespace {

using kiv::async::Context;
using kiv::async::Poll;
using kiv::async::Unit;

// A task driven by a script of poll steps; its release is observable.
struct Probe {
    // Number of polls so far; it is passed to the step, so the first poll sees 1.
    int polls = 0;
    // Set when the task's closure is destroyed, which is how a test sees the runner drop the task.
    bool released = false;
};

template <class F>
LocalTask task_of(std::shared_ptr<Probe> probe, F step) {
    struct Releaser {
        std::shared_ptr<Probe> p;
        // Runs when the closure owning this Releaser is destroyed; a moved-from Releaser holds a
        // null pointer and marks nothing.
        ~Releaser() {
            if (p) p->released = true;
        }
        Releaser(std::shared_ptr<Probe> q) : p(std::move(q)) {}
        // Moving the shared_ptr empties the source, so only the final copy inside the closure
        // reports the release.
        Releaser(Releaser&& o) noexcept : p(std::move(o.p)) {}
    };
    // The closure is mutable and owns its captures, so the probe outlives the runner's copy and
    // can be inspected after release.
    return kiv::async::poll_fn<Unit>([probe, step, r = Releaser(probe)](Context& cx) mutable -> Poll<Unit> {
        ++probe->polls;
        return step(cx, probe->polls);
    });
}

TEST(LocalTasks, ReadyAtFirstPollFinishesBeforeSpawnReturns) {
    on_fresh_thread([] {
        auto probe = std::make_shared<Probe>();
        std::uint64_t id = present::spawn_task(task_of(probe, [](Context&, int) -> Poll<Unit> { return Unit{}; }));
        // The first task on a fresh thread gets id 1, even though it completes inside spawn_task.
        EXPECT_EQ(id, 1u);
        EXPECT_FALSE(present::has_task(id));
        EXPECT_TRUE(probe->released);
        EXPECT_EQ(present::spawn_task(kiv::async::ready(Unit{})), 2u) << "ids are never reused";
    });
}

TEST(LocalTasks, WakingPostsOnePollPerWake) {
    on_fresh_thread([] {
        auto& l = loop();
        auto probe = std::make_shared<Probe>();
        kiv::async::Waker saved;
        // Keeps the latest waker so the test can wake the task from outside; the task completes on
        // its fourth poll.
        std::uint64_t id = present::spawn_task(task_of(probe, [&](Context& cx, int n) -> Poll<Unit> {
            saved = cx.waker;
            if (n >= 4) return Unit{};
            return std::nullopt;
        }));
        EXPECT_EQ(probe->polls, 1);
        EXPECT_TRUE(present::has_task(id));
        // Woken from another thread: the poll runs on the main loop, not in place.
        std::thread([w = saved] { w.wake(); }).join();
        EXPECT_EQ(probe->polls, 1);
        // Running the loop delivers the wake posted from the other thread as one poll.
        l.run_until_idle(false);
        EXPECT_EQ(probe->polls, 2);
        saved.wake();
        saved.wake();
        l.run_until_idle(false);
        // Two wakes gave two polls (2 to 4), so wakes are not merged; the fourth poll completed
        // the task.
        EXPECT_EQ(probe->polls, 4);
        EXPECT_FALSE(present::has_task(id));
        EXPECT_TRUE(probe->released);
        saved.wake();  // a wake after completion finds nothing
        l.run_until_idle(false);
        EXPECT_EQ(probe->polls, 4);
    });
}

TEST(LocalTasks, ReentrantPollDuringItsOwnPollRepollsOnceAfterIt) {
    on_fresh_thread([] {
        auto probe = std::make_shared<Probe>();
        std::uint64_t id = 0;
        // During the first poll, spawn_task has not returned, so id is still 0 and the calls fall
        // back to 1, the first id on this thread.
        id = present::spawn_task(task_of(probe, [&](Context&, int n) -> Poll<Unit> {
            if (n == 1) {
                // A nested main loop polls this task twice while it is being polled.
                present::poll_task(id == 0 ? 1 : id);
                present::poll_task(id == 0 ? 1 : id);
            }
            return std::nullopt;
        }));
        // The two nested requests produce just one extra poll, run after the first poll returns.
        EXPECT_EQ(probe->polls, 2);
        EXPECT_TRUE(present::has_task(id));
        EXPECT_FALSE(probe->released);
    });
}

TEST(LocalTasks, CancelInsideItsOwnPollReleasesItWhenThePollReturns) {
    on_fresh_thread([] {
        auto probe = std::make_shared<Probe>();
        bool released_during_poll = false;
        std::uint64_t id = present::spawn_task(task_of(probe, [&](Context&, int) -> Poll<Unit> {
            // Uses the literal 1 because spawn_task has not yet returned the id.
            present::cancel_task(1);
            // Captured mid-poll to show the release is held off while the task is being polled.
            released_during_poll = probe->released;
            return std::nullopt;
        }));
        EXPECT_EQ(id, 1u);
        EXPECT_FALSE(released_during_poll);
        EXPECT_TRUE(probe->released);
        EXPECT_FALSE(present::has_task(id));
        // Polling a cancelled id does nothing, so the count stays at 1.
        present::poll_task(id);
        EXPECT_EQ(probe->polls, 1);
    });
}

TEST(LocalTasks, CancelReleasesAWaitingTask) {
    on_fresh_thread([] {
        auto probe = std::make_shared<Probe>();
        auto id = present::spawn_task(task_of(probe, [](Context&, int) -> Poll<Unit> { return std::nullopt; }));
        present::cancel_task(id);
        EXPECT_TRUE(probe->released);
        present::cancel_task(id);  // unknown id: nothing
        present::cancel_task(999);
    });
}

TEST(LocalTasks, ShutdownReleasesEverythingAndRefusesLaterTasks) {
    on_fresh_thread([] {
        auto a = std::make_shared<Probe>();
        auto b = std::make_shared<Probe>();
        present::spawn_task(task_of(a, [](Context&, int) -> Poll<Unit> { return std::nullopt; }));
        present::spawn_task(task_of(b, [](Context&, int) -> Poll<Unit> { return std::nullopt; }));
        present::shutdown_tasks();
        EXPECT_TRUE(a->released);
        EXPECT_TRUE(b->released);
        EXPECT_EQ(present::task_count(), 0u);
        auto c = std::make_shared<Probe>();
        // After shutdown, spawn returns 0 and drops the task without polling it.
        EXPECT_EQ(present::spawn_task(task_of(c, [](Context&, int) -> Poll<Unit> { return Unit{}; })), 0u);
        EXPECT_EQ(c->polls, 0);
        EXPECT_TRUE(c->released);
        present::shutdown_tasks();  // a second shutdown does nothing
        // Polling an id after shutdown has no effect.
        present::poll_task(1);
    });
}

TEST(LocalTasks, FailingPollReachesTheCallerAndDropsTheTask) {
    on_fresh_thread([] {
        auto probe = std::make_shared<Probe>();
        // The first poll runs inside spawn_task, so the panic surfaces from spawn itself.
        EXPECT_THROW(present::spawn_task(task_of(probe, [](Context&, int) -> Poll<Unit> { kiv::panic("poll failed"); })),
                     kiv::Panic);
        EXPECT_TRUE(probe->released);
        EXPECT_EQ(present::task_count(), 0u);
        // The failed task is gone, so polling its id does not poll it again.
        present::poll_task(1);  // nothing left to poll
        EXPECT_EQ(probe->polls, 1);
    });
}

TEST(LocalTasks, ZeroMillisecondSleepIsPendingUntilItsDelayedJobRan) {
    on_fresh_thread([] {
        auto& l = loop();
        // Even a zero-millisecond sleep is pending on its first poll; it completes only after the
        // loop has run.
        auto sleep = std::make_shared<present::Sleep>(0);
        int polls = 0;
        bool done = false;
        std::uint64_t id = present::spawn_task(kiv::async::poll_fn<Unit>([&, sleep](Context& cx) -> Poll<Unit> {
            ++polls;
            if (!sleep->poll(cx)) return std::nullopt;
            done = true;
            return Unit{};
        }));
        EXPECT_EQ(polls, 1);
        EXPECT_FALSE(done);
        EXPECT_TRUE(present::has_task(id));
        // After the loop runs until idle, the second poll finds the sleep finished.
        l.run_until_idle(true);
        EXPECT_TRUE(done);
        EXPECT_EQ(polls, 2);
    });
}

}  // namespace
}  // namespace kiv::core::test

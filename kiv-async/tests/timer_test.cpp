/*
 * Tests the process-wide timer service against the real kiv-timers thread. Recorder builds
 * callbacks that append a tag and the name of the running thread under a mutex, then notify
 * waiters. Its wait gives up after 30 seconds, so a missed firing shows up as a wrong count or
 * order rather than a hang. Ids and the timer thread are shared across the whole binary, so only
 * the first test checks exact id values. The cases cover order by deadline then id, cancelling
 * before and after firing, a throwing callback, an overflowing delay, concurrent scheduling and
 * cancelling, and callbacks that call back into the service.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "kiv/async/timer.hpp"
#include "kiv/base/log_capture.hpp"

using namespace kiv::async;
using namespace std::chrono_literals;

namespace {

// Collects fired ids in order; waits (without a time bound on correctness) for a count.
struct Recorder {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int> fired;
    std::vector<std::string> thread_names;

    auto callback(int tag) {
        return [this, tag] {
            // The buffer is zero-filled, so the name stays terminated even if the call writes
            // nothing.
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::lock_guard lock(mutex);
            fired.push_back(tag);
            thread_names.emplace_back(name);
            cv.notify_all();
        };
    }
    void wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        // The result is ignored; the callers' own assertions report a shortfall.
        cv.wait_for(lock, 30s, [&] { return fired.size() >= n; });
    }
};

}  // namespace

// Ids are process-wide; keep the first-id check in the test that runs first in this
// binary (GoogleTest runs tests of a file in declaration order).
TEST(Timer, IdsCountFromOneAndCallbacksRunOnTheTimerThread) {
    Recorder r;
    // A zero Delay is due at once, so the two timers fire in id order.
    auto first = timer::schedule({}, r.callback(1));
    auto second = timer::schedule({}, r.callback(2));
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    r.wait_for(2);
    ASSERT_EQ(r.fired.size(), 2u);
    // The name is read from inside the callback, so it names the thread that ran it.
    EXPECT_EQ(r.thread_names[0], "kiv-timers");
}

TEST(Timer, EqualDeadlinesFireInSchedulingOrderAndEarlierDeadlinesJumpTheQueue) {
    Recorder r;
    timer::schedule(timer::Delay::from_millis(300), r.callback(3));
    // Scheduled later but due earlier: fires at its own deadline, first.
    timer::schedule(timer::Delay::from_millis(50), r.callback(1));
    // Its deadline is computed from a later now, so it is no earlier than tag 1's; on a tie, the
    // smaller id goes first.
    timer::schedule(timer::Delay::from_millis(50), r.callback(2));
    r.wait_for(3);
    EXPECT_EQ(r.fired, (std::vector<int>{1, 2, 3}));
}

TEST(Timer, CancelReleasesTheCallbackUncalledAndLaterCancelsAreHarmless) {
    Recorder r;
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> weak = held;
    // The lambda holds the only strong reference to the int, so releasing the callback expires the
    // weak_ptr.
    auto id = timer::schedule(timer::Delay::from_millis(100), [held = std::move(held), cb = r.callback(99)] { cb(); });
    timer::cancel(id);
    EXPECT_TRUE(weak.expired());  // released at once, not at the deadline
    auto after = timer::schedule(timer::Delay::from_millis(200), r.callback(1));
    // Tag 99's 100 ms deadline has passed by the time tag 1 fires at 200 ms, so seeing only tag 1
    // shows that the cancelled callback never ran.
    r.wait_for(1);
    EXPECT_EQ(r.fired, (std::vector<int>{1}));
    timer::cancel(after);          // already fired
    timer::cancel(id);             // already cancelled
    timer::cancel(1'000'000'000);  // never issued
}

TEST(Timer, AThrowingCallbackIsContainedAndLaterTimersStillFire) {
    kiv::log::LogCapture capture;
    Recorder r;
    // The capture expects exactly one logged line that carries this exception's text.
    timer::schedule({}, [] { throw std::runtime_error("boom in timer"); });
    timer::schedule(timer::Delay::from_millis(10), r.callback(1));
    r.wait_for(1);
    EXPECT_EQ(r.fired, (std::vector<int>{1}));
    EXPECT_EQ(capture.count_containing("panic contained at an FFI boundary: boom in timer"), 1u);
}

TEST(Timer, OverflowingDeadlineNeverFiresAndWarns) {
    kiv::log::LogCapture capture;
    Recorder r;
    // The maximum seconds make deadline_after return none, so this entry never comes due.
    auto id = timer::schedule({UINT64_MAX, 999'999'999}, r.callback(99));
    timer::schedule(timer::Delay::from_millis(10), r.callback(1));
    r.wait_for(1);
    EXPECT_EQ(r.fired, (std::vector<int>{1}));
    EXPECT_EQ(capture.count_containing("overflows the clock"), 1u);
    // The cancel releases the callback that points at r before r goes out of scope.
    timer::cancel(id);
}

TEST(Timer, ManyThreadsScheduleAndCancelConcurrently) {
    std::atomic<int> fired{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // Four threads schedule 200 timers each, 800 in all; the odd i, half of them, are
                // cancelled.
                auto id = timer::schedule({}, [&] { fired.fetch_add(1); });
                if (i % 2) timer::cancel(id);
            }
        });
    for (auto& th : threads) th.join();
    Recorder r;
    // All the zero-delay timers are due before this 20 ms one, and the thread fires in deadline
    // order, so they have run once it fires.
    timer::schedule(timer::Delay::from_millis(20), r.callback(0));
    r.wait_for(1);
    // Cancels may lose the race against the timer thread; at least the uncancelled half fired.
    EXPECT_GE(fired.load(), 400);
    EXPECT_LE(fired.load(), 800);
}

TEST(Timer, CallbackMayScheduleAndCancelTimers) {
    Recorder r;
    // The timer thread calls callbacks with its lock released, so scheduling and cancelling from
    // inside one can take the lock.
    timer::schedule({}, [&r] {
        auto doomed = timer::schedule(timer::Delay::from_millis(10), r.callback(99));
        timer::cancel(doomed);
        timer::schedule(timer::Delay::from_millis(5), r.callback(1));
    });
    r.wait_for(1);
    // Waits past doomed's 10 ms deadline so that a wrongly fired tag 99 would be recorded.
    std::this_thread::sleep_for(30ms);
    // The lock is needed because the timer thread writes fired.
    std::lock_guard lock(r.mutex);
    EXPECT_EQ(r.fired, (std::vector<int>{1}));
}

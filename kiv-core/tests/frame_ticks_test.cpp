/*
 * Tests per-node frame callbacks. frame::add_registration keys callbacks by node and an integer,
 * and keeps at most one native frame request per node. On each fired frame it runs the callbacks
 * in key order with a timestamp and a delta, and drops those that return true or fail. Lifecycle
 * phases cancel and renew requests, and forget_node withdraws them. A separate tick registry hands
 * out consecutive ids. Each test installs ManualScheduler before registering, so every request
 * lands in its pending list.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core_fixture.hpp"
#include "kiv/core/frame.hpp"
#include "kiv/core/lifecycle.hpp"
#include "kiv/reactive/effect.hpp"
#include "kiv/reactive/runtime.hpp"
#include "kiv/reactive/signal.hpp"

namespace kiv::core::test {
namespace {

// A scheduler that keeps each frame closure until the test fires it.
struct ManualScheduler {
    // Closures in request order. fire takes from the front, so requests are answered first in,
    // first out. Cancelling does not remove a closure, which lets a test fire a withdrawn request
    // late.
    std::vector<FrameClosure> pending;
    // Counts cancel calls on the FrameRequest handles returned to the frame code.
    int cancels = 0;

    void install() {
        frame::install_scheduler(std::make_shared<const std::function<FrameRequest(NodeId, FrameClosure)>>(
            [this](NodeId, FrameClosure c) {
                pending.push_back(std::move(c));
                return FrameRequest([this] { ++cancels; });
            }));
    }
    // Fires the oldest outstanding closure.
    void fire(double time, std::optional<double> target = std::nullopt) {
        ASSERT_FALSE(pending.empty());
        // The closure is moved out and erased before the call because running it may request the
        // next frame, which appends to pending.
        FrameClosure c = std::move(pending.front());
        pending.erase(pending.begin());
        c(FramePayload{target, time});
    }
};

const NodeId kNode{1, 5};

TEST(FrameTicks, KeyOrderDeltasAndOneRequestPerNode) {
    on_fresh_thread([] {
        ManualScheduler s;
        s.install();
        std::vector<std::string> log;
        // cb builds a callback that logs name@timestamp+delta, each cut to four characters
        // (1.000000 becomes 1.00), and reports itself finished after frames calls.
        auto cb = [&](std::string name, int frames) {
            auto left = std::make_shared<int>(frames);
            return [&log, name, left](const FrameInfo& i) {
                log.push_back(name + "@" + std::to_string(i.timestamp.count()).substr(0, 4) + "+" +
                              std::to_string(i.delta.count()).substr(0, 4));
                return --*left == 0;
            };
        };
        ASSERT_TRUE(frame::add_registration(kNode, 7, cb("seven", 3)));
        ASSERT_TRUE(frame::add_registration(kNode, 3, cb("three", 1)));
        // A second registration with a key the node already uses is refused.
        EXPECT_FALSE(frame::add_registration(kNode, 3, cb("dup", 1)));
        EXPECT_EQ(s.pending.size(), 1u) << "one native request per node";

        // First frame: key 3 runs before key 7, both with delta 0, and three finishes after its
        // single frame.
        s.fire(1.0);
        // The delta is 1.5 - 1.0 = 0.5.
        s.fire(1.5);
        s.fire(1.25);  // earlier than the last frame: delta 0, timestamp kept
        EXPECT_EQ(log, (std::vector<std::string>{"three@1.00+0.00", "seven@1.00+0.00", "seven@1.50+0.50",
                                                 "seven@1.50+0.00"}));
        EXPECT_TRUE(s.pending.empty()) << "withdrawn once the last registration finished";
        EXPECT_EQ(s.cancels, 0) << "a fired request is released, not cancelled";
    });
}

TEST(FrameTicks, SuspendCancelsAndResumeStartsAgainWithZeroDelta) {
    on_fresh_thread([] {
        ManualScheduler s;
        s.install();
        std::vector<double> deltas;
        // This callback never finishes, so each fired frame requests another.
        frame::add_registration(kNode, 1, [&](const FrameInfo& i) {
            deltas.push_back(i.delta.count());
            return false;
        });
        s.fire(10.0);
        s.fire(10.5);
        // A memory warning leaves the request alone; entering the background cancels it exactly
        // once.
        lifecycle::deliver(LifecyclePhase::DidReceiveMemoryWarning);
        EXPECT_EQ(s.cancels, 0);
        lifecycle::deliver(LifecyclePhase::DidEnterBackground);
        EXPECT_EQ(s.cancels, 1);
        // The withdrawn request fires late: its counter no longer matches.
        s.fire(11.0);
        EXPECT_EQ(deltas.size(), 2u);
        EXPECT_TRUE(s.pending.empty());
        // Becoming active requests a frame again, and the first frame after that has delta 0 even
        // though 9.5 seconds have passed.
        lifecycle::deliver(LifecyclePhase::DidBecomeActive);
        ASSERT_EQ(s.pending.size(), 1u);
        s.fire(20.0);
        s.fire(20.25);
        EXPECT_EQ(deltas, (std::vector<double>{0, 0.5, 0, 0.25}));
    });
}

TEST(FrameTicks, BadTimesRunNothingAndFailuresFinish) {
    on_fresh_thread([] {
        ManualScheduler s;
        s.install();
        int runs = 0;
        frame::add_registration(kNode, 1, [&](const FrameInfo&) {
            ++runs;
            kiv::panic("frame failed");
            return false;
        });
        // Negative, NaN and infinite times skip the callbacks but still request a new frame, so
        // one closure stays pending.
        for (double bad : {-1.0, std::nan(""), HUGE_VAL}) s.fire(bad);
        EXPECT_EQ(runs, 0);
        ASSERT_EQ(s.pending.size(), 1u) << "still asked again";
        s.fire(1.0);
        EXPECT_EQ(runs, 1);
        EXPECT_TRUE(s.pending.empty()) << "a failing callback counts as finished";
    });
}

TEST(FrameTicks, CallbacksOfOneFrameAreDrainedTogether) {
    on_fresh_thread([] {
        ManualScheduler s;
        s.install();
        // The effect reads both signals and runs once at creation, giving 0,0.
        auto a = reactive::Signal<int>::create_under(reactive::root_owner(), 0);
        auto b = reactive::Signal<int>::create_under(reactive::root_owner(), 0);
        std::vector<std::string> seen;
        reactive::with_owner(reactive::root_owner(), [&] {
            reactive::Effect::create([&] { seen.push_back(std::to_string(a.get()) + "," + std::to_string(b.get())); });
        });
        // Both callbacks finish after one frame.
        frame::add_registration(kNode, 1, [&](const FrameInfo&) { a.set(1); return true; });
        frame::add_registration(kNode, 2, [&](const FrameInfo&) {
            b.set(2);
            return true;
        });
        s.fire(1.0);
        // The effect sees both writes of the frame at once, with no 1,0 in between.
        EXPECT_EQ(seen, (std::vector<std::string>{"0,0", "1,2"}));
    });
}

TEST(FrameTicks, TickRegistryAndForgettingANode) {
    on_fresh_thread([] {
        std::vector<std::string> ran;
        const auto first = frame::register_tick([&](FramePayload p) { ran.push_back("first " + std::to_string(p.frame_time)); });
        const auto second = frame::register_tick([&](FramePayload) { ran.push_back("second"); });
        // Tick ids are consecutive.
        EXPECT_EQ(second, first + 1);
        frame::cancel_tick(second);
        frame::run_tick(second, {});
        frame::run_tick(first, FramePayload{std::nullopt, 2});
        frame::run_tick(first, {});
        // Only the run of first with frame time 2 was recorded: the cancelled id and the repeated
        // run of first added nothing.
        EXPECT_EQ(ran, std::vector<std::string>{"first 2.000000"});
        EXPECT_EQ(frame::register_tick([](FramePayload) {}), second + 1) << "ids are never reused";

        ManualScheduler s;
        s.install();
        frame::add_registration(kNode, 1, [](const FrameInfo&) { return false; });
        // Forgetting the node cancels its outstanding request and clears its request state, so the
        // late fire below does not request again.
        frame::forget_node(kNode);
        EXPECT_EQ(s.cancels, 1);
        EXPECT_EQ(frame::request_state(kNode), std::nullopt);
        s.fire(1.0);  // a late notification after the node went
        EXPECT_TRUE(s.pending.empty());
    });
}

}  // namespace
}  // namespace kiv::core::test

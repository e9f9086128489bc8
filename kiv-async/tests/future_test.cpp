/*
 * Tests the poll model through Task coroutines and oneshot channels. Gate is a future driven by
 * hand: it counts polls and keeps the last waker. This lets tests check that a pending task polls
 * only the awaited future again, and that wakes reach the task's own waker. The oneshot tests
 * cover delivery across threads through block_on, a dropped sender yielding an empty value, and a
 * send after the receiver is gone.
 */
#include <gtest/gtest.h>

#include <thread>

#include "kiv/async/future.hpp"
#include "kiv/async/oneshot.hpp"
#include "kiv/async/task.hpp"

using namespace kiv::async;

namespace {

// A future that is pending until `open` is set, recording the waker it was given.
struct Gate {
    bool open = false;
    int polls = 0;
    Waker waker;
    Poll<int> poll(Context& cx) {
        ++polls;
        if (open) return 7;
        waker = cx.waker;
        return std::nullopt;
    }
};

Task<int> add_after_gate(Gate& gate, int extra) {
    int v = co_await gate;
    co_return v + extra;
}

Task<int> nested(Gate& gate) {
    int a = co_await add_after_gate(gate, 1);
    int b = co_await ready(100);
    co_return a + b;
}

Task<> failing() {
    co_await ready(Unit{});
    throw std::runtime_error("task failed");
}

}  // namespace

TEST(Task, SuspendsOnPendingFutureAndResumesWhenPolledAgain) {
    Gate gate;
    int wakes = 0;
    Context cx{Waker::from_fn([&] { ++wakes; })};
    auto task = nested(gate);
    // The first poll runs the body up to the shut gate, which is polled exactly once.
    EXPECT_FALSE(task.poll(cx).has_value());
    EXPECT_EQ(gate.polls, 1);
    ASSERT_TRUE(gate.waker);
    gate.waker.wake();
    EXPECT_EQ(wakes, 1);
    // Polling again while the gate is still shut polls the gate, not the body.
    EXPECT_FALSE(task.poll(cx).has_value());
    EXPECT_EQ(gate.polls, 2);
    gate.open = true;
    auto out = task.poll(cx);
    ASSERT_TRUE(out.has_value());
    // 108 = (7 from the gate + 1) + 100 from ready.
    EXPECT_EQ(*out, 108);
}

TEST(Task, ExceptionsSurfaceFromPoll) {
    auto t = failing();
    // A default Context has an empty waker; ready(Unit{}) completes without suspending, so the
    // waker is never needed.
    Context cx;
    EXPECT_THROW(t.poll(cx), std::runtime_error);
}

TEST(Task, DestroyingAPendingTaskReleasesWhatItHolds) {
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> weak = held;
    Gate gate;
    {
        auto t = [](std::shared_ptr<int> p, Gate& g) -> Task<int> {
            int v = co_await g;
            co_return v + *p;
        }(std::move(held), gate);
        Context cx;
        EXPECT_FALSE(t.poll(cx));
        EXPECT_FALSE(weak.expired());
    }
    EXPECT_TRUE(weak.expired());
}

TEST(Oneshot, DeliversAcrossThreadsAndWakes) {
    auto [tx, rx] = oneshot<std::string>();
    std::thread sender([tx = std::move(tx)]() mutable { tx.send("hello"); });
    auto v = block_on(rx);
    sender.join();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, "hello");
}

TEST(Oneshot, DroppedSenderYieldsNone) {
    auto [tx, rx] = oneshot<int>();
    Context cx;
    // The sender is still alive, so the receiver stays pending.
    EXPECT_FALSE(rx.poll(cx).has_value());
    { auto gone = std::move(tx); }
    auto v = rx.poll(cx);
    ASSERT_TRUE(v.has_value());
    // The outer optional shows readiness; the empty inner one shows that the sender left without
    // sending.
    EXPECT_FALSE(v->has_value());
}

TEST(Oneshot, SendAfterReceiverIsGoneReportsIt) {
    auto pair = oneshot<int>();
    auto tx = std::move(pair.first);
    { auto rx = std::move(pair.second); }
    // The receiver was destroyed at the end of the block above.
    EXPECT_FALSE(tx.receiver_alive());
    EXPECT_FALSE(tx.send(1));
}

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/reactive/reactive.hpp"
#include "support.hpp"

using namespace kiv::reactive;
using kivtest::on_fresh_thread;
using kivtest::panic_message;
using debug::NodeState;

TEST(Tracking, RepeatedReadsSubscribeOnceAndReadsOutsideEffectsSubscribeNothing) {
    on_fresh_thread([] {
        auto s = Signal<int>::create(1);
        EXPECT_EQ(s.get(), 1);  // no observer: nothing recorded, no failure
        EXPECT_TRUE(debug::node(s.key())->subscribers.empty());
        Effect e = Effect::create([&] {
            for (int i = 0; i < 3; ++i) (void)s.get();
        });
        EXPECT_EQ(debug::node(e.key())->sources, (std::vector<NodeKey>{s.key()}));
        EXPECT_EQ(debug::node(s.key())->subscribers, (std::vector<NodeKey>{e.key()}));
    });
}

TEST(Tracking, AWriteQueuesEachSubscriberOnceUntilTheDrain) {
    on_fresh_thread([] {
        auto s = Signal<int>::create(1);
        Effect e1 = Effect::create([&] { (void)s.get(); });
        Effect e2 = Effect::create([&] { (void)s.get(); });
        s.set(2);
        EXPECT_EQ(debug::turn().pending, 2u);
        EXPECT_TRUE(debug::node(e1.key())->queued);
        EXPECT_EQ(debug::node(e2.key())->state, NodeState::Dirty);
        s.set(3);
        EXPECT_EQ(debug::turn().pending, 2u);
    });
}

TEST(Tracking, MemoPassesCheckAndDirectSourcesMakeDirty) {
    on_fresh_thread([] {
        auto s = Signal<int>::create(1);
        auto m = Memo<int>::create([&] { return s.get() * 10; });
        Effect via_memo = Effect::create([&] { (void)m.get(); });
        Effect both = Effect::create([&] {
            (void)m.get();
            (void)s.get();
        });
        s.set(2);
        EXPECT_EQ(debug::node(m.key())->state, NodeState::Dirty);
        EXPECT_EQ(debug::node(via_memo.key())->state, NodeState::Check);
        EXPECT_EQ(debug::node(both.key())->state, NodeState::Dirty);
        drain_effects();
        EXPECT_EQ(m.get(), 20);
        EXPECT_EQ(debug::node(via_memo.key())->state, NodeState::Clean);
    });
}

TEST(Tracking, MemoMarkedAgainOnlyPassesOnWhenTheLevelRises) {
    on_fresh_thread([] {
        auto s = Signal<int>::create(1);
        auto inner = Memo<int>::create([&] { return s.get(); });
        auto outer = Memo<int>::create([&] { return inner.get() + 1; });
        auto direct = Memo<int>::create([&] { return outer.get() + s.get(); });
        int runs = 0;
        Effect e = Effect::create([&] {
            (void)direct.get();
            ++runs;
        });
        // s → inner (Dirty) → outer (Check) → direct: Check via outer, then Dirty via s.
        s.set(2);
        EXPECT_EQ(debug::node(inner.key())->state, NodeState::Dirty);
        EXPECT_EQ(debug::node(outer.key())->state, NodeState::Check);
        EXPECT_EQ(debug::node(direct.key())->state, NodeState::Dirty);
        EXPECT_EQ(debug::node(e.key())->state, NodeState::Check);
        drain_effects();
        EXPECT_EQ(runs, 2);
        EXPECT_EQ(direct.get(), 5);
    });
}

TEST(Tracking, MemoRecomputingToAnEqualValueLeavesItsEffectUnrun) {
    on_fresh_thread([] {
        auto s = Signal<int>::create(2);
        int computes = 0;
        auto parity = Memo<bool>::create([&] {
            ++computes;
            return s.get() % 2 == 0;
        });
        int runs = 0;
        Effect e = Effect::create([&] {
            (void)parity.get();
            ++runs;
        });
        const auto changed = debug::node(parity.key())->changed_at;
        s.set(4);
        drain_effects();
        EXPECT_EQ(computes, 2);
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(debug::node(parity.key())->changed_at, changed);
        EXPECT_EQ(debug::node(e.key())->state, NodeState::Clean);
        s.set(5);
        drain_effects();
        EXPECT_EQ(runs, 2);
    });
}

TEST(Tracking, MemoIsLazyAndFollowsItsCurrentSources) {
    on_fresh_thread([] {
        auto flag = Signal<bool>::create(true);
        auto a = Signal<int>::create(1);
        auto b = Signal<int>::create(100);
        int computes = 0;
        auto pick = Memo<int>::create([&] {
            ++computes;
            return flag.get() ? a.get() : b.get();
        });
        EXPECT_EQ(computes, 0);
        EXPECT_EQ(pick.get(), 1);
        EXPECT_EQ(pick.get(), 1);
        EXPECT_EQ(computes, 1);
        flag.set(false);
        EXPECT_EQ(pick.get(), 100);
        a.set(2);  // no longer a source
        EXPECT_EQ(pick.get(), 100);
        EXPECT_EQ(computes, 2);
        EXPECT_EQ(debug::node(pick.key())->sources, (std::vector<NodeKey>{flag.key(), b.key()}));
    });
}

TEST(Tracking, FailingComputationAndUntrackedScopeRestoreTheObserverStack) {
    on_fresh_thread([] {
        auto s = Signal<int>::create(1);
        auto m = Memo<int>::create([&]() -> int {
            if (s.get() > 1) kiv::panic("compute failed");
            return s.get();
        });
        EXPECT_EQ(m.get(), 1);
        s.set(2);
        EXPECT_EQ(panic_message([&] { (void)m.get(); }), "compute failed");
        EXPECT_EQ(debug::turn().observers, 0u);
        EXPECT_TRUE(debug::node(m.key())->sources.empty());
        EXPECT_EQ(panic_message([&] { untrack([] { kiv::panic("inside"); }); }), "inside");
        EXPECT_EQ(debug::turn().observers, 0u);
    });
}

TEST(Trigger, NotifyReRunsTrackersWithOneFlushPerTurn) {
    on_fresh_thread([] {
        Trigger t = Trigger::create();
        int runs = 0;
        Effect::create([&] {
            t.track();
            ++runs;
        });
        auto flushes = std::make_shared<int>(0);
        install_flush_hook(std::make_shared<const std::function<void()>>([flushes] { ++*flushes; }));
        t.notify();
        t.notify();
        EXPECT_EQ(debug::turn().pending, 1u);
        EXPECT_EQ(*flushes, 1);
        drain_effects();
        EXPECT_EQ(runs, 2);

        batch([&] { t.notify(); });
        EXPECT_EQ(*flushes, 1);
        EXPECT_EQ(runs, 3);
    });
}

TEST(Trigger, NotifyingADisposedTriggerOnlyRecordsTheWrite) {
    on_fresh_thread([] {
        OwnerKey o = Owner::create();
        Trigger t = with_owner(o, [] { return Trigger::create(); });
        Trigger u = with_owner(o, [] { return Trigger::create(); });
        Owner::dispose(o);
        const auto before = debug::turn();
        t.notify();
        u.notify();  // same fixed notify location: one entry
        const auto after = debug::turn();
        EXPECT_EQ(after.disposed_writes, before.disposed_writes + 1);
        EXPECT_EQ(after.clock, before.clock);
        EXPECT_EQ(after.pending, 0u);
        EXPECT_FALSE(after.flush_scheduled);
    });
}

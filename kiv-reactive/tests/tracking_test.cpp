/*
 * Tests dependency tracking: which reads record a source, how one write marks and queues
 * observers, and when drains rerun them. A direct reader of a changed signal becomes Dirty, while
 * a node reached only through a memo becomes Check. A memo that recomputes to an equal value
 * therefore leaves its reader Clean and unrun. Memos compute lazily on get and keep only the
 * sources their last run read. Two broad tests close the file. One builds a seeded random graph of
 * owner groups and compares it after every drain with an untracked recomputation. The other uses a
 * table of reruns whose reads change, checking against the sources a fresh run would record.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <random>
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
        // Outside any effect or memo there is no observer, so the read records nothing.
        EXPECT_EQ(s.get(), 1);  // no observer: nothing recorded, no failure
        EXPECT_TRUE(debug::node(s.key())->subscribers.empty());
        Effect e = Effect::create([&] {
            // Three reads in one run still record s once in each direction.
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
        // The write queues both effects: pending counts 2, e1 is flagged queued and e2 is marked
        // Dirty.
        s.set(2);
        EXPECT_EQ(debug::turn().pending, 2u);
        EXPECT_TRUE(debug::node(e1.key())->queued);
        EXPECT_EQ(debug::node(e2.key())->state, NodeState::Dirty);
        // A second write before the drain finds both effects already queued, so pending stays 2.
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
        // s feeds m and both directly, so both become Dirty. via_memo is reached only through m,
        // so it becomes Check.
        s.set(2);
        EXPECT_EQ(debug::node(m.key())->state, NodeState::Dirty);
        EXPECT_EQ(debug::node(via_memo.key())->state, NodeState::Check);
        EXPECT_EQ(debug::node(both.key())->state, NodeState::Dirty);
        // The drain recomputes m to 2 * 10 = 20, after which via_memo settles to Clean.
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
        // Worked values: inner = 2, outer = 3, direct = 3 + 2 = 5. The effect ran once at creation
        // and once in the drain.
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
        // The stamp taken before the write shows below that an equal recompute leaves parity
        // unstamped.
        const auto changed = debug::node(parity.key())->changed_at;
        s.set(4);
        drain_effects();
        // computes is 2: one compute when the effect first read parity, and one in the drain for s
        // = 4. Since 4 is still even, the value is unchanged and the effect does not run.
        EXPECT_EQ(computes, 2);
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(debug::node(parity.key())->changed_at, changed);
        EXPECT_EQ(debug::node(e.key())->state, NodeState::Clean);
        // 5 is odd, so parity turns false and the effect runs.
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
        // Creating the memo computes nothing; the first get does.
        EXPECT_EQ(computes, 0);
        EXPECT_EQ(pick.get(), 1);
        EXPECT_EQ(pick.get(), 1);
        EXPECT_EQ(computes, 1);
        flag.set(false);
        EXPECT_EQ(pick.get(), 100);
        // After flag went false the memo read flag and then b, so a dropped out of its sources and
        // this write does not dirty it.
        a.set(2);  // no longer a source
        EXPECT_EQ(pick.get(), 100);
        EXPECT_EQ(computes, 2);
        // Sources are kept in the order the last run first read them.
        EXPECT_EQ(debug::node(pick.key())->sources, (std::vector<NodeKey>{flag.key(), b.key()}));
    });
}

TEST(Tracking, FailingComputationAndUntrackedScopeRestoreTheObserverStack) {
    on_fresh_thread([] {
        auto s = Signal<int>::create(1);
        auto m = Memo<int>::create([&]() -> int {
            // Once s exceeds 1, the computation panics before its second read of s.
            if (s.get() > 1) kiv::panic("compute failed");
            return s.get();
        });
        EXPECT_EQ(m.get(), 1);
        s.set(2);
        EXPECT_EQ(panic_message([&] { (void)m.get(); }), "compute failed");
        EXPECT_EQ(debug::turn().observers, 0u);
        // A panicking run leaves the memo with no sources and the observer stack back at zero.
        EXPECT_TRUE(debug::node(m.key())->sources.empty());
        // untrack restores the observer stack even when its body panics.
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
        // A second notify in the same turn finds the effect already queued and the flag already
        // raised.
        t.notify();
        EXPECT_EQ(debug::turn().pending, 1u);
        EXPECT_EQ(*flushes, 1);
        drain_effects();
        EXPECT_EQ(runs, 2);

        // Inside batch the notify requests no flush. runs reaching 3 without a drain shows the
        // effect has rerun by the time batch returns.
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
        // debug::turn() returns a snapshot, so before and after can be compared field by field.
        const auto before = debug::turn();
        t.notify();
        u.notify();  // same fixed notify location: one entry
        const auto after = debug::turn();
        EXPECT_EQ(after.disposed_writes, before.disposed_writes + 1);
        // Notifying a disposed trigger does not advance the clock, queues nothing and asks for no
        // flush.
        EXPECT_EQ(after.clock, before.clock);
        EXPECT_EQ(after.pending, 0u);
        EXPECT_FALSE(after.flush_scheduled);
    });
}

namespace {

// A randomly built graph of signals, memos and effects in groups under their own
// owners, with random writes, batches, drains and disposals, checked against a plain
// recomputation after every drain.
struct RandomGraph {
    // A fixed seed means every run builds the same graph and applies the same steps.
    std::mt19937 rng{12345};
    std::vector<Signal<int>> roots;  // under the root owner, shared by all groups

    struct Group {
        OwnerKey owner;
        std::vector<Signal<int>> signals;
        std::vector<std::function<int()>> readers;    // every readable node of the group
        std::vector<std::function<int()>> plain;      // the same values, recomputed untracked
        // Shared with each effect's closure, which stores its last computed value here.
        std::vector<std::shared_ptr<int>> effect_seen;
        // Recomputes, from untracked reads, the value each effect should have seen.
        std::vector<std::function<int()>> effect_expected;
    };
    std::vector<Group> groups;

    // Uniform over 0..n-1, so n must be at least 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

    void add_group() {
        Group g;
        g.owner = Owner::create();
        with_owner(g.owner, [&] {
            // Each group reads the shared roots without owning them, so disposing a group leaves
            // the roots alive.
            for (auto& r : roots) {
                g.readers.push_back([r] { return r.get(); });
                g.plain.push_back([r] { return r.get_untracked(); });
            }
            for (int i = 0; i < 3; ++i) {
                // Created under the group's owner, so disposing the group also ends these signals.
                auto s = Signal<int>::create(pick(10));
                g.signals.push_back(s);
                g.readers.push_back([s] { return s.get(); });
                g.plain.push_back([s] { return s.get_untracked(); });
            }
            for (int i = 0; i < 6; ++i) {
                // A dynamic dependency: which input is read depends on the first one.
                const int n = static_cast<int>(g.readers.size());
                const int ia = pick(n), ib = pick(n), ic = pick(n);
                auto a = g.readers[ia], b = g.readers[ib], c = g.readers[ic];
                auto pa = g.plain[ia], pb = g.plain[ib], pc = g.plain[ic];
                // Worked: with a() = 3, b() = 4, c() = 9 the memo yields 3 + 4 = 7 and never reads
                // c. With a() = 2 it yields 9 - 2 = 7 and never reads b.
                auto m = Memo<int>::create([a, b, c] { return a() % 2 ? a() + b() : c() - a(); });
                g.readers.push_back([m] { return m.get(); });
                // The same formula over untracked reads, stored at the same index as the memo's
                // reader.
                g.plain.push_back([pa, pb, pc] { return pa() % 2 ? pa() + pb() : pc() - pa(); });
            }
            for (int i = 0; i < 4; ++i) {
                const int n = static_cast<int>(g.readers.size());
                const int ia = pick(n), ib = pick(n);
                auto seen = std::make_shared<int>(0);
                auto a = g.readers[ia], b = g.readers[ib];
                // The second argument, 0 or 1, varies from effect to effect and does not enter the
                // expected value.
                Effect::create([a, b, seen] { *seen = a() * 31 + b(); }, static_cast<std::uint8_t>(pick(2)));
                auto pa = g.plain[ia], pb = g.plain[ib];
                g.effect_seen.push_back(seen);
                g.effect_expected.push_back([pa, pb] { return pa() * 31 + pb(); });
            }
        });
        groups.push_back(std::move(g));
    }

    void write_random() {
        // which covers every group, plus one extra slot that selects the shared roots.
        const int which = pick(static_cast<int>(groups.size()) + 1);
        const int value = pick(10);
        // Roots are written with set_if_changed, so equal values also exercise the no-change path.
        if (which == static_cast<int>(groups.size()))
            roots[pick(static_cast<int>(roots.size()))].set_if_changed(value);
        else
            groups[which].signals[pick(3)].set(value);
    }

    // Only meaningful right after a drain, when every effect should have rerun for the writes
    // before it.
    bool consistent() {
        for (auto& g : groups)
            for (std::size_t i = 0; i < g.effect_seen.size(); ++i)
                if (*g.effect_seen[i] != g.effect_expected[i]()) return false;
        return true;
    }
};

}  // namespace

TEST(Tracking, RandomGraphStaysConsistentThroughWritesAndDisposals) {
    on_fresh_thread([] {
        RandomGraph rg;
        // Roots are created outside any group, so group disposals never end them.
        for (int i = 0; i < 3; ++i) rg.roots.push_back(Signal<int>::create(i));
        for (int i = 0; i < 4; ++i) rg.add_group();
        for (int step = 0; step < 400; ++step) {
            // Worked odds: a single write and a drain-and-check each take two of six outcomes,
            // while a batch and a disposal take one each.
            switch (rg.pick(6)) {
                case 0:
                case 1:
                    rg.write_random();
                    break;
                case 2:
                    batch([&] {
                        for (int k = 0; k < 3; ++k) rg.write_random();
                    });
                    break;
                case 3: {
                    const std::size_t i = static_cast<std::size_t>(rg.pick(static_cast<int>(rg.groups.size())));
                    Owner::dispose(rg.groups[i].owner);
                    // The disposed group is dropped and a fresh one added, so there are always
                    // four groups and pick over them stays valid.
                    rg.groups.erase(rg.groups.begin() + static_cast<std::ptrdiff_t>(i));
                    rg.add_group();
                    break;
                }
                default:
                    drain_effects();
                    ASSERT_TRUE(rg.consistent()) << "step " << step;
                    break;
            }
            // Subscriptions are checked after every step, including writes and batches not yet
            // drained.
            ASSERT_TRUE(debug::subscriptions_consistent()) << "step " << step;
        }
        drain_effects();
        EXPECT_TRUE(rg.consistent());
        // Only group nodes read the roots, so this expects the live groups to still hold at least
        // one subscription on each root.
        for (auto& r : rg.roots) EXPECT_EQ(debug::node(r.key())->subscribers.size() > 0, true);
    });
}

namespace {

// One case of re-runs whose reads differ from the run before: the plans are the
// signal indices read by successive runs, in order (repeats allowed); `dispose` names a
// signal whose owner is disposed before the last run (-1: none).
struct RerunCase {
    const char* name;
    std::vector<std::vector<int>> plans;
    int dispose;
};

// Every case disposes only a signal that its last plan does not read.
const RerunCase kRerunCases[] = {
    {"same order", {{0, 1, 2}, {0, 1, 2}}, -1},
    {"other order", {{0, 1, 2, 3}, {3, 1, 0, 2}, {2, 0, 3}}, -1},
    {"fewer sources", {{0, 1, 2, 3}, {1, 3}}, -1},
    {"more sources", {{1}, {3, 1, 0, 4}}, -1},
    {"a source read twice", {{0, 1}, {1, 1, 0, 1, 2, 0}}, -1},
    {"repeated reads in successive runs", {{0, 0, 1, 1}, {1, 1, 2}, {0, 0, 2, 0}}, -1},
    {"other sources", {{0, 1}, {2, 3}, {1, 4, 0}}, -1},
    {"no source left", {{0, 1, 2}, {}}, -1},
    {"from no source", {{}, {2, 0}}, -1},
    {"a source disposed between runs", {{0, 3, 1, 4}, {4, 0, 1, 2}}, 3},
    {"the first source disposed between runs", {{0, 1}, {1, 2}}, 0},
};

// The sources a fresh run with `plan` records: first reads, in order.
std::vector<int> first_reads(const std::vector<int>& plan) {
    std::vector<int> out;
    // Worked: {1, 1, 0, 1, 2, 0} gives {1, 0, 2}.
    for (int i : plan)
        if (std::find(out.begin(), out.end(), i) == out.end()) out.push_back(i);
    return out;
}

}  // namespace

TEST(Tracking, ReRunsWithOtherReadsKeepExactlyTheSubscriptionsOfAFreshRun) {
    // Each case runs twice: once with the effect as observer, and once with a memo that an effect
    // reads.
    for (const bool through_memo : {false, true}) {
        for (const RerunCase& c : kRerunCases) {
            SCOPED_TRACE(std::string(c.name) + (through_memo ? " (memo)" : " (effect)"));
            on_fresh_thread([&] {
                constexpr int n = 5;
                std::vector<OwnerKey> owners;
                std::vector<Signal<int>> s;
                for (int i = 0; i < n; ++i) {
                    // Each signal has an owner of its own, so one can be disposed without the
                    // others.
                    owners.push_back(Owner::create());
                    s.push_back(with_owner(owners.back(), [&] { return Signal<int>::create(i); }));
                }
                // Every run reads tick first, so tick is always the first source and writing it
                // forces a rerun.
                auto tick = Signal<int>::create(0);
                // body captures plan by reference, so assigning plan changes what the next run
                // reads.
                std::vector<int> plan = c.plans.front();
                // runs counts calls of body, which in the memo variant are memo recomputations.
                int runs = 0;
                auto body = [&] {
                    ++runs;
                    int sum = tick.get();
                    for (int i : plan) sum += s[static_cast<std::size_t>(i)].get();
                    return sum;
                };
                // The observer whose sources are checked: the effect itself, or a memo
                // that an effect reads.
                NodeKey observer;
                // Held in an optional because it exists only when through_memo is true.
                std::optional<Memo<int>> memo;
                int seen = 0;
                if (through_memo) {
                    memo = Memo<int>::create(body);
                    observer = memo->key();
                    Effect::create([&] { seen = memo->get(); });
                } else {
                    observer = Effect::create([&] { seen = body(); }).key();
                }
                auto expected_sum = [&] {
                    int sum = tick.get_untracked();
                    for (int i : plan) sum += s[static_cast<std::size_t>(i)].get_untracked();
                    return sum;
                };

                for (std::size_t p = 1; p < c.plans.size(); ++p) {
                    // The disposal comes before the last plan is installed, so the last run
                    // already finds that signal gone.
                    if (p + 1 == c.plans.size() && c.dispose >= 0)
                        Owner::dispose(owners[static_cast<std::size_t>(c.dispose)]);
                    plan = c.plans[p];
                    // Writing tick with the step number forces a rerun with the new plan.
                    tick.set(static_cast<int>(p));
                    drain_effects();
                    ASSERT_EQ(seen, expected_sum());
                }

                // Worked: for "other order" the last plan {2, 0, 3} gives tick, s[2], s[0], s[3].
                std::vector<NodeKey> want{tick.key()};
                for (int i : first_reads(plan)) want.push_back(s[static_cast<std::size_t>(i)].key());
                EXPECT_EQ(debug::node(observer)->sources, want);
                EXPECT_TRUE(debug::subscriptions_consistent());

                // Exactly the signals of the last plan still reach the observer.
                for (int i = 0; i < n; ++i) {
                    // The disposed signal is skipped, since writes to it are dropped.
                    if (i == c.dispose) continue;
                    const bool read = std::find(plan.begin(), plan.end(), i) != plan.end();
                    const auto subs = debug::node(s[static_cast<std::size_t>(i)].key())->subscribers;
                    // A signal in the plan subscribes the observer exactly once, however many
                    // times it was read.
                    EXPECT_EQ(std::count(subs.begin(), subs.end(), observer), read ? 1 : 0) << "signal " << i;
                    const int before = runs;
                    // A write reruns body only if the last plan reads this signal.
                    s[static_cast<std::size_t>(i)].set(100 + i);
                    drain_effects();
                    EXPECT_EQ(runs, before + (read ? 1 : 0)) << "signal " << i;
                    EXPECT_EQ(seen, expected_sum()) << "signal " << i;
                }
                EXPECT_TRUE(debug::subscriptions_consistent());
            });
        }
    }
}

TEST(Tracking, AWriteBeforeTheRunReadsItsSourceAgainDoesNotQueueTheRun) {
    on_fresh_thread([] {
        auto s = Signal<int>::create(0);
        auto go = Signal<int>::create(0);
        int runs = 0;
        Effect e = Effect::create([&] {
            ++runs;
            // The second run bumps `s` before reading it: as in a run that starts with
            // no sources, that write is not a change of something this run has read.
            if (go.get() == 1) s.set(s.get_untracked() + 1);
            (void)s.get();
        });
        // Setting go to 1 reruns the effect once in the drain, and that run bumps s before reading
        // it.
        go.set(1);
        drain_effects();
        EXPECT_EQ(runs, 2);
        // The write to s inside that run did not queue the effect again, so it ends Clean with
        // runs at 2.
        EXPECT_FALSE(debug::node(e.key())->queued);
        EXPECT_EQ(debug::node(e.key())->state, NodeState::Clean);
        // Sources in first-read order: go, then s.
        EXPECT_EQ(debug::node(e.key())->sources, (std::vector<NodeKey>{go.key(), s.key()}));
    });
}

/*
 * Tests the effect scheduler, with each test on a fresh thread so it gets its own runtime and turn
 * state. Each test creates signals and effects, writes the signals, then calls drain_effects (or
 * flush_now, or reset_turn_state) and checks run counts, run order, logged warnings and the debug
 * snapshots of nodes and of the turn. The snapshot fields checked are the node's state, queued
 * flag, verified_at, owner, depth, priority and sources, and the turn's clock, pending count,
 * observer stack, batch depth, draining and flush_scheduled flags.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/base/log_capture.hpp"
#include "kiv/reactive/reactive.hpp"
#include "support.hpp"

using namespace kiv::reactive;
using kivtest::on_fresh_thread;
using kivtest::panic_message;
using debug::NodeState;

namespace {
// Wraps a callable in a shared pointer to a const std::function, the form that on_turn_end,
// install_flush_hook and one overload of Effect::create take here.
auto shared_fn(std::function<void()> f) { return std::make_shared<const std::function<void()>>(std::move(f)); }
}  // namespace

TEST(Effect, CreationRunsTheBodyOnceAndStampsWithoutQueueingOrFlushing) {
    on_fresh_thread([] {
        auto s = Signal<int>::create(1);
        int runs = 0;
        // Read before creation: the check below shows that creation stamps verified_at with this
        // same clock value, so creating an effect does not advance the clock.
        const auto clock = debug::turn().clock;
        Effect e = Effect::create([&] {
            (void)s.get();
            ++runs;
        }, 1);
        EXPECT_EQ(runs, 1);
        auto info = debug::node(e.key());
        EXPECT_EQ(info->kind, debug::NodeKind::Effect);
        EXPECT_EQ(info->priority, 1);
        EXPECT_EQ(info->verified_at, clock);
        EXPECT_FALSE(info->queued);
        EXPECT_EQ(info->state, NodeState::Clean);
        EXPECT_EQ(debug::turn().pending, 0u);
        EXPECT_FALSE(debug::turn().flush_scheduled);
        EXPECT_EQ(debug::turn().observers, 0u);
    });
}

// The run order is priority first (0 before 1), then owner depth (root's effects, then the
// child's, then the grandchild's), then creation order within the same owner and priority.
TEST(Effect, RunsInOrderOfPriorityThenOwnerDepthThenCreation) {
    on_fresh_thread([] {
        auto s = Signal<int>::create(0);
        std::vector<std::string> order;
        auto make = [&](std::string name) {
            // Every run reads s, so each effect depends on it, but a name is recorded only when s
            // is above 0, so the creation runs at value 0 leave order empty.
            return shared_fn([&order, &s, name] {
                if (s.get() > 0) order.push_back(name);
            });
        };
        OwnerKey child = Owner::create();
        OwnerKey grandchild = Owner::new_child_of(child);
        // Created in an order that differs from the expected run order.
        Effect::new_in_owner(grandchild, make("deep p1"), 1);
        Effect::new_in_owner(grandchild, make("deep p0"), 0);
        Effect::new_in_owner(child, make("child p0 older"), 0);
        Effect::create(make("root p1"), 1);
        Effect::new_in_owner(child, make("child p0 newer"), 0);
        Effect::create(make("root p0"), 0);
        s.set(1);
        drain_effects();
        EXPECT_EQ(order, (std::vector<std::string>{"root p0", "child p0 older", "child p0 newer", "deep p0",
                                                   "root p1", "deep p1"}));
    });
}

// The effect writes the signal it reads, so each run queues it again. A drain gives it 100 runs,
// and the 101st attempt logs one warning and leaves it clean and unqueued. A later drain with no
// source write runs nothing; a write from outside re-arms it for another 100.
TEST(Effect, ReRunCapWarnsOnceOnThe101stAttemptAndIsReArmedByTheNextWrite) {
    on_fresh_thread([] {
        kiv::log::LogCapture logs;
        auto s = Signal<int>::create(0);
        auto limit = Signal<int>::create(1'000'000);
        int runs = 0;
        // Passed to Effect::create so the warning text can name the file, line and column where
        // the effect was created.
        const std::source_location at = std::source_location::current();
        Effect e = Effect::create(shared_fn([&] {
            ++runs;
            const int v = s.get();
            if (v < limit.get_untracked()) s.set(v + 1);  // writes what it reads
        }), 0, at);
        // The creation run already counted once and, by writing s from 0 to 1, queued the effect,
        // so the count restarts at 0 before the drain.
        runs = 0;
        drain_effects();  // creation already queued it by its own write
        EXPECT_EQ(runs, 100);
        const std::string warning = "kiv-reactive: effect created at " + std::string(at.file_name()) + ":" +
                                    std::to_string(at.line()) + ":" + std::to_string(at.column()) +
                                    " exceeded the re-run cap; skipping it for the rest of this drain (the next "
                                    "source write re-arms it)";
        EXPECT_EQ(logs.messages(kiv::log::Level::Warn), (std::vector<std::string>{warning}));
        EXPECT_EQ(logs.records().at(0).target, "kiv_reactive");
        auto info = debug::node(e.key());
        EXPECT_EQ(info->state, NodeState::Clean);
        EXPECT_FALSE(info->queued);

        // Idle until a source is written; then it gets 100 more runs.
        drain_effects();
        EXPECT_EQ(runs, 100);
        // limit is read with get_untracked, so this write does not queue the effect. The headroom
        // of 150 over the current s keeps the effect writing past 100 more runs, so the cap, not
        // the limit, ends the second drain.
        limit.set(s.get_untracked() + 150);
        // This write to a tracked source is what re-arms the capped effect: the drain then runs it
        // 100 more times, from 100 to 200 in total, with a second warning.
        s.update([](int& v) { ++v; });
        drain_effects();
        EXPECT_EQ(runs, 200);
        EXPECT_EQ(logs.count_containing("exceeded the re-run cap"), 2u);
    });
}

// A drain with an empty queue still calls the turn-end callbacks, and it clears the draining flag
// on the way out.
TEST(Effect, DrainRunsTurnEndCallbacksEvenWithNothingQueued) {
    on_fresh_thread([] {
        std::vector<std::string> calls;
        on_turn_end(shared_fn([&] { calls.push_back("hook"); }));
        drain_effects();
        EXPECT_EQ(calls, (std::vector<std::string>{"hook"}));
        EXPECT_FALSE(debug::turn().draining);
    });
}

// In each drain round the queued effects run and then the turn-end hook, which is called once per
// round here. Round 1 has nothing queued; its hook writes s and queues the effect. Rounds 2
// through 8 each run the effect once (7 runs) and call the hook (8 calls). The eighth hook's write
// queues the effect again, the round limit stops the drain with a warning, and the effect stays
// pending.
TEST(Effect, RoundLimitStopsAfterEightRoundsAndKeepsTheEffectQueued) {
    on_fresh_thread([] {
        kiv::log::LogCapture logs;
        auto s = Signal<int>::create(0);
        auto unread = Signal<int>::create(0);
        int runs = 0;
        Effect e = Effect::create([&] {
            (void)s.get();
            ++runs;
        });
        int hook_calls = 0;
        on_turn_end(shared_fn([&] {
            ++hook_calls;
            // No effect reads this signal, so the write queues nothing; only the write to s starts
            // another round.
            unread.update([](int& v) { ++v; });  // read by nobody: does not extend the drain
            s.update([](int& v) { ++v; });
        }));
        runs = 0;
        drain_effects();
        EXPECT_EQ(hook_calls, 8);
        EXPECT_EQ(runs, 7);  // rounds 2..8 ran the effect queued by the previous round's hook
        EXPECT_EQ(logs.messages(kiv::log::Level::Warn),
                  (std::vector<std::string>{"kiv-reactive: turn-end callbacks still scheduling work after 8 rounds; "
                                            "deferring the rest to the next turn"}));
        EXPECT_TRUE(debug::node(e.key())->queued);
        EXPECT_FALSE(debug::turn().draining);
        EXPECT_EQ(debug::turn().pending, 1u);
    });
}

// One hook call: the hook's write to a signal with no readers queues nothing, so no second round
// starts.
TEST(Effect, UnreadWritesFromAHookDoNotExtendTheDrain) {
    on_fresh_thread([] {
        auto unread = Signal<int>::create(0);
        int hook_calls = 0;
        on_turn_end(shared_fn([&] {
            ++hook_calls;
            unread.update([](int& v) { ++v; });
        }));
        drain_effects();
        EXPECT_EQ(hook_calls, 1);
    });
}

// other_runs is 1 from creation. When the second effect sees s == 1, it writes other and calls
// drain_effects again, which returns at once without running other. The outer drain then runs
// other, which brings the count to 2.
TEST(Effect, DrainFromInsideAnEffectReturnsAtOnce) {
    on_fresh_thread([] {
        auto s = Signal<int>::create(0);
        auto other = Signal<int>::create(0);
        int other_runs = 0;
        Effect::create([&] {
            (void)other.get();
            ++other_runs;
        });
        Effect::create([&] {
            if (s.get() == 1) {
                other.set(1);
                drain_effects();  // refused: the running drain picks `other` up
                EXPECT_EQ(other_runs, 1);
            }
        });
        s.set(1);
        drain_effects();
        EXPECT_EQ(other_runs, 2);
    });
}

// flush_now drains even inside two nested batches: runs goes from 1 (creation) to 2 and the batch
// depth stays 2. Closing the batches afterwards finds nothing queued, so runs stays 2.
TEST(Effect, FlushNowDrainsInsideABatchAndRestoresTheDepth) {
    on_fresh_thread([] {
        auto s = Signal<int>::create(0);
        int runs = 0;
        Effect::create([&] {
            (void)s.get();
            ++runs;
        });
        batch([&] {
            batch([&] {
                s.set(1);
                flush_now();
                EXPECT_EQ(runs, 2);
                EXPECT_EQ(debug::turn().batch_depth, 2u);
            });
        });
        EXPECT_EQ(runs, 2);
        EXPECT_EQ(debug::turn().batch_depth, 0u);
    });
}

// Builds a busy turn (two open batches, a deferred callback, a pending write, a switched owner and
// a pushed observer), then checks that reset_turn_state drops all of it.
TEST(Effect, ResetTurnStateReturnsToIdle) {
    on_fresh_thread([] {
        auto s = Signal<int>::create(0);
        int runs = 0;
        Effect e = Effect::create([&] {
            (void)s.get();
            ++runs;
        });
        bool deferred_ran = false;
        OwnerKey elsewhere = Owner::create();
        detail::begin_batch();
        detail::begin_batch();
        EXPECT_FALSE(defer_to_turn_end([&] { deferred_ran = true; }));
        s.set(1);
        detail::set_current_owner(elsewhere);
        // Pushes a null node key only so that the observer stack is non-empty before the reset.
        detail::push_observer(NodeKey{});

        // Installed after the first write, so the count below comes only from the write made after
        // the reset. That write asks for a flush because the reset cleared flush_scheduled.
        auto flushes = std::make_shared<int>(0);
        install_flush_hook(shared_fn([flushes] { ++*flushes; }));
        reset_turn_state();
        auto t = debug::turn();
        EXPECT_EQ(t.batch_depth, 0u);
        EXPECT_EQ(t.pending, 0u);
        EXPECT_EQ(t.turn_end_once, 0u);
        EXPECT_EQ(t.observers, 0u);
        EXPECT_FALSE(t.flush_scheduled);
        EXPECT_EQ(current_owner(), root_owner());
        EXPECT_EQ(debug::node(e.key())->state, NodeState::Clean);
        EXPECT_FALSE(debug::node(e.key())->queued);

        // The reset discarded the queued run and the deferred callback, so this drain runs
        // nothing: runs stays at its creation value of 1.
        drain_effects();
        EXPECT_FALSE(deferred_ran);
        EXPECT_EQ(runs, 1);
        s.set(2);  // asks for a flush again and re-queues the effect
        EXPECT_EQ(*flushes, 1);
        drain_effects();
        EXPECT_EQ(runs, 2);
    });
}

// An effect queued by a write and then disposed with its owner is skipped by the drain without any
// log: runs stays 1. The second half shows that disposing a signal's owner does not re-run its
// readers and removes the signal from the reader's sources.
TEST(Effect, DisposedQueuedEffectIsSkippedSilently) {
    on_fresh_thread([] {
        kiv::log::LogCapture logs;
        auto s = Signal<int>::create(0);
        OwnerKey o = Owner::create();
        int runs = 0;
        Effect::new_in_owner(o, [&] {
            (void)s.get();
            ++runs;
        });
        s.set(1);
        Owner::dispose(o);
        drain_effects();
        EXPECT_EQ(runs, 1);
        EXPECT_TRUE(logs.messages().empty());
        // Disposing a source does not re-run its readers either.
        int reader_runs = 0;
        OwnerKey so = Owner::create();
        auto gone = with_owner(so, [] { return Signal<int>::create(1); });
        Effect r = Effect::create([&] {
            (void)gone.try_get();
            ++reader_runs;
        });
        Owner::dispose(so);
        drain_effects();
        EXPECT_EQ(reader_runs, 1);
        EXPECT_TRUE(debug::node(r.key())->sources.empty());
    });
}

// The first effect panics during the drain, and the panic propagates out of drain_effects. The
// second effect, which would run next in creation order, is left clean and unqueued, and the
// observer stack is unwound. draining stays set until reset_turn_state. After the reset, s = 2
// re-runs both: first does nothing and second records itself.
TEST(Effect, FailingBodyAbandonsTheBatchUntilTheTurnIsReset) {
    on_fresh_thread([] {
        auto s = Signal<int>::create(0);
        std::vector<std::string> ran;
        Effect::create([&] {
            if (s.get() == 1) {
                ran.push_back("first");
                kiv::panic("body failed");
            }
        });
        Effect second = Effect::create([&] {
            if (s.get() >= 1) ran.push_back("second");
        });
        s.set(1);
        // panic_message runs the callable, catches the panic and returns its message.
        EXPECT_EQ(panic_message([] { drain_effects(); }), "body failed");
        EXPECT_EQ(ran, (std::vector<std::string>{"first"}));
        EXPECT_EQ(debug::node(second.key())->state, NodeState::Clean);
        EXPECT_FALSE(debug::node(second.key())->queued);
        EXPECT_EQ(debug::turn().observers, 0u);
        EXPECT_TRUE(debug::turn().draining);  // until the containing boundary resets

        reset_turn_state();
        s.set(2);
        drain_effects();
        EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
    });
}

// A panic thrown by the body's first run inside new_in_owner still restores the current owner to
// root and leaves the observer stack empty. An effect created afterwards in o records o as its
// owner, depth 1, and, with no priority argument, priority 1.
TEST(Effect, NewInOwnerRestoresTheOwnerWhenCreationFails) {
    on_fresh_thread([] {
        OwnerKey o = Owner::create();
        EXPECT_EQ(panic_message([&] { Effect::new_in_owner(o, [] { kiv::panic("creation failed"); }); }),
                  "creation failed");
        EXPECT_EQ(current_owner(), root_owner());
        EXPECT_EQ(debug::turn().observers, 0u);
        Effect e = Effect::new_in_owner(o, [] {});
        EXPECT_EQ(debug::node(e.key())->owner, o);
        EXPECT_EQ(debug::node(e.key())->depth, 1u);
        EXPECT_EQ(debug::node(e.key())->priority, 1);
    });
}

// The effect's closure holds the only reference to token once the local one is reset. Disposing
// the owner inside the body releases the closure, yet the run still reads *token, and the string
// is freed only after the run ends.
TEST(Effect, BodyDisposingItsOwnEffectFinishesWithItsCapturesIntact) {
    on_fresh_thread([] {
        auto s = Signal<int>::create(0);
        OwnerKey o = Owner::create();
        std::vector<std::string> log;
        auto token = std::make_shared<std::string>("captured");
        std::weak_ptr<std::string> watch = token;
        Effect::new_in_owner(o, [&, o, token] {
            if (s.get() == 1) {
                Owner::dispose(o);  // this effect's own closure is released meanwhile
                log.push_back(*token);
            }
        });
        token.reset();
        s.set(1);
        drain_effects();
        EXPECT_EQ(log, (std::vector<std::string>{"captured"}));
        EXPECT_TRUE(watch.expired());  // released once the run had ended
    });
}

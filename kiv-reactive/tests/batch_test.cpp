/*
 * Exercises batch and the turn-end callbacks from the public API: writes inside a batch only queue
 * effects, and the outermost batch end or drain runs them, then the callbacks deferred to the
 * turn's end, then the persistent turn-end hooks. Each test runs on its own fresh thread, so it
 * starts with its own runtime. Several tests throw through a batch or drain and then check,
 * through debug::turn, that depth, queue and draining flag are left usable for the next turn.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/base/boundary.hpp"
#include "kiv/reactive/reactive.hpp"
#include "support.hpp"

using namespace kiv::reactive;
using kivtest::on_fresh_thread;
using kivtest::panic_message;

namespace {
// on_turn_end takes the hook as a shared pointer to a const function, so each lambda is wrapped
// once here.
auto shared_fn(std::function<void()> f) { return std::make_shared<const std::function<void()>>(std::move(f)); }
}  // namespace

TEST(Batch, WritesRunTheirEffectOnceBeforeBatchReturns) {
    on_fresh_thread([] {
        auto s = Signal<int>::create(0);
        std::vector<int> seen;
        Effect::create([&] { seen.push_back(s.get()); });
        const int result = batch([&] {
            s.set(1);
            s.set(2);
            // Inside the batch the writes only queue the effect, so only the creation run (value
            // 0) has been recorded so far.
            EXPECT_EQ(seen.size(), 1u);
            return 42;
        });
        EXPECT_EQ(result, 42);
        // Two writes, one re-run: the effect sees only the last value, 2.
        EXPECT_EQ(seen, (std::vector<int>{0, 2}));
        EXPECT_EQ(debug::turn().batch_depth, 0u);
    });
}

TEST(Batch, BatchInsideAnEffectLeavesTheWorkToTheRunningDrain) {
    on_fresh_thread([] {
        auto trigger = Signal<int>::create(0);
        auto target = Signal<int>::create(0);
        std::vector<std::string> log;
        Effect::create([&] {
            if (trigger.get() == 1) {
                // A drain is already running, so this inner batch end does not drain; the target
                // effect waits for the running drain to reach it.
                batch([&] { target.set(1); });
                log.push_back("after inner batch");
            }
        });
        Effect::create([&] {
            if (target.get() == 1) log.push_back("target effect");
        });
        trigger.set(1);
        // The write alone does not run effects here; drain_effects runs what it queued.
        drain_effects();
        EXPECT_EQ(log, (std::vector<std::string>{"after inner batch", "target effect"}));
    });
}

TEST(Batch, DeferredCallbacksRunAtRoundEndBeforePersistentHooks) {
    on_fresh_thread([] {
        std::vector<std::string> log;
        on_turn_end(shared_fn([&] { log.push_back("hook"); }));

        // Deferred in a batch that queued nothing: the batch end still drains.
        batch([&] { EXPECT_FALSE(defer_to_turn_end([&] { log.push_back("deferred"); })); });
        EXPECT_EQ(log, (std::vector<std::string>{"deferred", "hook"}));

        // Deferred from an effect body: after the round's last effect, before the hooks.
        log.clear();
        auto s = Signal<int>::create(0);
        Effect::create([&] {
            if (s.get() == 1) {
                log.push_back("effect A");
                // False means the callback was stored to run at the end of this turn.
                EXPECT_FALSE(defer_to_turn_end([&] { log.push_back("deferred"); }));
            }
        });
        Effect::create([&] {
            if (s.get() == 1) log.push_back("effect B");
        });
        s.set(1);
        drain_effects();
        EXPECT_EQ(log, (std::vector<std::string>{"effect A", "effect B", "deferred", "hook"}));

        // A batch with nothing queued or deferred does not run the hooks.
        log.clear();
        batch([] {});
        EXPECT_TRUE(log.empty());
    });
}

TEST(Batch, DeferFromAPersistentHookAnswersTrueAndStoresNothing) {
    on_fresh_thread([] {
        std::vector<bool> answers;
        bool stored_ran = false;
        // Inside a persistent hook the turn has already reached its end, so defer answers true and
        // keeps nothing.
        on_turn_end(shared_fn([&] { answers.push_back(defer_to_turn_end([&] { stored_ran = true; })); }));
        drain_effects();
        EXPECT_EQ(answers, (std::vector<bool>{true}));
        EXPECT_EQ(debug::turn().turn_end_once, 0u);
        EXPECT_TRUE(defer_to_turn_end([] {}));  // outside any batch or drain too
        EXPECT_FALSE(stored_ran);
    });
}

TEST(Batch, FailingClosureRestoresDepthAndLeavesEffectsQueued) {
    on_fresh_thread([] {
        auto s = Signal<int>::create(0);
        int runs = 0;
        Effect::create([&] {
            (void)s.get();
            ++runs;
        });
        EXPECT_EQ(panic_message([&] {
                      // The panic unwinds both batches, so neither batch end drains.
                      batch([&] {
                          batch([&] {
                              s.set(1);
                              kiv::panic("handler failed");
                          });
                      });
                  }),
                  "handler failed");
        EXPECT_EQ(debug::turn().batch_depth, 0u);
        EXPECT_EQ(runs, 1);
        // The write's effect is still queued but has not run: runs stays at the creation run.
        EXPECT_EQ(debug::turn().pending, 1u);
        batch([] {});  // the next batch end picks it up
        EXPECT_EQ(runs, 2);
    });
}

TEST(Batch, FailingTurnEndCallbackLeavesTheLoopWithDrainingClear) {
    on_fresh_thread([] {
        std::vector<std::string> log;
        EXPECT_EQ(panic_message([&] {
                      batch([&] {
                          // This failure aborts the rest of the turn-end callbacks, so the second
                          // callback is dropped without running.
                          defer_to_turn_end([] { kiv::panic("deferred failed"); });
                          defer_to_turn_end([&] { log.push_back("never"); });
                      });
                  }),
                  "deferred failed");
        EXPECT_TRUE(log.empty());
        EXPECT_FALSE(debug::turn().draining);
        EXPECT_EQ(debug::turn().turn_end_once, 0u);
        drain_effects();  // the released callback never runs
        EXPECT_TRUE(log.empty());
    });
}

TEST(Batch, ContainedFailureResetsTheTurnThroughTheBoundaryHook) {
    on_fresh_thread([] {
        install_reset_hook();
        auto s = Signal<int>::create(0);
        int runs = 0;
        Effect::create([&] {
            // The creation run reads 0 and counts 1; the run at 1 panics before counting, and the
            // run at 2 counts the second.
            if (s.get() == 1) kiv::panic("effect failed");
            ++runs;
        });
        s.set(1);
        // contain returns false because the drain panicked; the reset hook installed above is
        // expected to clear the draining flag.
        EXPECT_FALSE(kiv::base::contain([] { drain_effects(); }));
        EXPECT_FALSE(debug::turn().draining);
        s.set(2);
        drain_effects();
        EXPECT_EQ(runs, 2);
        kiv::base::set_reset_hook(nullptr);
    });
}

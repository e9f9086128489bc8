/*
 * Tests of lifecycle delivery. Handlers for a phase run together inside one reactive batch, and a
 * panicking handler is contained and logged. Registrations for phases the backend never delivers
 * are warned about once. Frame ticks are suspended and resumed by phase, and WillTerminate saves
 * frames and shuts tasks down before its own handlers run. The last test checks how exit_line
 * formats the exit message from each combination of present and absent facts.
 */
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "kiv/base/log_capture.hpp"
#include "kiv/core/lifecycle.hpp"
#include "kiv/core/present.hpp"
#include "kiv/reactive/debug.hpp"
#include "kiv/reactive/effect.hpp"
#include "kiv/reactive/signal.hpp"

namespace kiv::core::test {
namespace {

using kiv::log::Level;
using kiv::log::LogCapture;

TEST(Lifecycle, FailingHandlerIsContainedAndTheOthersRunInOneBatch) {
    on_fresh_thread([] {
        LogCapture logs(Level::Trace);
        auto a = reactive::Signal<int>::create_under(reactive::root_owner(), 0);
        auto b = reactive::Signal<int>::create_under(reactive::root_owner(), 0);
        std::vector<std::string> seen;
        reactive::with_owner(reactive::root_owner(), [&] {
            // The effect reads both signals, so each notification it gets is recorded; its first
            // run is cleared below.
            reactive::Effect::create([&] { seen.push_back("effect " + std::to_string(a.get()) + "," + std::to_string(b.get())); }, 1);
        });
        seen.clear();
        std::vector<std::string> ran;
        lifecycle::on_lifecycle(LifecyclePhase::DidBecomeActive, [&] { ran.push_back("first"); a.set(1); });
        // This handler panics between the other two; the third must still run, and its write must
        // join the same batch.
        lifecycle::on_lifecycle(LifecyclePhase::DidBecomeActive, [] { kiv::panic("handler failed"); });
        lifecycle::on_lifecycle(LifecyclePhase::DidBecomeActive, [&] { ran.push_back("third"); b.set(2); });
        lifecycle::deliver(LifecyclePhase::DidBecomeActive);
        EXPECT_EQ(ran, (std::vector<std::string>{"first", "third"}));
        EXPECT_EQ(logs.messages(Level::Warn),
                  std::vector<std::string>{
                      "an on_lifecycle(DidBecomeActive) handler panicked and was contained — the app continues."});
        // The warning is logged under the lifecycle target.
        EXPECT_EQ(logs.records().front().target, "kiv_core::lifecycle");
        // Both writes reached the effect together, once, after the batch.
        EXPECT_EQ(seen, std::vector<std::string>{"effect 1,2"});
        // After delivery the batch is closed and not draining, so the panic did not leave the turn
        // open.
        EXPECT_EQ(reactive::debug::turn().batch_depth, 0u);
        EXPECT_FALSE(reactive::debug::turn().draining);
    });
}

// The recording tree delivers DidLaunch, so only DidEnterBackground warns, and the second
// check_registrations does not warn again.
TEST(Lifecycle, UndeliveredPhaseWarnsOnceAndStaysRecordedWhenWarningsAreOff) {
    const std::string expected =
        "an `on_lifecycle(DidEnterBackground)` handler was registered, but this backend never delivers that phase, so "
        "it will not run. Guard it with `kiv::lifecycle_supported(..)` or a `kiv::require_lifecycle!(..)` "
        "compile-time check (docs/lifecycle.md).";
    on_fresh_thread([&] {
        testing::install_recording_tree();
        LogCapture logs(Level::Trace);
        lifecycle::on_lifecycle(LifecyclePhase::DidEnterBackground, [] {});
        lifecycle::on_lifecycle(LifecyclePhase::DidLaunch, [] {});
        lifecycle::check_registrations();
        lifecycle::check_registrations();
        EXPECT_EQ(logs.messages(Level::Warn), std::vector<std::string>{expected});
    });
    on_fresh_thread([&] {
        // No tree installed: the same three phases count as undelivered.
        {
            // This capture keeps only Error and above, so it records nothing at the warning level.
            LogCapture quiet(Level::Error);
            lifecycle::on_lifecycle(LifecyclePhase::DidReceiveMemoryWarning, [] {});
            lifecycle::check_registrations();
            EXPECT_TRUE(quiet.records().empty());
        }
        // The later check at Trace stays silent because the phase was already marked during the
        // quiet check.
        LogCapture logs(Level::Trace);
        lifecycle::check_registrations();
        EXPECT_TRUE(logs.records().empty()) << "the phase was recorded while warnings were off";
    });
}

TEST(Lifecycle, FrameTicksFollowThePhases) {
    on_fresh_thread([] {
        struct Step {
            LifecyclePhase phase;
            bool suspended;
        };
        // Entering the background or resigning active suspends ticks, and a memory warning keeps
        // them suspended. WillEnterForeground or DidBecomeActive resumes them.
        const Step steps[] = {
            {LifecyclePhase::DidEnterBackground, true},  {LifecyclePhase::DidReceiveMemoryWarning, true},
            {LifecyclePhase::WillEnterForeground, false}, {LifecyclePhase::DidEnterBackground, true},
            {LifecyclePhase::WillResignActive, true},     {LifecyclePhase::DidBecomeActive, false},
        };
        for (const Step& s : steps) {
            lifecycle::deliver(s.phase);
            EXPECT_EQ(frame::is_suspended(), s.suspended) << to_string(s.phase);
        }
    });
}

TEST(Lifecycle, WillTerminateSavesFramesAndShutsTasksDownBeforeItsHandlers) {
    on_fresh_thread([] {
        std::vector<std::string> order;
        lifecycle::set_frame_saver([&] { order.push_back("frames saved"); });
        auto released = std::make_shared<int>(0);
        // The task's future never completes and holds a copy of released, so use_count stays 2
        // until the task is dropped.
        present::spawn_task(kiv::async::poll_fn<kiv::async::Unit>(
            [keep = released](kiv::async::Context&) -> kiv::async::Poll<kiv::async::Unit> { return std::nullopt; }));
        ASSERT_EQ(released.use_count(), 2);
        lifecycle::on_lifecycle(LifecyclePhase::WillTerminate, [&] {
            // A count of 1 inside the handler shows the task was already dropped by the time
            // handlers ran.
            order.push_back(released.use_count() == 1 ? "handler after shutdown" : "handler with tasks alive");
            // Spawning after shutdown returns 0.
            EXPECT_EQ(present::spawn_task(kiv::async::ready(kiv::async::Unit{})), 0u);
        });
        lifecycle::deliver(LifecyclePhase::WillTerminate);
        EXPECT_EQ(order, (std::vector<std::string>{"frames saved", "handler after shutdown"}));
    });
}

// The fields are name, version, elapsed seconds, bytes and an extra note. An empty or absent name
// reads "the app", and an empty or absent version drops the v part. 3725 s is 01:02:05, and 360000
// s is 100:00:00, with hours not capped at two digits. Bytes divide by 1,000,000 to two decimals,
// so 52,300,000 gives 52.30 MB and 1,000 gives 0.00 MB. Absent time or memory reads as unknown,
// and a note is appended after a period.
TEST(ExitLine, TextOfEveryPart) {
    struct Case {
        lifecycle::ExitFacts facts;
        std::string line;
    };
    const Case cases[] = {
        {{"Nimbrel", "0.1.7", 5, 52'300'000, std::nullopt},
         "Clean exit for Nimbrel v0.1.7 (release) after 00:00:05. Memory usage: 52.30 MB"},
        {{"", std::nullopt, 3725, 1'000, std::nullopt},
         "Clean exit for the app (release) after 01:02:05. Memory usage: 0.00 MB"},
        {{std::nullopt, "", std::nullopt, std::nullopt, std::nullopt},
         "Clean exit for the app (release) after an unknown time. Memory usage: unknown"},
        {{"A", "1", 360'000, 2'000'000, "Memory profile: x"},
         "Clean exit for A v1 (release) after 100:00:00. Memory usage: 2.00 MB. Memory profile: x"},
    };
    for (const Case& c : cases) EXPECT_EQ(lifecycle::exit_line(c.facts), c.line);
}

}  // namespace
}  // namespace kiv::core::test

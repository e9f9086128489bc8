/*
 * Covers assorted core services. These are contained failures of posted tasks, per-kind piece
 * operations, the conformance test registry and URL capture, and widget release hooks. It also
 * checks number text for colours, memory and window sizes, that this text ignores the process
 * locale, and ambient records and the dark signal. Most cases run on a fresh thread so per-thread
 * state and the reactive runtime start empty; the pure parsing cases run directly.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

#include "core_fixture.hpp"
#include "kiv/base/log_capture.hpp"
#include "kiv/core/conformance.hpp"
#include "kiv/core/lib.hpp"
#include "kiv/core/lifecycle.hpp"
#include "kiv/core/memory_profile.hpp"
#include "kiv/core/piece_ops.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/core/widget_hooks.hpp"
#include "kiv/reactive/debug.hpp"
#include "kiv/reactive/hooks.hpp"
#include "kiv/reactive/effect.hpp"
#include "kiv/reactive/signal.hpp"
#include "kiv/reactive/runtime.hpp"

namespace kiv::core::test {
namespace {

using kiv::log::Level;
using kiv::log::LogCapture;

// This is the prefix of each warning logged for a contained task; the cause text follows it.
constexpr const char* kTaskWarning =
    "a posted main-thread task panicked and was contained — the app continues, but reactive/UI state may be "
    "inconsistent until the next interaction. Cause: ";

TEST(ContainedTasks, FailingDeferredCallbackIsLoggedOnceAndTheNextStillRuns) {
    on_fresh_thread([] {
        testing::install_recording_tree();
        LogCapture logs(Level::Trace);
        std::vector<std::string> ran;
        // The callbacks run in order and each failure is contained, so the fourth callback still
        // runs after a panic and a thrown int. The int is reported as unknown panic.
        tree::defer([&] { ran.push_back("first"); });
        tree::defer([] { kiv::panic("boom in a task"); });
        tree::defer([] { throw 42; });
        tree::defer([&] { ran.push_back("last"); });
        tree::run_deferred();
        EXPECT_EQ(ran, (std::vector<std::string>{"first", "last"}));
        EXPECT_EQ(logs.messages(Level::Warn),
                  (std::vector<std::string>{std::string(kTaskWarning) + "boom in a task",
                                            std::string(kTaskWarning) + "unknown panic"}));
        // The log records carry the kiv_core target.
        EXPECT_EQ(logs.records().front().target, "kiv_core");
    });
}

TEST(ContainedTasks, FailureInsideABatchResetsTheTurnStateEvenWhenNothingIsLogged) {
    on_fresh_thread([] {
        // With only errors captured the warning is dropped, yet the contained failure must still
        // unwind the open batch.
        LogCapture logs(Level::Error);  // warnings disabled
        reactive::detail::begin_batch();
        ASSERT_EQ(reactive::debug::turn().batch_depth, 1u);
        // The task panics inside a batch of depth 1, and containing it resets the depth to 0. The
        // later write outside a batch depends on this reset to schedule its flush.
        lib::run_boxed_task([] { kiv::panic("quiet"); });
        EXPECT_EQ(reactive::debug::turn().batch_depth, 0u);
        EXPECT_TRUE(logs.records().empty());
        // The next write outside a batch schedules a drain as usual.
        int flushes = 0;
        reactive::install_flush_hook(std::make_shared<const std::function<void()>>([&] { ++flushes; }));
        auto s = reactive::Signal<int>::create_under(reactive::root_owner(), 0);
        int seen = -1;
        // The effect runs when it is created. The set below then calls the installed flush hook
        // once, and draining reruns the effect so it reads 5.
        reactive::with_owner(reactive::root_owner(), [&] { reactive::Effect::create([&] { seen = s.get(); }, 1); });
        s.set(5);
        EXPECT_EQ(flushes, 1);
        reactive::drain_effects();
        EXPECT_EQ(seen, 5);
    });
}

TEST(ContainedTasks, CauseTextOfEachKindOfFailure) {
    // Returns the cause text of whatever the thrower throws, or marks that nothing was thrown.
    auto of = [](auto thrower) {
        try {
            thrower();
        } catch (...) {
            return lib::cause_text(std::current_exception());
        }
        return std::string("not thrown");
    };
    EXPECT_EQ(of([] { kiv::panic("owned"); }), "owned");
    // A thrown C string or std::string gives its own text; any other type gives unknown panic.
    EXPECT_EQ(of([] { throw "static"; }), "static");
    EXPECT_EQ(of([] { throw std::string("string"); }), "string");
    EXPECT_EQ(of([] { throw 7; }), "unknown panic");
}

TEST(PieceOps, RunsTheOperationOfTheNodesKindOnly) {
    on_fresh_thread([] {
        auto rt = testing::install_recording_tree();
        NodeId label = tree::create_node("kiv.label", EmptyProps{}, LayoutOptions{});
        tree::append_child(rt.root, label);
        NodeId view = tree::create_node("kiv.webview", EmptyProps{}, LayoutOptions{});
        tree::append_child(rt.root, view);
        std::string got;
        // The operation is registered for the kiv.webview kind only. Its body records the input
        // and calls the completion carried in the payload.
        piece_ops::register_op("kiv.webview", "kiv.webview.eval",
                               std::make_shared<const std::function<void(NodeId, std::string_view, std::any)>>(
                                   [&](NodeId, std::string_view input, std::any payload) {
                                       got = std::string(input);
                                       std::any_cast<std::shared_ptr<std::function<void()>>>(payload)->operator()();
                                   }));
        int completions = 0;
        auto released = std::make_shared<int>(0);
        auto payload = [&] {
            return std::make_shared<std::function<void()>>([&completions, keep = released] { ++completions; });
        };
        // run refuses a node of another kind and drops the payload, so released is again held only
        // by this case.
        EXPECT_FALSE(piece_ops::run(label, "kiv.webview.eval", "1+1", payload()));
        EXPECT_EQ(released.use_count(), 1) << "the payload of a refused run is released";
        EXPECT_TRUE(piece_ops::run(view, "kiv.webview.eval", "2+2", payload()));
        EXPECT_EQ(got, "2+2");
        tree::remove(view);
        // A removed node is refused too, which leaves only the single completion from the accepted
        // run.
        EXPECT_FALSE(piece_ops::run(view, "kiv.webview.eval", "3+3", payload()));
        EXPECT_EQ(completions, 1);
        EXPECT_EQ(released.use_count(), 1);
    });
}

// Display names come from the last path segment with underscores turned into hyphens, and the list
// is sorted by display name. A second test registered under the name b is dropped in favour of the
// first.
TEST(Conformance, TestsAreNamedSortedAndDeduplicatedByName) {
    on_fresh_thread([] {
        EXPECT_TRUE(conformance::sorted_tests().empty());
        auto entry = [](std::string name, std::string path) {
            return TestEntry{name, [path] { return TestDescriptor{path, {}, {}}; }};
        };
        conformance::add_runtime_test(entry("b", "app::tests::zeta_case"));
        conformance::add_runtime_test(entry("a", "app::tests::alpha_one_two"));
        conformance::add_runtime_test(entry("b", "app::tests::duplicate"));
        auto tests = conformance::sorted_tests();
        ASSERT_EQ(tests.size(), 2u);
        EXPECT_EQ(tests[0].display_name, "alpha-one-two");
        EXPECT_EQ(tests[1].display_name, "zeta-case");
    });
}

TEST(Conformance, FailureCapturesAndRebuildHook) {
    on_fresh_thread([] {
        // Without a rebuild hook, begin_test returns false. Once a hook is set, begin_test returns
        // true, and the hook has run twice by the time end_test returns.
        EXPECT_FALSE(conformance::begin_test(std::any(1)));
        conformance::set_failure("it broke");
        // A failure can be taken only once; a second take finds nothing.
        EXPECT_EQ(conformance::take_failure(), "it broke");
        EXPECT_EQ(conformance::take_failure(), std::nullopt);
        int rebuilds = 0;
        conformance::set_rebuild_hook(std::make_shared<const std::function<void()>>([&] { ++rebuilds; }));
        EXPECT_TRUE(conformance::begin_test(std::any(2)));
        conformance::end_test();
        EXPECT_FALSE(conformance::has_current_test());
        EXPECT_EQ(rebuilds, 2);

        auto rt = testing::install_recording_tree();
        // The core services send open_uri to the backend until captures are turned on.
        lib::install_core_services();
        tree::open_uri("https://example.org/a");
        EXPECT_TRUE(conformance::opened().empty());
        EXPECT_EQ(rt.backend->count("open_url https://example.org/a"), 1u);
        // While captures are on, URIs are recorded instead of reaching the backend; turning
        // captures off clears the record.
        conformance::set_captures(true);
        tree::open_uri("https://example.org/b");
        EXPECT_EQ(conformance::opened(), std::vector<std::string>{"https://example.org/b"});
        EXPECT_EQ(rt.backend->count("open_url https://example.org/b"), 0u);
        conformance::set_captures(false);
        EXPECT_TRUE(conformance::opened().empty());

        // A Panic gives its message, and any other exception gives a fixed text.
        EXPECT_EQ(conformance::failure_text(std::make_exception_ptr(kiv::Panic("p"))), "p");
        EXPECT_EQ(conformance::failure_text(std::make_exception_ptr(3)), "a panic with no message");
    });
}

// Hooks run on a copy of the list, in registration order. The nested run for inner, started by the
// first hook, runs both hooks before the second hook sees outer. A hook pushed during a run is not
// called until the next run.
TEST(WidgetHooks, RunInOrderOnACopySoHooksMayRegisterAndRelease) {
    on_fresh_thread([] {
        int a = 0;
        hooks::run_hooks(&a);  // nothing registered: nothing happens
        std::vector<std::string> calls;
        int inner = 0, outer = 0;
        hooks::push_hook([&](void* w) {
            calls.push_back(w == &inner ? "first(inner)" : "first(outer)");
            if (w == &outer) hooks::run_hooks(&inner);  // releasing another widget
        });
        hooks::push_hook([&](void* w) {
            calls.push_back(w == &inner ? "second(inner)" : "second(outer)");
            if (w == &outer && hooks::hook_count() == 2) hooks::push_hook([&](void*) { calls.push_back("late"); });
        });
        hooks::run_hooks(&outer);
        EXPECT_EQ(calls, (std::vector<std::string>{"first(outer)", "first(inner)", "second(inner)", "second(outer)"}));
        calls.clear();
        hooks::run_hooks(&inner);
        EXPECT_EQ(calls, (std::vector<std::string>{"first(inner)", "second(inner)", "late"}));
    });
}

// Each component is printed as the shortest text that reads back to the same double, with no
// exponent. So a float widened to double shows its full digits, and 1e-7 becomes 0.0000001.
TEST(ColourValueText, ShortestRoundTripComponents) {
    EXPECT_EQ(color_value_text(1, 0, 0, 1), "1 0 0 1");
    EXPECT_EQ(color_value_text(0, 0, 0, 0.5), "0 0 0 0.5");
    EXPECT_EQ(color_value_text(double(0.8f), double(0.2f), 0, 1), "0.800000011920929 0.20000000298023224 0 1");
    EXPECT_EQ(color_value_text(-0.25, 1e-7, 0, 1), "-0.25 0.0000001 0 1");
}

TEST(MemoryProfile, StatmSecondFieldIsTheResidentPageCount) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> pages;
    };
    // The second whitespace-separated field is read as an unsigned count, and tabs and newlines
    // separate fields like spaces do. A plus sign directly before the digits is allowed. A
    // detached sign, trailing letters, a missing field or a value past 2^64 - 1 is rejected.
    const Case cases[] = {
        {"100 +123 5 0 0 0 0\n", 123},
        {"100 12a 5", std::nullopt},
        {"100", std::nullopt},
        {"100 + 4", std::nullopt},
        {"1 18446744073709551615", 18446744073709551615ull},
        {"1 18446744073709551616", std::nullopt},
        {"  7\t42\n", 42},
    };
    for (const Case& c : cases) EXPECT_EQ(memory_profile::parse_resident_pages(c.text), c.pages) << c.text;
    auto now = memory_profile::resident_bytes();
    ASSERT_TRUE(now.has_value());
    EXPECT_GT(*now, 0u);
    // Megabytes are decimal and shown with two places, so 52,300,000 bytes give 52.30; an unknown
    // size is spelt out as unknown.
    EXPECT_EQ(memory_profile::megabytes(52'300'000), "52.30");
    EXPECT_EQ(memory_profile::megabytes(std::nullopt), "unknown");
}

TEST(WindowEnv, OnlyTwoPositiveNumbersReplaceTheDefaultSize) {
    struct Case {
        const char* value;
        Size size;
    };
    // Both parts must be positive numbers, and a fraction is kept. Anything else, including an
    // empty or unset value, leaves the 480 by 640 default.
    const Case cases[] = {
        {"1280x720", {1280, 720}}, {"1280.5x720", {1280.5, 720}}, {"1280x0", {480, 640}}, {"1280", {480, 640}},
        {"axb", {480, 640}},       {"", {480, 640}},             {"-5x10", {480, 640}}, {nullptr, {480, 640}},
    };
    for (const Case& c : cases) {
        AppConfig config;
        lib::apply_window_env(config, c.value);
        EXPECT_EQ(config.default_size, c.size) << (c.value ? c.value : "(unset)");
    }
    // window_px truncates toward zero, maps NaN to 0 and clamps to the int32 range.
    EXPECT_EQ(lib::window_px(std::nan("")), 0);
    EXPECT_EQ(lib::window_px(1e12), INT32_MAX);
    EXPECT_EQ(lib::window_px(-1e12), INT32_MIN);
    EXPECT_EQ(lib::window_px(959.9), 959);
}

// GTK sets the process locale; numbers read from the environment and written as text
// must not follow its decimal comma.
TEST(LocaleIndependence, NumbersUnderAFrenchLocale) {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    std::string saved = previous ? previous : "C";
    // The case is skipped when the French locale is unavailable. The locale is switched before any
    // text is produced, so a decimal comma would show up in the results.
    if (std::setlocale(LC_ALL, "fr_FR.UTF-8") == nullptr) GTEST_SKIP() << "fr_FR.UTF-8 is not installed";
    AppConfig config;
    lib::apply_window_env(config, "1280.5x720.25");
    EXPECT_EQ(config.default_size, (Size{1280.5, 720.25}));
    EXPECT_EQ(color_value_text(0.5, 0.25, 0, 1), "0.5 0.25 0 1");
    EXPECT_EQ(memory_profile::megabytes(1'234'567), "1.23");
    // Five seconds appear as 00:00:05 and 52,300,000 bytes as 52.30 MB in the exit line.
    lifecycle::ExitFacts facts{"Nimbrel", "0.1.7", 5, 52'300'000, std::nullopt};
    EXPECT_EQ(lifecycle::exit_line(facts),
              "Clean exit for Nimbrel v0.1.7 (release) after 00:00:05. Memory usage: 52.30 MB");
    // Restores the saved locale so later cases in the process see the locale they started with.
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(CoreBatches, AmbientRecordUsesAPendingSafeAreaOnceThenTheEnvironment) {
    on_fresh_thread([] {
        ScopedEnv env("KIV_SAFE_AREA_TOP", "24.5");
        OwnerKey window_owner = reactive::Owner::new_root();
        // The pending insets are used by the first record only; the second record falls back to
        // the variable's 24.5 for its top inset.
        lib::set_pending_safe_area(lib::SafeAreaInsets{10, 1, 2, 3});
        auto first = lib::create_ambient_record(window_owner);
        EXPECT_EQ(first.safe_area, (lib::SafeAreaInsets{10, 1, 2, 3}));
        // A new record starts with its width class unmeasured and its flag at 0.
        EXPECT_EQ(first.width_class.get_untracked(), lib::kUnmeasured);
        EXPECT_EQ(first.flag.get_untracked(), 0);
        auto second = lib::create_ambient_record(window_owner);
        EXPECT_EQ(second.safe_area, (lib::SafeAreaInsets{24.5, 0, 0, 0}));
        // The record's signals outlive the owner it was built under.
        reactive::Owner::dispose(window_owner);
        EXPECT_EQ(second.height_class.try_get(), lib::kUnmeasured);
        {
            // A value written with a decimal comma is rejected and gives all-zero insets.
            ScopedEnv bad("KIV_SAFE_AREA_TOP", "12,5");
            EXPECT_EQ(lib::create_ambient_record(window_owner).safe_area, lib::SafeAreaInsets{});
        }
    });
}

TEST(CoreBatches, DarkSignalIsCreatedOncePerThreadUnderTheRootOwner) {
    on_fresh_thread([] {
        auto rt = testing::install_recording_tree();
        rt.backend->dark = true;
        // The first call creates the signal from the backend's dark flag; later calls return that
        // same signal.
        auto s = lib::dark_signal();
        EXPECT_TRUE(s.get_untracked());
        EXPECT_EQ(lib::dark_signal(), s);
        OwnerKey owner = reactive::Owner::new_root();
        // A dark signal made under an owner of its own is gone once that owner is disposed, so
        // try_get yields nothing.
        auto own = lib::create_dark_signal(owner, false);
        reactive::Owner::dispose(owner);
        EXPECT_EQ(own.try_get(), std::nullopt);
    });
}

}  // namespace
}  // namespace kiv::core::test

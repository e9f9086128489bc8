// The run entry over the recording backend. App::run installs the process-wide posters,
// so each case runs in a process of its own (a re-executed death-test child).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "kiv/base/registry.hpp"
#include "kiv/core/conformance.hpp"
#include "kiv/core/lib.hpp"
#include "kiv/core/lifecycle.hpp"
#include "kiv/core/memory_profile.hpp"
#include "kiv/core/present.hpp"
#include "kiv/core/testing/mock_toolkit.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/core/urls.hpp"
#include "kiv/reactive/hooks.hpp"

namespace kiv::core::test {
namespace {

// Child-side check: exits with 1 and the reason on standard error when false.
#define CHILD_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__);        \
            std::_Exit(1);                                                               \
        }                                                                                 \
    } while (0)

std::vector<std::string>& trail() {
    static auto* t = new std::vector<std::string>();
    return *t;
}

void redirect_stderr() {
    char path[] = "/tmp/kiv-run-XXXXXX";
    int fd = ::mkstemp(path);
    ::dup2(fd, 2);
    ::close(fd);
    ::unlink(path);  // still readable through the open descriptor
}

std::string captured_stderr() {
    std::ifstream in("/proc/self/fd/2");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The whole start-up and shut-down of an application under the toolkit "mock".
void run_scenario() {
    ::setenv("KIV_LOG", "info", 1);
    ::unsetenv("KIV_WINDOW");
    ::unsetenv("KIV_OPEN_URL");
    ::unsetenv("KIV_MEMORY_PROFILE");

    // A URL handed over from another thread before any main poster exists.
    CHILD_CHECK(!reactive::has_main_poster());
    std::thread([] { urls::post_incoming_url("nimbrel://city/paris"); }).join();

    lib::set_run_services(RunServices{
        [] { trail().push_back("automation"); },
        [](std::vector<std::string> locales) { trail().push_back("locales " + locales.at(0)); },
        [] {
            trail().push_back("has store?");
            return false;
        },
        [] { trail().push_back("install store"); },
        [](const AppCatalogs& c) { trail().push_back("catalogs " + c.default_locale); },
    });
    lib::set_toolkit_factory([] {
        trail().push_back("backend");
        auto t = std::make_unique<testing::MockToolkit>();
        t->locales = {"fr-FR", "en-US"};
        return t;
    });
    urls::add_handler(std::make_shared<const std::function<bool(const std::string&)>>([](const std::string& u) {
        trail().push_back("url " + u);
        return false;
    }));
    for (auto phase : {LifecyclePhase::WillLaunch, LifecyclePhase::DidLaunch, LifecyclePhase::DidExit})
        lifecycle::on_lifecycle(phase, [phase] {
            std::string line = std::string("phase ") + std::string(to_string(phase));
            if (phase == LifecyclePhase::WillLaunch)
                line += " toolkit=" + toolkit::backend_name().value_or("?") + " name=" +
                        lib::app_config().value_or(AppConfig{}).name.value_or("?");
            trail().push_back(line);
        });

    AppConfig config = AppConfig::defaults()
                           .with_title("Nimbrel (GTK)")
                           .with_version("0.1.7")
                           .with_default_size(960, 640)
                           .with_min_size(620, 480)
                           .with_catalogs(AppCatalogs{"en-US", nullptr})
                           .with_title_fn([] {
                               trail().push_back("title_fn");
                               return std::string("Localized title");
                           });
    App::run(std::move(config), BoxedPiece([](NodeId parent) {
                 trail().push_back("root built");
                 NodeId label = tree::create_node("kiv.label", EmptyProps{}, LayoutOptions{});
                 tree::append_child(parent, label);
                 return label;
             }));
    trail().push_back("returned");
}

void child_full_run() {
    redirect_stderr();
    // Runs after the exit teardown hook would: nothing more may be logged there.
    std::atexit([] {
        lifecycle::teardown_at_exit();
        const std::string err = captured_stderr();
        if (occurrences(err, "Clean exit for") != 1) {
            std::fprintf(stdout, "exit lines: %zu\n%s", occurrences(err, "Clean exit for"), err.c_str());
            std::_Exit(3);
        }
    });
    run_scenario();
    const std::vector<std::string> expected = {
        "automation",
        "backend",
        "locales fr-FR",
        "has store?",
        "install store",
        "catalogs en-US",
        "title_fn",
        "phase WillLaunch toolkit=mock name=Localized title",
        "root built",
        "phase DidLaunch",
        "url nimbrel://city/paris",
        "phase DidExit",
        "returned",
    };
    if (trail() != expected) {
        for (auto& t : trail()) std::fprintf(stderr, "trail: %s\n", t.c_str());
        std::_Exit(2);
    }
    // The launch link nobody handled went to the route machinery (no route takes it
    // here, so it is reported) and does not linger in the pending slot.
    CHILD_CHECK(!urls::take_pending_link().has_value());
    CHILD_CHECK(captured_stderr().find("requested route \"city/paris\" did not match") != std::string::npos);
    CHILD_CHECK(lifecycle::teardown_done());
    // After the teardown no task is accepted.
    CHILD_CHECK(present::spawn_task(kiv::async::ready(kiv::async::Unit{})) == 0);
    const std::string err = captured_stderr();
    CHILD_CHECK(occurrences(err, "INFO  kiv_core::lifecycle: Clean exit for Localized title v0.1.7 (release) after 00:00:0") == 1);
    CHILD_CHECK(err.find(" MB\n") != std::string::npos);
    CHILD_CHECK(err.find("\x1b[") == std::string::npos);
    // A second DidExit (the process-exit hook) does nothing and logs nothing.
    lifecycle::deliver(LifecyclePhase::DidExit);
    CHILD_CHECK(occurrences(captured_stderr(), "Clean exit for") == 1);
    std::exit(0);
}

TEST(RunEntry, StartUpOrderLaunchHandOverAndOneTeardown) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(child_full_run(), ::testing::ExitedWithCode(0), "");
}

void child_thread_without_state() {
    ::setenv("KIV_LOG", "info", 1);
    lib::init_logger();
    ::setenv("KIV_APP_VERSION", "2.0", 1);
    lib::set_app_identity("", std::nullopt);
    redirect_stderr();
    std::uint8_t state_after = 9;
    std::thread([&] {
        lifecycle::teardown_at_exit();
        state_after = CoreState::thread_state();
    }).join();
    CHILD_CHECK(state_after == 0);
    CHILD_CHECK(lifecycle::teardown_done());
    const std::string err = captured_stderr();
    CHILD_CHECK(occurrences(err, "INFO  kiv_core::lifecycle: Clean exit for the app v2.0 (release) after 00:00:00.") == 1);
    std::exit(0);
}

TEST(RunEntry, ExitHookOnAThreadWithoutStateCreatesNone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(child_thread_without_state(), ::testing::ExitedWithCode(0), "");
}

void child_after_release() {
    ::setenv("KIV_LOG", "info", 1);
    lib::init_logger();
    redirect_stderr();
    // A real at-exit registration, as the GTK toolkit makes it: thread-local state
    // of the exiting thread is gone by the time it runs.
    std::atexit([] {
        const std::uint8_t before = CoreState::thread_state();
        lifecycle::teardown_at_exit();
        if (CoreState::thread_state() != before) std::_Exit(4);
        if (occurrences(captured_stderr(), "Clean exit for") != 1) std::_Exit(5);
        std::_Exit(0);
    });
    lifecycle::on_lifecycle(LifecyclePhase::DidExit, [] { std::fprintf(stderr, "DidExit handler\n"); });
    std::exit(0);
}

TEST(RunEntry, ExitHookAfterTheMainThreadsStateWasReleased) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(child_after_release(), ::testing::ExitedWithCode(0), "");
}

// The other branch of each optional step: a store already installed, no catalogs, no
// title function, an empty title, and a KIV_WINDOW override.
void child_optional_steps() {
    ::setenv("KIV_LOG", "info", 1);
    ::setenv("KIV_WINDOW", "1280x720", 1);
    redirect_stderr();
    lib::set_run_services(RunServices{
        nullptr,
        [](std::vector<std::string> locales) { trail().push_back("locales " + std::to_string(locales.size())); },
        [] { return true; },
        [] { trail().push_back("install store"); },
        [](const AppCatalogs&) { trail().push_back("catalogs"); },
    });
    lib::set_toolkit_factory([] { return std::make_unique<testing::MockToolkit>(); });
    lifecycle::on_lifecycle(LifecyclePhase::DidLaunch, [] {
        AppConfig kept = lib::app_config().value();
        trail().push_back("name " + kept.name.value_or("(unset)"));
        trail().push_back("size " + std::to_string(static_cast<int>(kept.default_size.width)) + "x" +
                          std::to_string(static_cast<int>(kept.default_size.height)));
        auto frame = tree::root_frame();
        trail().push_back("root " + std::to_string(frame ? static_cast<int>(frame->width) : -1));
    });
    App::run(AppConfig::defaults().with_title(""), BoxedPiece([](NodeId parent) {
                 NodeId label = tree::create_node("kiv.label", EmptyProps{}, LayoutOptions{});
                 tree::append_child(parent, label);
                 return label;
             }));
    const std::vector<std::string> expected = {"locales 1", "name (unset)", "size 1280x720", "root 1280"};
    if (trail() != expected) {
        for (auto& t : trail()) std::fprintf(stdout, "trail: %s\n", t.c_str());
        std::_Exit(2);
    }
    CHILD_CHECK(occurrences(captured_stderr(), "Clean exit for the app (release) after ") == 1);
    std::exit(0);
}

TEST(RunEntry, OptionalStepsAreSkippedAndTheWindowSizeOverrideApplies) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(child_optional_steps(), ::testing::ExitedWithCode(0), "");
}

// Reads "(<n> samples;" and the three figures of a profile summary.
void child_memory_profile() {
    ::unsetenv("KIV_MEMORY_PROFILE");
    memory_profile::start();
    CHILD_CHECK(!memory_profile::summary(1).has_value());
    ::setenv("KIV_MEMORY_PROFILE", "11", 1);
    memory_profile::start();
    CHILD_CHECK(!memory_profile::summary(1).has_value());
    ::setenv("KIV_MEMORY_PROFILE", "1", 1);
    memory_profile::start();
    memory_profile::start();  // one sampler only
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    auto text = memory_profile::summary(memory_profile::resident_bytes());
    CHILD_CHECK(text.has_value());
    double min = 0, max = 0, avg = 0, end = 0;
    unsigned long long samples = 0;
    // The summary's numbers are written with a decimal point whatever the locale.
    CHILD_CHECK(std::sscanf(text->c_str(),
                            "Memory profile: min %lf MB, max %lf MB, avg %lf MB, end %lf MB (%llu samples; 1s interval)",
                            &min, &max, &avg, &end, &samples) == 5);
    // The first reading, two sampler readings (one more on a slow machine) and the final one.
    CHILD_CHECK(samples >= 3 && samples <= 5);
    CHILD_CHECK(min <= avg && avg <= max && min > 0);
    // Stopped for good: a later summary keeps the figures and the sampler adds none.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    CHILD_CHECK(memory_profile::summary(std::nullopt) == text);
    std::exit(0);
}

TEST(MemoryProfile, SamplesOncePerSecondUntilTheSummary) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(child_memory_profile(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kiv::core::test

namespace kiv::core::test {
namespace {

// The registry is process-wide; this executable is the only one that adds to it.
TEST(Conformance, DuplicateRegisteredNameStopsTheProgram) {
    kiv::Registry<TestEntry>::add(TestEntry{"dup", {}});
    kiv::Registry<TestEntry>::add(TestEntry{"dup", {}});
    try {
        conformance::tests_table();
        ADD_FAILURE() << "no fatal error";
    } catch (const kiv::Panic& p) {
        EXPECT_STREQ(p.what(), "duplicate conformance test name dup; rename one before running");
    }
}

}  // namespace
}  // namespace kiv::core::test

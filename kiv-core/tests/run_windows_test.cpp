// A whole run under the toolkit "mock": the launch window is registered, the
// KIV_AUTODRIVE script drives it 800 ms after launch, and quitting from an element's
// handler delivers WillTerminate once. Runs in a process of its own (App::run installs
// the process-wide posters).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "kiv/core/lib.hpp"
#include "kiv/core/lifecycle.hpp"
#include "kiv/core/mount.hpp"
#include "kiv/core/testing/mock_toolkit.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/core/windows.hpp"

namespace kiv::core::test {
namespace {

// Exits at once with code 1 instead of using a gtest assertion, since this runs in the death-test
// child, where only the exit code and stderr reach the parent; std::_Exit skips atexit handlers
// and static destructors.
#define RUN_CHECK(cond)                                                            \
    do {                                                                           \
        if (!(cond)) {                                                             \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
            std::_Exit(1);                                                         \
        }                                                                          \
    } while (0)

void child_autodrive_and_quit() {
    // The process id in the directory name keeps concurrent runs from sharing one screenshot path.
    const auto dir = std::filesystem::temp_directory_path() / ("kiv-run-windows-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string shot = (dir / "shot.png").string();
    ::setenv("KIV_AUTODRIVE", ("go:press;shot:" + shot).c_str(), 1);
    ::setenv("KIV_LOG", "error", 1);
    // Every toolkit the run creates is a mock, so no real windowing system is needed.
    lib::set_toolkit_factory([] { return std::make_unique<testing::MockToolkit>(); });
    int terminations = 0;
    bool main_seen = false;
    lifecycle::on_lifecycle(LifecyclePhase::WillTerminate, [&] { ++terminations; });
    App::run(AppConfig::defaults().with_title("Run"), BoxedPiece([&](NodeId parent) {
                 // Records whether the piece was built under the main window; this is checked only
                 // after run returns.
                 main_seen = windows::main_window() == parent;
                 NodeId label = tree::create_node("kiv.label", EmptyProps{}, LayoutOptions{});
                 tree::append_child(parent, label);
                 tree::set_id(label, "go");
                 tree::add_owned_handler(label, [](const BackendEvent& e) {
                     // Quitting from the click handler ends App::run, and the WillTerminate
                     // handler registered above must then have run exactly once.
                     if (e.kind == event_kind::kClicked) windows::quit();
                 });
                 return label;
             }));
    RUN_CHECK(main_seen);
    RUN_CHECK(terminations == 1);
    RUN_CHECK(windows::all_windows().empty());
    std::ifstream in(shot, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The screenshot file must hold exactly these four bytes.
    RUN_CHECK(bytes == std::string("\x89PNG", 4));
    std::filesystem::remove_all(dir);
    // EXPECT_EXIT needs the child to exit with code 0; returning normally would fail the death
    // test.
    std::exit(0);
}

TEST(RunWindows, AutodriveRunsAfterLaunchAndQuitTerminatesOnce) {
    // The threadsafe style starts the test binary again for the child instead of forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(child_autodrive_and_quit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kiv::core::test

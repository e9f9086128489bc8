/*
 * Exercises the window registry through the recording backend: when the application ends, how
 * backend and core window state meet, activation, keyed and preferences windows, new-window
 * sizing, the about action, and covers. Each test starts from start_window_app, which registers
 * the launch window as main and counts WillTerminate hooks. Results are read from the backend's
 * call counts, its window commands and the cover widget's updates. A window or cover closed from
 * its own event is torn down only when the mock loop runs, hence the run_until_idle calls.
 */
#include <gtest/gtest.h>

#include "kiv/base/log_capture.hpp"
#include "kiv/core/layout/panes.hpp"
#include "kiv/core/menu.hpp"
#include "kiv/reactive/effect.hpp"
#include "windows_fixture.hpp"

namespace kiv::core::test {
namespace {

// A keyed configuration flagged as a dialog; the tests show that closing a dialog never ends the
// application by itself.
AppConfig dialog_config(std::string key) {
    AppConfig c = AppConfig::defaults().with_window_key(std::move(key));
    c.dialog = true;
    return c;
}

// Closing the main window, the last ordinary one, tears down every window including the dialog. It
// runs the WillTerminate hooks once and sends one quit.
TEST(WindowRegistry, LastOrdinaryWindowEndsTheApplicationOnceAndTakesTheDialogsWithIt) {
    on_fresh_thread([] {
        WindowApp app = start_window_app();
        const NodeId dialog = windows::open_keyed_window(dialog_config("d"), label_content());
        ASSERT_EQ(windows::all_windows(), (std::vector<NodeId>{app.main(), dialog}));

        // Two close requests for the main window: the teardown runs after the dispatch,
        // and the second finds nothing left to tear down.
        tree::emit_event(app.main().to_u64(), BackendEvent::close_requested());
        tree::emit_event(app.main().to_u64(), BackendEvent::close_requested());
        // Teardown waits for the mock loop, so both windows are still registered here.
        EXPECT_EQ(windows::all_windows().size(), 2u) << "torn down inside its own event dispatch";
        loop().run_until_idle(false);

        EXPECT_TRUE(windows::all_windows().empty());
        EXPECT_EQ(*app.will_terminate, 1);
        EXPECT_EQ(app.b().count("quit"), 1u);
        EXPECT_FALSE(windows::main_window());
        // The tree keeps its last root node (it never frees its only root), but the
        // dialog's content is gone.
        EXPECT_EQ(tree::first_child(dialog), std::nullopt);
    });
}

// Neither the dialog nor the status item lets a close end the application. windows::quit does, and
// it delivers even with no window open.
TEST(WindowRegistry, DialogsAndAKeptStatusItemDoNotEndTheApplicationButQuitDoes) {
    on_fresh_thread([] {
        WindowApp app = start_window_app();
        const NodeId dialog = windows::open_keyed_window(dialog_config("d"), label_content());
        windows::window_closed(dialog);
        EXPECT_EQ(*app.will_terminate, 0);

        // A dialog that is the only window closes without ending anything.
        bool keep = true;
        // The registry asks this hook once the last ordinary window is gone. The hook reads keep
        // by reference, so setting keep to false later changes its answer.
        WindowServices services;
        services.status_keeps_running = [&] { return keep; };
        windows::set_services(services);
        windows::window_closed(app.main());
        EXPECT_TRUE(windows::all_windows().empty());
        EXPECT_EQ(*app.will_terminate, 0) << "the status item keeps the application";
        EXPECT_EQ(app.b().count("quit"), 0u);

        const NodeId lone = windows::open_keyed_window(dialog_config("lone"), label_content());
        windows::window_closed(lone);
        EXPECT_EQ(*app.will_terminate, 0);

        // Quit with an ordinary window open: one WillTerminate, though the close of the
        // last window would otherwise have ended the application itself.
        keep = false;
        windows::open_keyed_window(AppConfig::defaults(), label_content());
        windows::quit();
        EXPECT_EQ(*app.will_terminate, 1);
        EXPECT_EQ(app.b().count("quit"), 1u);

        windows::quit();  // no windows at all: still delivered
        EXPECT_EQ(*app.will_terminate, 2);
    });
}

// With no services set by the test, the action ids reach menu::standard_actions, and dispatching
// the preferences id opens kiv.preferences. Status mode 1 lets every window close without ending
// the application.
TEST(WindowRegistry, TheMenuAndStatusModelsAreAskedByDefault) {
    on_fresh_thread([] {
        WindowApp app = start_window_app();
        windows::register_preferences(AppConfig::defaults(), label_content());
        windows::register_new_window(label_content());
        const std::uint64_t prefs = windows::preferences_action();
        EXPECT_NE(prefs, 0u);
        EXPECT_EQ(menu::standard_actions().preferences, prefs);
        EXPECT_EQ(menu::standard_actions().new_window, windows::new_window_action());
        menu::dispatch_action(prefs);
        EXPECT_TRUE(windows::find_window("kiv.preferences")) << "the menu action opens the preferences window";

        status::set_status_mode(1);  // on: the status item keeps the application
        for (NodeId w : windows::all_windows()) windows::window_closed(w);
        EXPECT_EQ(*app.will_terminate, 0);
        EXPECT_EQ(app.b().count("quit"), 0u);
    });
}

// Backend-reported state 2 sets the entry to Maximized without sending a command back. A core
// write, once flushed, is sent: Fullscreen goes out as "state 3".
TEST(WindowRegistry, ReportedStateIsNeverSentBackButACoreWriteIs) {
    on_fresh_thread([] {
        WindowApp app = start_window_app();
        tree::emit_event(app.main().to_u64(), BackendEvent::window_state(2));
        reactive::flush_now();
        auto entry = windows::entry(app.main());
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->state.get_untracked(), WindowState::Maximized);
        EXPECT_TRUE(window_commands(app.b()).empty());

        entry->state.set(WindowState::Fullscreen);
        reactive::flush_now();
        EXPECT_EQ(window_commands(app.b()), std::vector<std::string>{"state 3"});
    });
}

TEST(WindowRegistry, ActivationAndClosingStates) {
    on_fresh_thread([] {
        WindowApp app = start_window_app();
        const NodeId second = windows::open_keyed_window(AppConfig::defaults().with_window_key("k"), label_content());
        EXPECT_EQ(windows::try_active_window(), second);

        tree::emit_event(second.to_u64(), BackendEvent::window_active(false));
        // Deactivation leaves no active window, and active_window falls back to the main root.
        EXPECT_EQ(windows::try_active_window(), std::nullopt);
        EXPECT_EQ(windows::active_window(), app.main()) << "falls back to the main root";
        tree::emit_event(app.main().to_u64(), BackendEvent::window_active(true));
        EXPECT_EQ(windows::try_active_window(), app.main());

        // Closing twice sends one close; the key is free at once.
        windows::close_window(second);
        windows::close_window(second);
        // The repeated close sends nothing more, and the key is released at once rather than at
        // teardown.
        EXPECT_EQ(app.b().count("close_window"), 1u);
        EXPECT_EQ(windows::find_window("k"), std::nullopt);
        // Marking a closing window active neither presents it nor makes it the active window.
        windows::mark_active(second);
        EXPECT_EQ(app.b().count("present_window"), 0u) << "a closing window is not presented";
        EXPECT_EQ(windows::try_active_window(), app.main());
    });
}

// The builder runs once and one backend window opens; the second call only presents it. The
// preferences window is a dialog and becomes active.
TEST(WindowRegistry, KeyedWindowAndPreferencesOpenOnce) {
    on_fresh_thread([] {
        WindowApp app = start_window_app();
        auto builds = std::make_shared<int>(0);
        windows::register_preferences(AppConfig::defaults().with_title("Prefs"), label_content(builds));
        ASSERT_TRUE(windows::open_preferences());
        ASSERT_TRUE(windows::open_preferences());
        EXPECT_EQ(app.b().count("open_window"), 1u);
        EXPECT_EQ(*builds, 1);
        EXPECT_EQ(app.b().count("present_window"), 1u) << "the second call brings it forward";
        auto prefs = windows::find_window("kiv.preferences");
        ASSERT_TRUE(prefs);
        EXPECT_EQ(windows::try_active_window(), prefs);
        EXPECT_TRUE(windows::entry(*prefs)->dialog);
    });
}

// The injected register_action hands out ids from 41, and the second register_new_window keeps 41.
// check_for_updates_action stays 0 because nothing registers it.
TEST(WindowRegistry, NewWindowTakesTheMainSizeOr800By600BeforeLayout) {
    on_fresh_thread([] {
        WindowApp app = start_window_app(AppConfig::defaults().with_title("T").with_default_size(960, 640));
        EXPECT_EQ(windows::open_new_window(), std::nullopt) << "no builder registered";
        std::uint64_t next_action = 41;
        WindowServices services;
        services.register_action = [&](std::function<void()>) { return next_action++; };
        windows::set_services(services);
        windows::register_new_window(label_content());
        windows::register_new_window(label_content());
        EXPECT_EQ(windows::new_window_action(), 41u) << "a second registration keeps the first id";

        // Scans the tree's roots for the node and returns -1 by -1 when it is not a root.
        auto size_of = [&](NodeId n) {
            for (const auto& r : app.rt.tree->roots())
                if (r.node == n) return Size{r.width, r.height};
            return Size{-1, -1};
        };
        auto first = windows::open_new_window();
        ASSERT_TRUE(first);
        // Before any layout a new window gets 800 by 600; after layout_now it takes the main
        // window's 960 by 640.
        EXPECT_EQ(size_of(*first), (Size{800, 600}));
        tree::layout_now();
        auto second = windows::open_new_window();
        ASSERT_TRUE(second);
        EXPECT_NE(*first, *second);
        EXPECT_EQ(size_of(*second), (Size{960, 640}));
        EXPECT_EQ(windows::check_for_updates_action(), 0u);
    });
}

// open_about fails with a warning until register_about is called. A second registration keeps the
// first action id, 7, but its handler replaces the first one.
TEST(WindowRegistry, AboutRegisteredTwiceKeepsItsActionAndRunsTheSecondHandler) {
    on_fresh_thread([] {
        WindowApp app = start_window_app();
        kiv::log::LogCapture logs(kiv::log::Level::Trace);
        EXPECT_FALSE(windows::open_about());
        EXPECT_EQ(logs.messages(kiv::log::Level::Warn),
                  std::vector<std::string>{"open_about without register_about — ignored"});
        std::uint64_t next_action = 7;
        WindowServices services;
        services.register_action = [&](std::function<void()>) { return next_action++; };
        windows::set_services(services);
        std::vector<std::string> ran;
        windows::register_about(std::make_shared<const std::function<void()>>([&] { ran.push_back("first"); }));
        windows::register_about(std::make_shared<const std::function<void()>>([&] { ran.push_back("second"); }));
        EXPECT_TRUE(windows::open_about());
        EXPECT_EQ(ran, std::vector<std::string>{"second"});
        EXPECT_EQ(windows::about_action(), 7u);
    });
}

// Collects the CoverUpdate values from the cover widget's recorded updates in order, skipping
// props of other types. The result is empty when the cover has no native view.
std::vector<CoverUpdate> cover_updates(WindowApp& app, NodeId cover) {
    std::vector<CoverUpdate> out;
    auto view = app.rt.tree->native_view(cover);
    if (!view) return out;
    for (const Props& p : testing::RecordingBackend::widget(*view)->updates)
        if (const auto* u = std::any_cast<CoverUpdate>(&p)) out.push_back(*u);
    return out;
}

// Size classes 1 and 2 make the main window wide, and a Failed next window makes preferences open
// as a kiv.cover inside it.
TEST(Covers, DismissAndCancelCycle) {
    on_fresh_thread([] {
        WindowApp app = start_window_app();
        ambient::set_size_classes(app.main(), 1, 2);  // a wide main window
        app.b().next_window = BackendWindow::Kind::Failed;
        auto builds = std::make_shared<int>(0);
        windows::register_preferences(AppConfig::defaults(), label_content(builds));
        ASSERT_TRUE(windows::open_preferences());
        const NodeId cover = *windows::find_window("kiv.preferences");
        EXPECT_EQ(tree::kind(cover), "kiv.cover");
        EXPECT_EQ(windows::host_node("kiv.preferences"), app.main()) << "a cover lives in the main window";
        auto view = app.rt.tree->native_view(cover);
        ASSERT_TRUE(view);
        EXPECT_EQ(std::any_cast<CoverProps>(testing::RecordingBackend::widget(*view)->props), (CoverProps{true, false, false}));
        const CoverUpdate transparent{CoverUpdate::Style{Colour{0, 0, 0, 0}, 0}};
        const CoverUpdate plain{CoverUpdate::Style{std::nullopt, 0}};
        const CoverUpdate dismiss{CoverUpdate::Dismiss{}};
        EXPECT_EQ(cover_updates(app, cover), std::vector<CoverUpdate>{transparent}) << "emulated sheet";

        // Shown -> dismissing -> asked again: the same cover is shown again.
        windows::close_window(cover);
        // Closing sends a dismiss and drops the cover from the active role. Reopening while it
        // dismisses reuses the cover unbuilt, with a plain style that shows it again.
        EXPECT_EQ(windows::try_active_window(), std::nullopt) << "a dismissing cover is not active";
        ASSERT_TRUE(windows::open_preferences());
        EXPECT_EQ(windows::find_window("kiv.preferences"), cover);
        EXPECT_EQ(*builds, 1);
        EXPECT_EQ(cover_updates(app, cover), (std::vector<CoverUpdate>{transparent, dismiss, plain}));

        // A dismiss request twice sends one dismiss; the hidden report closes it once.
        tree::emit_event(cover.to_u64(), BackendEvent::dismissed(0));
        tree::emit_event(cover.to_u64(), BackendEvent::dismissed(0));
        // Four updates: the earlier three plus a single dismiss.
        EXPECT_EQ(cover_updates(app, cover).size(), 4u);
        tree::emit_event(cover.to_u64(), BackendEvent::cover_dismissed());
        // The hidden report closes the cover, but its removal waits for the loop.
        EXPECT_TRUE(tree::contains(cover)) << "torn down after its own event";
        loop().run_until_idle(false);
        EXPECT_FALSE(tree::contains(cover));
        EXPECT_EQ(windows::find_window("kiv.preferences"), std::nullopt);
        EXPECT_EQ(*app.will_terminate, 0) << "a dialog cover never ends the application";
    });
}

// Compact width gives CoverProps{false,false,false} and only a plain style. A hidden report while
// the cover is shown leaves it in place, and marking it active presents no backend window.
TEST(Covers, HiddenReportWhileShownIsIgnoredAndNarrowWindowsGetAPlainCover) {
    on_fresh_thread([] {
        WindowApp app = start_window_app();
        ambient::set_size_classes(app.main(), 1, 0);  // compact width
        app.b().next_window = BackendWindow::Kind::Failed;
        const NodeId cover = windows::open_keyed_window(dialog_config("narrow"), label_content());
        auto view = app.rt.tree->native_view(cover);
        ASSERT_TRUE(view);
        EXPECT_EQ(std::any_cast<CoverProps>(testing::RecordingBackend::widget(*view)->props), (CoverProps{false, false, false}));
        const CoverUpdate plain{CoverUpdate::Style{std::nullopt, 0}};
        EXPECT_EQ(cover_updates(app, cover), std::vector<CoverUpdate>{plain});
        tree::emit_event(cover.to_u64(), BackendEvent::cover_dismissed());
        loop().run_until_idle(false);
        EXPECT_TRUE(tree::contains(cover));
        windows::mark_active(cover);
        EXPECT_EQ(app.b().count("present_window"), 0u);
    });
}

}  // namespace
}  // namespace kiv::core::test

// Whole runs through App::run with the GTK toolkit: one real window per process (ctest
// runs every case in its own process).
#include <fontconfig/fontconfig.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "gtk_fixture.hpp"
#include "kiv/base/log_capture.hpp"
#include "kiv/base/panic.hpp"
#include "kiv/base/registry.hpp"
#include "kiv/core/ambient.hpp"
#include "kiv/core/lib.hpp"
#include "kiv/core/nav.hpp"
#include "kiv/core/lifecycle.hpp"
#include "kiv/core/native_tree.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/core/urls.hpp"
#include "kiv/gtk/backend.hpp"
#include "kiv/gtk/bridge.hpp"
#include "kiv/gtk/shell.hpp"
#include "kiv/gtk/toolkit.hpp"
#include "kiv/core/ambient.hpp"
#include "kiv/core/windows.hpp"
#include "lib/registry.hpp"
#include "lib/windows.hpp"
#include "kiv/reactive/effect.hpp"
#include "kiv/reactive/hooks.hpp"
#include "kiv/reactive/runtime.hpp"
#include "kiv/reactive/signal.hpp"
#include "kiv/platform/tray_controller.hpp"
#include "kiv/platform/unity.hpp"
#include "support.hpp"
#include "tray_support.hpp"

namespace kiv::gtk {
namespace {

// Renderer for the "test.hello" kind: create ignores the props and the node id and returns a new
// GtkLabel with a fixed text. Later cases find that label as the first child of the main content.
Renderer hello_renderer() {
    Renderer r;
    r.kind = "test.hello";
    r.create = [](const core::Props&, std::uint64_t) { return gtk_label_new("Hello from the test"); };
    return r;
}
// KIV_REGISTER runs at static initialization, so the entry for "test.hello" is registered before
// any case calls run_app and before the root piece asks for that kind.
KIV_REGISTER(kiv::gtk::RendererEntry, hello_renderer);

// The main root's size when the root piece was built.
core::Size g_built_size{};
// Extra work of a case while the root piece is built (under the root's owner).
std::function<void(core::NodeId)> g_on_build;

// What one run observed.
struct RunRecord {
    // Lifecycle phases in the order their callbacks fired during one run, repeats included. The
    // first case filters out the activity phases before comparing the order.
    std::vector<core::LifecyclePhase> phases;
    // Everything written to stderr between the start and the end of App::run. Cases search it with
    // count() for exact log lines.
    std::string stderr_text;
};

// Returns the first entry of the application's window list, or null while the list is empty. With
// one real window per process, this is the main window until a case opens more.
GtkWindow* only_window() {
    GList* list = gtk_application_get_windows(GTK_APPLICATION(toolkit::application()));
    return list ? GTK_WINDOW(list->data) : nullptr;
}

// Ends App::run through the application's "quit" action, the same action the <Primary>q
// accelerator is bound to. Each checks callback must reach this, directly or from a later task, or
// the run does not return.
void quit_app() { g_action_group_activate_action(G_ACTION_GROUP(toolkit::application()), "quit", nullptr); }

// Runs an application whose root holds one "test.hello" label. `checks` runs on the
// main loop once the main window is mapped, and ends the run itself (or quits).
RunRecord run_app(core::AppConfig config, std::function<void()> checks) {
    // The record is filled by reference from lifecycle callbacks and returned after App::run
    // returns, so none of those callbacks can touch it after it goes out of scope.
    RunRecord record;
    // Applications with the same id on one session bus hand their activation to the
    // first one; cases that run side by side each get their own id.
    const std::string own_id = "dev.tolvane.kiv.test.p" + std::to_string(::getpid());
    ::setenv("KIV_APP_ID", own_id.c_str(), 0);
    // The setenv above does not overwrite, so a KIV_APP_ID that a case set beforehand (the invalid
    // id) is the one install() and the run see.
    install();
    using P = core::LifecyclePhase;
    // Every phase gets its own callback, each capturing its own p, so the record shows the real
    // firing order rather than the order of registration.
    for (P p : {P::WillLaunch, P::DidLaunch, P::DidBecomeActive, P::WillResignActive, P::WillTerminate, P::DidExit})
        core::lifecycle::on_lifecycle(p, [&record, p] { record.phases.push_back(p); });
    // The root piece runs once, under the root's owner. It appends the label, runs the case's
    // extra build step, notes the first root's size before GTK allocates anything, and starts
    // polling for a mapped window.
    core::BoxedPiece root([checks = std::move(checks)](core::NodeId parent) mutable {
        core::NodeId n = core::tree::create_node("test.hello", core::Props{}, core::LayoutOptions{});
        core::tree::append_child(parent, n);
        // g_on_build is empty unless a case sets it. It gets the parent node, not the label, and
        // runs after the label is already appended.
        if (g_on_build) g_on_build(parent);
        // The reference dynamic_cast throws std::bad_cast if the tree is not a NativeTree. The
        // size noted here is the build-time layout: 640×400 configured gives 640×353 in the first
        // case.
        core::tree::with_tree([](core::Tree& t) {
            const auto& roots = dynamic_cast<core::NativeTree&>(t).roots();
            if (!roots.empty()) g_built_size = {roots[0].width, roots[0].height};
        });
        // The poll closure holds a shared_ptr to itself, so each delayed repost keeps it alive.
        // The cycle lasts until checks has run and the closure is cleared.
        auto poll = std::make_shared<std::function<void()>>();
        *poll = [poll, checks]() mutable {
            GtkWindow* w = only_window();
            // Checks wait for a mapped window with a nonzero width, so they see allocated widgets.
            // Otherwise polling retries every 20 ms, with no limit on the number of tries.
            if (w && gtk_widget_get_mapped(GTK_WIDGET(w)) && gtk_widget_get_width(GTK_WIDGET(w)) > 0) {
                checks();
                *poll = nullptr;  // break the cycle
            } else {
                // Each retry captures only poll, which keeps the closure and its copy of checks
                // alive until the next attempt.
                reactive::post_delayed(20, [poll] { (*poll)(); });
            }
        };
        // The first attempt is posted to the main loop, not run inline, so it happens only after
        // the root piece has returned n and the run's loop is turning.
        reactive::post_to_main([poll] { (*poll)(); });
        // The label node is what the piece returns as its own node.
        return n;
    });
    ::testing::internal::CaptureStderr();
    // App::run blocks until the application quits. Capturing stderr around it collects every log
    // line from launch to exit into stderr_text.
    core::App::run(std::move(config), std::move(root));
    record.stderr_text = ::testing::internal::GetCapturedStderr();
    return record;
}

// Each search resumes one past the last hit, so overlapping matches count: "aaa" with needle "aa"
// gives 2.
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

TEST(AppRun, OpensOneWindowOfTheConfiguredSizeAndQuits) {
    ::setenv("GSK_RENDERER", "cairo", 1);
    // A title and a size are configured so that both can be read back from the real GtkWindow.
    core::AppConfig config;
    config.title = "Kiv Test";
    config.default_size = {640, 400};
    bool checked = false;
    // png starts as an error. If checks never takes a capture, the assert after the run fails and
    // shows "not taken".
    core::PngResult png = std::unexpected(std::string("not taken"));
    // Window widget sizes are noted inside checks, then compared after the run with the decoded
    // capture's pixel size.
    int win_w = 0, win_h = 0;
    RunRecord r = run_app(config, [&] {
        AdwApplication* app = toolkit::application();
        // The id must equal what run_app placed in KIV_APP_ID, the per-process id, because no case
        // before this one set its own.
        EXPECT_STREQ(g_application_get_application_id(G_APPLICATION(app)), std::getenv("KIV_APP_ID"));
        GtkWindow* w = only_window();
        EXPECT_STREQ(gtk_window_get_title(w), "Kiv Test");
        int dw = 0, dh = 0;
        // The default size asked of GTK is exactly the configured 640×400.
        gtk_window_get_default_size(w, &dw, &dh);
        EXPECT_EQ(dw, 640);
        EXPECT_EQ(dh, 400);
        // The tree first lays out the configured size below the header bar, then
        // follows the size the content area really got.
        EXPECT_EQ(g_built_size.width, 640);
        // The tests take 47 as the header bar's height: 400 − 47 = 353 was laid out at build time.
        EXPECT_EQ(g_built_size.height, 400 - 47);
        GtkWidget* content = GtkBackend::current()->main_content();
        // Once mapped, the single root follows the content widget's actual allocation instead of
        // the configured size.
        core::tree::with_tree([content](core::Tree& t) {
            auto& nt = dynamic_cast<core::NativeTree&>(t);
            ASSERT_EQ(nt.roots().size(), 1u);
            EXPECT_EQ(nt.roots()[0].width, gtk_widget_get_width(content));
            EXPECT_EQ(nt.roots()[0].height, gtk_widget_get_height(content));
        });
        // Exactly one accelerator is expected for app.quit. Both strings are parsed and compared
        // as keyval and modifiers, so a different spelling of the same accelerator still matches.
        gchar** accels = gtk_application_get_accels_for_action(GTK_APPLICATION(app), "app.quit");
        ASSERT_NE(accels[0], nullptr);
        guint key = 0, want_key = 0;
        GdkModifierType mods{}, want_mods{};
        ASSERT_TRUE(gtk_accelerator_parse(accels[0], &key, &mods));
        ASSERT_TRUE(gtk_accelerator_parse("<Primary>q", &want_key, &want_mods));
        EXPECT_EQ(key, want_key);
        EXPECT_EQ(mods, want_mods);
        EXPECT_EQ(accels[1], nullptr);
        // The accelerator list is a NULL-terminated string array owned by the caller, so
        // g_strfreev releases it.
        g_strfreev(accels);

        // A second activation opens nothing and presents nothing new.
        g_application_activate(G_APPLICATION(app));
        // After the second activation the application still lists exactly one window.
        EXPECT_EQ(g_list_length(gtk_application_get_windows(GTK_APPLICATION(app))), 1u);

        // The label built by the root piece is a real, mapped widget in the window.
        GtkBackend* backend = GtkBackend::current();
        ASSERT_NE(backend, nullptr);
        // The first child of the main content must be the label the root piece created through the
        // "test.hello" renderer.
        GtkWidget* label = gtk_widget_get_first_child(backend->main_content());
        ASSERT_TRUE(label && GTK_IS_LABEL(label));
        EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "Hello from the test");
        EXPECT_TRUE(gtk_widget_get_mapped(label));
        // The label's root is the main window itself, so the label is inside the real window and
        // not in some detached tree.
        EXPECT_EQ(gtk_widget_get_root(label), GTK_ROOT(w));

        // These are the widget's allocated width and height. The decoded capture is later compared
        // with them, not with the surface size.
        win_w = gtk_widget_get_width(GTK_WIDGET(w));
        win_h = gtk_widget_get_height(GTK_WIDGET(w));
        // The surface has the configured size (client-side decorations without a
        // compositor take a border of it); the content sits below the header bar.
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(w));
        // The surface keeps the configured 640×400 even when decorations take a border of it.
        EXPECT_EQ(gdk_surface_get_width(surface), 640);
        EXPECT_EQ(gdk_surface_get_height(surface), 400);
        // The content spans the window's width and sits 47 below its top, matching the build-time
        // layout in height.
        EXPECT_EQ(gtk_widget_get_width(backend->main_content()), win_w);
        EXPECT_EQ(gtk_widget_get_height(backend->main_content()), win_h - 47);
        // The capture is taken now, while the window is mapped. Its PNG bytes are decoded only
        // after the run has ended.
        png = backend->capture_window();

        // Resizing asks for the content size plus the title bar, rounded.
        const double bar = shell::title_bar_inset(w).value_or(-1);
        EXPECT_GT(bar, 0);
        // A fractional request of 100.5×200.4 yields default width 101, and height round(200.4 +
        // bar); with a bar of 47 that is round(247.4) = 247.
        backend->resize_window(view_of(backend->main_content()), 100.5, 200.4);
        gtk_window_get_default_size(w, &dw, &dh);
        EXPECT_EQ(dw, 101);
        EXPECT_EQ(dh, gtk_round(200.4 + bar));

        // The display's monitors, the first one primary.
        const auto monitors = backend->monitors();
        ASSERT_FALSE(monitors.empty());
        EXPECT_FALSE(monitors[0].connector.empty());
        EXPECT_GT(monitors[0].geometry.width, 0);
        EXPECT_GE(monitors[0].scale, 1);
        // checked is set last. A failing ASSERT returns only from the lambda, so checked stays
        // false and the assert after the run reports it.
        checked = true;
        quit_app();
    });
    ASSERT_TRUE(checked);
    using P = core::LifecyclePhase;
    std::vector<P> main_phases;
    // Activity phases depend on focus from the display server, so they are dropped. The remaining
    // phases must arrive in a fixed order, each once.
    for (P p : r.phases)
        if (p != P::DidBecomeActive && p != P::WillResignActive) main_phases.push_back(p);
    EXPECT_EQ(main_phases, (std::vector<P>{P::WillLaunch, P::DidLaunch, P::WillTerminate, P::DidExit}));
    // Exactly one clean-exit line naming the configured title, and no GLib critical messages or
    // GTK warnings, in the whole run.
    EXPECT_EQ(count(r.stderr_text, "Clean exit for Kiv Test"), 1u) << r.stderr_text;
    EXPECT_EQ(count(r.stderr_text, "-CRITICAL"), 0u) << r.stderr_text;
    EXPECT_EQ(count(r.stderr_text, "Gtk-WARNING"), 0u) << r.stderr_text;

    // The stored capture has to be a PNG that gdk-pixbuf can decode.
    ASSERT_TRUE(png.has_value()) << png.error();
    const auto& bytes = *png;
    {
        // The capture is also written to a fixed path under /tmp. Nothing in the test reads that
        // file back.
        std::ofstream out("/tmp/kiv-toolkit-gtk-window.png", std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    // The loader is fed the whole buffer and then closed. Only after a successful close does it
    // hold a complete pixbuf.
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr));
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    ASSERT_NE(pixbuf, nullptr);
    // The pixel size of the capture equals the window widget's size noted during checks.
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), win_w);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), win_h);
    // The pixbuf belongs to the loader, so releasing the loader releases both.
    g_object_unref(loader);
}

// Environment overrides are set with overwrite and never unset. Each case runs in its own process,
// so they reach no other case.
TEST(AppRun, DarkThemeAndRightToLeftLocale) {
    ::setenv("KIV_THEME", "dark", 1);
    ::setenv("KIV_LOCALE", "ar", 1);
    bool checked = false;
    run_app(core::AppConfig{}, [&] {
        AdwStyleManager* sm = adw_style_manager_get_default();
        // KIV_THEME "dark" has to force the dark color scheme, and KIV_LOCALE "ar" has to make
        // right-to-left the default text direction.
        EXPECT_EQ(adw_style_manager_get_color_scheme(sm), ADW_COLOR_SCHEME_FORCE_DARK);
        EXPECT_TRUE(adw_style_manager_get_dark(sm));
        EXPECT_EQ(gtk_widget_get_default_direction(), GTK_TEXT_DIR_RTL);
        // The core tree's dark flag agrees with the style manager.
        EXPECT_EQ(core::tree::is_dark(), 1);
        checked = true;
        quit_app();
    });
    EXPECT_TRUE(checked);
}

// This setenv overwrites, and run_app's own setenv does not, so the invalid id reaches install().
TEST(AppRun, InvalidAppIdAndUnboundedWindowSizesFallBack) {
    ::setenv("KIV_APP_ID", "not a valid id", 1);
    ::setenv("KIV_WINDOW", "infx300", 1);
    bool checked = false;
    RunRecord r = run_app(core::AppConfig{}, [&] {
        // An invalid id is replaced by kDefaultAppId, and the stderr check below shows that it was
        // also reported.
        EXPECT_STREQ(g_application_get_application_id(G_APPLICATION(toolkit::application())), kDefaultAppId);
        int dw = 0, dh = 0;
        gtk_window_get_default_size(only_window(), &dw, &dh);
        // A non-finite dimension makes the whole override count as unset: the
        // configured default size stays.
        EXPECT_EQ(dw, static_cast<int>(core::AppConfig{}.default_size.width));
        EXPECT_EQ(dh, static_cast<int>(core::AppConfig{}.default_size.height));
        checked = true;
        quit_app();
    });
    EXPECT_TRUE(checked);
    // The invalid id is warned about exactly once per run.
    EXPECT_EQ(count(r.stderr_text, "is not a valid application id"), 1u) << r.stderr_text;
}

// Three failure paths are checked: a panicking event sink, closing the main window while the
// application is held, and a reactive update after a batch was left open.
TEST(AppRun, FailuresInSignalHandlersAreContainedAndTheAppGoesOn) {
    bool checked = false;
    bool task_after = false;
    int effect_saw = -1;
    std::vector<testing::Emitted> recorded;
    std::size_t contained = 0;
    run_app(core::AppConfig{}, [&] {
        GtkBackend* backend = GtkBackend::current();
        // The capture records log lines while it is in scope, that is, until the checks lambda
        // returns.
        kiv::log::LogCapture logs;
        // A second application window, whose close-request handler reports through
        // a sink that fails.
        // The failure leaves a batch open; the boundary puts the turn state back.
        toolkit::set_event_sink(std::make_shared<const std::function<void(std::uint64_t, core::BackendEvent)>>(
            [](std::uint64_t, core::BackendEvent) {
                // The sink opens a batch and panics without closing it. Unless the boundary
                // restores the turn state, the later signal.set would not drain.
                reactive::detail::begin_batch();
                kiv::panic("sink exploded");
            }));
        // Kind 0 gives a second application window, which find_window then resolves from its
        // content view.
        core::BackendWindow opened = backend->open_window(core::NodeId{1, 7}, core::AppConfig{}, 0);
        ASSERT_EQ(opened.kind, core::BackendWindow::Kind::View);
        GtkWindow* second = backend->find_window(opened.view.as<GtkWidget>());
        ASSERT_NE(second, nullptr);
        // Closing the second window fires its close-request handler, which calls the failing sink.
        // gtk_window_close still returns normally here.
        gtk_window_close(second);
        // Counted right after the close: the contained panic is logged synchronously within
        // gtk_window_close, exactly once.
        contained = logs.count_containing("panic contained at an FFI boundary: sink exploded");

        // Held: closing the main window only reports; the application keeps running.
        auto events = std::make_shared<std::vector<testing::Emitted>>();
        toolkit::set_event_sink(std::make_shared<const std::function<void(std::uint64_t, core::BackendEvent)>>(
            [events](std::uint64_t node, core::BackendEvent e) { events->push_back({node, std::move(e)}); }));
        // The hold is taken before the main window is closed, so the close is only reported and
        // the application does not quit.
        backend->hold_application(true);
        gtk_window_close(backend->main_window());
        auto signal = reactive::Signal<int>::create(0);
        // The effect reads the signal, so it reruns when the signal changes. effect_saw becomes 3
        // only if that rerun happens.
        auto effect = reactive::Effect::create([&, signal] { effect_saw = signal.get(); });
        (void)effect;
        signal.set(3);  // drains on the loop only if no batch was left open
        // 100 ms later, the task proves that the loop still turns after both the panic and the
        // main window's close. It copies the recorded events, releases the hold, then quits.
        toolkit::post_delayed(100, [&, events, backend] {
            task_after = true;
            recorded = *events;
            checked = true;
            // The hold is released before quitting, so the quit action can end the run.
            backend->hold_application(false);
            quit_app();
        });
    });
    EXPECT_TRUE(checked);
    EXPECT_EQ(contained, 1u);
    EXPECT_TRUE(task_after);
    EXPECT_EQ(effect_saw, 3);
    bool close_reported = false;
    // The main window's close is reported with kNoNode as its node.
    for (const auto& e : recorded)
        if (e.node == kNoNode && e.event.kind == core::event_kind::kCloseRequested) close_reported = true;
    EXPECT_TRUE(close_reported);
}

TEST(AppRun, FrameTicksRunOnceAndOpacityAnimates) {
    bool checked = false;
    int ticks = 0, cancelled_ticks = 0;
    double frame_time = -1, asked_at = 0;
    run_app(core::AppConfig{}, [&] {
        GtkBackend* backend = GtkBackend::current();
        GtkWidget* label = gtk_widget_get_first_child(backend->main_content());
        const core::NativeView view = view_of(label);
        // keep sits in a shared_ptr so the 600 ms task can still end the handle after its only
        // tick. The callback writes to locals of the test that outlive the run.
        auto keep = std::make_shared<core::TickHandle>(backend->add_tick_callback(view, [&](double t) {
            ++ticks;
            frame_time = t;
        }));
        // This handle is ended before any frame, so its callback must never run.
        core::TickHandle cancelled = backend->add_tick_callback(view, [&](double) { ++cancelled_ticks; });
        // Monotonic microseconds are converted to seconds so the value can be compared with the
        // frame time the tick receives.
        asked_at = static_cast<double>(g_get_monotonic_time()) / 1e6;
        cancelled.end();
        // Animates the label's opacity toward 0.25 with the given transition.
        backend->animate_opacity(view, core::Transition{1, 200}, 0.25);
        // Queuing a draw requests a frame, so the frame clock produces the tick and the animation
        // frames.
        gtk_widget_queue_draw(label);
        // Several frames later: the tick ran exactly once, and the animation ended at
        // its target.
        reactive::post_delayed(600, [&, keep, label] {
            // The tolerance is one step of 1/255, because the stored opacity is quantized as the
            // comment notes.
            EXPECT_NEAR(gtk_widget_get_opacity(label), 0.25, 1.0 / 255);  // GTK keeps 8 bits
            keep->end();  // after it fired: only releases its references
            checked = true;
            quit_app();
        });
    });
    EXPECT_TRUE(checked);
    // Many frames pass in 600 ms, yet the kept callback ran once, so a tick callback is one-shot.
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(cancelled_ticks, 0);
    // The frame clock's time, in seconds on the monotonic clock.
    EXPECT_GE(frame_time, asked_at - 1.0);
    EXPECT_LE(frame_time, asked_at + 1.0);
}

// Checks dialog windows presented over the main window: a built dialog and one never built, each
// closed twice, and the exact active and close events that result.
TEST(AppRun, DialogWindowsOverTheMainWindow) {
    bool checked = false;
    std::vector<testing::Emitted> recorded;
    GtkWindow* shown = nullptr;
    std::string shown_title;
    bool content_inside = false;
    run_app(core::AppConfig{}, [&] {
        GtkBackend* backend = GtkBackend::current();
        auto events = std::make_shared<std::vector<testing::Emitted>>();
        toolkit::set_event_sink(std::make_shared<const std::function<void(std::uint64_t, core::BackendEvent)>>(
            [events](std::uint64_t node, core::BackendEvent e) { events->push_back({node, std::move(e)}); }));
        core::AppConfig dialog_config;
        dialog_config.title = "Settings";
        dialog_config.default_size = {300, 200};
        // Kind 2: built at once, presented on an idle turn over the main window.
        core::BackendWindow built = backend->open_window(core::NodeId{1, 11}, dialog_config, 2);
        // Kind 1: built when content first arrives; closed before that, it reports once.
        core::BackendWindow unbuilt = backend->open_window(core::NodeId{1, 12}, dialog_config, 1);
        ASSERT_EQ(built.kind, core::BackendWindow::Kind::View);
        ASSERT_EQ(unbuilt.kind, core::BackendWindow::Kind::View);
        // Neither dialog shows up in windows(), which lists application windows only.
        EXPECT_EQ(backend->windows().size(), 0u);  // dialogs are not application windows
        // The title is set before presentation, and the later check finds "Preferences" on the
        // presented window.
        backend->set_window_title(built.view, "Preferences");
        // Closed twice, while the expected events hold a single close for this node, so the second
        // call must report nothing.
        backend->close_window(unbuilt.view);
        backend->close_window(unbuilt.view);
        // 300 ms lets the idle presentation happen before the dialog's window is inspected.
        reactive::post_delayed(300, [&, events, built, backend] {
            GtkRoot* root = gtk_widget_get_root(built.view.as<GtkWidget>());
            ASSERT_TRUE(root && GTK_IS_WINDOW(root));
            shown = GTK_WINDOW(root);
            shown_title = gtk_window_get_title(shown);
            content_inside = gtk_widget_get_mapped(built.view.as<GtkWidget>());
            // The dialog is transient for the main window, the one that was active when it opened.
            EXPECT_EQ(gtk_window_get_transient_for(shown), backend->main_window());
            // Closed twice again, with one close report expected for the built dialog.
            backend->close_window(built.view);
            backend->close_window(built.view);
            // The extra 100 ms lets the activity and close events from the close reach the sink
            // before they are copied.
            reactive::post_delayed(100, [&, events] {
                recorded = *events;
                checked = true;
                quit_app();
            });
        });
    });
    ASSERT_TRUE(checked);
    EXPECT_EQ(shown_title, "Preferences");
    EXPECT_TRUE(content_inside);
    // The built dialog: inactive, the presenting (main) window active again, then its
    // close; the one never built only reports its close.
    const std::uint64_t built_node = core::NodeId{1, 11}.to_u64(), unbuilt_node = core::NodeId{1, 12}.to_u64();
    std::vector<std::pair<std::uint64_t, core::BackendEvent>> closing;
    // Only close and active events of the two dialogs and of kNoNode (the main window) are kept.
    // The comparison below is about their order.
    for (const auto& e : recorded) {
        const bool dialog_event =
            e.event.kind == core::event_kind::kCloseRequested || e.event.kind == core::event_kind::kWindowActive;
        if (dialog_event && (e.node == built_node || e.node == unbuilt_node || e.node == kNoNode))
            closing.emplace_back(e.node, e.event);
    }
    const std::vector<std::pair<std::uint64_t, core::BackendEvent>> expected{
        {unbuilt_node, core::BackendEvent::close_requested()},
        {built_node, core::BackendEvent::window_active(false)},
        {kNoNode, core::BackendEvent::window_active(true)},
        {built_node, core::BackendEvent::close_requested()},
    };
    // Order matters: the unbuilt dialog's close comes first, then the built dialog going inactive,
    // the main window active again, and the built dialog's close.
    EXPECT_EQ(closing, expected);
}

// Each call to the builder makes a new piece that appends one "test.hello" label to the parent it
// is given. It does no polling and does not run g_on_build.
core::ContentBuilder hello_content() {
    return std::make_shared<const std::function<core::BoxedPiece()>>([] {
        return core::BoxedPiece([](core::NodeId parent) {
            core::NodeId n = core::tree::create_node("test.hello", core::Props{}, core::LayoutOptions{});
            core::tree::append_child(parent, n);
            return n;
        });
    });
}

TEST(AppRun, TheCoresWindowRegistryDrivesRealWindows) {
    bool checked = false;
    std::string title;
    std::pair<int, int> framed{};
    double bar = -1;
    std::size_t settled = 0;
    std::optional<core::WindowState> reported, gtk_state;
    // Starting values are the opposite of the expected ones, so if the nested tasks never run, the
    // expectations after the run fail.
    std::size_t keyed_windows = 0, windows_after_close = 99;
    bool entry_after_close = true, gtk_window_alive = true;
    double overlay_top = -1, overlay_inset = -2;
    run_app(core::AppConfig{}, [&] {
        GtkBackend* backend = GtkBackend::current();
        auto logs = std::make_shared<kiv::log::LogCapture>();
        core::AppConfig config;
        config.title = "Second";
        config.default_size = {420, 300};
        config.window_key = "second";
        // The key "second" identifies the window in the core's window registry.
        const core::NodeId node = core::windows::open_keyed_window(config, hello_content());
        // windows() has one entry after opening one keyed window, so it does not count the main
        // window.
        ASSERT_EQ(backend->windows().size(), 1u);
        // The same key finds the open window instead of making another.
        EXPECT_EQ(core::windows::open_keyed_window(config, hello_content()), node);
        keyed_windows = backend->windows().size();
        GtkWindow* w = backend->windows()[0].first.get();
        // A weak reference shows after the close whether the GtkWindow itself was destroyed,
        // without keeping it alive.
        auto weak = std::make_shared<WeakRef<GtkWindow>>(w);
        // The rename goes through the tree and is read back from GTK on the next line, so it
        // reaches GTK synchronously.
        core::tree::with_tree([&](core::Tree& t) { t.set_title(node, "Renamed"); });
        title = gtk_window_get_title(w);
        bar = shell::title_bar_inset(w).value_or(-1);
        // A remembered frame: its size below the title bar, its position unused.
        core::tree::set_window_mode(node, core::WindowRequest{core::WindowCommand{
                                              core::WindowCommand::Frame{std::make_pair(5.0, 5.0), core::Size{500, 320}}}});
        // A 500×320 frame becomes the default size 500 × trunc(320 + bar), truncated here unlike
        // resize_window's rounding in the first case.
        gtk_window_get_default_size(w, &framed.first, &framed.second);
        // The window-mode value of the core reaches GTK; whatever GTK then settles on
        // comes back as the reported state a second later.
        core::windows::entry(node)->state.set(core::WindowState::Maximized);

        // An overlay title bar gives the new window's root a top safe area.
        core::AppConfig overlay;
        // Title bar style 1 is the overlay style, per the comment above.
        overlay.title_bar_style = 1;
        overlay.window_key = "overlay";
        const core::NodeId overlay_node = core::windows::open_keyed_window(overlay, hello_content());
        // An untracked read of the new root's safe area, taken right after the open.
        overlay_top = core::ambient::record(overlay_node).safe_area.get_untracked().top;
        // The loop scans every application window's chrome record and keeps the inset of the one
        // that has an overlay inset.
        for (const auto& [win, content] : backend->windows())
            if (const shell::ChromeRecord* r = shell::chrome_of(win.get()); r && r->overlay_inset) overlay_inset = *r->overlay_inset;
        // Left open: the run's end closes it.
        (void)overlay_node;

        // 1.5 s gives GTK time to settle the maximized state and log it. The task then compares
        // GTK's state with the reported one and closes the window through the registry.
        reactive::post_delayed(1500, [&, node, logs, weak, w, backend] {
            settled = logs->count_containing("gtk: window state settled at");
            gtk_state = static_cast<core::WindowState>(windows::window_state(w).value_or(9));
            // The stored reported state is dereferenced directly, so an entry must already carry
            // one by now.
            if (auto e = core::windows::entry(node)) reported = *e->reported_state;
            core::windows::close_window(node);
            reactive::post_delayed(300, [&, node, weak, backend] {
                // After closing through the registry, the entry is gone, only the overlay window
                // is left, and the GtkWindow has been destroyed.
                entry_after_close = core::windows::entry(node).has_value();
                windows_after_close = backend->windows().size();  // the overlay window is left
                gtk_window_alive = static_cast<bool>(weak->lock());
                checked = true;
                quit_app();
            });
        });
    });
    ASSERT_TRUE(checked);
    EXPECT_EQ(keyed_windows, 1u);
    EXPECT_EQ(title, "Renamed");
    ASSERT_GT(bar, 0);
    // Uses the bar measured on the same window during checks, together with the frame's 500×320.
    EXPECT_EQ(framed, std::make_pair(500, gtk_trunc(320 + bar)));
    EXPECT_GE(settled, 1u);
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported, gtk_state);
    EXPECT_GT(overlay_inset, 0);
    EXPECT_EQ(overlay_top, overlay_inset);
    EXPECT_FALSE(entry_after_close);
    EXPECT_EQ(windows_after_close, 1u);
    EXPECT_FALSE(gtk_window_alive);
}

// Returns the first key controller on the widget that runs in the capture phase, or null. Each
// item from the model comes with a reference, which is dropped at once; the pointer stays usable
// while the widget holds the controller.
GtkEventController* capture_key_controller(GtkWidget* widget) {
    GListModel* list = gtk_widget_observe_controllers(widget);
    GtkEventController* found = nullptr;
    for (guint i = 0; i < g_list_model_get_n_items(list) && !found; ++i) {
        auto* c = static_cast<GtkEventController*>(g_list_model_get_item(list, i));
        if (GTK_IS_EVENT_CONTROLLER_KEY(c) && gtk_event_controller_get_propagation_phase(c) == GTK_PHASE_CAPTURE) found = c;
        g_object_unref(c);
    }
    // The list model from gtk_widget_observe_controllers belongs to the caller.
    g_object_unref(list);
    return found;
}

TEST(AppRun, EscapeDismissesTheLastClosableCoverAndActivityIsReportedOnChange) {
    bool checked = false;
    run_app(core::AppConfig{}, [&] {
        GtkBackend* backend = GtkBackend::current();
        testing::RecordingSink sink;
        // The main window's capture-phase key controller sees keys before any child does. The case
        // emits signals on it directly.
        GtkEventController* keys = capture_key_controller(GTK_WIDGET(backend->main_window()));
        ASSERT_NE(keys, nullptr);
        // Emits "key-pressed" on the controller without real input and returns whether some
        // handler claimed the key.
        auto press = [keys](guint keyval) {
            gboolean handled = FALSE;
            g_signal_emit_by_name(keys, "key-pressed", keyval, 0u, GdkModifierType{}, &handled);
            return handled != FALSE;
        };
        EXPECT_FALSE(press(GDK_KEY_Escape));  // no covers
        auto closable = Ref<GtkWidget>::take(gtk_fixed_new());
        auto sheet = Ref<GtkWidget>::take(gtk_fixed_new());
        // Entering the closable widget in escape_covers and the sheet in half_sheet_covers decides
        // how Escape treats each once they become covers.
        registry::tables().escape_covers.insert(G_OBJECT(closable.get()), true);
        registry::tables().half_sheet_covers.insert(G_OBJECT(sheet.get()), true);
        // The closable widget becomes the only cover, for node 31.
        toolkit::add_cover(closable.get(), 31);
        EXPECT_FALSE(press(GDK_KEY_a));
        // Escape is handled when the topmost cover is closable, and node 31 gets one dismissed
        // event.
        EXPECT_TRUE(press(GDK_KEY_Escape));
        toolkit::add_cover(sheet.get(), 32);  // the most recent cover is not closable by Escape
        // Escape is not handled while the most recent cover is the sheet, even though a closable
        // cover lies below it.
        EXPECT_FALSE(press(GDK_KEY_Escape));
        toolkit::remove_cover(sheet.get());
        toolkit::remove_cover(closable.get());
        // After both covers are removed, exactly one event exists: the dismiss for node 31.
        ASSERT_EQ(sink.events().size(), 1u);
        EXPECT_EQ(sink.events()[0].node, 31u);
        EXPECT_EQ(sink.events()[0].event, core::BackendEvent::dismissed(0));

        // Activity: reported only when it differs from what was last reported.
        bool any = false;
        // Works out whether any real window is active, independently of the toolkit's stored flag.
        for (GList* l = gtk_application_get_windows(GTK_APPLICATION(toolkit::application())); l; l = l->next)
            any = any || gtk_window_is_active(GTK_WINDOW(l->data));
        // Storing the opposite of the real activity means the next check sees a change.
        toolkit::set_app_active(!any);
        windows::activity_check_now();
        // The second check finds nothing new, so exactly one activity event is added.
        windows::activity_check_now();
        ASSERT_EQ(sink.events().size(), 2u);
        EXPECT_EQ(sink.events()[1].node, kNoNode);
        EXPECT_EQ(sink.events()[1].event, core::BackendEvent::lifecycle(any ? 2 : 3));
        // After the check, the stored flag matches the real activity.
        EXPECT_EQ(toolkit::app_active(), any);
        checked = true;
        quit_app();
    });
    EXPECT_TRUE(checked);
}

TEST(AppRun, DialogsClosedEarlyOrWithTheirWindowReportOnceAndReleasedContentClosesItsWindow) {
    bool checked = false;
    std::vector<testing::Emitted> recorded;
    // Starting values are the opposite of the expected ones, so the expectations fail if the
    // nested tasks never run.
    bool early_visible = true, orphan_visible = true, secondary_listed = true;
    std::size_t pending_after = 99;
    const std::uint64_t early = core::NodeId{1, 21}.to_u64(), orphan = core::NodeId{1, 22}.to_u64();
    run_app(core::AppConfig{}, [&] {
        GtkBackend* backend = GtkBackend::current();
        auto events = std::make_shared<std::vector<testing::Emitted>>();
        toolkit::set_event_sink(std::make_shared<const std::function<void(std::uint64_t, core::BackendEvent)>>(
            [events](std::uint64_t node, core::BackendEvent e) { events->push_back({node, std::move(e)}); }));
        core::AppConfig small;
        small.default_size = {300, 200};
        // Closed in the turn that built it, before its presentation: it never shows.
        core::BackendWindow first = backend->open_window(core::NodeId::from_u64(early), small, 2);
        // The dialog's root window is kept in a Ref so its visibility can still be read after the
        // close.
        auto first_dialog = Ref<GtkWidget>::take(GTK_WIDGET(gtk_widget_get_root(first.view.as<GtkWidget>())));
        backend->close_window(first.view);
        // A secondary window with a dialog over it; the window goes, the dialog with it.
        core::BackendWindow secondary = backend->open_window(core::NodeId{1, 23}, small, 0);
        GtkWindow* secondary_window = backend->find_window(secondary.view.as<GtkWidget>());
        ASSERT_NE(secondary_window, nullptr);
        // Presenting the secondary window makes it the active window before the second dialog
        // opens.
        gtk_window_present(secondary_window);
        core::BackendWindow second = backend->open_window(core::NodeId::from_u64(orphan), small, 2);
        // 300 ms lets the second dialog be presented and the first one's presentation be skipped.
        reactive::post_delayed(300, [&, events, backend, first_dialog, secondary, second, secondary_window] {
            early_visible = gtk_widget_get_visible(first_dialog.get());
            GtkRoot* dialog = gtk_widget_get_root(second.view.as<GtkWidget>());
            ASSERT_TRUE(dialog && GTK_IS_WINDOW(dialog));
            auto dialog_ref = Ref<GtkWidget>::take(GTK_WIDGET(dialog));
            // Which window was active decides the parent; put it over the secondary one,
            // whose content the tree then releases (as after the window was closed).
            gtk_window_set_transient_for(GTK_WINDOW(dialog), secondary_window);
            // Releasing the secondary window's content must close that window, and the dialog made
            // transient for it with it.
            backend->remove_from_stack(secondary.view);
            // 200 ms later, neither the dialog nor the secondary window may be visible or listed,
            // and no dialog is left pending.
            reactive::post_delayed(200, [&, events, dialog_ref, secondary_window] {
                orphan_visible = gtk_widget_get_visible(dialog_ref.get());
                secondary_listed = false;
                for (GList* l = gtk_application_get_windows(GTK_APPLICATION(toolkit::application())); l; l = l->next)
                    if (l->data == secondary_window) secondary_listed = true;
                pending_after = windows::pending_dialogs().size();
                recorded = *events;
                checked = true;
                quit_app();
            });
        });
    });
    ASSERT_TRUE(checked);
    EXPECT_FALSE(early_visible);
    EXPECT_FALSE(orphan_visible);
    EXPECT_FALSE(secondary_listed);
    EXPECT_EQ(pending_after, 0u);
    // Each dialog must report exactly two events, in the order the comment below states, with
    // nothing repeated.
    for (const std::uint64_t node : {early, orphan}) {
        std::vector<std::pair<std::uint8_t, std::uint8_t>> seen;
        for (const auto& e : recorded)
            if (e.node == node && (e.event.kind == 41 || e.event.kind == 42)) seen.push_back({e.event.kind, e.event.byte});
        // Inactive, then the close, exactly once each.
        EXPECT_EQ(seen, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{42, 0}, {41, 0}})) << node;
    }
}

// The child half of the "open" case: started by the parent with a file argument.
TEST(AppRunChild, OpenFiles) {
    // Outside the spawned child this case only reports itself as skipped. The parent sets the
    // variable and passes a filter that selects this case.
    if (!std::getenv("KIV_GTK_OPEN_CHILD")) GTEST_SKIP() << "run by AppRun.OpenDeliversFilesGivenOnTheCommandLine";
    // The handler prints each delivered item to stdout and flushes, because the parent reads the
    // child's stdout only after it exits.
    core::documents::set_handler(std::make_shared<const std::function<void(std::vector<std::string>)>>(
        [](std::vector<std::string> items) {
            for (const auto& i : items) std::fprintf(stdout, "opened: %s\n", i.c_str());
            std::fflush(stdout);
        }));
    // The child quits 300 ms after the window maps, giving the open request time to arrive.
    run_app(core::AppConfig{}, [] { reactive::post_delayed(300, [] { quit_app(); }); });
}

TEST(AppRun, OpenDeliversFilesGivenOnTheCommandLine) {
    // readlink does not NUL-terminate, so the zeroed buffer and the size − 1 keep a terminator
    // after the path.
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    // Only files that exist count as files to open.
    gchar* file = nullptr;
    // g_file_open_tmp creates a real file, and only existing files count as files to open.
    const int fd = g_file_open_tmp("kiv-open-test-XXXXXX.txt", &file, nullptr);
    ASSERT_GE(fd, 0);
    close(fd);
    // The base name is kept to look for it in the child's output after the file is gone.
    const std::string name = g_path_get_basename(file);
    // The child gets the filter for its own case and the temporary file as an extra command-line
    // argument.
    gchar* argv[] = {exe, const_cast<gchar*>("--gtest_filter=AppRunChild.OpenFiles"), file, nullptr};
    // A copy of this process's environment, with the variable that enables the child case added.
    gchar** envp = g_environ_setenv(g_get_environ(), "KIV_GTK_OPEN_CHILD", "1", TRUE);
    gchar* out = nullptr;
    gint status = -1;
    GError* error = nullptr;
    // Runs the child to completion and collects its stdout and its wait status.
    ASSERT_TRUE(g_spawn_sync(nullptr, argv, envp, G_SPAWN_DEFAULT, nullptr, nullptr, &out, nullptr, &status, &error))
        << (error ? error->message : "");
    g_strfreev(envp);
    // The temporary file is removed only after the child has exited.
    g_unlink(file);
    g_free(file);
    const std::string text = out ? out : "";
    g_free(out);
    // A failed wait status means the child case failed or crashed. Its output is shown with the
    // failure.
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << text;
    // Delivered as the file's URI, through the application's "open" signal.
    EXPECT_NE(text.find("opened: file://"), std::string::npos) << text;
    EXPECT_NE(text.find(name), std::string::npos) << text;
    // Exactly one item is delivered.
    EXPECT_EQ(count(text, "opened: "), 1u) << text;
}

TEST(AppRun, BundledFontsThatDoNotReachPangoAreWarnedAbout) {
    // A font folder with a real font (its family is known to Pango) and a file whose name
    // table reads but that fontconfig refuses.
    gchar* folder = g_dir_make_tmp("kiv-fonts-XXXXXX", nullptr);
    ASSERT_NE(folder, nullptr);
    // Fontconfig's match for "sans" supplies a real font file that is known to register, used as
    // the control.
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans"));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result{};
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcChar8* real = nullptr;
    ASSERT_TRUE(match && FcPatternGetString(match, FC_FILE, 0, &real) == FcResultMatch);
    const std::string real_path(reinterpret_cast<const char*>(real));
    FcPatternDestroy(match);
    FcPatternDestroy(pattern);
    // The copy keeps the real font's file extension, so its format stays recognizable by name.
    const std::string ext = real_path.substr(real_path.rfind('.'));
    // ASSERTs inside this lambda return only from the lambda, so a failed copy does not stop the
    // test body.
    auto copy = [&](const std::string& from, const std::string& name) {
        gchar* data = nullptr;
        gsize size = 0;
        ASSERT_TRUE(g_file_get_contents(from.c_str(), &data, &size, nullptr)) << from;
        ASSERT_TRUE(g_file_set_contents((std::string(folder) + "/" + name).c_str(), data, static_cast<gssize>(size), nullptr));
        g_free(data);
    };
    copy(real_path, "real" + ext);
    // The fixture's ghost.ttf is the font that fontconfig refuses.
    copy(std::string(KIV_TEST_FIXTURES) + "/fonts-unregistered/ghost.ttf", "ghost.ttf");
    ::setenv("KIV_FONT_ROOT", folder, 1);
    bool checked = false;
    // The run needs no checks beyond reaching the window. The font warnings come from launch and
    // are already in stderr.
    RunRecord r = run_app(core::AppConfig{}, [&] {
        checked = true;
        quit_app();
    });
    ::unsetenv("KIV_FONT_ROOT");
    EXPECT_TRUE(checked);
    const std::string ghost = std::string(folder) + "/ghost.ttf";
    // The ghost file is reported twice, once as not registered and once as a family that did not
    // reach Pango, each exactly once.
    EXPECT_EQ(count(r.stderr_text, "could not register bundled font " + ghost), 1u) << r.stderr_text;
    EXPECT_EQ(count(r.stderr_text, "bundled font family Kiv Ghost (" + ghost + ") did not register with Pango"), 1u)
        << r.stderr_text;
    // Only one "did not register with Pango" line in all, so the copied real font is not warned
    // about.
    EXPECT_EQ(count(r.stderr_text, "did not register with Pango"), 1u) << r.stderr_text;
    // Cleanup removes both copies before the temporary folder itself.
    g_unlink(ghost.c_str());
    g_unlink((std::string(folder) + "/real" + ext).c_str());
    g_rmdir(folder);
    g_free(folder);
}

// A route handler that takes the segments "forecast" and "radar".
struct RouteLog {
    // Every segment accepted by the handler, in order, repeats kept. current holds the last
    // accepted one.
    std::vector<std::string> opened;
    std::string current;
};

TEST(AppRun, LaunchOpensTheDeepLinkRoutesRootEventsAndDrivesTheInterface) {
    // The snapshot path includes the process id and is removed first, so finding the file later
    // means this run wrote it.
    const std::string shot = "/tmp/kiv-gtk-autodrive-" + std::to_string(::getpid()) + ".png";
    ::unlink(shot.c_str());
    ::setenv("KIV_DEEPLINK", "forecast", 1);
    ::setenv("KIV_AUTODRIVE", ("shot:" + shot).c_str(), 1);
    auto routes = std::make_shared<RouteLog>();
    std::vector<std::uint8_t> bytes_seen;
    std::vector<std::uint64_t> words_seen;
    // Installed while the root is built: a route handler plus byte and word handlers. The byte and
    // word handlers capture locals by reference, which outlive the run.
    g_on_build = [routes, &bytes_seen, &words_seen](core::NodeId) {
        core::RouteHandler h;
        h.open = [routes](std::string_view segment) {
            // Only "forecast" and "radar" are accepted. Any other segment is refused and not
            // logged.
            if (segment != "forecast" && segment != "radar") return false;
            routes->opened.emplace_back(segment);
            routes->current = segment;
            return true;
        };
        h.current = [routes] { return routes->current; };
        core::nav::register_route_handler(std::move(h));
        core::lib::set_core_byte_handler([&bytes_seen](std::uint8_t b) { bytes_seen.push_back(b); });
        core::lib::set_core_word_handler([&words_seen](std::uint64_t w) { words_seen.push_back(w); });
    };
    bool checked = false;
    std::optional<core::SizeClasses> classes;
    core::AppConfig config;
    config.default_size = {900, 600};
    RunRecord r = run_app(config, [&] {
        // The launch link was opened once, after the activation, and is not offered again.
        EXPECT_EQ(routes->opened, std::vector<std::string>{"forecast"});
        EXPECT_EQ(core::nav::take_pending_link(), std::nullopt);
        // The root's size classes are kept for the comparison with the content size after the run.
        classes = core::ambient::peek_size_classes(core::tree::root());
        // Events to the main root (or to no node): a route request, the byte and word kinds.
        // Nothing in the toolkit makes these kinds; they are built by hand, laid out as
        // the root handler reads them.
        core::BackendEvent route;
        route.kind = core::event_kind::kRouteRequested;
        route.text = "radar";
        core::BackendEvent byte;
        byte.kind = core::event_kind::kCoreByte;
        byte.byte = 5;
        core::BackendEvent word;
        word.kind = core::event_kind::kCoreWord;
        word.values = {1234};
        // The route and the byte go to no node, and the word goes to the main root's id. Both
        // targets are read by the root handler.
        toolkit::emit_event(kNoNode, route);
        toolkit::emit_event(kNoNode, byte);
        toolkit::emit_event(core::tree::root().to_u64(), word);
        // The driver runs 800 ms after launch; wait for its snapshot.
        auto wait = std::make_shared<std::function<void(int)>>();
        *wait = [&, wait, shot](int left) {
            // Stops once the snapshot exists or after 100 tries at 50 ms, about five seconds, and
            // quits either way. A missing file then fails the read below.
            if (g_file_test(shot.c_str(), G_FILE_TEST_EXISTS) || left == 0) {
                checked = true;
                *wait = nullptr;
                quit_app();
                return;
            }
            // Each retry captures only wait and the remaining count, so the closure lives until it
            // clears itself.
            reactive::post_delayed(50, [wait, left] { (*wait)(left - 1); });
        };
        (*wait)(100);
    });
    // The global build hook is cleared so no later run in this process uses handlers that capture
    // this test's locals.
    g_on_build = nullptr;
    ::unsetenv("KIV_DEEPLINK");
    ::unsetenv("KIV_AUTODRIVE");
    ASSERT_TRUE(checked);
    // "radar" follows the launch link only because of the route event that was emitted by hand.
    EXPECT_EQ(routes->opened, (std::vector<std::string>{"forecast", "radar"}));
    EXPECT_EQ(bytes_seen, std::vector<std::uint8_t>{5});
    EXPECT_EQ(words_seen, std::vector<std::uint64_t>{1234});
    // Size classes of the content below the header bar: 900 × 553.
    ASSERT_TRUE(classes.has_value());
    // The size classes come from the content area below the header bar, not from the window's
    // configured 900×600.
    EXPECT_EQ(*classes, core::ambient::classes_for_size(900, 600 - 47));
    EXPECT_EQ(count(r.stderr_text, "did not match a route"), 0u) << r.stderr_text;
    gsize size = 0;
    gchar* data = nullptr;
    // Reading the snapshot fails if the autodrive never wrote it, and the failure message includes
    // the run's stderr.
    ASSERT_TRUE(g_file_get_contents(shot.c_str(), &data, &size, nullptr)) << "no snapshot written: " << r.stderr_text;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    EXPECT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(data), size, nullptr));
    EXPECT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    ASSERT_NE(pixbuf, nullptr);
    // Only a positive width is checked, because the snapshot's exact size is not fixed here.
    EXPECT_GT(gdk_pixbuf_get_width(pixbuf), 0);
    g_object_unref(loader);
    g_free(data);
    ::unlink(shot.c_str());
}

TEST(AppRun, AnUnmatchedLaunchLinkIsWarnedAboutAndDropped) {
    ::setenv("KIV_DEEPLINK", "nowhere", 1);
    auto routes = std::make_shared<RouteLog>();
    g_on_build = [routes](core::NodeId) {
        core::RouteHandler h;
        // Every attempt is logged, but only "forecast" is accepted, so "nowhere" is recorded and
        // refused.
        h.open = [routes](std::string_view segment) {
            routes->opened.emplace_back(segment);
            return segment == "forecast";
        };
        h.current = [routes] { return routes->current; };
        core::nav::register_route_handler(std::move(h));
    };
    bool checked = false;
    RunRecord r = run_app(core::AppConfig{}, [&] {
        // After being refused, the launch link is not left pending for a later handler.
        EXPECT_EQ(core::nav::take_pending_link(), std::nullopt);
        checked = true;
        quit_app();
    });
    g_on_build = nullptr;
    ::unsetenv("KIV_DEEPLINK");
    EXPECT_TRUE(checked);
    // The refused link is warned about exactly once, quoting the segment.
    EXPECT_EQ(count(r.stderr_text, "launch deep link \"nowhere\" did not match a route"), 1u) << r.stderr_text;
}

TEST(AppRun, StatusItemsShownDuringARunLeaveWithTheApplication) {
    // A private bus stands in for the session bus. Its address is set before the run, so the
    // application and both peers use it.
    kiv_test::PrivateBus bus(kiv_test::PrivateBus::Listen::Path);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    // No accessibility bus through the private one (see the desktop tests).
    ::setenv("GTK_A11Y", "none", 1);
    ::setenv("KIV_THEME", "dark", 1);
    // The watcher lets the test wait for item registrations, and panel is a second peer that
    // queries the bus daemon.
    kiv_test::Watcher watcher(bus.address());
    kiv_test::GioPeer panel(bus.address());
    std::string service;
    bool checked = false;
    run_app(core::AppConfig{}, [&] {
        // The tray asks this toolkit whether the style is dark.
        ASSERT_TRUE(platform::tray::hooks().dark_style);
        EXPECT_TRUE(platform::tray::hooks().dark_style());
        EXPECT_EQ(platform::unity::builtin_app_id(), kDefaultAppId);
        platform::StatusItemSpec item;
        item.id = "weather";
        item.title = "Weather";
        core::tree::with_tree([&](core::Tree& t) {
            // The status item is set through the tree, which is what shows it in the tray.
            t.set_status_item(core::StatusItemDescription{std::vector<platform::StatusItemSpec>{item}});
        });
        // Waits until one item has registered with the watcher.
        EXPECT_TRUE(watcher.wait_for(1));
        ASSERT_EQ(platform::tray::entries().size(), 1u);
        // The item's service name is kept so its release can be checked after the run.
        service = platform::tray::entries()[0].registration.service_name;
        checked = true;
        quit_app();
    });
    ASSERT_TRUE(checked);
    // The application's exit clears the tray entries.
    EXPECT_TRUE(platform::tray::entries().empty());
    // Polls the bus daemon until NameHasOwner stops answering true for the item's service, which
    // shows the bus name was released after exit.
    EXPECT_TRUE(kiv_test::eventually([&] {
        return !panel
                    .call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                          "('" + service + "',)")
                    .text()
                    .starts_with("(true");
    }));
}

}  // namespace
}  // namespace kiv::gtk

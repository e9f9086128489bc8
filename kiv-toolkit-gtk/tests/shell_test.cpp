// Window shell and the toolkit run's input rules: decoration layouts, resize edges,
// size conversions, KIV_WINDOW / KIV_APP_ID / KIV_THEME handling, size classes.
#include <cmath>
#include <limits>

#include "gtk_fixture.hpp"
#include "kiv/base/log_capture.hpp"
#include "kiv/gtk/shell.hpp"
#include "kiv/gtk/toolkit.hpp"
#include "lib/windows.hpp"

namespace kiv::gtk {
namespace {

using testing::ensure_gtk;
// Infinite sizes test the clamping of non-finite values in the conversions below.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each comma-separated entry, in every colon-separated segment and not only the first two, loses
// close, minimize or maximize when the matching flag is false. The colons, empty entries and
// unknown names are kept in place.
TEST(Shell, DecorationLayoutDropsWhatTheWindowDoesNotAllow) {
    struct Case {
        const char* layout;
        bool deletable, minimizable, maximizable;
        const char* expected;
    };
    const Case cases[] = {
        {"menu:minimize,maximize,close", true, true, false, "menu:minimize,close"},
        {"close,minimize:", false, true, true, "minimize:"},
        {"menu:minimize,maximize,close", false, false, false, "menu:"},
        {"icon,,close:x", true, true, true, "icon,,close:x"},  // empty and unknown entries stay
        {"", true, true, true, ""},
        {"a:b:close", false, true, true, "a:b:"},
    };
    // The layout string follows each failure so that the failing case can be told apart.
    for (const Case& c : cases)
        EXPECT_EQ(shell::filter_decoration_layout(c.layout, c.deletable, c.minimizable, c.maximizable), c.expected)
            << c.layout;
}

// The cases describe a 600×400 window whose resize band includes points 3 px from an edge but not
// 6 px, as (6, 6) shows. Points near two edges at once give the corner, and the middle of the
// window gives no edge.
TEST(Shell, ResizeEdgesOfAnUndecoratedWindow) {
    struct Case {
        double x, y;
        std::optional<GdkSurfaceEdge> edge;
    };
    const Case cases[] = {
        {3, 397, GDK_SURFACE_EDGE_SOUTH_WEST}, {200, 200, std::nullopt}, {3, 3, GDK_SURFACE_EDGE_NORTH_WEST},
        {597, 2, GDK_SURFACE_EDGE_NORTH_EAST}, {300, 1, GDK_SURFACE_EDGE_NORTH}, {2, 200, GDK_SURFACE_EDGE_WEST},
        {598, 200, GDK_SURFACE_EDGE_EAST},     {300, 399, GDK_SURFACE_EDGE_SOUTH}, {599, 399, GDK_SURFACE_EDGE_SOUTH_EAST},
        {6, 6, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(shell::edge_at(c.x, c.y, 600, 400), c.edge) << c.x << "," << c.y;
    // Edges map to the standard named resize cursors.
    EXPECT_STREQ(shell::edge_cursor(GDK_SURFACE_EDGE_SOUTH_WEST), "sw-resize");
}

// gtk_round rounds halves away from zero (100.5 → 101, −0.5 → −1), and gtk_trunc cuts toward zero
// (−0.5 → 0). Both send NaN to 0 and saturate infinities and 1e12 at the int limits instead of
// overflowing.
TEST(Shell, PointSizesBecomeGtkSizesSafely) {
    struct Case {
        double v;
        int rounded, truncated;
    };
    const Case cases[] = {
        {100.5, 101, 100}, {200.4, 200, 200}, {-0.5, -1, 0}, {std::nan(""), 0, 0},
        {kInf, std::numeric_limits<int>::max(), std::numeric_limits<int>::max()},
        {-kInf, std::numeric_limits<int>::min(), std::numeric_limits<int>::min()},
        {1e12, std::numeric_limits<int>::max(), std::numeric_limits<int>::max()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gtk_round(c.v), c.rounded) << c.v;
        EXPECT_EQ(gtk_trunc(c.v), c.truncated) << c.v;
    }
}

// Each axis is checked on its own. Infinite, NaN and zero values take that axis of the fallback,
// so −∞ height becomes 640, and finite values that are too large, such as 1e300 and 1e6, clamp to
// kMaxWindowSize.
TEST(Shell, WindowSizesFromTheEnvironmentStayFiniteAndBounded) {
    const core::Size fallback{480, 640};
    struct Case {
        core::Size in, out;
    };
    const Case cases[] = {
        {{800, 600}, {800, 600}},
        {{kInf, 600}, {480, 600}},
        {{std::nan(""), -kInf}, {480, 640}},
        {{1e300, 1e6}, {kMaxWindowSize, kMaxWindowSize}},
        {{0, 600}, {480, 600}},
    };
    for (const Case& c : cases) {
        const core::Size s = toolkit::sane_window_size(c.in, fallback);
        EXPECT_EQ(s.width, c.out.width);
        EXPECT_EQ(s.height, c.out.height);
    }
}

// A null id falls back to the default id, while an empty string gives nullopt and logs nothing.
// Each malformed id (a space, no dot, an empty segment, a leading digit) falls back with one log
// line, hence the count of 4.
TEST(Toolkit, ApplicationIdRules) {
    kiv::log::LogCapture logs;
    EXPECT_EQ(toolkit::app_id(nullptr), kDefaultAppId);
    EXPECT_EQ(toolkit::app_id("org.example.Weather"), "org.example.Weather");
    EXPECT_EQ(toolkit::app_id(""), std::nullopt);
    EXPECT_EQ(logs.count_containing("not a valid application id"), 0u);
    for (const char* bad : {"not valid", "noDots", "org..double", "1org.example"}) {
        EXPECT_EQ(toolkit::app_id(bad), kDefaultAppId) << bad;
    }
    EXPECT_EQ(logs.count_containing("not a valid application id"), 4u);
    // Byte 0xff cannot occur in valid UTF-8, so this id fails even though its shape is dotted
    // segments.
    const char invalid_utf8[] = {'o', 'r', 'g', '.', char(0xff), '.', 'x', 0};
    EXPECT_EQ(toolkit::app_id(invalid_utf8), kDefaultAppId);
}

// The program name "kiv" always comes first, and file arguments follow a "--", so a name beginning
// with a dash is not read as a GTK option. Theme names match only in exact lower case, and null
// gives no scheme.
TEST(Toolkit, ArgumentsAndTheme) {
    EXPECT_EQ(toolkit::gtk_arguments({}), std::vector<std::string>{"kiv"});
    EXPECT_EQ(toolkit::gtk_arguments({"a.txt", "b c.txt"}), (std::vector<std::string>{"kiv", "--", "a.txt", "b c.txt"}));
    EXPECT_EQ(toolkit::theme_scheme("dark"), ADW_COLOR_SCHEME_FORCE_DARK);
    EXPECT_EQ(toolkit::theme_scheme("light"), ADW_COLOR_SCHEME_FORCE_LIGHT);
    EXPECT_EQ(toolkit::theme_scheme("Dark"), std::nullopt);
    EXPECT_EQ(toolkit::theme_scheme(nullptr), std::nullopt);
}

// Curve codes 0 to 4 each have their own easing, and code 7, which has no entry of its own, gets
// ease-in-out cubic.
TEST(Toolkit, AnimationCurvesMapToEasings) {
    const std::pair<std::uint32_t, AdwEasing> cases[] = {
        {0, ADW_LINEAR}, {1, ADW_EASE_IN_CUBIC}, {2, ADW_EASE_OUT_CUBIC}, {3, ADW_EASE_IN_OUT_CUBIC},
        {4, ADW_EASE_OUT_BACK}, {7, ADW_EASE_IN_OUT_CUBIC},
    };
    for (const auto& [curve, easing] : cases) EXPECT_EQ(easing_for(curve), easing) << curve;
}

// The variables set here are not restored afterwards. The expected order puts KIV_LOCALE first,
// then each colon-separated LANGUAGE entry, then LANG. Underscores become hyphens and the ".UTF-8"
// suffix is dropped.
TEST(Toolkit, EnvironmentLocales) {
    ::setenv("KIV_LOCALE", "ar", 1);
    ::setenv("LANGUAGE", "fr_FR:de", 1);
    ::setenv("LANG", "en_US.UTF-8", 1);
    EXPECT_EQ(toolkit::env_locales(), (std::vector<std::string>{"ar", "fr-FR", "de", "en-US"}));
}

// A standard window gets a chrome record with header 1 and no overlay inset, and its header bar
// can be found again from the window alone.
TEST(Shell, StandardWindowChromeAndProps) {
    ensure_gtk();
    core::AppConfig config;
    config.title = "Chrome";
    config.default_size = {400, 300};
    config.min_size = core::Size{200, 100};
    shell::AppWindow w = shell::build_app_window(nullptr, config, 5);
    GtkWindow* win = w.window.get();
    const shell::ChromeRecord* r = shell::chrome_of(win);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->header, 1);
    EXPECT_FALSE(r->overlay_inset);
    EXPECT_EQ(shell::header_bar_of(win), w.header_bar.get());
    EXPECT_STREQ(gtk_window_get_title(win), "Chrome");
    const double bar = shell::natural_header_height(w.header_bar.get());
    EXPECT_GT(bar, 0);
    int mw = 0, mh = 0;
    gtk_widget_get_size_request(GTK_WIDGET(win), &mw, &mh);
    EXPECT_EQ(mw, 200);
    // The minimum height includes the header bar: 100 plus the natural bar height, truncated.
    EXPECT_EQ(mh, gtk_trunc(100 + bar));

    // Sizes GTK cannot take never reach it.
    shell::apply_window_props(win, shell::WindowProps{2, 0, core::Size{kInf, std::nan("")}, 0});
    int dw = -5, dh = -5;
    gtk_window_get_default_size(win, &dw, &dh);
    EXPECT_EQ(dw, 0);
    EXPECT_EQ(dh, 0);
    // In the size request, 1e12 clamps to kWindowSizeLimit and −500 to 0.
    shell::apply_window_props(win, shell::WindowProps{3, 0, core::Size{1e12, -500}, 0});
    gtk_widget_get_size_request(GTK_WIDGET(win), &mw, &mh);
    EXPECT_EQ(mw, kWindowSizeLimit);
    EXPECT_EQ(mh, 0);
    // 300.9 truncates to 300, and the height again gets the bar height added before truncation.
    shell::apply_window_props(win, shell::WindowProps{2, 0, core::Size{300.9, 200}, 0});
    gtk_window_get_default_size(win, &dw, &dh);
    EXPECT_EQ(dw, 300);
    EXPECT_EQ(dh, gtk_trunc(200 + bar));

    // Passing no size clears the request back to GTK's unset −1 × −1.
    shell::apply_window_props(win, shell::WindowProps{3, 0, std::nullopt, 0});
    gtk_widget_get_size_request(GTK_WIDGET(win), &mw, &mh);
    EXPECT_EQ(mw, -1);
    EXPECT_EQ(mh, -1);

    shell::apply_window_props(win, shell::WindowProps{9, 0, std::nullopt, 0});
    // The header bar receives the layout after filtering, with maximize dropped as in the first
    // filter case.
    shell::apply_decoration_layout(win, "menu:minimize,maximize,close");
    EXPECT_STREQ(adw_header_bar_get_decoration_layout(ADW_HEADER_BAR(w.header_bar.get())), "menu:minimize,close");
    shell::apply_window_props(win, shell::WindowProps{10, 0, std::nullopt, 0});
    EXPECT_FALSE(gtk_window_get_deletable(win));
    shell::apply_window_props(win, shell::WindowProps{7, 0, std::nullopt, 0});
    EXPECT_FALSE(gtk_window_get_resizable(win));
    // window_state reads 0 for this window, which was never presented.
    EXPECT_EQ(windows::window_state(win), 0);
    gtk_window_destroy(win);
}

// Without a header bar the configured sizes pass straight through the clamps. A width of 1e12 and
// a minimum height of 1e300 become kWindowSizeLimit, NaN and ±∞ become 0, and 250.9 truncates to
// 250.
TEST(Shell, WindowSizesOfTheDescriptionNeverReachGtkUnbounded) {
    ensure_gtk();
    struct Case {
        core::Size size;
        core::Size min;
        std::pair<int, int> default_size, request;
    };
    const Case cases[] = {
        {{1e12, 300}, {kInf, std::nan("")}, {kWindowSizeLimit, 300}, {0, 0}},
        {{std::nan(""), -kInf}, {250.9, 1e300}, {0, 0}, {250, kWindowSizeLimit}},
    };
    for (const Case& c : cases) {
        core::AppConfig config;
        config.title_bar_style = 2;  // no header bar: nothing is added to the minimum height
        config.default_size = c.size;
        config.min_size = c.min;
        shell::AppWindow w = shell::build_app_window(nullptr, config, 8);
        int dw = -5, dh = -5, rw = -5, rh = -5;
        gtk_window_get_default_size(w.window.get(), &dw, &dh);
        gtk_widget_get_size_request(GTK_WIDGET(w.window.get()), &rw, &rh);
        EXPECT_EQ(std::make_pair(dw, dh), c.default_size);
        EXPECT_EQ(std::make_pair(rw, rh), c.request);
        gtk_window_destroy(w.window.get());
    }
}

// An undecorated overlay window records the header bar's natural height as its overlay inset and
// keeps two window controls, yet reports a title bar inset of 0.
TEST(Shell, OverlayAndBarlessWindows) {
    ensure_gtk();
    core::AppConfig config;
    config.title_bar_style = 1;
    config.decorated = false;
    shell::AppWindow overlay = shell::build_app_window(nullptr, config, 1);
    const shell::ChromeRecord* r = shell::chrome_of(overlay.window.get());
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->overlay_inset);
    EXPECT_EQ(*r->overlay_inset, shell::natural_header_height(overlay.header_bar.get()));
    EXPECT_EQ(r->window_controls.size(), 2u);
    EXPECT_EQ(shell::title_bar_inset(overlay.window.get()), 0.0);
    EXPECT_FALSE(gtk_window_get_decorated(overlay.window.get()));

    config.title_bar_style = 2;
    shell::AppWindow bare = shell::build_app_window(nullptr, config, 2);
    // A window with no title bar also has an inset of 0, and no header bar can be found for it.
    EXPECT_EQ(shell::title_bar_inset(bare.window.get()), 0.0);
    EXPECT_EQ(shell::header_bar_of(bare.window.get()), nullptr);

    // Records of destroyed windows go at the next registration.
    gtk_window_destroy(overlay.window.get());
    gtk_window_destroy(bare.window.get());
    // Clearing the AppWindow values drops their references to the destroyed windows.
    overlay = {};
    bare = {};
    // Registering the next window purges the chrome and state records of the two destroyed
    // windows, so each table holds only the new one. A null window has no inset at all.
    shell::AppWindow next = shell::build_app_window(nullptr, core::AppConfig{}, 3);
    EXPECT_EQ(shell::chrome_count(), 1u);
    EXPECT_EQ(windows::state_record_count(), 1u);
    EXPECT_EQ(shell::title_bar_inset(nullptr), std::nullopt);
    gtk_window_destroy(next.window.get());
}

}  // namespace
}  // namespace kiv::gtk

namespace kiv::gtk {
namespace {

// A page name must be a lower-case "p", an optional "+", then decimal digits naming a page from 1
// up to UINT64_MAX. A zero, a sign of "−", trailing text and overflow past UINT64_MAX all give
// nullopt.
TEST(ViewStack, PageNamesGiveZeroBasedIndices) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"p1", 1},      {"p3", 3},        {"p+7", 7},       {"p0", std::nullopt},  {"p", std::nullopt},
        {"p+", std::nullopt}, {"q1", std::nullopt}, {"p1a", std::nullopt}, {"p-1", std::nullopt}, {"P1", std::nullopt},
        {"p18446744073709551615", UINT64_MAX}, {"p18446744073709551616", std::nullopt},
    };
    for (const auto& [name, n] : cases) EXPECT_EQ(shell::page_number(name), n) << name;
}

// Events come only from switches made while a node is set and the guard is off, and only for pages
// with a number. The page number minus one is sent as the zero-based index, so p3 gives
// selected(2) and p1 gives selected(0). The switches to p2 (no node), to p1 under the guard and to
// "other" send nothing.
TEST(ViewStack, OnlyTheUsersSwitchesReachTheNode) {
    testing::ensure_gtk();
    testing::RecordingSink sink;
    auto stack = Ref<GtkWidget>::take(adw_view_stack_new());
    for (const char* name : {"p1", "p2", "p3", "other"})
        adw_view_stack_add_named(ADW_VIEW_STACK(stack.get()), gtk_label_new(name), name);
    auto watch = std::make_shared<shell::ViewStackWatch>();
    shell::watch_view_stack(stack.get(), watch);
    auto show = [&](const char* name) { adw_view_stack_set_visible_child_name(ADW_VIEW_STACK(stack.get()), name); };
    show("p2");  // no node yet
    watch->node = 9;
    show("p3");
    watch->guard = true;  // the backend switching pages itself
    show("p1");
    watch->guard = false;
    show("other");
    show("p1");
    ASSERT_EQ(sink.events().size(), 2u);
    EXPECT_EQ(sink.events()[0].node, 9u);
    EXPECT_EQ(sink.events()[0].event, core::BackendEvent::selected(2));
    EXPECT_EQ(sink.events()[1].event, core::BackendEvent::selected(0));
}

// Arrow keys, keypad arrows included, are named whatever the Control or Alt state. Digits are
// named only without Control or Super, Shift being allowed, and a keypad 5 gives "5". Other keys,
// such as Shift+!, a and Escape, have no name.
TEST(Toolkit, KeyNames) {
    struct Case {
        guint keyval;
        guint modifiers;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {GDK_KEY_Left, 0, "ArrowLeft"},          {GDK_KEY_Left, GDK_CONTROL_MASK, "ArrowLeft"},
        {GDK_KEY_KP_Up, GDK_ALT_MASK, "ArrowUp"}, {GDK_KEY_Right, 0, "ArrowRight"},
        {GDK_KEY_KP_Down, 0, "ArrowDown"},        {GDK_KEY_exclam, GDK_SHIFT_MASK, std::nullopt},
        {GDK_KEY_5, GDK_CONTROL_MASK, std::nullopt}, {GDK_KEY_5, GDK_SUPER_MASK, std::nullopt},
        {GDK_KEY_KP_5, 0, "5"},                   {GDK_KEY_0, GDK_SHIFT_MASK, "0"},
        {GDK_KEY_a, 0, std::nullopt},             {GDK_KEY_Escape, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = toolkit::key_name(c.keyval, c.modifiers);
        // The result is copied into an optional string so that every case compares against the
        // same type.
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.name) << std::hex << c.keyval;
    }
}

// set_state_flag adds or removes only GTK_STATE_FLAG_CHECKED: clearing it when it was never set
// leaves the flags equal, and PRELIGHT survives both changes.
TEST(Toolkit, CheckedStateFlag) {
    testing::ensure_gtk();
    auto w = Ref<GtkWidget>::take(gtk_toggle_button_new());
    const GtkStateFlags before = gtk_widget_get_state_flags(w.get());
    toolkit::set_state_flag(w.get(), false);  // never checked: nothing changes
    EXPECT_EQ(gtk_widget_get_state_flags(w.get()), before);
    gtk_widget_set_state_flags(w.get(), GTK_STATE_FLAG_PRELIGHT, FALSE);
    toolkit::set_state_flag(w.get(), true);
    EXPECT_TRUE(gtk_widget_get_state_flags(w.get()) & GTK_STATE_FLAG_CHECKED);
    EXPECT_TRUE(gtk_widget_get_state_flags(w.get()) & GTK_STATE_FLAG_PRELIGHT);  // other flags kept
    toolkit::set_state_flag(w.get(), false);
    EXPECT_FALSE(gtk_widget_get_state_flags(w.get()) & GTK_STATE_FLAG_CHECKED);
    EXPECT_TRUE(gtk_widget_get_state_flags(w.get()) & GTK_STATE_FLAG_PRELIGHT);
}

}  // namespace
}  // namespace kiv::gtk

namespace kiv::gtk {
namespace {

// gtk_widget_observe_controllers and g_list_model_get_item each hand back a new reference, so both
// are released here. The pointer returned is kept alive by the widget, not by the caller.
GtkEventController* controller_named(GtkWidget* widget, std::string_view name) {
    GListModel* list = gtk_widget_observe_controllers(widget);
    GtkEventController* found = nullptr;
    for (guint i = 0; i < g_list_model_get_n_items(list) && !found; ++i) {
        auto* c = static_cast<GtkEventController*>(g_list_model_get_item(list, i));
        const char* n = gtk_event_controller_get_name(c);
        if (n && name == n) found = c;
        g_object_unref(c);
    }
    g_object_unref(list);
    return found;
}

// Edge handling is added only to undecorated windows and is driven by emitting "motion" on the
// named controller directly. A window that is not resizable shows no resize cursor.
TEST(Shell, UndecoratedWindowsShowResizeCursorsAtTheirEdges) {
    testing::ensure_gtk();
    core::AppConfig config;
    config.decorated = false;
    config.default_size = {400, 300};
    shell::AppWindow made = shell::build_app_window(nullptr, config, 4);
    GtkWidget* w = GTK_WIDGET(made.window.get());
    gtk_window_present(made.window.get());
    // The window must be mapped with a real width before the edge coordinates below, which depend
    // on its size, mean anything.
    ASSERT_TRUE(testing::spin_until([w] { return gtk_widget_get_mapped(w) && gtk_widget_get_width(w) > 0; }));
    GtkEventController* motion = controller_named(w, "kiv-edge-cursor");
    ASSERT_NE(motion, nullptr);
    EXPECT_NE(controller_named(w, "kiv-edge-resize"), nullptr);
    const double width = gtk_widget_get_width(w), height = gtk_widget_get_height(w);
    auto cursor_at = [&](double x, double y) -> std::string {
        g_signal_emit_by_name(motion, "motion", x, y);
        GdkCursor* c = gtk_widget_get_cursor(w);
        return c && gdk_cursor_get_name(c) ? gdk_cursor_get_name(c) : "";
    };
    EXPECT_EQ(cursor_at(3, 3), "nw-resize");
    EXPECT_EQ(cursor_at(3, height - 3), "sw-resize");
    EXPECT_EQ(cursor_at(width - 2, height / 2), "e-resize");
    EXPECT_EQ(cursor_at(width / 2, height / 2), "");  // back to the default once
    gtk_window_set_resizable(made.window.get(), FALSE);
    EXPECT_EQ(cursor_at(3, 3), "");
    // A window with decorations gets no edge handling of its own.
    shell::AppWindow decorated = shell::build_app_window(nullptr, core::AppConfig{}, 5);
    EXPECT_EQ(controller_named(GTK_WIDGET(decorated.window.get()), "kiv-edge-cursor"), nullptr);
    gtk_window_destroy(decorated.window.get());
    gtk_window_destroy(made.window.get());
}

}  // namespace
}  // namespace kiv::gtk

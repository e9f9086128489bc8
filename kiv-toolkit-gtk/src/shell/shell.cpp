/*
 * Keeps per-thread window chrome records and applies window properties to GTK/libadwaita windows.
 * build_app_window creates the window, its clipped GtkFixed content and a header bar, then hands
 * them to window_content, which picks the title-bar layout, sets up edge resizing for undecorated
 * windows and stores a ChromeRecord. Later calls such as title_bar_inset, apply_window_props and
 * apply_decoration_layout find that record by window, so they only take effect after
 * window_content has run for that window. Helpers also turn decoration layouts, title-bar
 * double-click settings and view-stack page names into actions or events.
 */
#include "kiv/gtk/shell.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "compat/toolbar_view.hpp"
#include "kiv/base/log.hpp"
#include "kiv/gtk/bridge.hpp"
#include "kiv/gtk/kiv_cell.hpp"
#include "kiv/gtk/state.hpp"
#include "lib/registry.hpp"
#include "lib/windows.hpp"

namespace kiv::gtk::shell {

namespace {

// Each thread keeps its own list, so a record is found only from the thread that created it.
std::vector<ChromeRecord>& chromes() {
    thread_local std::vector<ChromeRecord> list;
    return list;
}

// Linear scan; a record whose window has been destroyed no longer matches any pointer.
ChromeRecord* find_chrome(GtkWindow* window) {
    for (auto& r : chromes()) {
        if (r.window.lock().get() == window) return &r;
    }
    return nullptr;
}

// The flag is set only once a display exists, so a call made before the display opens installs
// nothing and a later call tries again.
void install_transparency_css() {
    thread_local bool installed = false;
    if (installed) return;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    installed = true;
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        p, "window.kiv-transparent, window.kiv-transparent > * { background: none; box-shadow: none; }", -1);
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(p), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The display keeps its own reference to the provider, so dropping ours here does not remove
    // the rule.
    g_object_unref(p);
}

// AdwApplicationWindow is tested before AdwWindow; a plain GtkWindow falls back to
// gtk_window_set_child.
void adw_application_window_set_content_or_child(GtkWindow* window, GtkWidget* content) {
    if (ADW_IS_APPLICATION_WINDOW(window)) adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), content);
    else if (ADW_IS_WINDOW(window)) adw_window_set_content(ADW_WINDOW(window), content);
    else gtk_window_set_child(window, content);
}

// Records whether this controller set the cursor, so leaving an edge resets only a cursor it set
// itself.
struct EdgeState {
    bool cursor_set = false;
};

// Runs in the capture phase for the primary button on undecorated windows. It does nothing when
// the window cannot be resized by the user or is maximized or fullscreen.
void on_edge_pressed(GtkGestureClick* gesture, int, double x, double y, gpointer) {
    toolkit::guarded([&] {
        GtkWidget* w = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(gesture));
        if (!GTK_IS_WINDOW(w)) return;
        GtkWindow* win = GTK_WINDOW(w);
        if (!gtk_window_get_resizable(win) || gtk_window_is_maximized(win) || gtk_window_is_fullscreen(win)) return;
        auto edge = edge_at(x, y, gtk_widget_get_width(w), gtk_widget_get_height(w));
        if (!edge) return;
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(w));
        if (!surface || !GDK_IS_TOPLEVEL(surface)) return;
        double tx = 0, ty = 0;
        // Widget coordinates are shifted by the surface transform, because begin_resize expects
        // surface coordinates.
        gtk_native_get_surface_transform(GTK_NATIVE(w), &tx, &ty);
        GdkDevice* device = gtk_gesture_get_device(GTK_GESTURE(gesture));
        const guint button = gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(gesture));
        const guint32 time = gtk_event_controller_get_current_event_time(GTK_EVENT_CONTROLLER(gesture));
        gdk_toplevel_begin_resize(GDK_TOPLEVEL(surface), *edge, device, static_cast<int>(button), x + tx, y + ty, time);
        // Claiming the sequence stops other handlers from also acting on the press that started
        // the resize.
        gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
    });
}

// Sets the resize cursor for the edge under the pointer. Back in the interior it clears the cursor
// only when this controller had set one.
void on_edge_motion(GtkEventControllerMotion* motion, double x, double y, gpointer data) {
    toolkit::guarded([&] {
        auto* state = static_cast<EdgeState*>(data);
        GtkWidget* w = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(motion));
        GtkWindow* win = GTK_WINDOW(w);
        std::optional<GdkSurfaceEdge> edge;
        if (gtk_window_get_resizable(win) && !gtk_window_is_maximized(win))
            edge = edge_at(x, y, gtk_widget_get_width(w), gtk_widget_get_height(w));
        if (edge) {
            gtk_widget_set_cursor_from_name(w, edge_cursor(*edge));
            state->cursor_set = true;
        } else if (state->cursor_set) {
            gtk_widget_set_cursor(w, nullptr);
            state->cursor_set = false;
        }
    });
}

}  // namespace

// State commands become form 0 with the state code, and Frame commands become form 2 with the
// size. Any other variant leaves the default WindowProps.
WindowProps props_from_command(const core::WindowCommand& command) {
    WindowProps out;
    if (const auto* state = std::get_if<core::WindowCommand::State>(&command.value)) {
        out.form = 0;
        out.state = static_cast<std::uint8_t>(state->state);
    } else if (const auto* frame = std::get_if<core::WindowCommand::Frame>(&command.value)) {
        out.form = 2;
        out.size = frame->size;
    }
    return out;
}

// Uses the header bar's natural height, or kDefaultHeaderHeight when there is no bar or it
// measures below 1.
double natural_header_height(GtkWidget* header_bar) {
    if (!header_bar) return kDefaultHeaderHeight;
    int natural = 0;
    gtk_widget_measure(header_bar, GTK_ORIENTATION_VERTICAL, -1, nullptr, &natural, nullptr, nullptr);
    return natural < 1 ? kDefaultHeaderHeight : natural;
}

// Without an application the window is a plain AdwWindow that is not added to an application.
AppWindow build_app_window(AdwApplication* app, const core::AppConfig& config, std::uint64_t node) {
    AppWindow out;
    GtkWidget* window = app ? adw_application_window_new(GTK_APPLICATION(app)) : adw_window_new();
    out.window = Ref<GtkWindow>::take(GTK_WINDOW(window));
    gtk_window_set_title(out.window.get(), config.title.c_str());
    const double dw = config.default_size.width, dh = config.default_size.height;
    gtk_window_set_default_size(out.window.get(), window_px(gtk_trunc(dw), dw), window_px(gtk_trunc(dh), dh));
    out.content = Ref<GtkWidget>::take(gtk_fixed_new());
    // Hidden overflow clips children placed outside the fixed's bounds.
    gtk_widget_set_overflow(out.content.get(), GTK_OVERFLOW_HIDDEN);
    out.header_bar = Ref<GtkWidget>::take(adw_header_bar_new());
    // The content area reports its size as the window's viewport.
    GtkWidget* host = cell::create();
    cell::set_fill(host, true);
    gtk_widget_set_overflow(host, GTK_OVERFLOW_HIDDEN);
    // The handler reports WindowResized sizes to `node`, so the core learns the viewport size from
    // this host and not from the whole window.
    cell::set_resize_handler(host, windows::content_resize_handler(node));
    gtk_widget_set_parent(out.content.get(), host);
    GtkWidget* view = compat::toolbar_view_new();
    compat::toolbar_view_set_content(view, host);
    // Chrome is set up before the state record is registered, so the record is already there when
    // state tracking starts.
    window_content(out.window.get(), view, out.header_bar.get(), config);
    windows::register_state(out.window.get(), node);
    return out;
}

// title_bar_style 0 puts the header bar above the content. Style 1 lays window controls over the
// content without the bar. Any other value shows the content alone.
void window_content(GtkWindow* window, GtkWidget* toolbar_view, GtkWidget* header_bar, const core::AppConfig& config) {
    ChromeRecord record;
    record.window.set(window);
    record.header_bar = Ref<GtkWidget>::take(header_bar);
    if (config.title_bar_style == 0) {
        compat::toolbar_view_add_top_bar(toolbar_view, header_bar);
        adw_application_window_set_content_or_child(window, toolbar_view);
        // Only style 0 registers the header bar, so header_bar_of returns null for the other
        // styles.
        registry::tables().header_bars.insert(G_OBJECT(window), Ref<GtkWidget>::take(header_bar));
        record.header = 1;
    } else if (config.title_bar_style == 1) {
        // The overlay boxes take the height the header bar would have had, so the controls sit
        // where a normal title bar would put them.
        const double h = natural_header_height(header_bar);
        GtkWidget* overlay = gtk_overlay_new();
        gtk_overlay_set_child(GTK_OVERLAY(overlay), toolbar_view);
        const GtkAlign aligns[2] = {GTK_ALIGN_START, GTK_ALIGN_END};
        const GtkPackType sides[2] = {GTK_PACK_START, GTK_PACK_END};
        for (int i = 0; i < 2; ++i) {
            GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
            gtk_widget_set_halign(box, aligns[i]);
            gtk_widget_set_valign(box, GTK_ALIGN_START);
            g_object_set(box, "height-request", gtk_trunc(h), nullptr);
            GtkWidget* controls = gtk_window_controls_new(sides[i]);
            gtk_widget_set_valign(controls, GTK_ALIGN_CENTER);
            gtk_widget_set_margin_start(controls, 6);
            gtk_widget_set_margin_end(controls, 6);
            gtk_box_append(GTK_BOX(box), controls);
            record.window_controls.push_back(Ref<GtkWidget>::take(controls));
            gtk_overlay_add_overlay(GTK_OVERLAY(overlay), box);
        }
        adw_application_window_set_content_or_child(window, overlay);
        // The controls float over the content, so the inset is kept for the chrome and is not
        // added to the minimum size below.
        record.overlay_inset = h;
    } else {
        adw_application_window_set_content_or_child(window, toolbar_view);
    }
    gtk_window_set_resizable(window, config.resizable);
    if (!config.decorated) gtk_window_set_decorated(window, FALSE);
    // Style 4 makes the window background transparent through the shared CSS class.
    if (config.window_style == 4) {
        install_transparency_css();
        gtk_widget_add_css_class(GTK_WIDGET(window), "kiv-transparent");
    }
    if (!config.decorated) {
        GtkGesture* click = gtk_gesture_click_new();
        gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), GDK_BUTTON_PRIMARY);
        gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(click), GTK_PHASE_CAPTURE);
        gtk_event_controller_set_name(GTK_EVENT_CONTROLLER(click), "kiv-edge-resize");
        g_signal_connect(click, "pressed", G_CALLBACK(on_edge_pressed), nullptr);
        gtk_widget_add_controller(GTK_WIDGET(window), GTK_EVENT_CONTROLLER(click));
        GtkEventController* motion = gtk_event_controller_motion_new();
        gtk_event_controller_set_name(motion, "kiv-edge-cursor");
        // The heap EdgeState belongs to the handler, and the destroy notify frees it when the
        // handler goes away.
        g_signal_connect_data(motion, "motion", G_CALLBACK(on_edge_motion), new EdgeState(),
                              [](gpointer d, GClosure*) { delete static_cast<EdgeState*>(d); }, GConnectFlags{});
        gtk_widget_add_controller(GTK_WIDGET(window), motion);
    }
    // The minimum content size gets the measured header height added only when the bar is stacked
    // above the content. For example, a 400×300 minimum with a bar that measures 47 requests
    // 400×347 before window_px.
    if (config.min_size) {
        // Only what the header bar really measures counts here (no stand-in height).
        double extra = 0;
        if (record.header && header_bar) {
            int natural = 0;
            gtk_widget_measure(header_bar, GTK_ORIENTATION_VERTICAL, -1, nullptr, &natural, nullptr, nullptr);
            extra = natural < 1 ? 0 : natural;
        }
        const double mw = config.min_size->width, mh = config.min_size->height + extra;
        gtk_widget_set_size_request(GTK_WIDGET(window), window_px(gtk_trunc(mw), mw), window_px(gtk_trunc(mh), mh));
    }
    auto& list = chromes();
    // Records of destroyed windows are pruned before the new one is added, which keeps the list
    // from growing as windows come and go.
    std::erase_if(list, [](const ChromeRecord& r) { return !r.window.lock(); });
    list.push_back(std::move(record));
}

// Returns none when the window has no chrome record, and 0 when no header bar is stacked above the
// content. Otherwise it uses the allocated height, falling back to the natural height before the
// first allocation.
std::optional<double> title_bar_inset(GtkWindow* window) {
    const ChromeRecord* r = find_chrome(window);
    if (!r) return std::nullopt;
    if (!r->header) return 0.0;
    const int h = gtk_widget_get_height(r->header_bar.get());
    if (h >= 1) return static_cast<double>(h);
    int natural = 0;
    gtk_widget_measure(r->header_bar.get(), GTK_ORIENTATION_VERTICAL, -1, nullptr, &natural, nullptr, nullptr);
    return natural < 1 ? 0.0 : static_cast<double>(natural);
}

const ChromeRecord* chrome_of(GtkWindow* window) { return find_chrome(window); }
std::size_t chrome_count() { return chromes().size(); }

// Keeps the side separators and entry order while dropping buttons the window must not show. For
// example, "menu:minimize,maximize,close" with minimizable false gives "menu:maximize,close".
// Empty entries are kept as they are, and an empty layout yields "".
std::string filter_decoration_layout(std::string_view layout, bool deletable, bool minimizable, bool maximizable) {
    std::string out;
    std::size_t start = 0;
    bool first_side = true;
    for (;;) {
        const std::size_t colon = layout.find(':', start);
        std::string_view side = layout.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        if (!first_side) out += ':';
        first_side = false;
        std::string joined;
        bool first = true;
        std::size_t s = 0;
        for (;;) {
            const std::size_t comma = side.find(',', s);
            std::string_view entry = side.substr(s, comma == std::string_view::npos ? std::string_view::npos : comma - s);
            const bool drop = (entry == "close" && !deletable) || (entry == "minimize" && !minimizable) ||
                              (entry == "maximize" && !maximizable);
            if (!drop) {
                if (!first) joined += ',';
                joined += entry;
                first = false;
            }
            if (comma == std::string_view::npos) break;
            s = comma + 1;
        }
        out += joined;
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return out;
}

// Uses the gtk-decoration-layout setting, or a fixed default when there are no settings or the
// value is unset.
std::string decoration_layout() {
    GtkSettings* settings = gtk_settings_get_default();
    std::string out = "menu:minimize,maximize,close";
    if (settings) {
        gchar* value = nullptr;
        g_object_get(settings, "gtk-decoration-layout", &value, nullptr);
        if (value) {
            out = value;
            g_free(value);
        }
    }
    return out;
}

// Deletable comes from the window itself, while minimizable and maximizable come from the chrome
// record. The filtered layout goes to the header bar and to every overlay control box.
void apply_decoration_layout(GtkWindow* window, std::string_view layout) {
    ChromeRecord* r = find_chrome(window);
    if (!r) return;
    const std::string text =
        filter_decoration_layout(layout, gtk_window_get_deletable(window), r->minimizable != 0, r->maximizable != 0);
    adw_header_bar_set_decoration_layout(ADW_HEADER_BAR(r->header_bar.get()), text.c_str());
    for (auto& c : r->window_controls) gtk_window_controls_set_decoration_layout(GTK_WINDOW_CONTROLS(c.get()), text.c_str());
}

// Heights get the title-bar inset added so that sizes describe the content area. For example, form
// 2 with 800×600 and a 46-high bar sets a default of 800×646 before window_px. Forms not listed
// here, including 0, do nothing.
void apply_window_props(GtkWindow* window, const WindowProps& props) {
    const double bar = title_bar_inset(window).value_or(0);
    switch (props.form) {
        case 2:
            if (props.size) {
                const double w = props.size->width, h = props.size->height + bar;
                gtk_window_set_default_size(window, window_px(gtk_trunc(w), w), window_px(gtk_trunc(h), h));
            }
            break;
        case 3:
            if (props.size) {
                const double w = props.size->width, h = props.size->height + bar;
                gtk_widget_set_size_request(GTK_WIDGET(window), window_px(gtk_trunc(w), w), window_px(gtk_trunc(h), h));
            } else {
                // A form 3 without a size clears the size request with -1, -1.
                gtk_widget_set_size_request(GTK_WIDGET(window), -1, -1);
            }
            break;
        case 7: gtk_window_set_resizable(window, props.flag != 0); break;
        case 8:
        case 9:
            if (ChromeRecord* r = find_chrome(window)) {
                (props.form == 8 ? r->minimizable : r->maximizable) = props.flag;
                apply_decoration_layout(window, decoration_layout());
            }
            break;
        case 10:
            gtk_window_set_deletable(window, props.flag != 0);
            apply_decoration_layout(window, decoration_layout());
            break;
        case 11:
            if (props.flag) gtk_window_present(window);
            else gtk_widget_set_visible(GTK_WIDGET(window), FALSE);
            break;
        default: break;
    }
}

// The top and bottom strips are tested first, so corners win over the side edges. A point within b
// of both the top and the left edge is NORTH_WEST, and a point inside all four strips gets no
// edge.
std::optional<GdkSurfaceEdge> edge_at(double x, double y, double w, double h) {
    const double b = kResizeBorder;
    if (y < b) {
        if (x < b) return GDK_SURFACE_EDGE_NORTH_WEST;
        if (x > w - b) return GDK_SURFACE_EDGE_NORTH_EAST;
        return GDK_SURFACE_EDGE_NORTH;
    }
    if (y > h - b) {
        if (x < b) return GDK_SURFACE_EDGE_SOUTH_WEST;
        if (x > w - b) return GDK_SURFACE_EDGE_SOUTH_EAST;
        return GDK_SURFACE_EDGE_SOUTH;
    }
    if (x < b) return GDK_SURFACE_EDGE_WEST;
    if (x > w - b) return GDK_SURFACE_EDGE_EAST;
    return std::nullopt;
}

// Returns CSS cursor names, and "default" for any value outside the eight edges.
const char* edge_cursor(GdkSurfaceEdge edge) {
    switch (edge) {
        case GDK_SURFACE_EDGE_NORTH_WEST: return "nw-resize";
        case GDK_SURFACE_EDGE_NORTH: return "n-resize";
        case GDK_SURFACE_EDGE_NORTH_EAST: return "ne-resize";
        case GDK_SURFACE_EDGE_WEST: return "w-resize";
        case GDK_SURFACE_EDGE_EAST: return "e-resize";
        case GDK_SURFACE_EDGE_SOUTH_WEST: return "sw-resize";
        case GDK_SURFACE_EDGE_SOUTH: return "s-resize";
        case GDK_SURFACE_EDGE_SOUTH_EAST: return "se-resize";
    }
    return "default";
}

// Recognises only toggle-maximize, minimize and menu; any other action string does nothing.
void run_title_bar_action(GtkWindow* window, GtkGesture* gesture, std::string_view action) {
    if (action == "toggle-maximize") {
        if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
        else gtk_window_maximize(window);
    } else if (action == "minimize") {
        gtk_window_minimize(window);
    } else if (action == "menu") {
        show_window_menu(window, gesture);
    }
}

// The action comes from the gtk-titlebar-double-click setting and defaults to toggle-maximize when
// the setting is unavailable.
void title_bar_action(GtkWindow* window, GtkGesture* gesture) {
    std::string action = "toggle-maximize";
    if (GtkSettings* settings = gtk_settings_get_default()) {
        gchar* value = nullptr;
        g_object_get(settings, "gtk-titlebar-double-click", &value, nullptr);
        if (value) {
            action = value;
            g_free(value);
        }
    }
    run_title_bar_action(window, gesture, action);
}

// The compositor needs the triggering event, so without a gesture or a current event no menu is
// shown.
void show_window_menu(GtkWindow* window, GtkGesture* gesture) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (!surface || !GDK_IS_TOPLEVEL(surface) || !gesture) return;
    GdkEvent* event = gtk_event_controller_get_current_event(GTK_EVENT_CONTROLLER(gesture));
    if (!event) return;
    gdk_toplevel_show_window_menu(GDK_TOPLEVEL(surface), event);
}

// The point is converted to the native widget's coordinates, with the raw coordinates kept if that
// conversion fails. It is then shifted by the surface transform before the move starts.
void begin_window_move(GtkWidget* widget, GtkGesture* gesture, int button, double x, double y) {
    GtkNative* native = gtk_widget_get_native(widget);
    if (!native || !gesture) return;
    double nx = x, ny = y;
    graphene_point_t in = GRAPHENE_POINT_INIT(static_cast<float>(x), static_cast<float>(y)), out;
    if (gtk_widget_compute_point(widget, GTK_WIDGET(native), &in, &out)) {
        nx = out.x;
        ny = out.y;
    }
    double tx = 0, ty = 0;
    gtk_native_get_surface_transform(native, &tx, &ty);
    GdkSurface* surface = gtk_native_get_surface(native);
    GdkDevice* device = gtk_gesture_get_device(gesture);
    if (!surface || !GDK_IS_TOPLEVEL(surface) || !device) return;
    kiv::log::debug("kiv_toolkit_gtk::shell", "gtk: drag region starts a window move");
    gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), device, button, nx + tx, ny + ty,
                            gtk_event_controller_get_current_event_time(GTK_EVENT_CONTROLLER(gesture)));
}

// Transparency needs both a compositing display and an RGBA visual.
bool supports_transparency() {
    GdkDisplay* d = gdk_display_get_default();
    return d && gdk_display_is_composited(d) && gdk_display_is_rgba(d);
}

// Accepts "p" followed by an optional "+" and decimal digits, with a value of at least 1. For
// example "p3" gives 3 and "p+12" gives 12, while "p", "p0", "px" and values above UINT64_MAX give
// none.
std::optional<std::uint64_t> page_number(std::string_view name) {
    if (name.size() < 2 || name[0] != 'p') return std::nullopt;
    std::string_view digits = name.substr(1);
    if (digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Checks for overflow before multiplying: n ≤ (MAX − d) / 10 guarantees n·10 + d ≤ MAX.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    if (n < 1) return std::nullopt;
    return n;
}

namespace {

// Nothing is emitted while the watch's guard is set or it has no node. The page index is
// zero-based, so "p1" selects 0.
void on_visible_child_name(GObject* stack, GParamSpec*, gpointer data) {
    toolkit::guarded([&] {
        const auto& watch = *static_cast<std::shared_ptr<ViewStackWatch>*>(data);
        if (watch->guard || !watch->node) return;
        const char* name = adw_view_stack_get_visible_child_name(ADW_VIEW_STACK(stack));
        if (!name) return;
        if (auto n = page_number(name))
            toolkit::emit_event(*watch->node, core::BackendEvent::selected(*n - 1));
    });
}

}  // namespace

// The closure owns a heap copy of the shared_ptr, which keeps the watch alive for as long as the
// handler exists.
void watch_view_stack(GtkWidget* view_stack, std::shared_ptr<ViewStackWatch> watch) {
    if (!view_stack || !ADW_IS_VIEW_STACK(view_stack) || !watch) return;
    g_signal_connect_data(view_stack, "notify::visible-child-name", G_CALLBACK(on_visible_child_name),
                          new std::shared_ptr<ViewStackWatch>(std::move(watch)),
                          [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<ViewStackWatch>*>(d); },
                          GConnectFlags{});
}

// Finds the header bar registered for style 0 windows; other windows give null.
GtkWidget* header_bar_of(GtkWindow* window) {
    auto bar = registry::tables().header_bars.get(widget_key(window));
    return bar ? bar->get() : nullptr;
}

}  // namespace kiv::gtk::shell

/*
 * Tracks GTK window states and carries out the backend's window operations for top-level windows
 * and dialogs: opening, closing, presenting, titling, resizing and changing state. register_state
 * keeps a per-thread list that pairs a weak window with a shared StateRecord. Maximize,
 * fullscreen, activity and surface-state notifications all lead to sync_window_state, which emits
 * a window-state event only when the derived code changes or when forced. Child windows opened
 * with flag 1 or 2 become DialogRecords in a per-thread pending list; build_dialog wraps their
 * content in a dialog that is presented on idle, and the dialog's closed handler removes the
 * record and emits activity and close events. Application-wide activity is recomputed on idle from
 * all application windows, and each GDK monitor is described as a MonitorInfo.
 */
#include "lib/windows.hpp"

#include <gdk/gdk.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kiv/base/log.hpp"
#include "kiv/core/ambient.hpp"
#include "kiv/core/lifecycle.hpp"
#include "kiv/gtk/backend.hpp"
#include "kiv/gtk/bridge.hpp"
#include "kiv/gtk/shell.hpp"
#include "kiv/gtk/state.hpp"
#include "kiv/gtk/toolkit.hpp"
#include "compat/dialog.hpp"
#include "compat/toolbar_view.hpp"
#include "kiv/gtk/kiv_cell.hpp"
#include "kiv/core/windows.hpp"
#include "lib/registry.hpp"

namespace kiv::gtk::windows {

namespace {

// Per-window state: node is the event target, last is the code sync_window_state saw most recently
// (starting at 0, Normal), and minimized_mark makes window_state report minimized whatever the
// surface says.
struct StateRecord {
    std::uint64_t node = kNoNode;
    std::uint8_t last = 0;
    bool minimized_mark = false;
};

// The window is held weakly, so a destroyed window leaves a dead entry until the next
// register_state prunes it; the record is shared so callers can keep it while the list changes.
struct Entry {
    WeakRef<GtkWindow> window;
    std::shared_ptr<StateRecord> record;
};

// One list per thread, so lookups only find windows registered on the calling thread.
std::vector<Entry>& records() {
    thread_local std::vector<Entry> list;
    return list;
}

// Linear search by pointer; dead entries lock to null and never match. Returns null for
// unregistered windows, which turns the sync and mark functions into no-ops for them.
std::shared_ptr<StateRecord> record_of(GtkWindow* window) {
    for (auto& e : records())
        if (e.window.lock().get() == window) return e.record;
    return nullptr;
}

void on_state_notify(GObject* object, GParamSpec*, gpointer) {
    // Maximize and fullscreen changes re-derive the code without forcing, so a notification that
    // leaves the code unchanged emits nothing.
    toolkit::guarded([&] { sync_window_state(GTK_WINDOW(object), false); });
}

void on_surface_state(GObject*, GParamSpec*, gpointer data) {
    toolkit::guarded([&] {
        // data is the heap WeakRef made in on_realize and deleted by the closure's destroy notify;
        // once the window is gone the lock fails and the notification is ignored.
        auto* weak = static_cast<WeakRef<GtkWindow>*>(data);
        if (auto w = weak->lock()) sync_window_state(w.get(), false);
    });
}

void on_realize(GtkWidget* widget, gpointer) {
    toolkit::guarded([&] {
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
        // Only toplevel surfaces carry the state this reads; other surfaces are skipped.
        if (!surface || !GDK_IS_TOPLEVEL(surface)) return;
        // The surface exists only after realize, so its state notification is connected here
        // rather than in register_state.
        g_signal_connect_data(surface, "notify::state", G_CALLBACK(on_surface_state),
                              new WeakRef<GtkWindow>(GTK_WINDOW(widget)),
                              [](gpointer d, GClosure*) { delete static_cast<WeakRef<GtkWindow>*>(d); }, GConnectFlags{});
    });
}

void on_active_notify(GObject* object, GParamSpec*, gpointer) {
    toolkit::guarded([&] {
        GtkWindow* w = GTK_WINDOW(object);
        // Becoming active records the window as last active and clears any minimized mark, so the
        // sync below moves the code out of Minimized.
        if (gtk_window_is_active(w)) {
            toolkit::set_last_active_window(w);
            set_minimized_mark(w, false);
        }
        sync_window_state(w, false);
    });
}

}  // namespace

// Names for the codes window_state returns, used only in log text; any other value reads as
// Normal.
const char* state_name(std::uint8_t code) {
    switch (code) {
        case 1: return "Minimized";
        case 2: return "Maximized";
        case 3: return "Fullscreen";
        default: return "Normal";
    }
}

// Each call adds a new entry and a new set of handlers; record_of returns the first live match, so
// registering a window twice leaves a second record that is never read.
void register_state(GtkWindow* window, std::uint64_t node) {
    auto& list = records();
    // Prunes entries whose windows have died, so the list does not grow with closed windows.
    std::erase_if(list, [](const Entry& e) { return !e.window.lock(); });
    Entry e;
    e.window.set(window);
    e.record = std::make_shared<StateRecord>();
    e.record->node = node;
    list.push_back(std::move(e));
    // Handlers get no user data; they find the record through record_of.
    g_signal_connect(window, "notify::maximized", G_CALLBACK(on_state_notify), nullptr);
    g_signal_connect(window, "notify::fullscreened", G_CALLBACK(on_state_notify), nullptr);
    g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active_notify), nullptr);
    g_signal_connect(window, "realize", G_CALLBACK(on_realize), nullptr);
}

// Minimized outranks fullscreen, which outranks maximized: a window that is both fullscreen and
// maximized reports 3. nullopt means the window was never registered.
std::optional<std::uint8_t> window_state(GtkWindow* window) {
    auto r = record_of(window);
    if (!r) return std::nullopt;
    bool minimized = r->minimized_mark;
    // The surface is consulted only when no mark is set; before realize there is no surface and
    // the window counts as not minimized.
    if (!minimized) {
        GdkSurface* s = gtk_native_get_surface(GTK_NATIVE(window));
        if (s && GDK_IS_TOPLEVEL(s)) minimized = (gdk_toplevel_get_state(GDK_TOPLEVEL(s)) & GDK_TOPLEVEL_STATE_MINIMIZED) != 0;
    }
    if (minimized) return 1;
    if (gtk_window_is_fullscreen(window)) return 3;
    if (gtk_window_is_maximized(window)) return 2;
    return 0;
}

void sync_window_state(GtkWindow* window, bool force) {
    auto r = record_of(window);
    if (!r) return;
    // window_state has a value here because record_of just found a record for the same window.
    const std::uint8_t code = *window_state(window);
    // last is updated even on forced calls. Example: last 0 and window maximized gives code 2,
    // logged as "now Maximized"; a later forced call with code still 2 logs "settled at Maximized"
    // and emits again.
    const bool changed = code != r->last;
    r->last = code;
    if (!changed && !force) return;
    kiv::log::debug("kiv_toolkit_gtk", "gtk: window state {} {}", changed ? "now" : "settled at", state_name(code));
    toolkit::emit_event(r->node, core::BackendEvent::window_state(code));
}

// Does nothing for unregistered windows.
void set_minimized_mark(GtkWindow* window, bool mark) {
    if (auto r = record_of(window)) r->minimized_mark = mark;
}

// Counts dead entries that the next register_state has not yet pruned.
std::size_t state_record_count() { return records().size(); }

std::optional<std::uint64_t> node_of(GtkWindow* window) {
    if (!window) return std::nullopt;
    if (auto r = record_of(window)) return r->node;
    return std::nullopt;
}

// The application counts as active if any of its windows is active; an event goes out only when
// this differs from the stored flag, with lifecycle code 2 on becoming active and 3 on losing it.
void activity_check_now() {
    AdwApplication* app = toolkit::application();
    if (!app) return;
    bool any = false;
    for (GList* l = gtk_application_get_windows(GTK_APPLICATION(app)); l; l = l->next)
        if (gtk_window_is_active(GTK_WINDOW(l->data))) any = true;
    if (any == toolkit::app_active()) return;
    toolkit::set_app_active(any);
    toolkit::emit_event(kNoNode, core::BackendEvent::lifecycle(any ? 2 : 3));
}

void schedule_activity_check() {
    // Deferred to idle, so several activity notifications in one main-loop pass are judged by a
    // single check of the current window states.
    toolkit::post_idle([] { activity_check_now(); });
}

// Per-thread list of dialog records opened by open_window with flag 1 or 2 and not yet closed;
// build_dialog's idle presentation checks membership here.
std::vector<std::shared_ptr<DialogRecord>>& pending_dialogs() {
    thread_local std::vector<std::shared_ptr<DialogRecord>> list;
    return list;
}

// Matches by the content widget handed back as the dialog's view; null content never matches.
std::shared_ptr<DialogRecord> dialog_for_content(GtkWidget* content) {
    if (!content) return nullptr;
    for (const auto& r : pending_dialogs())
        if (r->content.get() == content) return r;
    return nullptr;
}

// Sizes the dialog content from r.size through window_px, at least 1 pixel each way; does nothing
// until build_dialog has made the dialog.
void fit_dialog_size(DialogRecord& r) {
    if (!r.dialog) return;
    const double w = r.size.width, h = r.size.height;
    compat::dialog_set_content_size(r.dialog.get(), std::max(1, window_px(gtk_round(w), w)),
                                    std::max(1, window_px(gtk_round(h), h)));
}

// Each handler keeps its own last size, starting at 0x0. Non-positive sizes and repeats are
// dropped, so a 0x0 allocation or a second 800x600 emits nothing. For the main content (kNoNode),
// covers are laid out to the new size as well.
cell::ResizeHandler content_resize_handler(std::uint64_t node) {
    auto last = std::make_shared<std::pair<int, int>>(0, 0);
    return std::make_shared<const std::function<void(int, int)>>([node, last](int w, int h) {
        if (w <= 0 || h <= 0) return;
        if (*last == std::make_pair(w, h)) return;
        *last = {w, h};
        toolkit::emit_event(node, core::BackendEvent::window_resized(w, h));
        if (node == kNoNode) layout_covers(w, h);
    });
}

void layout_covers(double w, double h) {
    // A copy: the events below may present or dismiss covers.
    const std::vector<toolkit::CoverEntry> list = toolkit::covers();
    for (const toolkit::CoverEntry& c : list) {
        GtkWidget* cover = c.widget.get();
        if (!cover) continue;
        // Half-sheet covers take the lower half, floored: with h 601 the cover is 300 tall at y
        // 301. Other covers fill h from y 0.
        const bool half = registry::tables().half_sheet_covers.contains(widget_key(cover));
        const double height = half ? std::floor(0.5 * h) : h;
        const double y = half ? h - height : 0;
        // Moved only when parented in a GtkFixed; a non-finite y is placed at 0.
        if (GtkWidget* parent = gtk_widget_get_parent(cover); parent && GTK_IS_FIXED(parent))
            gtk_fixed_move(GTK_FIXED(parent), cover, 0, std::isfinite(y) ? y : 0);
        gtk_widget_set_size_request(cover, gtk_trunc(w), gtk_trunc(height));
        toolkit::emit_event(c.node, core::BackendEvent::resized(w, height));
    }
}

// The connector falls back to the position as text when GDK gives none, the monitor at position 0
// is marked primary, and the work area equals the full geometry.
core::MonitorInfo describe_monitor(std::size_t position, const char* connector, const char* model,
                                   const GdkRectangle& g, int scale) {
    core::MonitorInfo info;
    info.connector = connector ? std::string(connector) : std::to_string(position);
    // This GTK has no monitor description; the model stands in for it.
    if (model) info.description = model;
    info.geometry = core::Rect{double(g.x), double(g.y), double(g.width), double(g.height)};
    info.work_area = info.geometry;
    info.scale = scale;
    info.primary = position == 0;
    return info;
}

namespace {

// Removes every pending record with this node.
void forget_dialog(std::uint64_t node) {
    std::erase_if(pending_dialogs(), [node](const auto& r) { return r->node == node; });
}

void on_dialog_closed(GtkWidget*, gpointer data) {
    toolkit::guarded([&] {
        // data is the heap weak_ptr deleted by the closure's destroy notify. The closed flag makes
        // any repeated emission do nothing.
        auto weak = *static_cast<std::weak_ptr<DialogRecord>*>(data);
        auto r = weak.lock();
        if (!r || r->closed) return;
        r->closed = true;
        const std::uint64_t node = r->node;
        // Removed from the pending list before any event goes out, so handlers that look the
        // dialog up by content no longer find it.
        forget_dialog(node);
        // The dialog loses activity, the window that presented it regains it, then the
        // dialog reports its close.
        toolkit::emit_event(node, core::BackendEvent::window_active(false));
        std::optional<std::uint64_t> presenter;
        // The presenter is the root window of the parent widget, or the parent itself if it is a
        // window; it gets window_active(true) only when node_of finds a registered record for it.
        if (Ref<GtkWidget> parent = r->parent.lock()) {
            GtkRoot* root = gtk_widget_get_root(parent.get());
            GtkWindow* window = root && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
            if (!window && GTK_IS_WINDOW(parent.get())) window = GTK_WINDOW(parent.get());
            presenter = node_of(window);
        }
        if (presenter) toolkit::emit_event(*presenter, core::BackendEvent::window_active(true));
        toolkit::emit_event(node, core::BackendEvent::close_requested());
    });
}

}  // namespace

// Returns at once if the dialog already exists. Otherwise builds a dialog with a header bar,
// places the content in a filling, clipping cell whose resize handler reports sizes for r->node,
// and defers presentation to idle.
void build_dialog(const std::shared_ptr<DialogRecord>& r) {
    if (r->dialog) return;
    GtkWidget* dialog = compat::dialog_new();
    r->dialog = Ref<GtkWidget>::take(dialog);
    compat::dialog_set_title(dialog, r->title.c_str());
    GtkWidget* view = compat::toolbar_view_new();
    compat::toolbar_view_add_top_bar(view, adw_header_bar_new());
    GtkWidget* cell = cell::create();
    cell::set_fill(cell, true);
    gtk_widget_set_overflow(cell, GTK_OVERFLOW_HIDDEN);
    cell::set_resize_handler(cell, cell::on_window_resized(r->node));
    gtk_widget_set_parent(r->content.get(), cell);
    compat::toolbar_view_set_content(view, cell);
    compat::dialog_set_child(dialog, view);
    // Marks the record so close_window and present_window go through the dialog calls.
    r->is_dialog = true;
    g_signal_connect_data(dialog, "closed", G_CALLBACK(on_dialog_closed), new std::weak_ptr<DialogRecord>(r),
                          [](gpointer d, GClosure*) { delete static_cast<std::weak_ptr<DialogRecord>*>(d); },
                          GConnectFlags{});
    std::weak_ptr<DialogRecord> weak = r;
    // Presentation is skipped if the record is gone, closed, already presented (present_window
    // sets presented_at), or no longer pending, so a dialog closed before the loop runs never
    // appears.
    toolkit::post_idle([weak] {
        auto rec = weak.lock();
        if (!rec || rec->closed || rec->presented_at) return;
        const auto& list = pending_dialogs();
        if (std::find(list.begin(), list.end(), rec) == list.end()) return;
        rec->presented_at = g_get_monotonic_time();
        compat::dialog_present(rec->dialog.get(), rec->parent.lock().get());
        // The size is applied after presenting, using the latest r.size, which resize_window may
        // have changed in the meantime.
        fit_dialog_size(*rec);
    });
}

}  // namespace kiv::gtk::windows

namespace kiv::gtk {

namespace {

void on_window_close(GtkWindow*, gpointer data) {
    // emits CloseRequested; the close proceeds
    const auto node = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data));
    toolkit::guarded([&] { toolkit::emit_event(node, core::BackendEvent::close_requested()); });
}

gboolean on_window_close_request(GtkWindow* w, gpointer data) {
    on_window_close(w, data);
    return FALSE;
}

// Unlike on_active_notify, reports activity straight to the node and then schedules the
// application-wide activity check.
void on_window_active(GObject* object, GParamSpec*, gpointer data) {
    const auto node = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data));
    toolkit::guarded([&] {
        GtkWindow* w = GTK_WINDOW(object);
        const bool active = gtk_window_is_active(w);
        if (active) toolkit::set_last_active_window(w);
        toolkit::emit_event(node, core::BackendEvent::window_active(active));
        windows::schedule_activity_check();
    });
}

}  // namespace

// Null when there is no main content or its root is not a window.
GtkWindow* GtkBackend::main_window() const {
    if (!main_content_) return nullptr;
    GtkRoot* root = gtk_widget_get_root(main_content_.get());
    return root && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
}

// Searches the windows made by open_window first, then falls back to the main window for the main
// content.
GtkWindow* GtkBackend::find_window(GtkWidget* content) const {
    if (!content) return nullptr;
    for (const auto& [w, c] : windows_)
        if (c.get() == content) return w.get();
    if (content == main_content_.get()) return main_window();
    return nullptr;
}

// Flags 1 and 2 ask for an attached dialog. The parent is picked in order: the first active opened
// window, the main window if active, the last active window if visible, the most recently opened
// visible window, then the main window in any state. Flag 1 only records the dialog; flag 2 also
// builds it now.
BackendWindow GtkBackend::open_window(NodeId root, const AppConfig& description, std::uint8_t flag) {
    if (!app_) return BackendWindow{BackendWindow::Kind::Failed, {}};
    const std::uint64_t node = root.to_u64();
    bool resizable = true;
    if (flag == 1 || flag == 2) {
        GtkWindow* parent = nullptr;
        for (const auto& [w, c] : windows_)
            if (!parent && gtk_window_is_active(w.get())) parent = w.get();
        GtkWindow* main = main_window();
        if (!parent && main && gtk_window_is_active(main)) parent = main;
        if (!parent) {
            auto last = toolkit::last_active_window();
            if (last && gtk_widget_get_visible(GTK_WIDGET(last.get()))) parent = last.get();
        }
        for (auto it = windows_.rbegin(); !parent && it != windows_.rend(); ++it)
            if (gtk_widget_get_visible(GTK_WIDGET(it->first.get()))) parent = it->first.get();
        if (!parent) parent = main;
        if (parent) {
            auto r = std::make_shared<windows::DialogRecord>();
            r->title = description.title;
            // The default size goes through sane_window_size, with 480 by 640 as the fallback.
            r->size = toolkit::sane_window_size(description.default_size, core::Size{480, 640});
            r->node = node;
            // A new GtkFixed becomes the dialog content and the returned view; dialog_for_content
            // finds the record through it later.
            r->content = Ref<GtkWidget>::take(gtk_fixed_new());
            r->parent.set(GTK_WIDGET(parent));
            r->kind = flag;
            windows::pending_dialogs().push_back(r);
            if (flag == 2) windows::build_dialog(r);
            return BackendWindow{BackendWindow::Kind::View, view_of(r->content.get())};
        }
        // No window to attach to: a fixed-size application window instead.
        resizable = false;
    }
    AppConfig window_config = description;
    if (!resizable) window_config.resizable = false;
    window_config.default_size = toolkit::sane_window_size(window_config.default_size, core::Size{480, 640});
    shell::AppWindow made = shell::build_app_window(app_.get(), window_config, node);
    GtkWindow* w = made.window.get();
    // An overlay title bar's inset becomes the top safe-area inset of the root node.
    if (const shell::ChromeRecord* r = shell::chrome_of(w); r && r->overlay_inset) {
        kiv::log::debug("kiv_toolkit_gtk::shell", "gtk: overlay title bar inset {}", *r->overlay_inset);
        core::ambient::set_safe_area(root, core::SafeAreaInsets{*r->overlay_inset, 0, 0, 0});
    }
    // The node is packed into the pointer itself, so no allocation has to outlive the signal
    // connections.
    void* data = reinterpret_cast<void*>(static_cast<std::uintptr_t>(node));
    g_signal_connect(w, "close-request", G_CALLBACK(on_window_close_request), data);
    g_signal_connect(w, "notify::is-active", G_CALLBACK(on_window_active), data);
    if (menu_actions_) gtk_widget_insert_action_group(GTK_WIDGET(w), "kivmenu", G_ACTION_GROUP(menu_actions_.get()));
    // start_hidden windows are still recorded but stay unshown until present_window.
    if (!window_config.start_hidden) gtk_window_present(w);
    windows_.emplace_back(made.window, made.content);
    return BackendWindow{BackendWindow::Kind::View, view_of(made.content.get())};
}

// A built dialog closes through the dialog, so on_dialog_closed emits the events. A record that
// has no dialog yet is dropped at once and its close event is posted to idle. Plain windows close
// through GTK, which runs the close-request handler.
void GtkBackend::close_window(const NativeView& view) {
    if (auto r = windows::dialog_for_content(view.as<GtkWidget>())) {
        if (r->closed) return;
        if (r->dialog && r->is_dialog) {
            compat::dialog_close(r->dialog.get());
            return;
        }
        r->closed = true;
        const std::uint64_t node = r->node;
        std::erase_if(windows::pending_dialogs(), [node](const auto& d) { return d->node == node; });
        toolkit::post_idle([node] { toolkit::emit_event(node, core::BackendEvent::close_requested()); });
        return;
    }
    if (GtkWindow* w = find_window(view.as<GtkWidget>())) gtk_window_close(w);
}

void GtkBackend::present_window(const NativeView& view) {
    if (auto r = windows::dialog_for_content(view.as<GtkWidget>())) {
        // Dialogs that have not been built are not presented here.
        if (r->dialog && r->is_dialog) {
            r->presented_at = g_get_monotonic_time();
            compat::dialog_present(r->dialog.get(), r->parent.lock().get());
        }
        return;
    }
    if (GtkWindow* w = find_window(view.as<GtkWidget>())) gtk_window_present(w);
}

void GtkBackend::set_window_title(const NativeView& view, std::string_view title) {
    if (auto r = windows::dialog_for_content(view.as<GtkWidget>())) {
        // The title is stored even before the dialog exists, so build_dialog picks it up.
        r->title = std::string(title);
        if (r->dialog) compat::dialog_set_title(r->dialog.get(), r->title.c_str());
        return;
    }
    if (GtkWindow* w = find_window(view.as<GtkWidget>())) gtk_window_set_title(w, std::string(title).c_str());
}

void GtkBackend::resize_window(const NativeView& view, double w, double h) {
    if (auto r = windows::dialog_for_content(view.as<GtkWidget>())) {
        // Stored size is applied now if the dialog exists, otherwise after build_dialog presents
        // it.
        r->size = core::Size{w, h};
        windows::fit_dialog_size(*r);
        return;
    }
    GtkWindow* win = find_window(view.as<GtkWidget>());
    if (!win) return;
    // The title bar inset is added so the content keeps the requested height: h 600 with a 38 bar
    // gives a default height from 638.
    const double bar = shell::title_bar_inset(win).value_or(0);
    gtk_window_set_default_size(win, window_px(gtk_round(w), w), window_px(gtk_round(h + bar), h + bar));
}

void GtkBackend::set_window_state(const NativeView& view, const WindowRequest& request) {
    // Dialogs ignore state requests.
    if (windows::dialog_for_content(view.as<GtkWidget>())) return;
    GtkWindow* w = find_window(view.as<GtkWidget>());
    if (!w) return;
    const auto* command = std::any_cast<core::WindowCommand>(&request.value);
    if (!command) return;
    const shell::WindowProps props = shell::props_from_command(*command);
    // Form 1 is ignored and other non-zero forms go to apply_window_props; form 0 changes state
    // using the same codes as window_state.
    if (props.form == 1) return;
    if (props.form != 0) {
        shell::apply_window_props(w, props);
        return;
    }
    auto current = windows::window_state(w);
    if (!current) return;
    switch (props.state) {
        case 1:
            gtk_window_minimize(w);
            // On a Wayland display the minimized mark is set and a sync runs, so the change is
            // reported from the mark right away.
            if (std::string_view(G_OBJECT_TYPE_NAME(gtk_widget_get_display(GTK_WIDGET(w)))) == "GdkWaylandDisplay") {
                windows::set_minimized_mark(w, true);
                windows::sync_window_state(w, false);
            }
            break;
        case 2:
            if (gtk_window_is_fullscreen(w)) gtk_window_unfullscreen(w);
            // A minimized window is presented before maximizing.
            if (*current == 1) gtk_window_present(w);
            gtk_window_maximize(w);
            break;
        case 3:
            if (*current == 1) gtk_window_present(w);
            gtk_window_fullscreen(w);
            break;
        default:
            if (gtk_window_is_fullscreen(w)) gtk_window_unfullscreen(w);
            if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
            if (*current == 1) gtk_window_present(w);
            break;
    }
    auto weak = std::make_shared<WeakRef<GtkWindow>>(w);
    // One second later the state is synced with force, so an event goes out even if nothing
    // changed; windows destroyed in the meantime are skipped.
    toolkit::post_delayed(1000, [weak] {
        if (auto win = weak->lock()) windows::sync_window_state(win.get(), true);
    });
}

// At most one hold: further hold calls are ignored while held, and release targets the application
// that was held, skipped if it has died. The toolkit learns whether a hold is in place after every
// call.
void GtkBackend::hold_application(bool hold) {
    thread_local std::optional<WeakRef<AdwApplication>> held;
    if (hold) {
        if (!app_ || held) return;
        g_application_hold(G_APPLICATION(app_.get()));
        held.emplace(app_.get());
    } else if (held) {
        if (auto a = held->lock()) g_application_release(G_APPLICATION(a.get()));
        held.reset();
    }
    toolkit::set_held(held.has_value());
}

void GtkBackend::quit() {
    if (app_) g_application_quit(G_APPLICATION(app_.get()));
}

void GtkBackend::open_url(std::string_view uri) {
    // No launch context is passed, and the result and any error are ignored.
    g_app_info_launch_default_for_uri(std::string(uri).c_str(), nullptr, nullptr);
}

std::vector<MonitorInfo> GtkBackend::monitors() {
    std::vector<MonitorInfo> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    GListModel* list = gdk_display_get_monitors(display);
    const guint n = g_list_model_get_n_items(list);
    for (guint i = 0; i < n; ++i) {
        // Adopts the reference that g_list_model_get_item returns.
        auto item = Ref<GObject>::adopt(static_cast<GObject*>(g_list_model_get_item(list, i)));
        if (!GDK_IS_MONITOR(item.get())) continue;
        GdkMonitor* m = GDK_MONITOR(item.get());
        GdkRectangle g;
        gdk_monitor_get_geometry(m, &g);
        // out.size() serves as the position, so skipped items leave no gaps and the first real
        // monitor becomes primary.
        out.push_back(windows::describe_monitor(out.size(), gdk_monitor_get_connector(m), gdk_monitor_get_model(m), g,
                                                gdk_monitor_get_scale_factor(m)));
    }
    return out;
}

}  // namespace kiv::gtk

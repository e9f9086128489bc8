/*
 * Implements the GTK backend that the core drives. It builds a kind→renderer table at construction
 * and creates widgets through those renderers, using a label placeholder for unknown kinds. It
 * reparents children among GtkFixed, cell and box containers, measures and places them, and passes
 * props, visibility, focus, cursors and style classes on to GTK. Many services are accepted but do
 * nothing or report an error. Two pieces of process-wide state are shared across threads under
 * mutexes: the set of kinds already warned about, and an optional status-item probe. The
 * current-backend pointer is per thread, and each NativeView holds one GObject reference.
 */
#include "kiv/gtk/backend.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

#include "kiv/base/log.hpp"
#include "kiv/base/number_text.hpp"
#include "kiv/base/registry.hpp"
#include "kiv/gtk/bridge.hpp"
#include "kiv/gtk/hosts.hpp"
#include "kiv/gtk/kiv_cell.hpp"
#include "kiv/gtk/shell.hpp"
#include "kiv/gtk/state.hpp"
#include "kiv/gtk/toolkit.hpp"
#include "lib/animation.hpp"
#include "lib/desktop.hpp"
#include "lib/windows.hpp"

namespace kiv::gtk {

namespace {

// Per-thread current backend; the destructor clears it only while it still points at the backend
// being destroyed.
thread_local GtkBackend* g_current = nullptr;

struct Placeholders {
    std::mutex mutex;
    std::set<std::string> kinds;
};
Placeholders& placeholders() {
    static Placeholders* p = new Placeholders();  // leaked: any thread may note a kind
    return *p;
}

struct StatusProbe {
    std::mutex mutex;
    std::shared_ptr<const std::function<bool()>> probe;
};
StatusProbe& status_probe() {
    static StatusProbe* p = new StatusProbe();  // leaked: read from any thread until exit
    return *p;
}

// Registers the GResource bundle named by KIV_GRESOURCE. An unset or non-UTF-8 path, or a file
// that fails to load, is skipped without a message. The local reference is dropped afterwards
// because registration keeps its own.
void load_resource_bundle() {
    const char* path = std::getenv("KIV_GRESOURCE");
    if (!path || !g_utf8_validate(path, -1, nullptr)) return;
    GError* error = nullptr;
    GResource* resource = g_resource_load(path, &error);
    if (!resource) {
        g_clear_error(&error);
        return;
    }
    g_resources_register(resource);
    g_resource_unref(resource);
}

GtkWidget* widget_of(const NativeView& v) { return v.as<GtkWidget>(); }

}  // namespace

// Rounds half away from zero, e.g. 2.5 → 3 and -2.5 → -3, maps NaN to 0 and passes the result
// through saturating_cast.
int gtk_round(double v) noexcept {
    if (std::isnan(v)) return 0;
    return base::saturating_cast<int>(std::round(v));
}

// Truncates toward zero, e.g. -2.7 → -2, with NaN mapped to 0.
int gtk_trunc(double v) noexcept {
    if (std::isnan(v)) return 0;
    return base::saturating_cast<int>(std::trunc(v));
}

// The double only decides whether px is used at all: a non-finite v gives 0, otherwise px is
// clamped to 0..kWindowSizeLimit, e.g. -5 → 0.
int window_px(int px, double v) noexcept {
    if (!std::isfinite(v)) return 0;
    return std::clamp(px, 0, kWindowSizeLimit);
}

core::NativeView view_of(gpointer object) {
    if (!object) return core::NativeView();
    // Sinks a floating reference, as new widgets have, or else adds one; the holder's deleter
    // drops it again, so the object lives at least as long as the NativeView.
    g_object_ref_sink(object);
    return core::NativeView(std::shared_ptr<void>(object, [](void* p) { g_object_unref(p); }));
}

void note_placeholder(std::string_view kind, std::string_view backend) {
    Placeholders& p = placeholders();
    std::lock_guard lock(p.mutex);
    // Warns once per kind across all threads: emplace reports whether the kind is new, so a second
    // placeholder of the same kind stays quiet.
    if (p.kinds.emplace(kind).second) {
        kiv::log::warn("kiv_spec::placeholder",
                       "no renderer for piece kind \"{}\" on {} — is the piece's {} feature enabled? (rendering a placeholder)",
                       kind, backend, backend);
    }
}

std::vector<std::string> placeholder_kinds() {
    Placeholders& p = placeholders();
    std::lock_guard lock(p.mutex);
    // A copy taken under the lock, in the set's sorted order.
    return {p.kinds.begin(), p.kinds.end()};
}

GtkBackend::GtkBackend() : GtkBackend(kiv::Registry<RendererEntry>::entries()) {}

// The resource bundle is loaded before any renderer is made. A later entry of the same kind
// replaces the earlier one, with a warning.
GtkBackend::GtkBackend(const std::vector<RendererEntry>& table) {
    load_resource_bundle();
    for (const RendererEntry& e : table) {
        Renderer r = e.make();
        std::string kind = r.kind;
        auto [it, inserted] = renderers_.insert_or_assign(kind, std::move(r));
        (void)it;
        if (!inserted) {
            kiv::log::warn("kiv_spec", "duplicate renderer for piece kind \"{}\" — later registration wins", kind);
        }
    }
}

GtkBackend::~GtkBackend() {
    if (g_current == this) g_current = nullptr;
}

GtkBackend* GtkBackend::current() noexcept { return g_current; }
void GtkBackend::set_current(GtkBackend* backend) noexcept { g_current = backend; }

const Renderer* GtkBackend::renderer(std::string_view kind) const {
    // Copies kind into a std::string for the look-up; returns null when no renderer is registered.
    auto it = renderers_.find(std::string(kind));
    return it == renderers_.end() ? nullptr : &it->second;
}

void GtkBackend::set_event_sink(EventSink sink) { toolkit::set_event_sink(std::move(sink)); }

// Maps a feature code to its support level; codes not listed are unsupported. The answers for
// codes 63, 81 and 84 depend on the running system.
SupportLevel GtkBackend::support_of(std::uint8_t code) {
    using enum SupportLevel;
    switch (code) {
        case 0: case 1: case 2: case 4: case 8: case 9: case 10: case 11: case 12: case 13: case 16: case 19:
        case 24: case 25: case 27: case 28: case 29: case 30: case 33: case 34: case 35: case 38: case 40:
        case 41: case 42: case 43: case 44: case 45: case 49: case 52: case 56: case 57: case 58: case 59:
        case 60: case 61: case 62: case 64: case 65: case 67: case 68: case 69: case 70: case 74: case 79:
        case 80: case 83: case 87:
            return Native;
        case 3: case 5: case 6: case 7: case 20: case 46: case 53: case 85: case 89:
            return Emulated;
        case 63:
            // The symbol is looked up at run time, so the answer follows the GTK library actually
            // loaded.
            return dlsym(RTLD_DEFAULT, "gtk_accessible_announce") ? Native : Unsupported;
        case 81:
            return shell::supports_transparency() ? Native : Unsupported;
        case 84: {
            // The probe pointer is copied under the lock and called outside it, so a slow probe,
            // or one that installs a new probe, never runs while holding the mutex.
            std::shared_ptr<const std::function<bool()>> probe;
            {
                std::lock_guard lock(status_probe().mutex);
                probe = status_probe().probe;
            }
            // With no probe, or an empty one, the answer comes from
            // desktop::status_item_available.
            if (probe && *probe) return (*probe)() ? Native : Unsupported;
            return desktop::status_item_available() ? Native : Unsupported;
        }
        default:
            return Unsupported;
    }
}

SupportLevel GtkBackend::support(std::uint8_t code) { return support_of(code); }

void GtkBackend::set_status_item_probe(std::function<bool()> probe) {
    // An empty function clears the probe instead of being stored.
    auto shared = probe ? std::make_shared<const std::function<bool()>>(std::move(probe)) : nullptr;
    std::lock_guard lock(status_probe().mutex);
    status_probe().probe = std::move(shared);
}
std::vector<std::uint8_t> GtkBackend::supported_formats() { return formats(); }

// ---- nodes and widgets ----

NativeView GtkBackend::create_widget(std::string_view kind, const Props& props, std::uint64_t node) {
    // A renderer without create, or whose create returns null, falls through to a label showing
    // the kind name, and the kind is noted once for the warning.
    if (const Renderer* r = renderer(kind); r && r->create) {
        if (GtkWidget* w = r->create(props, node)) return view_of(w);
    }
    note_placeholder(kind, "gtk");
    return view_of(gtk_label_new(std::string(kind).c_str()));
}

void GtkBackend::attach_child(const NativeView& parent, const NativeView& child, std::size_t index) {
    GtkWidget* p = widget_of(parent);
    GtkWidget* c = widget_of(child);
    if (!p || !c) return;
    // A dialog waiting for its first content is built around it now.
    if (auto r = windows::dialog_for_content(p); r && !r->dialog && !r->closed) windows::build_dialog(r);
    // Already a child of p: it stays where it is.
    if (gtk_widget_get_parent(c) == p) return;
    // A child under another parent is detached first, but only from a GtkFixed or a cell; under
    // any other parent the call stops and the child stays put.
    if (GtkWidget* old = gtk_widget_get_parent(c)) {
        if (GTK_IS_FIXED(old)) gtk_fixed_remove(GTK_FIXED(old), c);
        else if (KIV_IS_CELL(old)) cell::unparent_child(old, c);
        else return;
    }
    if (GTK_IS_FIXED(p)) {
        // Fixed children go in at 0, 0; place_child moves them afterwards.
        gtk_fixed_put(GTK_FIXED(p), c, 0, 0);
    } else if (KIV_IS_CELL(p)) {
        GtkWidget* sibling = gtk_widget_get_first_child(p);
        // Inserts before the index-th child; an index past the end leaves sibling null, which
        // appends. For example, index 1 with children A, B puts c between them.
        for (std::size_t i = 0; sibling && i < index; ++i) sibling = gtk_widget_get_next_sibling(sibling);
        gtk_widget_insert_before(c, p, sibling);
    } else if (GTK_IS_BOX(p)) {
        // A box ignores index and appends.
        gtk_box_append(GTK_BOX(p), c);
    }
}

void GtkBackend::remove_child(const NativeView& parent, const NativeView& child) {
    GtkWidget* p = widget_of(parent);
    GtkWidget* c = widget_of(child);
    if (!p || !c) return;
    // For fixed and box parents the parent is checked here; for a cell, removal is left to
    // cell::unparent_child.
    if (GTK_IS_FIXED(p) && gtk_widget_get_parent(c) == p) gtk_fixed_remove(GTK_FIXED(p), c);
    else if (KIV_IS_CELL(p)) cell::unparent_child(p, c);
    else if (GTK_IS_BOX(p) && gtk_widget_get_parent(c) == p) gtk_box_remove(GTK_BOX(p), c);
}

NativeDescription GtkBackend::describe_native(const NativeView& view) {
    NativeDescription d;
    GtkWidget* w = widget_of(view);
    if (!w) return d;
    // Bounds are in root coordinates and filled only when the widget has a root and GTK can
    // compute them; a label also adds its text.
    if (GtkRoot* root = gtk_widget_get_root(w)) {
        graphene_rect_t b;
        if (gtk_widget_compute_bounds(w, GTK_WIDGET(root), &b))
            d.bounds = core::Rect{b.origin.x, b.origin.y, b.size.width, b.size.height};
    }
    d.visible = gtk_widget_get_visible(w);
    d.mapped = gtk_widget_get_mapped(w);
    d.sensitive = gtk_widget_is_sensitive(w);
    d.drawable = gtk_widget_is_drawable(w);
    if (GTK_IS_LABEL(w)) d.texts.emplace_back(gtk_label_get_text(GTK_LABEL(w)));
    return d;
}

std::any GtkBackend::widget_record(const NativeView&) { return {}; }

// ---- layout ----

Size GtkBackend::measure_widget(const NativeView& view, std::string_view kind, const SizeProposal& p) {
    GtkWidget* w = widget_of(view);
    if (!w) return Size{0, 0};
    if (const Renderer* r = renderer(kind); r && r->measure) {
        // A renderer's measure may decline by returning no value, which falls back to GTK's
        // natural size.
        if (auto s = r->measure(w, p)) return *s;
    }
    int nw = 0, nh = 0;
    gtk_widget_measure(w, GTK_ORIENTATION_HORIZONTAL, -1, nullptr, &nw, nullptr, nullptr);
    // The height is measured for a width no smaller than the natural one, e.g. a proposal of 80
    // with a natural width of 120 is measured at 120; with no proposed width, -1 measures for any
    // width.
    const int for_width = p.width ? std::max(gtk_round(*p.width), nw) : -1;
    gtk_widget_measure(w, GTK_ORIENTATION_VERTICAL, for_width, nullptr, &nh, nullptr, nullptr);
    return Size{double(nw), double(nh)};
}

std::optional<double> GtkBackend::measure_baseline(const NativeView& view, std::string_view, double w, double) {
    GtkWidget* widget = widget_of(view);
    if (!widget) return std::nullopt;
    int baseline = -1;
    gtk_widget_measure(widget, GTK_ORIENTATION_VERTICAL, gtk_round(w), nullptr, nullptr, nullptr, &baseline);
    // GTK reports -1 when the widget has no baseline.
    if (baseline < 0) return std::nullopt;
    return double(baseline);
}

void GtkBackend::set_size_request(const NativeView& view, double w, double h) {
    if (GtkWidget* widget = widget_of(view)) {
        // Non-finite sizes never reach GTK; -1 keeps its meaning of "unset".
        auto px = [](double v) { return std::isfinite(v) ? std::max(-1, gtk_round(v)) : 0; };
        gtk_widget_set_size_request(widget, px(w), px(h));
    }
}

void GtkBackend::place_child(const NativeView& view, const Rect& rect, const std::optional<Transition>&) {
    GtkWidget* w = widget_of(view);
    if (!w) return;
    GtkWidget* parent = gtk_widget_get_parent(w);
    // Cell children keep their frame in the cell, and an allocation is queued only when not inside
    // the cell's width callback.
    if (parent && KIV_IS_CELL(parent)) {
        cell::set_frame(parent, w, rect);
        if (!cell::in_width_callback(parent)) gtk_widget_queue_allocate(parent);
        return;
    }
    // NaN or infinite rect values become 0 before reaching GTK.
    auto finite = [](double v) { return std::isfinite(v) ? v : 0.0; };
    if (parent && GTK_IS_FIXED(parent)) {
        const auto x = static_cast<float>(finite(rect.x)), y = static_cast<float>(finite(rect.y));
        // The position is stored as well, so apply_child_transform can rebuild the transform from
        // it.
        toolkit::set_child_position(w, x, y);
        gtk_fixed_move(GTK_FIXED(parent), w, x, y);
        // The anchor is a fraction of the size, so a transform follows every new frame.
        if (const core::MotionRecord t = toolkit::current_transform(w); !t.is_identity())
            toolkit::apply_child_transform(GTK_FIXED(parent), w, t, finite(rect.width), finite(rect.height));
    }
    // For every parent the request is at least 0, so -1, "unset", never results here.
    gtk_widget_set_size_request(w, std::max(0, gtk_round(finite(rect.width))), std::max(0, gtk_round(finite(rect.height))));
}

// The renderer goes first, while every record of the widget is still there to find.
void GtkBackend::release_widget(std::string_view kind, const NativeView& view) {
    GtkWidget* w = widget_of(view);
    if (!w) return;
    // Without a renderer, or without its release, nothing is released.
    if (const Renderer* r = renderer(kind); r && r->release) r->release(w);
}

void GtkBackend::remove_from_stack(NativeView view) {
    GtkWidget* w = widget_of(view);
    if (!w) return;
    // A window whose content this is closes for good: its records go, then the window.
    std::vector<std::pair<Ref<GtkWindow>, Ref<GtkWidget>>> closing;
    // Matching windows are moved out and erased before any is destroyed, so the loop over windows_
    // finishes first.
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (it->second.get() == w) {
            closing.push_back(std::move(*it));
            it = windows_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [window, content] : closing) {
        // The window's release hooks run before the window is destroyed.
        toolkit::run_release_hooks(widget_key(window.get()));
        gtk_window_destroy(window.get());
    }
    // A dialog goes with its content, without reporting a close.
    if (auto r = windows::dialog_for_content(w)) {
        // Marked closed first, so attach_child will no longer build it; any queued entry for the
        // same node is removed too.
        r->closed = true;
        const std::uint64_t node = r->node;
        std::erase_if(windows::pending_dialogs(), [node](const auto& d) { return d->node == node; });
        if (r->dialog) gtk_window_destroy(GTK_WINDOW(r->dialog.get()));
    }
    // The widget's own hooks run after any window and dialog built on it have gone.
    toolkit::run_release_hooks(widget_key(w));
    GtkWidget* parent = gtk_widget_get_parent(w);
    if (!parent) return;
    // Detached only from a view stack, fixed or cell; under any other parent it stays.
    if (ADW_IS_VIEW_STACK(parent)) adw_view_stack_remove(ADW_VIEW_STACK(parent), w);
    else if (GTK_IS_FIXED(parent)) gtk_fixed_remove(GTK_FIXED(parent), w);
    else if (KIV_IS_CELL(parent)) toolkit::unparent_widget(parent, w);
}

// ---- props and native adjustments ----

void GtkBackend::update_widget(const NativeView& view, std::string_view kind, const Props& props,
                               const std::optional<Transition>&) {
    // Without a renderer, or without its update, the new props change nothing.
    if (const Renderer* r = renderer(kind); r && r->update) r->update(widget_of(view), props);
}

void GtkBackend::redraw(const NativeView&, const std::vector<CanvasCommand>&, double, double) {}

std::optional<NativeView> GtkBackend::set_selectable(const NativeView&, bool) { return std::nullopt; }
std::optional<NativeView> GtkBackend::set_entry_options(const NativeView&, const EntryOptions&) { return std::nullopt; }
void GtkBackend::set_cursor(const NativeView& view, Cursor cursor) {
    // An empty name passes null, which returns the widget to its default cursor.
    if (GtkWidget* w = widget_of(view)) gtk_widget_set_cursor_from_name(w, cursor.name.empty() ? nullptr : cursor.name.c_str());
}
void GtkBackend::window_drag_region(const NativeView&, std::uint8_t) {}
bool GtkBackend::toggle_split_pane(const NativeView&) { return false; }
void GtkBackend::on_edge_overshot(const NativeView&, std::uint64_t) {}
void GtkBackend::set_native_visible(const NativeView& view, bool visible) {
    if (GtkWidget* w = widget_of(view)) gtk_widget_set_visible(w, visible);
}
void GtkBackend::make_drag_source(const NativeView&, DragPayloadProvider) {}
void GtkBackend::make_drop_target(const NativeView&, DropTargetDescription) {}
void GtkBackend::add_style_class(const NativeView& view, std::string_view css_class) {
    if (GtkWidget* w = widget_of(view)) gtk_widget_add_css_class(w, std::string(css_class).c_str());
}

// ---- accessibility ----

void GtkBackend::set_accessible_identity(const NativeView&, const Semantics&) {}
void GtkBackend::announce(std::string_view, std::uint8_t) {}

// ---- appearance and application services ----

bool GtkBackend::is_dark() { return adw_style_manager_get_dark(adw_style_manager_get_default()); }

bool GtkBackend::reduce_motion() {
    GtkSettings* s = gtk_settings_get_default();
    if (!s) return false;
    gboolean animations = TRUE;
    // Reduced motion is the inverse of GTK's animation setting; with no settings object, motion is
    // not reduced.
    g_object_get(s, "gtk-enable-animations", &animations, nullptr);
    return !animations;
}

void GtkBackend::set_color_scheme(std::uint8_t scheme) {
    // Values above 4 become 0, e.g. 7 → 0; smaller values pass straight through as an
    // AdwColorScheme.
    adw_style_manager_set_color_scheme(adw_style_manager_get_default(), static_cast<AdwColorScheme>(scheme <= 4 ? scheme : 0));
}

void GtkBackend::present_alert(std::uint64_t, const DialogDescription&) {}
void GtkBackend::withdraw_dialog(std::uint64_t) {}

// ---- capture, images, export, text ----

PngResult GtkBackend::capture_window() {
    GtkWindow* w = main_window();
    if (!w) return std::unexpected(std::string("no main window"));
    return toolkit::capture_window_png(w);
}
// Root capture is the main-window capture; without a main window, both return an error string.
PngResult GtkBackend::capture_root() { return capture_window(); }
PngResult GtkBackend::capture_dialog(const NativeView&) { return std::unexpected(std::string("no dialog")); }
std::expected<void, std::string> GtkBackend::after_paint(const std::optional<NativeView>&, std::uint32_t) {
    return std::unexpected(std::string("unsupported"));
}
void GtkBackend::texture_pixels(std::uint64_t, std::uint64_t, std::vector<std::uint8_t>) {}
void GtkBackend::encode_image(std::uint64_t, std::uint64_t, const EncodeRequest&) {}
void GtkBackend::release_image(std::uint64_t) {}
void GtkBackend::render_to_image(std::uint64_t, const Drawing&, Size) {}
void GtkBackend::export_pdf(std::uint64_t, const std::vector<PdfPage>&, const PdfMetadata&) {}
std::vector<std::string> GtkBackend::font_families() { return {}; }
Size GtkBackend::text_size(std::string_view, const TextStyle&, std::optional<double>) { return Size{0, 0}; }

// ---- input, menus, toolbars, scrolling ----

void GtkBackend::attach_canvas_gestures(const NativeView&, std::uint64_t, std::uint8_t) {}
void GtkBackend::focus(const NativeView& view, std::uint64_t, bool focused) {
    // Focus is only ever grabbed; a false `focused` leaves focus where it is.
    if (GtkWidget* w = widget_of(view); w && focused) gtk_widget_grab_focus(w);
}
void GtkBackend::set_focusable(const NativeView& view, std::uint64_t, bool focusable) {
    if (GtkWidget* w = widget_of(view)) gtk_widget_set_focusable(w, focusable);
}
void GtkBackend::set_menu_bar(const std::vector<MenuItem>&) {}
void GtkBackend::context_menu(const NativeView&, std::uint64_t, const std::vector<MenuItem>&) {}
void GtkBackend::context_menu_fn(const NativeView&, std::uint64_t, MenuFunction) {}
bool GtkBackend::set_toolbar(const NativeView&, const std::vector<ToolbarOp>&) { return false; }
void GtkBackend::update_toolbar_item(const NativeView&, const ToolbarItemChange&) {}
void GtkBackend::scroll_to(const NativeView&, const Rect&, bool) {}
void GtkBackend::set_list_driver(const NativeView&, std::shared_ptr<const core::NativeListDriver>) {}
void GtkBackend::list_command(const NativeView&, std::uint8_t, const std::vector<std::uint64_t>&) {}

}  // namespace kiv::gtk

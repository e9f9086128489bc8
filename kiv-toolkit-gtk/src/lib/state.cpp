/*
 * Keeps the toolkit's per-thread state: the event sink in a BorrowCell, and a Spine with the last
 * active window, the app-active and held flags and the list of covers. It also keeps the lists of
 * release hooks and entry probes. Events leave through emit_event, which copies the sink out of
 * the cell before calling it. run_release_hooks passes a released widget key to every hook; the
 * Spine adds its own hook on first use, and that hook takes a released cover out of the list.
 * registered_entries adds the cover count to every probe's count.
 */
#include "kiv/gtk/state.hpp"

#include <algorithm>
#include <tuple>

#include "kiv/base/borrow_cell.hpp"
#include "lib/registry.hpp"

namespace kiv::gtk::toolkit {

namespace {

// `covers` runs from oldest to newest, so its back is the topmost cover, which is the one Escape
// looks at.
struct Spine {
    EventSink sink;
    WeakRef<GtkWindow> last_active;
    bool app_active = false;
    bool held = false;
    std::vector<CoverEntry> covers;
};

kiv::BorrowCell<EventSink>& sink_cell() {
    thread_local kiv::BorrowCell<EventSink> cell("kiv-toolkit-gtk: event sink already borrowed", std::in_place);
    return cell;
}

using Hook = std::shared_ptr<const std::function<void(std::uint64_t)>>;
std::vector<Hook>& hooks() {
    thread_local std::vector<Hook> list;
    return list;
}

std::vector<std::function<std::size_t()>>& probes() {
    thread_local std::vector<std::function<std::size_t()>> list;
    return list;
}

// The flag is set before the push, so the hook is installed once per thread, at the first spine()
// call.
Spine& spine() {
    thread_local Spine s;
    thread_local bool hooked = false;
    if (!hooked) {
        hooked = true;
        // A released cover leaves the cover list too, so the list never holds a widget
        // the tree has let go.
        hooks().push_back(std::make_shared<const std::function<void(std::uint64_t)>>([](std::uint64_t key) {
            // Matched by widget key rather than pointer, because the hook gets only the key of the
            // released widget.
            std::vector<CoverEntry> gone;
            auto& list = spine().covers;
            for (auto it = list.begin(); it != list.end();) {
                if (widget_key(it->widget.get()) == key) {
                    gone.push_back(std::move(*it));
                    it = list.erase(it);
                } else {
                    ++it;
                }
            }
            // `gone` drops its references here, after the list is consistent again.
        }));
    }
    return s;
}

}  // namespace

// The old sink is moved out inside the borrow and destroyed after with() returns, so its
// destructor runs while the cell is free.
void set_event_sink(EventSink sink) {
    EventSink previous;
    sink_cell().with([&](EventSink& s) {
        previous = std::move(s);
        s = std::move(sink);
    });
    // `previous` is dropped here, outside the borrow.
}

void emit_event(std::uint64_t node, core::BackendEvent event) {
    // The sink pointer is copied out and called outside the borrow, so a sink may emit events or
    // install another sink while it runs. A null sink or an empty function drops the event.
    EventSink sink = sink_cell().with([](EventSink& s) { return s; });
    if (sink && *sink) (*sink)(node, std::move(event));
}

std::vector<CoverEntry>& covers() { return spine().covers; }

void add_cover(GtkWidget* cover, std::uint64_t node) {
    // Removing first means the cover is never listed twice, and adding it again moves it to the
    // top.
    remove_cover(cover);
    spine().covers.push_back(CoverEntry{Ref<GtkWidget>::take(cover), node});
}

void remove_cover(GtkWidget* cover) {
    // Removed entries are moved into `gone`, so their references are dropped only after the erase
    // loop ends and the list is consistent again.
    std::vector<CoverEntry> gone;
    auto& list = spine().covers;
    for (auto it = list.begin(); it != list.end();) {
        if (it->widget.get() == cover) {
            gone.push_back(std::move(*it));
            it = list.erase(it);
        } else {
            ++it;
        }
    }
}
Ref<GtkWindow> last_active_window() { return spine().last_active.lock(); }
void set_last_active_window(GtkWindow* window) { spine().last_active.set(window); }
bool app_active() { return spine().app_active; }
void set_app_active(bool active) { spine().app_active = active; }

bool held() { return spine().held; }
void set_held(bool h) { spine().held = h; }

// Arrow keyvals are named whatever the modifiers. Digits are named only when none of the modifier
// bits in the mask is set, and the strings returned are static.
std::optional<const char*> key_name(std::uint32_t keyval, std::uint32_t modifiers) {
    switch (keyval) {
        case 0xff51: case 0xff96: return "ArrowLeft";
        case 0xff52: case 0xff97: return "ArrowUp";
        case 0xff53: case 0xff98: return "ArrowRight";
        case 0xff54: case 0xff99: return "ArrowDown";
        default: break;
    }
    if ((modifiers & 0x1400000cu) != 0) return std::nullopt;
    static constexpr const char* kDigits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    const gunichar c = gdk_keyval_to_unicode(keyval);
    if (c >= '0' && c <= '9') return kDigits[c - '0'];
    return std::nullopt;
}

// Sets the CHECKED flag together with the accessible pressed state. Turning it off does nothing
// unless CHECKED is currently set, so no needless accessible update is sent.
void set_state_flag(GtkWidget* widget, bool on) {
    if (!widget) return;
    if (on) {
        gtk_widget_set_state_flags(widget, GTK_STATE_FLAG_CHECKED, FALSE);
        gtk_accessible_update_state(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_STATE_PRESSED, GTK_ACCESSIBLE_TRISTATE_TRUE, -1);
        return;
    }
    if ((gtk_widget_get_state_flags(widget) & GTK_STATE_FLAG_CHECKED) == 0) return;
    gtk_widget_unset_state_flags(widget, GTK_STATE_FLAG_CHECKED);
    gtk_accessible_update_state(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_STATE_PRESSED, GTK_ACCESSIBLE_TRISTATE_FALSE, -1);
}

// Reports a size to each child of a registered sidebar host. The sidebar uses its allocated width
// when shown and allocated, otherwise the stored width. For example, width 800 with a shown
// 250-wide sidebar reserves 251, so the content child gets 549 and a slot child gets 250. Nothing
// is sent until the host has a positive width and height.
void emit_widget_size(GtkWidget* host) {
    if (!host) return;
    auto entry = registry::tables().sidebar_hosts.get(widget_key(host));
    if (!entry || !*entry) return;
    const int width = gtk_widget_get_width(host), height = gtk_widget_get_height(host);
    if (width <= 0 || height <= 0) return;
    const SidebarHostEntry& e = **entry;
    double side = e.sidebar_width;
    if (e.shown && e.sidebar && gtk_widget_get_width(e.sidebar.get()) > 0) side = gtk_widget_get_width(e.sidebar.get());
    const double reserve = e.shown ? 1 + side : 0;
    const double content = std::max(0.0, width - reserve);
    std::vector<std::tuple<std::uint64_t, double, double>> sizes;
    for (const auto& c : e.children) sizes.emplace_back(c.node, c.slot != 0 ? side : content, double(height));
    // The sizes are gathered first and the entry is released before any event goes out, so
    // handlers run without this reference held.
    entry.reset();
    for (const auto& [node, w, h] : sizes) emit_event(node, core::BackendEvent::resized(w, h));
}

void push_hook(Hook hook) { hooks().push_back(std::move(hook)); }

void push_probe(std::function<std::size_t()> probe) { probes().push_back(std::move(probe)); }

// Covers are counted here directly, and every registered probe adds its own count.
std::size_t registered_entries() {
    std::size_t n = spine().covers.size();
    for (const auto& p : probes()) n += p();
    return n;
}

void run_release_hooks(std::uint64_t key) {
    // A copy, so a hook may install a new registry while the hooks run.
    std::vector<Hook> copy = hooks();
    for (const Hook& h : copy) (*h)(key);
}

}  // namespace kiv::gtk::toolkit

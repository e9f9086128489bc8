/*
 * Defines KivCell, a GtkWidget that places its children at frames stored per child, with callbacks
 * for width changes, height measurement and resizing. Each instance owns a heap CellState from
 * init to finalize. Every callback slot has a borrow flag, and reading or replacing a slot while
 * it is borrowed panics, so a callback cannot swap itself out mid-run. A fill cell reports zero
 * size and stretches every child to its allocation. Otherwise the cell takes its height from the
 * measure callback or its lowest frame, and places each child at its frame, never smaller than the
 * child's minimum.
 */
#include "kiv/gtk/kiv_cell.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>

#include "kiv/base/number_text.hpp"
#include "kiv/base/panic.hpp"
#include "kiv/gtk/backend.hpp"
#include "kiv/gtk/bridge.hpp"
#include "kiv/gtk/state.hpp"

namespace {

constexpr const char* kBorrowed = "kiv-toolkit-gtk: KivCell callback already borrowed";

// A value with a flag that is raised while its callback is running.
template <class T>
struct Slot {
    T value{};
    bool borrowed = false;
};

// Returns a copy, so callers can iterate or call without keeping the slot itself borrowed.
template <class T>
T copy_out(Slot<T>& s) {
    if (s.borrowed) kiv::panic(kBorrowed);
    return s.value;
}

template <class T>
void replace(Slot<T>& s, T v) {
    if (s.borrowed) kiv::panic(kBorrowed);
    // The previous value lives on in `old` until return, so its destructor runs only after the
    // slot already holds the new value.
    T old = std::move(s.value);
    s.value = std::move(v);
}

void on_child_finalized(gpointer data, GObject* child);

struct CellState {
    Slot<kiv::gtk::cell::WidthCallback> width_callback;
    Slot<kiv::gtk::cell::MeasureCallback> measure_callback;
    Slot<std::unordered_map<GtkWidget*, kiv::core::Rect>> frames;
    Slot<kiv::gtk::cell::ResizeHandler> resize_handler;
    // The width last reported to width_callback; an equal width is not reported again.
    int last_width = 0;
    // True only while width_callback runs; readable through in_width_callback().
    bool in_width_callback = false;
    bool fill = false;

    // Frames are keyed by the child's address: a child that is finalised takes its
    // frame with it, so a new widget at a reused address never lands on a stale frame.
    void watch(GtkWidget* child) { g_object_weak_ref(G_OBJECT(child), on_child_finalized, this); }
    // The destructor drops the weak references of children still framed, so none can call back
    // into freed state.
    void unwatch(GtkWidget* child) { g_object_weak_unref(G_OBJECT(child), on_child_finalized, this); }
    ~CellState() {
        for (const auto& [child, frame] : frames.value) unwatch(child);
    }
};

// Weak-reference callback: removes a finalised child's frame.
void on_child_finalized(gpointer data, GObject* child) {
    auto* s = static_cast<CellState*>(data);
    // The map is never held borrowed across a call out, so erasing is safe here.
    s->frames.value.erase(reinterpret_cast<GtkWidget*>(child));
}

}  // namespace

struct _KivCell {
    GtkWidget parent_instance;
    // Owned; created in kiv_cell_init and deleted in kiv_cell_finalize.
    CellState* state;
};

G_DEFINE_FINAL_TYPE(KivCell, kiv_cell, GTK_TYPE_WIDGET)

namespace {

// Precondition: `w` is a KivCell between init and finalize.
CellState& state_of(GtkWidget* w) { return *KIV_CELL(w)->state; }

// Rounds up to whole pixels, saturating at the int range; 10.2 gives 11.
int ceil_px(double v) { return kiv::base::saturating_cast<int>(std::ceil(v)); }

void kiv_cell_measure(GtkWidget* widget, GtkOrientation orientation, int, int* minimum, int* natural,
                      int* minimum_baseline, int* natural_baseline) {
    *minimum = *natural = 0;
    *minimum_baseline = *natural_baseline = -1;
    CellState& s = state_of(widget);
    // Width is always reported as 0, and fill cells report 0 in both orientations.
    if (orientation == GTK_ORIENTATION_HORIZONTAL || s.fill) return;
    int size = 0;
    kiv::gtk::toolkit::guarded([&] {
        if (auto cb = copy_out(s.measure_callback)) {
            s.measure_callback.borrowed = true;
            double h = 0;
            try {
                h = (*cb)(widget);
            } catch (...) {
                // The borrow flag is lowered before rethrowing, so an exception does not leave the
                // slot locked.
                s.measure_callback.borrowed = false;
                throw;
            }
            s.measure_callback.borrowed = false;
            // A positive callback height wins. Otherwise the height is the lowest frame bottom,
            // e.g. frames at y 10 h 30 and y 50 h 20.5 give ceil(70.5) = 71.
            if (h > 0) {
                size = ceil_px(h);
                return;
            }
        }
        for (const auto& [child, f] : copy_out(s.frames)) {
            (void)child;
            const double bottom = f.y + f.height;
            if (bottom > 0) size = std::max(size, ceil_px(bottom));
        }
    });
    *minimum = *natural = size;
}

void kiv_cell_size_allocate(GtkWidget* widget, int width, int height, int) {
    CellState& s = state_of(widget);
    kiv::gtk::toolkit::guarded([&] {
        if (s.fill) {
            if (auto handler = copy_out(s.resize_handler)) {
                // Replacing the handler while it runs is a programming error (see replace()).
                s.resize_handler.borrowed = true;
                struct Lower {
                    bool& flag;
                    // Lowers the flag on every exit from the scope, including an exception from
                    // the handler.
                    ~Lower() { flag = false; }
                } lower{s.resize_handler.borrowed};
                (*handler)(width, height);
            }
            for (GtkWidget* c = gtk_widget_get_first_child(widget); c; c = gtk_widget_get_next_sibling(c)) {
                int mw = 0, mh = 0;
                gtk_widget_measure(c, GTK_ORIENTATION_HORIZONTAL, -1, &mw, nullptr, nullptr, nullptr);
                gtk_widget_measure(c, GTK_ORIENTATION_VERTICAL, -1, &mh, nullptr, nullptr, nullptr);
                // Every child gets the whole allocation, or its own minimum when that is larger.
                gtk_widget_allocate(c, std::max(width, mw), std::max(height, mh), -1, nullptr);
            }
            return;
        }
        // Only positive widths that differ from last_width reach the callback; last_width is
        // recorded before the call.
        if (width > 0 && width != s.last_width) {
            if (auto cb = copy_out(s.width_callback)) {
                s.last_width = width;
                s.in_width_callback = true;
                s.width_callback.borrowed = true;
                struct Lower {
                    CellState& s;
                    ~Lower() {
                        s.in_width_callback = false;
                        s.width_callback.borrowed = false;
                    }
                } lower{s};
                (*cb)(widget, static_cast<double>(width));
            }
        }
        // Laid out from a copy: placements made meanwhile count at the next allocation.
        const auto frames = copy_out(s.frames);
        // A child without a frame sits at the origin with a zero frame, enlarged to its minimum
        // size.
        for (GtkWidget* c = gtk_widget_get_first_child(widget); c; c = gtk_widget_get_next_sibling(c)) {
            kiv::core::Rect f{};
            if (auto it = frames.find(c); it != frames.end()) f = it->second;
            int mw = 0, mh = 0;
            gtk_widget_measure(c, GTK_ORIENTATION_HORIZONTAL, -1, &mw, nullptr, nullptr, nullptr);
            gtk_widget_measure(c, GTK_ORIENTATION_VERTICAL, -1, &mh, nullptr, nullptr, nullptr);
            // A position that is no finite number places the child at the origin rather
            // than handing GTK a transform it cannot use.
            auto coordinate = [](double v) {
                // Infinite or NaN values, and values outside float range, become 0.
                if (!std::isfinite(v) || std::fabs(v) > std::numeric_limits<float>::max()) return 0.f;
                return static_cast<float>(v);
            };
            graphene_point_t p = GRAPHENE_POINT_INIT(coordinate(f.x), coordinate(f.y));
            // gtk_widget_allocate takes ownership of this transform.
            GskTransform* t = gsk_transform_translate(nullptr, &p);
            gtk_widget_allocate(c, std::max(kiv::gtk::gtk_round(f.width), mw),
                                std::max(kiv::gtk::gtk_round(f.height), mh), -1, t);
        }
    });
}

void kiv_cell_dispose(GObject* object) {
    GtkWidget* w = GTK_WIDGET(object);
    while (GtkWidget* c = gtk_widget_get_first_child(w)) gtk_widget_unparent(c);
    G_OBJECT_CLASS(kiv_cell_parent_class)->dispose(object);
}

void kiv_cell_finalize(GObject* object) {
    // Deleting the state also drops the weak references of children still framed.
    delete KIV_CELL(object)->state;
    KIV_CELL(object)->state = nullptr;
    G_OBJECT_CLASS(kiv_cell_parent_class)->finalize(object);
}

}  // namespace

static void kiv_cell_class_init(KivCellClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    object_class->dispose = kiv_cell_dispose;
    object_class->finalize = kiv_cell_finalize;
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    widget_class->measure = kiv_cell_measure;
    widget_class->size_allocate = kiv_cell_size_allocate;
}

static void kiv_cell_init(KivCell* self) { self->state = new CellState(); }

namespace kiv::gtk::cell {

// Returns a new KivCell with default state: not fill, no callbacks, no frames.
GtkWidget* create() { return GTK_WIDGET(g_object_new(KIV_TYPE_CELL, nullptr)); }

void set_width_callback(GtkWidget* c, WidthCallback callback) {
    replace(state_of(c).width_callback, std::move(callback));
}
void set_measure_callback(GtkWidget* c, MeasureCallback callback) {
    replace(state_of(c).measure_callback, std::move(callback));
}
void set_resize_handler(GtkWidget* c, ResizeHandler handler) {
    replace(state_of(c).resize_handler, std::move(handler));
}
void set_fill(GtkWidget* c, bool fill) {
    state_of(c).fill = fill;
    // Queues a resize because fill changes both measurement and allocation.
    gtk_widget_queue_resize(c);
}

void set_frame(GtkWidget* c, GtkWidget* child, const core::Rect& frame) {
    CellState& s = state_of(c);
    auto& frames = s.frames;
    if (frames.borrowed) kiv::panic(kBorrowed);
    // Replaces an existing frame; a child is watched only on first insertion, so each child holds
    // one weak reference. No resize is queued, so the frame takes effect at the next allocation.
    auto [it, inserted] = frames.value.insert_or_assign(child, frame);
    (void)it;
    if (inserted) s.watch(child);
}

// Returns nothing for a child that has no frame.
std::optional<core::Rect> frame_of(GtkWidget* c, GtkWidget* child) {
    auto frames = copy_out(state_of(c).frames);
    if (auto it = frames.find(child); it != frames.end()) return it->second;
    return std::nullopt;
}

void unparent_child(GtkWidget* c, GtkWidget* child) {
    CellState& s = state_of(c);
    auto& frames = s.frames;
    if (frames.borrowed) kiv::panic(kBorrowed);
    // Drops the frame and its weak reference; the child is unparented only if `c` is its parent.
    if (frames.value.erase(child) != 0) s.unwatch(child);
    if (gtk_widget_get_parent(child) == c) gtk_widget_unparent(child);
}

bool in_width_callback(GtkWidget* c) { return state_of(c).in_width_callback; }

// Reads the map without the borrow check.
std::size_t frame_count(GtkWidget* c) { return state_of(c).frames.value.size(); }

// Emits every positive size, repeats included.
ResizeHandler on_every_resize(std::uint64_t node) {
    return std::make_shared<const std::function<void(int, int)>>([node](int w, int h) {
        if (w > 0 && h > 0) toolkit::emit_event(node, core::BackendEvent::resized(w, h));
    });
}

namespace {
ResizeHandler on_change(std::uint64_t node, core::BackendEvent (*make)(double, double)) {
    // Shared by all copies of the handler; the starting (0, 0) means the first positive size
    // always emits.
    auto last = std::make_shared<std::pair<int, int>>(0, 0);
    return std::make_shared<const std::function<void(int, int)>>([node, last, make](int w, int h) {
        if (w <= 0 || h <= 0) return;
        if (*last == std::make_pair(w, h)) return;
        *last = {w, h};
        toolkit::emit_event(node, make(w, h));
    });
}
}  // namespace

// Emits resized events only when the size changes.
ResizeHandler on_changed_resize(std::uint64_t node) { return on_change(node, &core::BackendEvent::resized); }
// Same as on_changed_resize, but emits window_resized events.
ResizeHandler on_window_resized(std::uint64_t node) { return on_change(node, &core::BackendEvent::window_resized); }

}  // namespace kiv::gtk::cell

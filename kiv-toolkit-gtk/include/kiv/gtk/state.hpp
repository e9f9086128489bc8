#pragma once
// Toolkit state of the main thread: the event sink and the spine's tables, and the
// native control registry (side tables keyed by widget, cleaned by release hooks and
// when the widget is finalised).
#include <gtk/gtk.h>

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kiv/base/panic.hpp"
#include "kiv/core/event.hpp"
#include "kiv/gtk/ref.hpp"

namespace kiv::gtk {

inline constexpr std::uint64_t kNoNode = ~std::uint64_t{0};

using EventSink = std::shared_ptr<const std::function<void(std::uint64_t, core::BackendEvent)>>;

// A widget's key: its address as a number.
inline std::uint64_t widget_key(const void* widget) noexcept {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(widget));
}

}  // namespace kiv::gtk

namespace kiv::gtk::toolkit {

// Replaces (and drops) the installed sink.
void set_event_sink(EventSink sink);
// Hands the event to the installed sink outside any borrow; dropped without a sink.
void emit_event(std::uint64_t node, core::BackendEvent event);

// Spine tables.
struct CoverEntry {
    Ref<GtkWidget> widget;
    std::uint64_t node = kNoNode;
};
std::vector<CoverEntry>& covers();
// Appends a presented cover (the most recent last); a cover already listed moves to the end.
void add_cover(GtkWidget* cover, std::uint64_t node);
// Takes the cover out of the list (nothing when it is not listed).
void remove_cover(GtkWidget* cover);
Ref<GtkWindow> last_active_window();
void set_last_active_window(GtkWindow* window);
bool app_active();
// Whether the application is held (the main window's close then only reports).
bool held();
void set_held(bool held);
void set_app_active(bool active);

// The framework's name of a key: arrows (keypad ones too) whatever the modifiers; with
// Control, Alt, Super or Meta held nothing else; otherwise the digits "0" to "9".
std::optional<const char*> key_name(std::uint32_t keyval, std::uint32_t modifiers);
// Mirrors a piece's checked state: GTK's checked flag and the accessible pressed state
// (turning it off touches neither unless the flag was set).
void set_state_flag(GtkWidget* widget, bool on);

// A sidebar host: its children (node id, pane slot: 0 content, any other value the
// sidebar, widget), the sidebar pane, the configured sidebar width and whether it shows.
struct SidebarHostEntry {
    struct Child {
        std::uint64_t node = 0;
        std::uint8_t slot = 0;
        Ref<GtkWidget> widget;
    };
    std::vector<Child> children;
    WeakRef<GtkWidget> host;
    Ref<GtkWidget> sidebar;
    double sidebar_width = 0;
    bool shown = false;
};
// Sends each child of a registered sidebar host its size from the host's current size:
// sidebar children the sidebar width, content children what is left after the sidebar
// and its one-point divider; nothing while the host has no positive size.
void emit_widget_size(GtkWidget* host);

// Release hooks: every registry forgets the widget's entry.
void push_hook(std::shared_ptr<const std::function<void(std::uint64_t)>> hook);
void run_release_hooks(std::uint64_t key);
// Every registry of the thread also registers a reader of its entry count, so a check can
// see that released widgets left nothing behind anywhere.
void push_probe(std::function<std::size_t()> probe);
// Entries held for widgets on this thread: every registry and the cover list.
std::size_t registered_entries();

}  // namespace kiv::gtk::toolkit

namespace kiv::gtk {

// A per-thread side table from widget key to an entry. An entry also leaves the table
// when its widget is finalised, so a new widget at a reused address starts clean.
template <class E>
class NativeRegistry {
public:
    using OnRemove = std::shared_ptr<const std::function<void(E)>>;

    // `also_when_finalised`: a finalised widget's entry goes to on_remove too, for
    // removal callbacks that never touch the widget itself.
    static NativeRegistry install(OnRemove on_remove = nullptr, bool also_when_finalised = false) {
        NativeRegistry r;
        r.map_ = std::make_shared<Map>();
        r.on_remove_ = on_remove;
        if (also_when_finalised) r.map_->finalise_remove = on_remove;
        auto map = r.map_;
        toolkit::push_hook(std::make_shared<const std::function<void(std::uint64_t)>>(
            [map, on_remove](std::uint64_t key) { dispatch(map, on_remove, key); }));
        toolkit::push_probe([weak = std::weak_ptr<Map>(map)]() -> std::size_t {
            auto m = weak.lock();
            return m ? m->live_count() : 0;
        });
        return r;
    }

    // Inserts for a live widget; the previous entry is handed back, not to on_remove.
    std::optional<E> insert(GObject* widget, E entry) {
        const std::uint64_t key = widget_key(widget);
        std::optional<E> previous;
        std::optional<E> stale;
        {
            Borrow b(*map_);
            auto it = map_->entries.find(key);
            if (it != map_->entries.end() && it->second.dead) {
                // Left by a widget finalised while the table was in use: not this widget's.
                stale = std::move(it->second.entry);
                map_->entries.erase(it);
                it = map_->entries.end();
            }
            if (it != map_->entries.end()) {
                if (it->second.watched != widget) {
                    unwatch(it->second);
                    it->second.watched = widget;
                    watch(map_, it->second, key, widget);
                }
                previous = std::move(it->second.entry);
                it->second.entry = std::move(entry);
            } else {
                auto& slot = map_->entries[key];
                slot.entry = std::move(entry);
                slot.watched = widget;
                watch(map_, slot, key, widget);
            }
        }
        finalised(map_, std::move(stale));
        return previous;
    }
    std::optional<E> remove(std::uint64_t key) {
        std::optional<E> out = take(map_, key);
        if (out && on_remove_) {
            (*on_remove_)(std::move(*out));
            return std::nullopt;
        }
        return out;
    }
    // Readers share the table: a lookup inside for_each is fine; a change is not.
    bool contains(std::uint64_t key) const {
        Shared b(*map_);
        auto it = map_->entries.find(key);
        return it != map_->entries.end() && !it->second.dead;
    }
    std::optional<E> get(std::uint64_t key) const {
        Shared b(*map_);
        auto it = map_->entries.find(key);
        if (it == map_->entries.end() || it->second.dead) return std::nullopt;
        return it->second.entry;
    }
    template <class F>
    auto with_mut(std::uint64_t key, F&& f) -> std::optional<std::invoke_result_t<F, E&>> {
        Borrow b(*map_);
        auto it = map_->entries.find(key);
        if (it == map_->entries.end() || it->second.dead) return std::nullopt;
        return std::forward<F>(f)(it->second.entry);
    }
    template <class F>
    void for_each(F&& f) const {
        Shared b(*map_);
        for (auto& [k, slot] : map_->entries)
            if (!slot.dead) f(slot.entry);
    }
    std::size_t size() const { return map_->live_count(); }

private:
    struct Slot;
    struct Map;
    // Data of one weak reference: the table and the key it cleans.
    struct Watch {
        std::weak_ptr<Map> map;
        std::uint64_t key;
    };
    struct Slot {
        E entry;
        GObject* watched = nullptr;
        Watch* watch = nullptr;
        bool dead = false;  // its widget was finalised while the table was in use
    };
    struct Map {
        std::unordered_map<std::uint64_t, Slot> entries;
        bool writing = false;
        int readers = 0;
        OnRemove finalise_remove;
        bool busy() const { return writing || readers > 0; }
        std::size_t live_count() const {
            std::size_t n = 0;
            for (const auto& [k, slot] : entries) n += slot.dead ? 0 : 1;
            return n;
        }
    };
    struct Borrow {
        Map& m;
        explicit Borrow(Map& map) : m(map) {
            if (m.busy()) kiv::panic("kiv-toolkit-gtk: native registry already borrowed");
            m.writing = true;
        }
        ~Borrow() { m.writing = false; }
    };
    struct Shared {
        Map& m;
        explicit Shared(Map& map) : m(map) {
            if (m.writing) kiv::panic("kiv-toolkit-gtk: native registry already borrowed");
            ++m.readers;
        }
        ~Shared() { --m.readers; }
    };
    static void finalised(const std::shared_ptr<Map>& map, std::optional<E> gone) {
        if (gone && map->finalise_remove) (*map->finalise_remove)(std::move(*gone));
    }

    static void watch(const std::shared_ptr<Map>& map, Slot& slot, std::uint64_t key, GObject* widget) {
        slot.watch = nullptr;
        if (widget == nullptr) return;
        slot.watch = new Watch{std::weak_ptr<Map>(map), key};
        g_object_weak_ref(widget, &NativeRegistry::on_finalized, slot.watch);
    }
    static void unwatch(Slot& slot) {
        if (slot.watch && slot.watched) {
            g_object_weak_unref(slot.watched, &NativeRegistry::on_finalized, slot.watch);
            delete slot.watch;
        }
        slot.watch = nullptr;
    }
    // The widget is gone: its entry is dropped (handed to on_remove only where the
    // registry says its callback never acts on the widget).
    static void on_finalized(gpointer data, GObject*) {
        auto* w = static_cast<Watch*>(data);
        std::optional<E> gone;
        OnRemove callback;
        if (auto map = w->map.lock()) {
            Map& m = *map;
            auto it = m.entries.find(w->key);
            if (it != m.entries.end() && it->second.watch == w) {
                it->second.watch = nullptr;
                it->second.watched = nullptr;
                // Finalised while the table is in use: the entry is marked dead (no reader
                // sees it again) and goes when its key is next written.
                if (m.busy()) {
                    it->second.dead = true;
                } else {
                    gone = std::move(it->second.entry);
                    m.entries.erase(it);
                    callback = m.finalise_remove;
                }
            }
        }
        delete w;
        if (gone && callback) (*callback)(std::move(*gone));
    }
    // The entry of `key`, out of the table. A dead entry is no widget's any more: it is
    // handed to the finalisation callback here and never reaches on_remove.
    static std::optional<E> take(const std::shared_ptr<Map>& map, std::uint64_t key) {
        std::optional<E> out;
        std::optional<E> stale;
        {
            Borrow b(*map);
            auto it = map->entries.find(key);
            if (it == map->entries.end()) return out;
            unwatch(it->second);
            (it->second.dead ? stale : out) = std::move(it->second.entry);
            map->entries.erase(it);
        }
        finalised(map, std::move(stale));
        return out;
    }
    static void dispatch(const std::shared_ptr<Map>& map, const OnRemove& on_remove, std::uint64_t key) {
        std::optional<E> out = take(map, key);
        if (out && on_remove) (*on_remove)(std::move(*out));
    }

    std::shared_ptr<Map> map_;
    OnRemove on_remove_;
};

}  // namespace kiv::gtk

/*
 * Keeps the per-thread list of windows (native, deferred and cover hosts) and drives their
 * lifecycle. insert_entry adds an entry together with a state signal whose effect sends app-made
 * state changes to the native window. WindowHandler feeds backend resize, close, activation and
 * state events back into the list. close_window marks an entry closing and asks its host to close;
 * window_closed removes the entry, saves its frame and tears down its nodes, and it ends the app
 * when the last non-dialog window goes unless something keeps it running. changed_trigger is
 * notified after list changes.
 */
#include <algorithm>
#include <cstdint>

#include "kiv/base/log.hpp"
#include "kiv/core/ambient.hpp"
#include "kiv/core/appearance.hpp"
#include "kiv/core/frame.hpp"
#include "kiv/core/lifecycle.hpp"
#include "kiv/core/menu.hpp"
#include "kiv/core/toolbar.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/core/windows.hpp"
#include "kiv/reactive/effect.hpp"
#include "kiv/reactive/hooks.hpp"
#include "kiv/reactive/runtime.hpp"
#include "windows/window_parts.hpp"

namespace kiv::core {

namespace {

// One slot per thread, released at thread exit; the state byte turns 2 first so late
// callers get a clean fatal error instead of a dead object.
struct Slot {
    // 0 means not yet created, 1 means live and 2 means destroyed.
    std::uint8_t state = 0;
    std::optional<WindowParts> value;
    ~Slot() {
        state = 2;
        value.reset();
    }
};
thread_local Slot t_window_slot;

}  // namespace

// Creates the WindowParts lazily on first use, so each thread has its own window list.
WindowParts& window_parts() {
    Slot& s = t_window_slot;
    if (s.state == 1) return *s.value;
    if (s.state == 2) kiv::panic("cannot access a Thread Local Storage value during or after destruction");
    s.value.emplace();
    s.state = 1;
    return *s.value;
}

}  // namespace kiv::core

namespace kiv::core::windows {

namespace {

constexpr const char* kTarget = "kiv_core::windows";

// A closing native window or a dismissing cover is not open, while deferred hosts always count as
// open.
bool is_open(const WindowEntry& e) {
    if (auto* n = std::get_if<NativeHost>(&e.host)) return !n->closing;
    if (auto* c = std::get_if<CoverHost>(&e.host)) return !*c->dismissing;
    return true;
}

void notify_changed() { changed_trigger().notify(); }

// The window event handler of a registered window.
class WindowHandler final : public NodeHandler {
public:
    explicit WindowHandler(NodeId node) : node_(node) {}
    void call(const BackendEvent& e) override {
        switch (e.kind) {
            case event_kind::kWindowResized: {
                // Missing reals read as 0.
                const double w = e.reals.size() > 0 ? e.reals[0] : 0, h = e.reals.size() > 1 ? e.reals[1] : 0;
                tree::set_root_size(node_, w, h, false);
                const SizeClasses c = ambient::classes_for_size(w, h);
                ambient::set_size_classes(node_, c.height, c.width);
                break;
            }
            case event_kind::kCloseRequested: {
                NodeId node = node_;
                // Posted to the main queue rather than run inside the event call, because
                // window_closed destroys the node this handler is attached to.
                reactive::post_to_main([node] { window_closed(node); });
                break;
            }
            case event_kind::kWindowActive: {
                const bool active = e.byte != 0;
                window_parts().windows.with([&](std::vector<WindowEntry>& list) {
                    for (WindowEntry& w : list) {
                        // Activation makes this window the only active one. Deactivation clears
                        // only this window's flag and leaves the others alone.
                        if (active) w.active = w.node == node_;
                        else if (w.node == node_) w.active = false;
                    }
                });
                notify_changed();
                break;
            }
            case event_kind::kWindowState: {
                // Only bytes 0 to 3 map to a WindowState; any other byte is ignored.
                if (e.byte > 3) break;
                const auto state = static_cast<WindowState>(e.byte);
                std::optional<reactive::Signal<WindowState>> signal;
                window_parts().windows.with([&](std::vector<WindowEntry>& list) {
                    for (WindowEntry& w : list) {
                        if (w.node != node_) continue;
                        *w.reported_state = state;
                        signal = w.state;
                        break;
                    }
                });
                if (signal) signal->set(state);
                break;
            }
            default: break;
        }
    }

private:
    NodeId node_;
};

}  // namespace

void set_services(WindowServices services) { window_parts().services = std::move(services); }

// Created once per thread under the root owner, so it outlives every window owner.
// creating_trigger catches reentry during creation, and Done clears the flag even when creation
// throws.
reactive::Trigger changed_trigger() {
    WindowParts& p = window_parts();
    if (p.changed) return *p.changed;
    if (p.creating_trigger) kiv::panic("reentrant init");
    p.creating_trigger = true;
    struct Done {
        WindowParts& p;
        ~Done() { p.creating_trigger = false; }
    } done{p};
    reactive::Trigger t = reactive::with_owner(reactive::root_owner(), [] { return reactive::Trigger::create(); });
    p.changed = t;
    return t;
}

// The effect compares against seen, the last value it handled, and against reported, the last
// state from the backend. It sends a command only for native hosts when the value differs from
// both. On the first run, Normal equals seen, so nothing is sent. Every existing entry loses its
// active flag as the new one is added.
void insert_entry(WindowHost host, NodeId node, OwnerKey owner, std::optional<std::string> key, bool dialog) {
    // The signal and effect are created before the list is borrowed: the effect runs
    // once at creation and looks the list up.
    auto reported = std::make_shared<WindowState>(WindowState::Normal);
    reactive::Signal<WindowState> state = reactive::with_owner(owner, [&] {
        auto signal = reactive::Signal<WindowState>::create(WindowState::Normal);
        auto seen = std::make_shared<WindowState>(WindowState::Normal);
        reactive::Effect::create(
            [node, signal, reported, seen] {
                const WindowState value = signal.get();
                if (value == *seen) return;
                if (value != *reported) {
                    std::optional<WindowEntry> e = entry(node);
                    if (e && std::holds_alternative<NativeHost>(e->host)) {
                        tree::set_window_mode(node, WindowRequest{WindowCommand{WindowCommand::State{value}}});
                    }
                }
                *seen = value;
            },
            0);
        return signal;
    });
    window_parts().windows.with([&](std::vector<WindowEntry>& list) {
        for (WindowEntry& w : list) w.active = false;
        list.push_back(WindowEntry{std::move(key), std::nullopt, std::move(host), node, owner, state, reported, dialog, true});
    });
}

void register_window(NodeId node, std::optional<std::string> key, bool dialog, OwnerKey owner, WindowHost host) {
    insert_entry(std::move(host), node, owner, std::move(key), dialog);
    notify_changed();
}

void attach_window_handler(NodeId node) {
    tree::add_handler(node, std::make_shared<WindowHandler>(node));
    tree::access_tail();
}

// Installs the tree services, the menu action source and the frame saver, then registers and
// attaches the main window and records it. The frame is restored last, and only if the app config
// has a frame key.
void register_main_window(NodeId node, OwnerKey owner) {
    // WillTerminate remembers the open windows' frames before its handlers run.
    lifecycle::set_frame_saver([] { frames::save_all(); });
    TreeServices& services = tree::services();
    services.active_root = [] { return try_active_window(); };
    services.is_rtl = [] { return lib::is_rtl(); };
    services.reduce_motion = [] { return lib::reduce_motion(); };
    menu::set_standard_actions_source([] {
        return StandardActionIds{preferences_action(), about_action(), check_for_updates_action(), new_window_action()};
    });
    insert_entry(NativeHost{}, node, owner, std::nullopt, false);
    notify_changed();
    attach_window_handler(node);
    window_parts().main_window = node;
    std::optional<std::string> frame_key;
    {
        std::optional<AppConfig> config = app_config();
        if (config) frame_key = config->frame_key;
    }
    if (frame_key) frames::restore(node, *frame_key);
}

// Answers a copy of the entry, so changing its fields does not change the list.
std::optional<WindowEntry> entry(NodeId node) {
    return window_parts().windows.with([&](std::vector<WindowEntry>& list) -> std::optional<WindowEntry> {
        for (const WindowEntry& w : list)
            if (w.node == node) return w;
        return std::nullopt;
    });
}

namespace {
// Answers the first entry with this key, skipping closing native windows. Dismissing covers still
// match, so open_keyed_window can revive them.
const WindowEntry* find_keyed(const std::vector<WindowEntry>& list, std::string_view key) {
    for (const WindowEntry& w : list) {
        if (!w.key || *w.key != key) continue;
        if (auto* n = std::get_if<NativeHost>(&w.host); n && n->closing) continue;
        return &w;
    }
    return nullptr;
}
}  // namespace

std::optional<NodeId> find_window(std::string_view key) {
    return window_parts().windows.with([&](std::vector<WindowEntry>& list) -> std::optional<NodeId> {
        if (const WindowEntry* w = find_keyed(list, key)) return w->node;
        return std::nullopt;
    });
}

// A cover answers the tree root, since open_cover appends covers under it.
std::optional<NodeId> host_node(std::string_view key) {
    std::optional<std::pair<NodeId, bool>> found =
        window_parts().windows.with([&](std::vector<WindowEntry>& list) -> std::optional<std::pair<NodeId, bool>> {
            if (const WindowEntry* w = find_keyed(list, key))
                return std::make_pair(w->node, std::holds_alternative<CoverHost>(w->host));
            return std::nullopt;
        });
    if (!found) return std::nullopt;
    if (found->second) return tree::root();
    return found->first;
}

// Answers the first entry that is both active and open.
std::optional<NodeId> try_active_window() {
    return window_parts().windows.with([](std::vector<WindowEntry>& list) -> std::optional<NodeId> {
        for (const WindowEntry& w : list)
            if (w.active && is_open(w)) return w.node;
        return std::nullopt;
    });
}

NodeId active_window() {
    if (auto w = try_active_window()) return *w;
    return tree::root();
}

// Answers the recorded main window only while its entry is still in the list.
std::optional<NodeId> main_window() {
    WindowParts& p = window_parts();
    if (!p.main_window) return std::nullopt;
    const NodeId main = *p.main_window;
    const bool present = p.windows.with([&](std::vector<WindowEntry>& list) {
        return std::any_of(list.begin(), list.end(), [&](const WindowEntry& w) { return w.node == main; });
    });
    return present ? std::optional<NodeId>(main) : std::nullopt;
}

std::vector<NodeId> all_windows() {
    return window_parts().windows.with([](std::vector<WindowEntry>& list) {
        std::vector<NodeId> out;
        for (const WindowEntry& w : list) out.push_back(w.node);
        return out;
    });
}

// Only open native windows can be activated; the chosen one becomes the only active entry.
void mark_active(NodeId node) {
    WindowParts& p = window_parts();
    const bool open_native = p.windows.with([&](std::vector<WindowEntry>& list) {
        for (const WindowEntry& w : list) {
            if (w.node != node) continue;
            auto* n = std::get_if<NativeHost>(&w.host);
            return n != nullptr && !n->closing;
        }
        return false;
    });
    if (!open_native) return;
    p.windows.with([&](std::vector<WindowEntry>& list) {
        for (WindowEntry& w : list) w.active = w.node == node;
    });
    notify_changed();
    tree::present_dialog(node);
}

// Decides under the borrow and acts after it, since window_closed and the tree calls borrow the
// list again. Repeated calls on a closing native window or a dismissing cover decide Nothing.
void close_window(NodeId node) {
    enum class Decision { Nothing, CloseNative, TearDown, Dismiss };
    Decision d = Decision::Nothing;
    window_parts().windows.with([&](std::vector<WindowEntry>& list) {
        for (WindowEntry& w : list) {
            if (w.node != node) continue;
            if (auto* n = std::get_if<NativeHost>(&w.host)) {
                if (!n->closing) {
                    n->closing = true;
                    d = Decision::CloseNative;
                }
            } else if (std::holds_alternative<DeferredHost>(w.host)) {
                d = Decision::TearDown;
            } else if (auto* c = std::get_if<CoverHost>(&w.host)) {
                if (!*c->dismissing) {
                    *c->dismissing = true;
                    d = Decision::Dismiss;
                }
            }
            break;
        }
    });
    notify_changed();
    switch (d) {
        case Decision::Nothing: break;
        case Decision::CloseNative: tree::close_dialog(node); break;
        case Decision::TearDown: window_closed(node); break;
        case Decision::Dismiss:
            tree::update_props(node, CoverUpdate{CoverUpdate::Dismiss{}});
            tree::access_tail();
            break;
    }
}

std::optional<WindowEntry> take_entry(NodeId node) {
    return window_parts().windows.with([&](std::vector<WindowEntry>& list) -> std::optional<WindowEntry> {
        auto it = std::find_if(list.begin(), list.end(), [&](const WindowEntry& w) { return w.node == node; });
        if (it == list.end()) return std::nullopt;
        WindowEntry out = std::move(*it);
        list.erase(it);
        return out;
    });
}

// A second call for the same node finds no entry and returns. The frame is remembered before the
// nodes are destroyed, then the owner, the ambient values and the nodes go.
void window_closed(NodeId node) {
    std::optional<WindowEntry> taken = take_entry(node);
    if (!taken) return;
    WindowEntry e = std::move(*taken);
    notify_changed();
    const bool native = std::holds_alternative<NativeHost>(e.host);
    if (native && e.frame_key) {
        const WindowState state = reactive::untrack([&] { return e.state.try_get(); }).value_or(WindowState::Normal);
        frames::remember(node, *e.frame_key, state);
    }
    frame::forget_node(node);
    if (auto forget = window_parts().services.forget_toolbar_window) forget(node);
    else toolbar::forget_window(node);
    reactive::Owner::dispose(e.owner);
    ambient::forget(node);
    if (auto* c = std::get_if<CoverHost>(&e.host)) {
        tree::remove_root_node(c->cover);
    } else {
        while (auto child = tree::first_child(node)) tree::remove(*child);
        tree::destroy_root(node);
    }
    tree::layout_if_needed();

    // Termination follows only when no non-dialog window remains and no quit is in progress,
    // unless status keeps the app running. The closes that follow only meet dialogs, which return
    // early here.
    if (e.dialog) return;
    const bool ordinary_left = window_parts().windows.with([](std::vector<WindowEntry>& list) {
        return std::any_of(list.begin(), list.end(), [](const WindowEntry& w) { return !w.dialog; });
    });
    if (ordinary_left) return;
    if (window_parts().quitting) return;
    auto keeps = window_parts().services.status_keeps_running;
    if (keeps ? keeps() : status::keeps_running()) return;
    for (NodeId w : all_windows()) window_closed(w);
    lifecycle::deliver(LifecyclePhase::WillTerminate);
    tree::quit();
}

// quitting is set around each close so window_closed does not start termination itself.
// WillTerminate is then delivered once, after every window listed at the start is closed.
void quit() {
    WindowParts& p = window_parts();
    for (NodeId w : all_windows()) {
        p.quitting = true;
        struct Clear {
            WindowParts& p;
            ~Clear() { p.quitting = false; }
        } clear{p};
        window_closed(w);
    }
    lifecycle::deliver(LifecyclePhase::WillTerminate);
    tree::quit();
}

// Does nothing when the node has no entry.
void set_frame_key(NodeId node, std::string name) {
    window_parts().windows.with([&](std::vector<WindowEntry>& list) {
        for (WindowEntry& w : list) {
            if (w.node != node) continue;
            w.frame_key = std::move(name);
            return;
        }
    });
}

void set_app_config(AppConfig config) { lib::set_app_config(std::move(config)); }
std::optional<AppConfig> app_config() { return lib::app_config(); }

// Set only while in_window_scope runs a build.
std::optional<NodeId> current_root() { return window_parts().current_root; }

}  // namespace kiv::core::windows

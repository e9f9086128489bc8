/*
 * Routes navigation requests to handlers kept as (id, shared handler) pairs in models(), and each
 * pass works on a copied snapshot so handlers may register or unregister while being called. A
 * one-segment route goes to the first active handler by priority. A longer route opens its first
 * segment, queues the rest as pending, and feeds them in depth order to deeper handlers, including
 * handlers that register meanwhile. Opens and back steps end by reporting the rendered route,
 * which reaches the observer only when it changed.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "kiv/base/log.hpp"
#include "kiv/core/nav.hpp"
#include "nav/model_state.hpp"

namespace kiv::core::nav {

using detail::models;
using detail::SharedRouteHandler;

namespace {

constexpr const char* kTarget = "kiv_core::nav";

using Snapshot = std::vector<std::pair<std::uint64_t, SharedRouteHandler>>;

// Copies the list inside the borrow, so handlers are later called, and may register or unregister
// others, while the list is not borrowed.
Snapshot snapshot() {
    return models().handlers.with([](const Snapshot& list) { return list; });
}

// Orders by priority descending, with a missing priority counting as 0, then by depth descending.
// Walking the snapshot backwards and sorting stably makes later registrations win ties. Example:
// A(0,1), B(2,0), C(0,1) registered in that order give B, C, A.
std::vector<SharedRouteHandler> priority_order(const Snapshot& snap) {
    std::vector<std::pair<SharedRouteHandler, std::pair<std::uint64_t, std::uint64_t>>> keyed;
    for (auto it = snap.rbegin(); it != snap.rend(); ++it) {
        const RouteHandler& h = *it->second;
        keyed.push_back({it->second, {h.priority ? h.priority() : 0, h.depth}});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.second.first != b.second.first) return a.second.first > b.second.first;
        return a.second.second > b.second.second;
    });
    std::vector<SharedRouteHandler> out;
    for (auto& k : keyed) out.push_back(std::move(k.first));
    return out;
}

// The stable sort keeps registration order among handlers of equal depth.
std::vector<SharedRouteHandler> depth_order(const Snapshot& snap) {
    std::vector<SharedRouteHandler> out;
    for (const auto& e : snap) out.push_back(e.second);
    std::stable_sort(out.begin(), out.end(),
                     [](const SharedRouteHandler& a, const SharedRouteHandler& b) { return a->depth < b->depth; });
    return out;
}

// A handler without an is_active callback counts as active.
bool active(const RouteHandler& h) { return !h.is_active || h.is_active(); }

// The handlers after `handler`'s place in the depth order of `snap`.
std::vector<SharedRouteHandler> deeper_than(const Snapshot& snap, const SharedRouteHandler& handler) {
    std::vector<SharedRouteHandler> order = depth_order(snap);
    // Matches by pointer, so a handler missing from snap gives an empty list, and later-registered
    // handlers of equal depth count as deeper.
    auto it = std::find(order.begin(), order.end(), handler);
    if (it == order.end()) return {};
    return {it + 1, order.end()};
}

SharedRouteHandler first_showing(const Snapshot& snap, const std::string& segment) {
    for (const auto& [id, h] : snap)
        if (h->current && h->current() == segment) return h;
    return nullptr;
}

// Each pending helper takes its own short borrow, so handlers called between these calls may read
// or replace the queue.
std::optional<std::string> front_pending() {
    return models().pending.with([](std::vector<std::string>& p) -> std::optional<std::string> {
        if (p.empty()) return std::nullopt;
        return p.front();
    });
}

void pop_front_pending() {
    models().pending.with([](std::vector<std::string>& p) {
        if (!p.empty()) p.erase(p.begin());
    });
}

bool has_pending() {
    return models().pending.with([](std::vector<std::string>& p) { return !p.empty(); });
}

void set_pending(std::vector<std::string> segments) {
    models().pending.with([&](std::vector<std::string>& p) { p = std::move(segments); });
}

// Offers the pending segments to each handler in turn, as many as it takes.
void hand_pending(const std::vector<SharedRouteHandler>& list) {
    for (const auto& h : list) {
        while (auto seg = front_pending()) {
            // A handler without accept_pending, or one refusing the front segment, leaves the rest
            // to the next handler; an empty queue ends each inner loop at once.
            if (!h->accept_pending || !h->accept_pending(*seg)) break;
            pop_front_pending();
        }
    }
}

// Results are ignored; on a depth-ordered list the deepest handler is reset first.
void open_roots_reversed(const std::vector<SharedRouteHandler>& list) {
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if ((*it)->open) (void)(*it)->open("");
}

bool open_single(const std::string& segment) {
    for (const auto& h : priority_order(snapshot())) {
        if (!active(*h)) continue;
        if (h->open && h->open(segment)) return true;
    }
    return false;
}

bool open_multi(const Route& route) {
    const std::string& first = route.segments.front();
    std::vector<std::string> rest(route.segments.begin() + 1, route.segments.end());
    Snapshot snap = snapshot();
    // A handler already showing the first segment is kept: its deeper handlers are reset and then
    // receive the remaining segments.
    if (SharedRouteHandler showing = first_showing(snap, first)) {
        set_pending(std::move(rest));
        open_roots_reversed(deeper_than(snap, showing));
        // The opens may have registered or removed handlers, so the list is read again before
        // segments are handed out.
        Snapshot again = snapshot();
        if (SharedRouteHandler still = first_showing(again, first)) hand_pending(deeper_than(again, still));
        return true;
    }
    // Pending is set before any open, so a handler registered inside open(first) takes the
    // segments itself in register_route_handler.
    set_pending(std::move(rest));
    for (const auto& [id, h] : snap) {
        if (!h->open || !h->open(first)) continue;
        Snapshot again = snapshot();
        const bool registered =
            std::any_of(again.begin(), again.end(), [&](const auto& e) { return e.second == h; });
        if (registered) {
            std::vector<SharedRouteHandler> deeper;
            for (auto& d : deeper_than(again, h))
                if (active(*d)) deeper.push_back(d);
            // Deeper handlers are reset only while segments remain and at least one active deeper
            // handler exists.
            if (has_pending() && !deeper.empty()) open_roots_reversed(deeper);
            hand_pending(deeper);
        }
        return true;
    }
    set_pending({});
    return false;
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", u);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

// The id counter starts again at 1 after reset_on_install. A handler registered while segments are
// pending, as inside open_multi, is reset with open("") and takes as many pending segments as it
// accepts.
std::uint64_t register_route_handler(RouteHandler handler) {
    auto& m = models();
    const std::uint64_t id = m.next_handler_id++;
    auto shared = std::make_shared<const RouteHandler>(std::move(handler));
    m.handlers.with([&](Snapshot& list) { list.emplace_back(id, shared); });
    if (has_pending()) {
        if (shared->open) (void)shared->open("");
        while (auto seg = front_pending()) {
            if (!shared->accept_pending || !shared->accept_pending(*seg)) break;
            pop_front_pending();
        }
    }
    return id;
}

void unregister_route_handler(std::uint64_t id) {
    Snapshot removed;  // released after the borrow ends
    models().handlers.with([&](Snapshot& list) {
        for (auto it = list.begin(); it != list.end();) {
            if (it->first == id) {
                removed.push_back(std::move(*it));
                it = list.erase(it);
            } else {
                ++it;
            }
        }
    });
}

void reset_on_install() {
    auto& m = models();
    Snapshot removed;
    // Swapping the list out lets the handlers be released after the borrow ends, when removed goes
    // out of scope.
    m.handlers.with([&](Snapshot& list) { removed.swap(list); });
    m.next_handler_id = 1;
    set_pending({});
}

// Leftover pending segments are cleared first so a new route never inherits them; the observer is
// notified whether or not a handler matched.
bool open_route(std::string_view text) {
    Route route = Route::parse(text);
    set_pending({});
    bool result = false;
    if (route.segments.empty()) {
        result = open_single("");
    } else if (route.segments.size() == 1) {
        result = open_single(route.segments.front());
    } else {
        result = open_multi(route);
    }
    notify_route_changed();
    return result;
}

void request_route(std::string_view text) {
    // Compares the raw text with the rendered current route, so a text that renders differently is
    // opened again even if it names the same place.
    if (current_route() == std::optional<std::string>(std::string(text))) return;
    if (!open_route(text)) log::warn(kTarget, "requested route {} did not match", quoted(text));
}

bool go_back() {
    bool went = false;
    for (const auto& h : priority_order(snapshot())) {
        if (!active(*h)) continue;
        if (h->back && h->back()) {
            went = true;
            break;
        }
    }
    notify_route_changed();
    return went;
}

// No handlers gives nullopt. Handlers that are all inactive or lack path give the rendering of an
// empty segment list. Paths are joined in depth order.
std::optional<std::string> current_route() {
    Snapshot snap = snapshot();
    if (snap.empty()) return std::nullopt;
    std::vector<std::string> segments;
    for (const auto& h : depth_order(snap)) {
        if (!active(*h) || !h->path) continue;
        for (auto& s : h->path()) segments.push_back(std::move(s));
    }
    return Route::to_string(segments);
}

std::vector<std::string> pending_segments() {
    return models().pending.with([](std::vector<std::string>& p) { return p; });
}

namespace {
// Only a route different from the last reported one reaches the observer. The detail is not
// compared, so two visits to one path with different details report once. The observer is copied
// out of its borrow before it is called.
void report(const std::string& route, const std::optional<std::string>& detail) {
    auto& m = models();
    const bool changed = m.last_route.with([&](std::string& last) {
        if (last == route) return false;
        last = route;
        return true;
    });
    if (!changed) return;
    RouteObserver observer = m.observer.with([](RouteObserver& o) { return o; });
    if (observer) (*observer)(route, detail);
}
}  // namespace

void notify_route_changed() { report(current_route().value_or(std::string()), std::nullopt); }

void notify_visit(std::string_view path, std::string_view detail) {
    report(std::string(path), std::string(detail));
}

// Passing nullopt clears the observer. The previous one is released outside the borrow, and
// last_route is set to the route showing now, so the new observer hears only later changes.
void set_route_observer(std::optional<std::function<void(const std::string&, const std::optional<std::string>&)>> observer) {
    auto& m = models();
    RouteObserver next;
    if (observer) next = std::make_shared<const std::function<void(const std::string&, const std::optional<std::string>&)>>(std::move(*observer));
    RouteObserver previous = m.observer.with([&](RouteObserver& o) { return std::exchange(o, std::move(next)); });
    previous.reset();
    std::string now = current_route().value_or(std::string());
    m.last_route.with([&](std::string& last) { last = std::move(now); });
}

}  // namespace kiv::core::nav

#include "kiv/core/menu.hpp"
#include "kiv/core/toolbar.hpp"
#include "kiv/core/tree.hpp"

namespace kiv::core::nav {

// A backend toolbar event that event_from_backend cannot convert is dropped.
void install_tree_services() {
    TreeServices& s = tree::services();
    s.notify_route_changed = [] { notify_route_changed(); };
    s.reset_on_install = [] { reset_on_install(); };
    s.dispatch_menu_action = [](std::uint64_t action) { menu::dispatch_action(action); };
    s.toolbar_item_event = [](std::uint64_t action, const BackendEvent& event) {
        if (auto e = toolbar::event_from_backend(event)) toolbar::on_item_event(action, *e);
    };
}

}  // namespace kiv::core::nav

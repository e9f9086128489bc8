#pragma once
// Routes and route handlers, deep links and the navigation-state store slot.
//
// A route is a text of "/"-separated path segments with an optional "?" query. The
// navigation pieces register route handlers with the thread's registry; opening a
// route offers its segments to them, and the current route is assembled from what they
// show. Everything but the pending link runs on the UI thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::core {

struct Route {
    std::vector<std::string> segments;                        // decoded, never empty
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in text order

    static Route parse(std::string_view text);
    static std::string to_string(const std::vector<std::string>& segments,
                                 const std::vector<std::pair<std::string, std::string>>& query = {});
    // Percent form: "%" and two hex digits stand for a byte; everything else for itself.
    // The bytes are then read as UTF-8, each invalid sequence becoming U+FFFD, so the
    // answer is always valid UTF-8.
    static std::string decode_component(std::string_view bytes);
    // Writes exactly "%", "&", "/", "=" and "?" as "%25", "%26", "%2F", "%3D", "%3F".
    static std::string encode_component(std::string_view text);

    bool operator==(const Route&) const = default;
};

// What a navigation piece registers to take part in routing.
struct RouteHandler {
    std::function<bool(std::string_view segment)> open;  // "" = the handler's root
    std::function<bool()> back;
    std::function<std::string()> current;
    std::function<bool(std::string_view segment)> accept_pending;
    std::function<std::vector<std::string>()> path;
    std::function<std::uint64_t()> priority;
    std::function<bool()> is_active;
    std::uint64_t depth = 0;
};

using RouteObserver = std::shared_ptr<const std::function<void(const std::string& route, const std::optional<std::string>& detail)>>;

// Where navigation pieces keep their state between runs.
class NavStateStore {
public:
    virtual ~NavStateStore() = default;
    virtual std::optional<std::string> load(std::string_view key) = 0;
    virtual void save(std::string_view key, std::string_view state) = 0;
};

}  // namespace kiv::core

namespace kiv::core::nav {

// ---- routes ----
std::uint64_t register_route_handler(RouteHandler handler);
void unregister_route_handler(std::uint64_t id);
// Empties the handler list and the pending segments; ids start again at 1.
void reset_on_install();
bool open_route(std::string_view text);
// Opens the route unless it is already current; warns when nothing took it.
void request_route(std::string_view text);
bool go_back();
// None while no handler is registered.
std::optional<std::string> current_route();
void set_route_observer(std::optional<std::function<void(const std::string&, const std::optional<std::string>&)>> observer);
void notify_route_changed();
void notify_visit(std::string_view path, std::string_view detail);
// The segments of a multi-segment route that no handler has taken yet.
std::vector<std::string> pending_segments();

// ---- deep links ----
// Any thread: stores the link and, once a main poster exists, posts its opening.
void set_pending_link(std::string_view link);
std::optional<std::string> take_pending_link();
// KIV_DEEPLINK when set and not empty, else the pending link.
std::optional<std::string> launch_deep_link();
bool has_launch_deep_link();
void open_pending_link();
// The launch step: opens the launch link, drops the pending one, reports the route to
// the piece tree and keeps reporting it after every reactive turn.
void open_launch_link();

// ---- navigation-state store ----
void install_state_store(std::shared_ptr<NavStateStore> store);
bool has_state_store();
std::optional<std::string> load_state(std::string_view key);
void save_state(std::string_view key, std::string_view value);

// Wraps any store with `load(key)` and `save(key, state)` (such as the preference-backed
// one) as a NavStateStore.
template <class S>
std::shared_ptr<NavStateStore> adapt_state_store(std::shared_ptr<S> store) {
    struct Adapter final : NavStateStore {
        explicit Adapter(std::shared_ptr<S> s) : inner(std::move(s)) {}
        std::optional<std::string> load(std::string_view key) override { return inner->load(key); }
        void save(std::string_view key, std::string_view state) override { inner->save(key, state); }
        std::shared_ptr<S> inner;
    };
    return std::make_shared<Adapter>(std::move(store));
}

// Text between double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text);

// Installs the route, menu and toolbar entries of the piece tree's services (route
// reports of the pump, the reset at tree install, queued menu and toolbar events).
void install_tree_services();

}  // namespace kiv::core::nav

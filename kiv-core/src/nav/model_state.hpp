#pragma once
// The per-thread state of the navigation, menu and toolbar models. Each collection
// sits behind its own single-thread borrow guard; the operations copy out what they
// need and release every borrow before they call a handler, the tree or an observer.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/base/borrow_cell.hpp"
#include "kiv/core/menu.hpp"
#include "kiv/core/nav.hpp"
#include "kiv/core/toolbar.hpp"

namespace kiv::core::detail {

template <class T>
struct Guarded : kiv::BorrowCell<T> {
    explicit Guarded(const char* what) : kiv::BorrowCell<T>(std::string("kiv: ") + what + " already borrowed", std::in_place) {}
};

struct NodeKeyLess {
    bool operator()(const NodeId& a, const NodeId& b) const noexcept {
        return a.index != b.index ? a.index < b.index : a.version < b.version;
    }
};

struct PairLess {
    bool operator()(const std::pair<NodeId, std::string>& a, const std::pair<NodeId, std::string>& b) const noexcept {
        if (!(a.first == b.first)) return NodeKeyLess{}(a.first, b.first);
        return a.second < b.second;
    }
};

using SharedRouteHandler = std::shared_ptr<const RouteHandler>;

struct ModelState {
    // routes
    Guarded<std::vector<std::pair<std::uint64_t, SharedRouteHandler>>> handlers{"route handler list"};
    std::uint64_t next_handler_id = 1;
    Guarded<std::vector<std::string>> pending{"pending route segments"};
    Guarded<std::string> last_route{"last reported route"};
    Guarded<RouteObserver> observer{"route observer"};
    // state store
    Guarded<std::shared_ptr<NavStateStore>> store{"navigation-state store slot"};
    // menus
    Guarded<std::vector<MenuItem>> app_menu{"app_menu"};
    Guarded<std::vector<std::uint64_t>> app_menu_actions{"app_menu_actions"};
    Guarded<std::map<std::uint64_t, ActionHandler>> menu_actions{"menu_actions"};
    std::uint64_t next_action_id = 1;
    std::uint64_t edit_action_ids[4] = {0, 0, 0, 0};
    std::uint64_t undo_action_ids[2] = {0, 0};
    Guarded<std::shared_ptr<const std::function<void(std::uint8_t)>>> edit_command_hook{"edit_command_hook"};
    Guarded<std::shared_ptr<const std::function<void(std::uint8_t)>>> undo_command_hook{"undo_command_hook"};
    std::function<StandardActionIds()> standard_actions;
    std::function<std::string(std::string_view)> translator;
    // launcher shortcuts, dock menu, status item
    Guarded<std::vector<LauncherShortcut>> runtime_launcher_shortcuts{"runtime_launcher_shortcuts"};
    Guarded<std::vector<std::pair<std::string, std::uint64_t>>> shortcut_actions{"shortcut_actions"};
    Guarded<std::vector<MenuItem>> dock_menu{"dock_menu"};
    bool launcher_menu_installed = false;
    std::function<void(std::string_view)> url_poster;
    Guarded<std::vector<MenuItem>> status_menu{"status_menu"};
    std::uint8_t status_mode = 0;
    // toolbar registrations
    Guarded<std::vector<ToolbarScope>> scopes{"toolbar scope stack"};
    Guarded<std::map<std::uint64_t, ToolbarHandler>> toolbar_handlers{"toolbar handler map"};
    Guarded<std::map<std::uint64_t, ToolbarRegistration>> registrations{"toolbar registrations"};
    std::uint64_t next_registration_id = 1;
    NodeId fallback_node{};
    bool dirty = false;
    bool rebuilding = false;
    bool again = false;
    // toolbar rebuild
    Guarded<std::vector<std::pair<NodeId, std::vector<ToolbarEntry>>>> shown{"toolbar shown bars"};
    Guarded<std::map<std::pair<NodeId, std::string>, std::uint64_t, PairLess>> stable_ids{"toolbar stable ids"};
    Guarded<std::map<std::uint64_t, std::uint64_t>> redirects{"toolbar redirects"};
    Guarded<std::map<NodeId, std::vector<ToolbarEntry>, NodeKeyLess>> applied{"toolbar applied lists"};
};

// The calling thread's model state; stops the program after thread teardown.
ModelState& models();

// Bytes read as UTF-8, each maximal invalid subpart replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Hands out the next action id (never 0).
std::uint64_t take_action_id(ModelState& m);

}  // namespace kiv::core::detail

#pragma once
// The toolbar model: scopes that tell toolbar pieces where their items go, the
// registrations of every window, the incremental rebuild of each window's native bar
// (stable action ids, redirects, minimal Remove/Insert plus state changes, one rebuild
// per reactive turn) and the item traffic between rebuilds. UI thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/core/element.hpp"
#include "kiv/core/menu.hpp"
#include "kiv/core/node_id.hpp"
#include "kiv/core/toolbar_entry.hpp"

namespace kiv::core {

using VisibilityPredicate = std::shared_ptr<const std::function<bool()>>;

struct ToolbarScope {
    NodeId host;
    NodeId target;
    VisibilityPredicate visible;
    std::uint8_t kind = 0;
};

// Present is 1 when the host came from an open scope.
struct ToolbarHost {
    std::uint32_t present = 0;
    NodeId node;
    bool operator==(const ToolbarHost&) const = default;
};

// A context value: when an owner on the registering chain provides one, its node
// replaces the registration's target.
using ToolbarTargetCell = std::shared_ptr<NodeId>;

struct ToolbarRegistration {
    std::vector<ToolbarEntry> items;
    NodeId target;
    std::uint64_t order = 0;
    ToolbarTargetCell target_cell;
    VisibilityPredicate visible;
    ToolbarHost host;
    NodeId effective_target() const { return target_cell ? *target_cell : target; }
};

// What a native toolbar widget (or the automation driver) reports for one item.
struct ToolbarEvent {
    struct Text {
        std::string text;
    };
    struct Submit {
        std::string text;
    };
    struct Toggled {
        bool on = false;
    };
    struct Selected {
        std::uint64_t index = 0;
    };
    std::variant<Text, Submit, Toggled, Selected> value;
};

using ToolbarHandler = std::shared_ptr<const std::function<void(const ToolbarEvent&)>>;

}  // namespace kiv::core

namespace kiv::core::toolbar {

// ---- scopes and the fallback node ----
void push_scope(NodeId host, std::uint8_t kind, NodeId target, VisibilityPredicate visible);
void pop_scope();
ToolbarHost scope_host();
NodeId scope_target();
VisibilityPredicate scope_handler();
std::uint8_t scope_kind();
NodeId current_root();
void set_fallback_node(std::optional<NodeId> node);
NodeId build_with_fallback_node(NodeId node, BoxedPiece child, NodeId parent);
NodeId build_in_scope(NodeId host, VisibilityPredicate visible, std::uint8_t kind, NodeId target, BoxedPiece child,
                      NodeId parent);
// The scope targets the current root (read before pushing); `fill` gives the child the
// fill modifier for both width and height first.
NodeId build_in_root_scope(NodeId host, VisibilityPredicate visible, std::uint8_t kind, BoxedPiece child, NodeId parent,
                           bool fill);
// The plain root scope: no predicate, kind 3, the child filling both ways.
NodeId build_in_plain_root_scope(NodeId host, BoxedPiece child, NodeId parent);

// ---- registrations ----
std::uint64_t register_items(ToolbarHost host, std::vector<ToolbarEntry> items, VisibilityPredicate visible = nullptr);
void unregister_items(std::uint64_t id);
void replace_items(std::uint64_t id, std::vector<ToolbarEntry> items);
void relabel_items(std::uint64_t id, const std::vector<std::pair<std::string, std::optional<std::string>>>& labels);
void release_items(const std::vector<ToolbarEntry>& items);
void mark_dirty();
void forget_window(NodeId window);
std::optional<std::vector<ToolbarEntry>> registration_items(std::uint64_t id);

// ---- handlers of stateful items ----
std::uint64_t register_handler(ToolbarHandler handler);
std::uint64_t register_handler(std::function<void(const ToolbarEvent&)> handler);
ToolbarHandler handler_for(std::uint64_t id);

// ---- rebuild ----
void rebuild();
std::uint64_t stable_action_id(NodeId window, std::string_view key);
std::uint64_t resolve_action(std::uint64_t id);
// The entries of `window`'s bar as the last pass computed them (with stable ids).
std::vector<ToolbarEntry> shown_bar(NodeId window);
std::optional<std::vector<ToolbarEntry>> applied_bar(NodeId window);

// What one window's diff sends: the structural operations, then the state changes.
struct BarDiff {
    std::vector<ToolbarOp> ops;
    std::vector<ToolbarChange> changes;
};
// The diff of two bars (ids unique in each): entries kept along a longest run of
// increasing old positions stay; the rest are removed and re-inserted.
BarDiff diff_bars(const std::vector<ToolbarEntry>& old_bar, const std::vector<ToolbarEntry>& new_bar);

// ---- item changes and events ----
void on_item_event(std::uint64_t action, const ToolbarEvent& event);
void automation_set(std::uint64_t action, const ToolbarEvent& event);
void apply_item_change(ToolbarHost host, const ToolbarChange& change);
std::vector<ToolbarEntry> shown_entries();
void toggle_node(NodeId node);

// Kind 35 events carry the action id in their first value, the event type in their
// byte, the text in their text and the index or toggle value in their second value.
std::optional<ToolbarEvent> event_from_backend(const BackendEvent& event);
BackendEvent to_backend_event(std::uint64_t action, const ToolbarEvent& event);

}  // namespace kiv::core::toolbar

/*
 * Keeps two pieces of shared toolbar state: a stack of scopes and a map of registrations keyed by
 * ids that only grow. Each scope tells newly registered items their host, target node, visibility
 * predicate and kind. The build_in_* helpers push a scope, or swap the fallback root, around
 * building a child and undo it on exit, even when the build throws. register_items, replace_items
 * and unregister_items edit the map and release handlers and menu actions that no remaining
 * registration uses. They then call mark_dirty, which asks for a rebuild only while the dirty flag
 * is unset. forget_window clears everything tied to one window.
 */
#include <algorithm>
#include <set>

#include "kiv/core/toolbar.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/reactive/runtime.hpp"
#include "nav/model_state.hpp"

namespace kiv::core::toolbar {

using detail::models;
using Registrations = std::map<std::uint64_t, ToolbarRegistration>;

// Scopes nest by call order: the last one pushed is the innermost, and register_items and the
// scope_* queries read it.
void push_scope(NodeId host, std::uint8_t kind, NodeId target, VisibilityPredicate visible) {
    models().scopes.with([&](auto& s) { s.push_back(ToolbarScope{host, target, std::move(visible), kind}); });
}

// An empty stack makes this a no-op. The scope is moved out of the lambda, so it and its predicate
// are destroyed after `with` has returned rather than inside it.
void pop_scope() {
    std::optional<ToolbarScope> popped = models().scopes.with([](auto& s) -> std::optional<ToolbarScope> {
        if (s.empty()) return std::nullopt;
        ToolbarScope last = std::move(s.back());
        s.pop_back();
        return last;
    });
}

namespace {
// Returns a copy of the innermost scope, so callers never hold a reference into the stack while it
// can change.
std::optional<ToolbarScope> innermost() {
    return models().scopes.with([](auto& s) -> std::optional<ToolbarScope> {
        if (s.empty()) return std::nullopt;
        return s.back();
    });
}
}  // namespace

// Inside a scope the host is tagged 1 and names the scope's host node; outside any scope it is
// tagged 0 and names current_root().
ToolbarHost scope_host() {
    if (auto s = innermost()) return ToolbarHost{1, s->host};
    return ToolbarHost{0, current_root()};
}

// Outside any scope the target is the current root, so top-level registrations attach to the
// fallback node or the tree root.
NodeId scope_target() {
    if (auto s = innermost()) return s->target;
    return current_root();
}

VisibilityPredicate scope_handler() {
    if (auto s = innermost()) return s->visible;
    return nullptr;
}

// Callers see kind 0 outside any scope.
std::uint8_t scope_kind() {
    if (auto s = innermost()) return s->kind;
    return 0;
}

// A fallback node set by set_fallback_node or build_with_fallback_node takes precedence over the
// tree's root.
NodeId current_root() {
    NodeId fallback = models().fallback_node;
    if (!fallback.is_none()) return fallback;
    return tree::root();
}

void set_fallback_node(std::optional<NodeId> node) { models().fallback_node = node.value_or(NodeId{}); }

// Restore's destructor runs on return and on exception, so nested calls unwind in order. With A
// set outside and B set here, the child builds with B, and A is back once this returns.
NodeId build_with_fallback_node(NodeId node, BoxedPiece child, NodeId parent) {
    struct Restore {
        NodeId previous;
        ~Restore() { models().fallback_node = previous; }
    } restore{models().fallback_node};
    models().fallback_node = node;
    return std::move(child).build(parent);
}

// Pop's destructor pairs this push with a pop on every exit path, keeping the stack balanced even
// if building the child throws.
NodeId build_in_scope(NodeId host, VisibilityPredicate visible, std::uint8_t kind, NodeId target, BoxedPiece child,
                      NodeId parent) {
    push_scope(host, kind, target, std::move(visible));
    struct Pop {
        ~Pop() { pop_scope(); }
    } pop;
    return std::move(child).build(parent);
}

NodeId build_in_root_scope(NodeId host, VisibilityPredicate visible, std::uint8_t kind, BoxedPiece child, NodeId parent,
                           bool fill) {
    // The target is read before the child is wrapped or built, so it names the root as the caller
    // sees it, not any fallback the child sets.
    const NodeId target = current_root();
    if (fill) child = decorators::fill(std::move(child), 1, 1);
    return build_in_scope(host, std::move(visible), kind, target, std::move(child), parent);
}

NodeId build_in_plain_root_scope(NodeId host, BoxedPiece child, NodeId parent) {
    // Shorthand for no visibility predicate, kind 3 and the fill wrapper.
    return build_in_root_scope(host, nullptr, 3, std::move(child), parent, true);
}

std::uint64_t register_items(ToolbarHost host, std::vector<ToolbarEntry> items, VisibilityPredicate visible) {
    auto& m = models();
    // Post-increment gives each registration a fresh id, and the same value becomes its order, so
    // later registrations sort after earlier ones.
    const std::uint64_t id = m.next_registration_id++;
    ToolbarRegistration reg;
    reg.items = std::move(items);
    reg.target = scope_target();
    reg.order = id;
    // Only a live reactive owner can carry a ToolbarTargetCell in its context. With none,
    // target_cell stays empty and the scope target alone applies.
    const auto owner = reactive::current_owner();
    if (!(owner == reactive::OwnerKey::null())) {
        if (auto cell = reactive::Owner::use_context<ToolbarTargetCell>(owner)) reg.target_cell = *cell;
    }
    reg.visible = std::move(visible);
    reg.host = host;
    m.registrations.with([&](Registrations& r) { r.insert_or_assign(id, std::move(reg)); });
    mark_dirty();
    return id;
}

// Gathers every action id still named by any registration, so callers must take the released items
// out of the map first. An entry is released only when its action is non-zero and used nowhere
// else. For items with actions 5, 0 and 7, while another registration still lists 7, only 5 loses
// its handler. Released handlers are destroyed when this returns, outside the handler map's
// `with`. Menu actions are unregistered only for content alternatives 0 and 2.
void release_items(const std::vector<ToolbarEntry>& items) {
    auto& m = models();
    std::set<std::uint64_t> used = m.registrations.with([](Registrations& r) {
        std::set<std::uint64_t> out;
        for (const auto& [id, reg] : r)
            for (const auto& e : reg.items) out.insert(e.action);
        return out;
    });
    std::vector<ToolbarHandler> released;
    std::vector<std::uint64_t> menu_ids;
    for (const ToolbarEntry& e : items) {
        if (e.action == 0 || used.contains(e.action)) continue;
        m.toolbar_handlers.with([&](auto& h) {
            auto it = h.find(e.action);
            if (it != h.end()) {
                released.push_back(std::move(it->second));
                h.erase(it);
            }
        });
        const auto form = e.content.value.index();
        if (form == 0 || form == 2) menu_ids.push_back(e.action);
    }
    menu::unregister_actions(menu_ids);
}

std::optional<std::vector<ToolbarEntry>> registration_items(std::uint64_t id) {
    return models().registrations.with([&](Registrations& r) -> std::optional<std::vector<ToolbarEntry>> {
        auto it = r.find(id);
        if (it == r.end()) return std::nullopt;
        return it->second.items;
    });
}

// Unknown ids are ignored. The record leaves the map before release_items runs, so its own actions
// do not count as still used.
void unregister_items(std::uint64_t id) {
    std::optional<ToolbarRegistration> removed = models().registrations.with([&](Registrations& r) -> std::optional<ToolbarRegistration> {
        auto it = r.find(id);
        if (it == r.end()) return std::nullopt;
        ToolbarRegistration reg = std::move(it->second);
        r.erase(it);
        return reg;
    });
    if (!removed) return;
    removed->target_cell.reset();
    removed->visible.reset();
    release_items(removed->items);
    mark_dirty();
}

// The new items go in before the old ones are released. An action present in both lists therefore
// stays registered and keeps its handler; only actions dropped by the change are released.
void replace_items(std::uint64_t id, std::vector<ToolbarEntry> items) {
    std::optional<std::vector<ToolbarEntry>> old = models().registrations.with([&](Registrations& r) -> std::optional<std::vector<ToolbarEntry>> {
        auto it = r.find(id);
        if (it == r.end()) return std::nullopt;
        return std::exchange(it->second.items, std::move(items));
    });
    if (!old) return;
    release_items(*old);
    mark_dirty();
}

// Labels pair with items by position over the shorter length: three items and two labels relabel
// the first two and leave the third alone. The change goes through replace_items with the same
// actions, so nothing is released, yet the toolbar is marked dirty.
void relabel_items(std::uint64_t id, const std::vector<std::pair<std::string, std::optional<std::string>>>& labels) {
    auto items = registration_items(id);
    if (!items) return;
    const std::size_t n = std::min(items->size(), labels.size());
    for (std::size_t i = 0; i < n; ++i) {
        (*items)[i].label = labels[i].first;
        (*items)[i].tooltip = labels[i].second;
    }
    replace_items(id, std::move(*items));
}

// The flag lets many changes in one turn share one rebuild request. When defer_to_turn_end returns
// true, rebuild also runs at once.
void mark_dirty() {
    auto& m = models();
    if (m.dirty) return;
    m.dirty = true;
    if (reactive::defer_to_turn_end([] { rebuild(); })) rebuild();
}

// Registrations are matched by effective_target(). Their entries are released only after the
// records have left the map, so those actions do not count as still used. Shown bars, the applied
// record, stable ids whose key starts with the window, and redirects keyed by those stable ids are
// dropped too.
void forget_window(NodeId window) {
    auto& m = models();
    std::vector<ToolbarEntry> entries;
    std::vector<ToolbarRegistration> removed;
    m.registrations.with([&](Registrations& r) {
        for (auto it = r.begin(); it != r.end();) {
            if (it->second.effective_target() == window) {
                for (auto& e : it->second.items) entries.push_back(e);
                removed.push_back(std::move(it->second));
                it = r.erase(it);
            } else {
                ++it;
            }
        }
    });
    release_items(entries);
    m.shown.with([&](auto& s) {
        std::erase_if(s, [&](const auto& bar) { return bar.first == window; });
    });
    m.applied.with([&](auto& a) { a.erase(window); });
    std::vector<std::uint64_t> stable;
    m.stable_ids.with([&](auto& ids) {
        for (auto it = ids.begin(); it != ids.end();) {
            if (it->first.first == window) {
                stable.push_back(it->second);
                it = ids.erase(it);
            } else {
                ++it;
            }
        }
    });
    m.redirects.with([&](auto& r) {
        for (auto s : stable) r.erase(s);
    });
}

// Ids come from take_action_id. Any handler already under the id is swapped out and destroyed when
// this returns, outside `with`.
std::uint64_t register_handler(ToolbarHandler handler) {
    auto& m = models();
    const std::uint64_t id = detail::take_action_id(m);
    ToolbarHandler previous = m.toolbar_handlers.with([&](auto& h) { return std::exchange(h[id], std::move(handler)); });
    return id;
}

std::uint64_t register_handler(std::function<void(const ToolbarEvent&)> handler) {
    // Wraps the callable in a shared pointer to const, so the map and handler_for's callers share
    // one copy.
    return register_handler(std::make_shared<const std::function<void(const ToolbarEvent&)>>(std::move(handler)));
}

// A missing id gives a null handler; otherwise the caller gets its own shared reference.
ToolbarHandler handler_for(std::uint64_t id) {
    return models().toolbar_handlers.with([&](auto& h) -> ToolbarHandler {
        auto it = h.find(id);
        return it == h.end() ? nullptr : it->second;
    });
}

}  // namespace kiv::core::toolbar

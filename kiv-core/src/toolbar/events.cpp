/*
 * Routes toolbar item events from the backend and from automation into the toolbar models and the
 * registered handlers. An action id is matched against the shown bars to find its window and
 * entry. Text, toggle and selection events become change records applied to that window's
 * registrations, shown bar and applied bar. The action is then resolved through the redirects to
 * the handler's id, and the handler runs inside a reactive batch. apply_item_change carries
 * changes made by code into the models and the tree. The last two functions convert between the
 * backend's event encoding and ToolbarEvent.
 */
#include <algorithm>

#include "kiv/base/log.hpp"
#include "kiv/core/toolbar.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/reactive/runtime.hpp"
#include "nav/model_state.hpp"

namespace kiv::core::toolbar {

using detail::models;
using Registrations = std::map<std::uint64_t, ToolbarRegistration>;

namespace {

constexpr const char* kTarget = "kiv_core::toolbar";

struct ShownItem {
    NodeId window;
    ToolbarEntry entry;
};

// Returns a copy of the first entry with the action, searching windows in shown order. Action 0
// marks an entry without an action and is never looked up.
std::optional<ShownItem> find_shown(std::uint64_t action) {
    if (action == 0) return std::nullopt;
    return models().shown.with([&](auto& shown) -> std::optional<ShownItem> {
        for (const auto& [window, bar] : shown)
            for (const auto& e : bar)
                if (e.action == action) return ShownItem{window, e};
        return std::nullopt;
    });
}

// Submit and other event kinds carry no state to store, so they produce no change.
std::optional<ToolbarChange> change_for(const std::string& id, const ToolbarEvent& event) {
    if (auto* t = std::get_if<ToolbarEvent::Text>(&event.value)) return ToolbarChange{id, ToolbarChange::SetText{t->text}};
    if (auto* t = std::get_if<ToolbarEvent::Toggled>(&event.value))
        return ToolbarChange{id, ToolbarChange::SetToggled{t->on}};
    if (auto* s = std::get_if<ToolbarEvent::Selected>(&event.value))
        return ToolbarChange{id, ToolbarChange::Select{s->index}};
    return std::nullopt;
}

// Every registration targeting the window and the window's shown bar are updated. Results are
// ignored because a registration may not hold the id. applied_too also updates the applied list,
// so the next diff sees no difference for this state.
void apply_to_model(NodeId window, const ToolbarChange& change, bool applied_too) {
    auto& m = models();
    m.registrations.with([&](Registrations& r) {
        for (auto& [id, reg] : r)
            if (reg.effective_target() == window) (void)apply_toolbar_change(change, reg.items);
    });
    m.shown.with([&](auto& shown) {
        for (auto& [w, bar] : shown)
            if (w == window) (void)apply_toolbar_change(change, bar);
    });
    if (applied_too) {
        m.applied.with([&](auto& a) {
            auto it = a.find(window);
            if (it != a.end()) (void)apply_toolbar_change(change, it->second);
        });
    }
}

}  // namespace

// The model update happens only for shown actions. The handler lookup below runs either way.
void on_item_event(std::uint64_t action, const ToolbarEvent& event) {
    if (auto item = find_shown(action)) {
        // A selection the item cannot show never reaches its handler: the index would
        // name a segment that does not exist.
        if (auto* sel = std::get_if<ToolbarEvent::Selected>(&event.value)) {
            auto* seg = std::get_if<ToolbarContent::Segmented>(&item->entry.content.value);
            // With 3 segments, index 5 logs this warning and returns before both the model update
            // and the handler.
            if (seg && sel->index >= seg->segments.size()) {
                log::warn(kTarget, "toolbar item {} has no segment {}; the selection is dropped",
                          nav::quoted(item->entry.id), sel->index);
                return;
            }
        }
        if (auto change = change_for(item->entry.id, event)) apply_to_model(item->window, *change, true);
    }
    // Stable ids map back to the registration's own action. Ids without a redirect pass through
    // unchanged.
    const std::uint64_t handler_id = resolve_action(action);
    ToolbarHandler handler = handler_for(handler_id);
    if (!handler) return;
    // The handler runs in one batch, so the updates it makes are grouped.
    reactive::batch([&] { (*handler)(event); });
}

// Text set by automation is first pushed into the tree. The applied list is updated only when the
// tree accepts it, and then the normal event path runs. Non-text events go straight to
// on_item_event.
void automation_set(std::uint64_t action, const ToolbarEvent& event) {
    if (auto* text = std::get_if<ToolbarEvent::Text>(&event.value)) {
        if (auto item = find_shown(action)) {
            ToolbarChange change{item->entry.id, ToolbarChange::SetText{text->text}};
            // Whatever update_toolbar_item returns decides whether the applied copy may change.
            const bool took = tree::with_tree([&](Tree& t) { return t.update_toolbar_item(item->window, change); });
            if (took) {
                models().applied.with([&](auto& a) {
                    auto it = a.find(item->window);
                    if (it != a.end()) (void)apply_toolbar_change(change, it->second);
                });
            }
        }
    }
    on_item_event(action, event);
}

// Applies the change to every registration of the host. The window taken is the target of the last
// matching registration. With no matching registration nothing else is touched.
void apply_item_change(ToolbarHost host, const ToolbarChange& change) {
    auto& m = models();
    std::optional<NodeId> window = m.registrations.with([&](Registrations& r) -> std::optional<NodeId> {
        std::optional<NodeId> w;
        for (auto& [id, reg] : r) {
            if (!(reg.host == host)) continue;
            (void)apply_toolbar_change(change, reg.items);
            w = reg.effective_target();
        }
        return w;
    });
    if (!window) return;
    m.shown.with([&](auto& shown) {
        for (auto& [w, bar] : shown)
            if (w == *window) (void)apply_toolbar_change(change, bar);
    });
    // The applied list follows the tree: it changes only when the tree takes the update.
    const bool took = tree::with_tree([&](Tree& t) { return t.update_toolbar_item(*window, change); });
    if (took) {
        m.applied.with([&](auto& a) {
            auto it = a.find(*window);
            if (it != a.end()) (void)apply_toolbar_change(change, it->second);
        });
    }
}

// Bars are concatenated in shown order, so an id used in two windows appears twice.
std::vector<ToolbarEntry> shown_entries() {
    return models().shown.with([](auto& shown) {
        std::vector<ToolbarEntry> out;
        for (const auto& [w, bar] : shown) out.insert(out.end(), bar.begin(), bar.end());
        return out;
    });
}

void toggle_node(NodeId node) { (void)tree::toggle_split_pane(node); }

// The change's tag is the event's byte; a toggle's state is its one byte, a chosen
// option its first value (the item id follows it).
std::optional<ToolbarEvent> event_from_backend(const BackendEvent& event) {
    switch (event.byte) {
        case 0: return ToolbarEvent{ToolbarEvent::Text{event.text}};
        case 1: return ToolbarEvent{ToolbarEvent::Submit{event.text}};
        // An empty byte list reads as off.
        case 2: return ToolbarEvent{ToolbarEvent::Toggled{!event.bytes.empty() && event.bytes.front() != 0}};
        case 3:
            // A chosen option needs both its value and the item id that follows it, so fewer than
            // two values drop the event.
            if (event.values.size() < 2) return std::nullopt;
            return ToolbarEvent{ToolbarEvent::Selected{event.values.front()}};
        default: return std::nullopt;
    }
}

// Any event kind other than these four leaves change default-constructed.
BackendEvent to_backend_event(std::uint64_t action, const ToolbarEvent& event) {
    ToolbarControlChange change;
    if (auto* t = std::get_if<ToolbarEvent::Text>(&event.value)) change.value = ToolbarControlChange::TextEdited{t->text};
    if (auto* t = std::get_if<ToolbarEvent::Submit>(&event.value)) change.value = ToolbarControlChange::TextEntered{t->text};
    if (auto* t = std::get_if<ToolbarEvent::Toggled>(&event.value)) change.value = ToolbarControlChange::Toggled{t->on};
    if (auto* t = std::get_if<ToolbarEvent::Selected>(&event.value)) change.value = ToolbarControlChange::OptionChosen{t->index};
    return BackendEvent::toolbar_control(std::move(change), action);
}

}  // namespace kiv::core::toolbar

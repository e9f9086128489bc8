/*
 * Compares toolbar entries by shape and applies single change records to a list of entries.
 * structurally_equal looks at identity, action, styles, scope, placement, icon, the kind of
 * content held, and a menu's entries or a segmented item's segments. It ignores label, tooltip,
 * enabled and the other content fields. apply_toolbar_change finds the entry by id and dispatches
 * the payload through one visitor built from lambdas. It reports whether the change fit that
 * entry's content kind.
 */
#include <algorithm>

#include "kiv/core/toolbar_entry.hpp"

namespace kiv::core {

namespace {

// Lets std::visit pick the lambda whose parameter matches the payload's alternative.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

}  // namespace

bool structurally_equal(const ToolbarEntry& a, const ToolbarEntry& b) {
    // Checking the variant index first is what makes the std::get on b below valid, since both
    // entries hold the same alternative.
    if (a.id != b.id || a.action != b.action || a.style_a != b.style_a || a.style_b != b.style_b ||
        a.scope_kind != b.scope_kind || a.placement != b.placement || !(a.icon == b.icon) ||
        a.content.value.index() != b.content.value.index())
        return false;
    // Only a menu's entries and a segmented item's segments are shape; the rest of the
    // content is state that change records carry.
    if (auto* m = std::get_if<ToolbarContent::Menu>(&a.content.value))
        return m->entries == std::get<ToolbarContent::Menu>(b.content.value).entries;
    if (auto* g = std::get_if<ToolbarContent::Segmented>(&a.content.value))
        return g->segments == std::get<ToolbarContent::Segmented>(b.content.value).segments;
    // For other kinds, a matching kind is enough: two toggles that differ only in on compare
    // equal.
    return true;
}

// Only the first entry with the id is changed. The result is false when the id is absent or the
// payload does not fit the entry's content.
bool apply_toolbar_change(const ToolbarChange& change, std::vector<ToolbarEntry>& entries) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const ToolbarEntry& e) { return e.id == change.id; });
    if (it == entries.end()) return false;
    ToolbarEntry& e = *it;
    // Null unless the entry is a search field. Focus, SetText, SetSuggestions and SetPlaceholder
    // all test it.
    auto* search = std::get_if<ToolbarContent::SearchField>(&e.content.value);
    return std::visit(
        Overload{
            [&](const ToolbarChange::Focus&) { return search != nullptr; },
            [&](const ToolbarChange::SetText& p) {
                if (!search) return false;
                search->text = p.text;
                return true;
            },
            [&](const ToolbarChange::SetToggled& p) {
                auto* t = std::get_if<ToolbarContent::Toggle>(&e.content.value);
                if (!t) return false;
                t->on = p.on;
                return true;
            },
            [&](const ToolbarChange::Select& p) {
                auto* g = std::get_if<ToolbarContent::Segmented>(&e.content.value);
                // With 3 segments, index 3 is rejected and selected stays as it was.
                if (!g || p.index >= g->segments.size()) return false;
                g->selected = p.index;
                return true;
            },
            [&](const ToolbarChange::SetEnabled& p) {
                // Enabled state, like the label below, applies to any content kind.
                e.enabled = p.enabled;
                return true;
            },
            [&](const ToolbarChange::SetSuggestions& p) {
                if (!search) return false;
                search->suggestions = p.suggestions;
                return true;
            },
            [&](const ToolbarChange::SetLabel& p) {
                e.label = p.label;
                e.tooltip = p.tooltip;
                return true;
            },
            [&](const ToolbarChange::SetPlaceholder& p) {
                if (!search) return false;
                search->placeholder = p.placeholder;
                return true;
            },
        },
        change.payload);
}

}  // namespace kiv::core

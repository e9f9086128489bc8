#include <algorithm>

#include "kiv/core/toolbar_entry.hpp"

namespace kiv::core {

namespace {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};

ToolbarEntry shape_of(ToolbarEntry e) {
    e.label.clear();
    e.tooltip.reset();
    e.enabled = true;
    if (auto* t = std::get_if<ToolbarContent::Toggle>(&e.content.value)) t->on = false;
    if (auto* s = std::get_if<ToolbarContent::SearchField>(&e.content.value)) {
        s->text.clear();
        s->placeholder.clear();
        s->suggestions.clear();
    }
    if (auto* g = std::get_if<ToolbarContent::Segmented>(&e.content.value)) g->selected = 0;
    return e;
}

}  // namespace

bool structurally_equal(const ToolbarEntry& a, const ToolbarEntry& b) {
    if (a.id != b.id || a.content.value.index() != b.content.value.index()) return false;
    return shape_of(a) == shape_of(b);
}

bool apply_toolbar_change(const ToolbarChange& change, std::vector<ToolbarEntry>& entries) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const ToolbarEntry& e) { return e.id == change.id; });
    if (it == entries.end()) return false;
    ToolbarEntry& e = *it;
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
                if (!g || p.index >= g->segments.size()) return false;
                g->selected = p.index;
                return true;
            },
            [&](const ToolbarChange::SetEnabled& p) {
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

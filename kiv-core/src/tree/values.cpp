/*
 * Converts gesture kinds and roles to display names, and merges Semantics records so that a later
 * record overrides or extends an earlier one. The with_ factories each build a record that sets
 * one field, to be combined through merge.
 */
#include "kiv/core/event.hpp"
#include "kiv/core/semantics.hpp"

namespace kiv::core {

const char* to_string(GestureKind g) noexcept {
    switch (g) {
        case GestureKind::Tap: return "Tap";
        case GestureKind::LongPress: return "LongPress";
        case GestureKind::Drag: return "Drag";
        case GestureKind::Hover: return "Hover";
        case GestureKind::Pinch: return "Pinch";
        case GestureKind::Pan: return "Pan";
    }
    return "Unknown";
}

const char* to_string(Role role) noexcept {
    // Indexed by the Role's underlying value, so this order must follow the enum's order; any
    // value past the end falls back to "None".
    static constexpr const char* kNames[] = {"None",  "Button", "Toggle", "Slider", "TextInput", "Heading", "Image",
                                             "Meter", "Group",  "Tree",   "TreeItem", "Tab",     "TabList"};
    auto i = static_cast<unsigned>(role);
    return i < std::size(kNames) ? kNames[i] : "None";
}

void Semantics::merge(const Semantics& u) {
    if (u.label) label = u.label;
    if (u.description) description = u.description;
    if (u.value) value = u.value;
    if (u.identifier) identifier = u.identifier;
    // Role and level travel together: an update with no role keeps the current level as well.
    if (u.role != Role::None) {
        role = u.role;
        level = u.level;
    }
    // Merge can only turn these flags on; an update never clears them.
    hidden = hidden || u.hidden;
    second_flag = second_flag || u.second_flag;
    // A selected value of 2 means "no change": an update of 0 or 1 overrides, and 2 keeps the
    // current value.
    if (u.selected != 2) selected = u.selected;
}

Semantics Semantics::with_label(std::string text) {
    Semantics s;
    s.label = std::move(text);
    return s;
}
Semantics Semantics::with_description(std::string text) {
    Semantics s;
    s.description = std::move(text);
    return s;
}
Semantics Semantics::with_value(std::string text) {
    Semantics s;
    s.value = std::move(text);
    return s;
}
Semantics Semantics::with_selected(std::uint8_t selected) {
    Semantics s;
    s.selected = selected;
    return s;
}

}  // namespace kiv::core

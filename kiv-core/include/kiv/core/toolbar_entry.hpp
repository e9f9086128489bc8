#pragma once
// The toolbar vocabulary shared by the toolbar pieces, the core's toolbar model and the
// backend: entries, their state changes, the structural operations a rebuild sends, and
// the one rule every copy of a bar applies a change by.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/core/native.hpp"

namespace kiv::core {

// None, a built-in symbol code, or a themed icon name.
struct ToolbarIcon {
    struct None {
        bool operator==(const None&) const = default;
    };
    struct Symbol {
        std::uint8_t code = 0;
        bool operator==(const Symbol&) const = default;
    };
    struct Named {
        std::string name;
        bool operator==(const Named&) const = default;
    };
    std::variant<None, Symbol, Named> value;
    bool operator==(const ToolbarIcon&) const = default;
};

struct ToolbarSegment {
    std::string label;
    ToolbarIcon icon;
    bool operator==(const ToolbarSegment&) const = default;
};

// What kind of item an entry is, with its state. The variant index is the form's index.
struct ToolbarContent {
    struct Button {
        bool operator==(const Button&) const = default;
    };
    struct Toggle {
        bool on = false;
        bool operator==(const Toggle&) const = default;
    };
    struct Menu {
        std::vector<MenuItem> entries;
        bool operator==(const Menu&) const = default;
    };
    struct SearchField {
        std::string text;
        std::string placeholder;
        std::vector<std::string> suggestions;
        bool operator==(const SearchField&) const = default;
    };
    struct Segmented {
        std::vector<ToolbarSegment> segments;
        std::uint64_t selected = 0;
        bool operator==(const Segmented&) const = default;
    };
    struct Label {
        bool operator==(const Label&) const = default;
    };
    struct Separator {
        bool operator==(const Separator&) const = default;
    };
    std::variant<Button, Toggle, Menu, SearchField, Segmented, Label, Separator> value;
    bool operator==(const ToolbarContent&) const = default;
};

struct ToolbarEntry {
    std::string id;
    std::string label;
    std::optional<std::string> tooltip;
    ToolbarIcon icon;
    ToolbarContent content;
    std::uint64_t action = 0;
    bool enabled = true;
    std::uint8_t style_a = 0;
    std::uint8_t style_b = 0;
    std::uint8_t scope_kind = 0;
    std::uint8_t placement = 0;  // 1, 2 lead; 0, 3, 4, 5 trail
    bool operator==(const ToolbarEntry&) const = default;
};

// One state change of one item, addressed by the item's id. The variant index is the
// change's kind (0 Focus .. 7 SetPlaceholder).
struct ToolbarChange {
    struct Focus {
        bool operator==(const Focus&) const = default;
    };
    struct SetText {
        std::string text;
        bool operator==(const SetText&) const = default;
    };
    struct SetToggled {
        bool on = false;
        bool operator==(const SetToggled&) const = default;
    };
    struct Select {
        std::uint64_t index = 0;
        bool operator==(const Select&) const = default;
    };
    struct SetEnabled {
        bool enabled = true;
        bool operator==(const SetEnabled&) const = default;
    };
    struct SetSuggestions {
        std::vector<std::string> suggestions;
        bool operator==(const SetSuggestions&) const = default;
    };
    struct SetLabel {
        std::string label;
        std::optional<std::string> tooltip;
        bool operator==(const SetLabel&) const = default;
    };
    struct SetPlaceholder {
        std::string placeholder;
        bool operator==(const SetPlaceholder&) const = default;
    };
    using Payload = std::variant<Focus, SetText, SetToggled, Select, SetEnabled, SetSuggestions, SetLabel, SetPlaceholder>;

    std::string id;
    Payload payload;
    std::uint8_t kind() const noexcept { return static_cast<std::uint8_t>(payload.index()); }
    bool operator==(const ToolbarChange&) const = default;
};

// One structural operation for a window's native bar.
struct ToolbarOp {
    struct Remove {
        std::string id;
        bool operator==(const Remove&) const = default;
    };
    struct Insert {
        ToolbarEntry entry;
        std::uint64_t index = 0;  // the position in the new bar
        bool operator==(const Insert&) const = default;
    };
    std::variant<Remove, Insert> value;
    bool operator==(const ToolbarOp&) const = default;
};

using ToolbarItemChange = ToolbarChange;

// Applies `change` to the first entry of `entries` with the change's id; answers whether
// that entry took it (a change that does not fit the item's form, or a selection out of
// range, changes nothing).
bool apply_toolbar_change(const ToolbarChange& change, std::vector<ToolbarEntry>& entries);

// Equal after every state field (label, tooltip, enabled, toggle, search text,
// placeholder, suggestions, selection) is set aside: the same native item.
bool structurally_equal(const ToolbarEntry& a, const ToolbarEntry& b);

}  // namespace kiv::core

#pragma once
// Plain records the pieces hand to one another and to the core models: the rows of the
// navigation sidebar, piece-level menu entries and piece-level toolbar entries.
//
// They are values: a copy copies every text and list and shares only the closures
// (handlers, computed flags and texts, custom toolbar content) and a shared toolbar
// list, by reference count.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/core/native.hpp"
#include "kiv/core/props.hpp"
#include "kiv/core/text.hpp"
#include "kiv/pieces/source.hpp"

namespace kiv::pieces {

using core::Text;
using Colour = core::Rgba;
using Action = std::shared_ptr<const std::function<void()>>;

// One row of the sidebar's row model. A header row has no `destination`; an entry row
// has one, which may itself be empty (an entry without a destination, id "item:").
//
// Equality is field by field in declaration order: texts by bytes, an absent optional
// equal only to an absent one, colours as floating-point numbers (0.0 equals -0.0; a NaN
// component never equals anything, so such a row never equals even its own copy), and
// the menus item by item. An equal row list counts as unchanged.
struct RowSpec {
    std::string id;
    std::optional<std::string> parent;
    std::optional<std::optional<std::string>> destination;
    std::optional<std::string> section_key;
    std::string title;
    std::optional<std::string> text_a;
    std::optional<Colour> colour_a;
    std::optional<std::string> text_live;
    std::optional<std::string> text_b;
    std::optional<Colour> colour_b;
    std::vector<core::MenuItem> menu;

    bool is_header() const noexcept { return !destination.has_value(); }
    bool operator==(const RowSpec&) const = default;
};

// No icon, a built-in symbol by its code, or a themed icon name.
struct IconRef {
    struct Symbol {
        std::uint8_t code = 0;
    };
    std::variant<std::monostate, Symbol, std::string> value;
};

struct Shortcut {
    std::string keys;
    std::uint32_t modifiers = 0;
};

// One entry of a piece-level menu; `children` makes it a submenu.
struct MenuEntry {
    std::optional<LiveFlag> flag_a;
    std::optional<std::string> id;
    Text label;
    std::optional<Shortcut> shortcut;
    std::optional<std::vector<MenuEntry>> children;
    IconRef icon;
    LiveFlag flag_b = true;
    Action handler;
    std::uint16_t setting = 0;
    std::uint8_t setting_byte = 0;
};

struct ToolbarSegment {
    Text label;
    IconRef icon;
};

// What a toolbar entry holds; the alternative's index is the variant's number.
struct ToolbarContent {
    struct Plain {};
    struct Segments {
        std::vector<ToolbarSegment> segments;
    };
    struct Payload {
        std::array<std::uint8_t, 16> bytes{};
    };
    struct Custom {
        std::shared_ptr<const std::function<core::NodeId(core::NodeId)>> build;
    };
    struct Menu {
        std::vector<MenuEntry> entries;
    };
    struct Fifth {};
    struct Sixth {};
    std::variant<Plain, Segments, Payload, Custom, Menu, Fifth, Sixth> value;
};

struct ToolbarEntry {
    std::string id;
    std::optional<Text> label;
    std::optional<Text> tooltip;
    IconRef icon;
    ToolbarContent content;
    LiveFlag flag = true;
    Action handler;
    std::uint16_t setting = 0;
    std::uint8_t setting_byte = 0;
};

// A toolbar's entries: a vector of its own, or one immutable list several holders share.
// Copying a shared list shares it again; copying an owned one copies its entries.
class ToolbarEntries {
public:
    using Shared = std::shared_ptr<const std::vector<ToolbarEntry>>;

    ToolbarEntries() = default;
    ToolbarEntries(std::vector<ToolbarEntry> owned) : value_(std::move(owned)) {}
    ToolbarEntries(Shared shared) : value_(shared ? std::move(shared) : std::make_shared<const std::vector<ToolbarEntry>>()) {}

    bool is_shared() const noexcept { return std::holds_alternative<Shared>(value_); }
    const std::vector<ToolbarEntry>& entries() const {
        if (auto* s = std::get_if<Shared>(&value_)) return **s;
        return std::get<std::vector<ToolbarEntry>>(value_);
    }
    std::size_t size() const { return entries().size(); }

private:
    std::variant<std::vector<ToolbarEntry>, Shared> value_;
};

}  // namespace kiv::pieces

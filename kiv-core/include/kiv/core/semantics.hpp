#pragma once
// A node's accessibility record and content summary.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kiv::core {

enum class Role : std::uint8_t {
    None = 0, Button, Toggle, Slider, TextInput, Heading, Image, Meter, Group, Tree, TreeItem, Tab, TabList
};
// "None", "Button", ... "TabList".
const char* to_string(Role role) noexcept;

struct Semantics {
    std::optional<std::string> label;
    std::optional<std::string> description;
    std::optional<std::string> value;
    std::optional<std::string> identifier;
    Role role = Role::None;
    std::uint8_t level = 0;
    bool hidden = false;
    bool second_flag = false;
    std::uint8_t selected = 2;  // 0 not selected, 1 selected, 2 not set

    bool operator==(const Semantics&) const = default;

    // Merges `update` into this record: set texts replace, a role other than None
    // replaces role and level, the two flags are or-ed in, selected replaces unless 2.
    void merge(const Semantics& update);

    // Records whose only set text is the label, description or value.
    static Semantics with_label(std::string text);
    static Semantics with_description(std::string text);
    static Semantics with_value(std::string text);
    static Semantics with_selected(std::uint8_t selected);
};

enum class SupportLevel : std::uint8_t { Native = 0, Emulated = 1, Unsupported = 2 };

// What a control shows, mirrored from its props and updates.
struct ContentSummary {
    std::string value_text;
    std::vector<std::string> option_texts;
    double number = 0;
    std::int64_t index = 0;
    std::uint8_t checked = 0;
    std::uint8_t enabled = 1;
    std::uint8_t focused = 0;
    bool operator==(const ContentSummary&) const = default;
};

}  // namespace kiv::core

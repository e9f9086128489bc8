#pragma once
// Props records and update records of the built-in piece kinds, as far as the piece
// tree reads them. Props travel type-erased (std::any); the type is their identity.
#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kiv::core {

using Props = std::any;

// No props (layout nodes, window roots).
struct EmptyProps {};

struct Rgba {
    double r = 0, g = 0, b = 0, a = 1;
    // A component that is not a number never compares equal.
    bool operator==(const Rgba&) const = default;
};

struct ContainerProps {
    std::optional<Rgba> fill;
    double corner_radius = 0;
    std::uint8_t clip = 0;
    std::uint8_t surface_style = 0xFF;  // 0 "card", 1 "background", 0xFF none
    double opacity = 1.0;
};

// Decorator fill-colour update of a container.
struct ContainerFillUpdate {
    Rgba fill;
};

struct LabelProps {
    std::string text;
    std::uint8_t font_style = 0;
    bool wrap = false;
    bool dimmed = false;
};
struct ButtonProps {
    std::string label;
    bool enabled = true;
    std::uint8_t checked = 0;  // the flag byte after the enabled flag
    std::uint8_t style = 0;
};
struct ToggleProps { bool on = false; bool enabled = true; };
struct SliderProps { double value = 0, min = 0, max = 1, step = 0; bool enabled = true; };
struct TextFieldProps {
    std::string text;
    std::string placeholder;
    bool enabled = true;
    bool secure = false;
};
struct ProgressProps { std::optional<double> fraction; };
struct PickerProps {
    std::vector<std::string> options;
    std::uint64_t selected = 0;
    bool enabled = true;
    std::uint8_t style = 0;  // 0 drop-down, 1 segmented, anything else radio buttons
};
// A scrollable viewport: horizontal scrolling only, or vertical only.
struct ScrollProps { bool horizontal = false; };
struct TextAreaProps { std::string text; bool enabled = true; };
struct NavMenuProps { std::optional<std::int64_t> selected; };

// Synthesized text input into a text field / text area.
struct TextFieldInput { std::string text; std::uint8_t keep_native = 0; };
struct TextAreaInput { std::string text; };

// Update records, variants in declaration order.
struct StyledText { std::string text; std::vector<std::uint64_t> runs; };
struct LabelUpdate {
    struct Plain { std::string text; };
    struct Wrap { bool on; };
    struct Dimmed { bool on; };
    std::variant<Plain, Wrap, Dimmed, StyledText> value;
};
struct ButtonUpdate {
    struct Label { std::string text; };
    struct Content { std::string text; std::string icon; };
    struct Enabled { bool on; };
    struct Checked { bool on; };
    struct Style { std::uint8_t style; };
    std::variant<Label, Content, Enabled, Checked, Style> value;
};
struct ToggleUpdate {
    enum class Variant : std::uint8_t { On = 0, Enabled = 1 };
    Variant variant = Variant::On;
    bool value = false;
};
struct SliderUpdate {
    struct Value { double value; };
    struct Enabled { bool on; };
    std::variant<Value, Enabled> value;
};
struct PickerUpdate {
    struct Selected { std::uint64_t position; };
    struct Options { std::vector<std::string> options; };
    struct Enabled { bool on; };
    std::variant<Selected, Options, Enabled> value;
};
struct TextFieldUpdate {
    struct Text { std::string text; bool keep_native = false; };
    struct Placeholder { std::string text; };
    struct Enabled { bool on; };
    std::variant<Text, Placeholder, Enabled> value;
};
struct TextAreaUpdate {
    struct Text { std::string text; };
    struct Enabled { bool on; };
    std::variant<Text, Enabled> value;
};
struct ProgressUpdate {
    struct NoFraction {};
    struct Fraction { double value; };
    struct Pulse {};
    std::variant<NoFraction, Fraction, Pulse> value;
};
struct NavUpdate {
    struct Push { std::string route; };
    struct Pop {};
    struct Title { std::string text; };
    struct Selection { std::optional<std::int64_t> position; };
    std::variant<Push, Pop, Title, Selection> value;
};

}  // namespace kiv::core

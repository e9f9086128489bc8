#pragma once
// Input leaves bound to signals: toggle, slider, single-line text field and picker.
// Each keeps its node and its signal in step both ways: an effect sends the node an
// update only when the value differs from the one it sent last, and an owner-guarded
// handler turns the native control's events into writes of the signal.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/base/borrow_cell.hpp"
#include "kiv/core/mount.hpp"
#include "kiv/core/props.hpp"
#include "kiv/core/text.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/pieces/source.hpp"
#include "kiv/reactive/effect.hpp"
#include "kiv/reactive/signal.hpp"

namespace kiv::pieces {

using core::NodeId;
using core::Text;

struct Toggle {
    reactive::Signal<bool> value;
    Source<bool> enabled = true;

    NodeId build(NodeId parent) &&;
};

struct Slider {
    std::optional<double> step;
    reactive::Signal<double> value;
    double min = 0;
    double max = 1;
    Source<bool> enabled = true;

    NodeId build(NodeId parent) &&;
};

// The value a slider writes for a value the control reported: with a step above 0 it
// is snapped to min + a whole number of steps (halves away from zero) and kept within
// [min, max]. A range that cannot be snapped to (min above max, or a bound that is not
// a number) leaves the value as reported.
double snap_slider_value(double value, std::optional<double> step, double min, double max);

// The kind of text a field expects (input purpose and hints of the native entry).
enum class ContentKind : std::uint8_t {
    FreeForm = 0, Name = 1, Email = 2, Url = 3, Phone = 4, Digits = 5, Number = 6,
    // 7 to 11: further kinds the native entry maps to purposes and hints.
};

struct TextField {
    std::optional<Text> placeholder;
    std::optional<std::uint32_t> max_length;  // characters (Unicode scalar values)
    reactive::Signal<std::string> value;
    std::shared_ptr<const std::function<void()>> on_submit;
    Source<bool> secure = false;
    Source<bool> read_only = false;
    Source<bool> enabled = true;
    std::uint8_t entry_flag = 0;
    std::uint8_t content_kind = 0;  // 0 to 11

    NodeId build(NodeId parent) &&;
};

// `text` cut after its first `max_chars` characters (UTF-8 sequences).
std::string truncate_chars(std::string text, std::uint32_t max_chars);

// ---- picker ----

enum class PickerStyle : std::uint8_t { DropDown = 0, Segmented = 1, Radio = 2 };

template <class V>
using PickerOption = std::pair<V, Text>;

// Fixed options, or a closure read (tracked) by the picker's effects.
template <class V>
using PickerOptions =
    std::variant<std::vector<PickerOption<V>>, std::shared_ptr<const std::function<std::vector<PickerOption<V>>()>>>;

namespace inputs {

// Values and the labels' current strings, in option order. The source and the labels
// are read in the caller's tracking context.
template <class V>
std::pair<std::vector<V>, std::vector<std::string>> split_picker_options(const PickerOptions<V>& options) {
    std::vector<PickerOption<V>> list;
    if (auto* fixed = std::get_if<std::vector<PickerOption<V>>>(&options)) {
        list = *fixed;
    } else if (auto& closure = std::get<1>(options)) {
        list = (*closure)();
    }
    std::pair<std::vector<V>, std::vector<std::string>> out;
    out.first.reserve(list.size());
    out.second.reserve(list.size());
    for (auto& [value, label] : list) {
        out.first.push_back(value);
        out.second.push_back(label.get());
    }
    return out;
}

// Position of the first value equal to `wanted`.
template <class V>
std::optional<std::size_t> position_of(const std::vector<V>& values, const V& wanted) {
    for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i] == wanted) return i;
    return std::nullopt;
}

// Sends `update` to the node untracked, then delivers what it caused.
void send_update(NodeId node, core::Props update, bool relayout);

// Follows a computed enabled flag: the control's Enabled update on every change of it
// (a fixed flag was already in the initial props).
template <class Update>
void follow_enabled(NodeId node, const LiveFlag& enabled) {
    if (!enabled.is_computed()) return;
    auto sent = std::make_shared<std::optional<bool>>();
    reactive::Effect::create(
        [node, sent, source = enabled] {
            const bool now = source.get();
            if (*sent == now) return;
            send_update(node, Update{typename Update::Enabled{now}}, false);
            *sent = now;
        },
        0);
}

// The position a kind-6 event carries, when it is a position at all.
std::optional<std::uint64_t> chosen_position(const core::BackendEvent& event);

inline constexpr const char* kPickerValuesBorrowed = "kiv-pieces: picker options in use (re-entrant borrow)";

}  // namespace inputs

template <class V>
struct Picker {
    PickerOptions<V> options;
    reactive::Signal<V> selection;
    LiveFlag enabled = true;
    PickerStyle style = PickerStyle::DropDown;

    NodeId build(NodeId parent) && {
        using Values = std::vector<V>;
        auto [first_values, first_labels] = reactive::untrack([&] { return inputs::split_picker_options(options); });
        auto values = std::make_shared<BorrowCell<Values>>(inputs::kPickerValuesBorrowed, std::in_place,
                                                           std::move(first_values));
        const V initial = selection.get_untracked();
        const std::optional<std::size_t> found = values->with([&](Values& v) { return inputs::position_of(v, initial); });
        const bool initial_enabled = enabled.get_untracked() && !first_labels.empty();

        core::PickerProps props;
        props.options = first_labels;
        props.selected = found.value_or(0);
        props.enabled = initial_enabled;
        props.style = static_cast<std::uint8_t>(style);
        NodeId node = core::tree::mount_child(parent, "kiv.picker", std::move(props), core::LayoutOptions{});
        // A drop-down's width follows its selected label; the other forms keep theirs.
        const bool select_relayouts = style == PickerStyle::DropDown;

        auto enabled_memo = std::make_shared<bool>(initial_enabled);
        reactive::Effect::create(
            [node, values, enabled_memo, flag = enabled] {
                const bool on = flag.get() && values->with([](Values& v) { return !v.empty(); });
                if (on == *enabled_memo) return;
                inputs::send_update(node, core::PickerUpdate{core::PickerUpdate::Enabled{on}}, false);
                *enabled_memo = on;
            },
            0);

        auto labels_memo = std::make_shared<std::vector<std::string>>(std::move(first_labels));
        reactive::Effect::create(
            [node, values, labels_memo, source = options, selection = selection, select_relayouts] {
                auto [new_values, new_labels] = inputs::split_picker_options(source);
                values->with([&](Values& v) { v = std::move(new_values); });
                if (new_labels == *labels_memo) return;
                inputs::send_update(node, core::PickerUpdate{core::PickerUpdate::Options{new_labels}}, true);
                const V current = selection.get_untracked();
                if (auto i = values->with([&](Values& v) { return inputs::position_of(v, current); })) {
                    inputs::send_update(node, core::PickerUpdate{core::PickerUpdate::Selected{*i}}, select_relayouts);
                }
                *labels_memo = std::move(new_labels);
            },
            0);

        // The node starts out showing the initial index, matched or not.
        auto selection_memo = std::make_shared<std::optional<std::size_t>>(found.value_or(0));
        reactive::Effect::create(
            [node, values, selection_memo, selection = selection, select_relayouts] {
                const V current = selection.get();
                const std::optional<std::size_t> i =
                    values->with([&](Values& v) { return inputs::position_of(v, current); });
                if (i && *selection_memo != i) {
                    inputs::send_update(node, core::PickerUpdate{core::PickerUpdate::Selected{*i}}, select_relayouts);
                }
                *selection_memo = i;
            },
            0);

        core::tree::add_owned_handler(node, [values, selection = selection](const core::BackendEvent& event) {
            const std::optional<std::uint64_t> position = inputs::chosen_position(event);
            if (!position) return;
            std::optional<V> chosen = values->with([&](Values& v) -> std::optional<V> {
                if (*position >= v.size()) return std::nullopt;
                return v[*position];
            });
            if (chosen) selection.set(std::move(*chosen));
        });
        return node;
    }
};

}  // namespace kiv::pieces

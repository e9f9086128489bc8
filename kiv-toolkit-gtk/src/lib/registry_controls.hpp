#pragma once
// Registries of the choice controls (pickers) and text areas, and the operations made on
// their records: reading and replacing a picker's choices, selecting one, and setting or
// measuring a text area. Every change is made with the control's programmatic-change flag
// raised, so the control's own handlers report nothing while the backend changes it.
#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/core/node_id.hpp"
#include "kiv/core/props.hpp"
#include "kiv/gtk/state.hpp"

namespace kiv::gtk::registry {

// The record behind one picker: a toggle group, a check group or a drop-down.
struct ChoiceRecord {
    std::vector<Ref<GtkWidget>> toggles;  // GtkToggleButton, in option order
    std::vector<Ref<GtkWidget>> checks;   // GtkCheckButton, in option order
    std::shared_ptr<bool> suppression = std::make_shared<bool>(false);
    Ref<GtkWidget> dropdown;              // GtkDropDown over a GtkStringList
};

// The record behind one text area.
struct TextAreaRecord {
    Ref<GtkWidget> view;  // GtkTextView
    Ref<GtkTextBuffer> buffer;
    std::shared_ptr<bool> suppression = std::make_shared<bool>(false);
    double line_height = 0;
    std::uint32_t min_lines = 0;
    std::uint32_t max_lines = 0;  // 0: no maximum
};

struct PickerTables {
    NativeRegistry<ChoiceRecord> pickers;
    NativeRegistry<std::uint64_t> picker_nodes;  // picker → its node id
};
// Made (and hooked into the release hooks) at the first use on the thread.
PickerTables& pickers();
NativeRegistry<TextAreaRecord>& text_areas();

// Connects a group member's "toggled": turning active sends `Selected` with `index` to
// `node`, unless the picker's programmatic-change flag is raised.
void connect_choice_toggled(GtkWidget* button, std::uint64_t node, std::uint64_t index,
                            std::shared_ptr<bool> suppression);

// Not registered: none. Registered: the selected option's text, or none inside.
std::optional<std::optional<std::string>> read_choices(GtkWidget* picker);
// Replaces the options; answers whether the picker is registered. `container` is the
// picker widget as the update got it (the box of a group), `node` its node id.
bool update_choices(GtkWidget* picker, const std::vector<std::string>& choices, GtkWidget* container,
                    std::uint64_t node);
// Selects the option at `index`; answers whether the picker is registered.
bool set_checked(GtkWidget* picker, std::uint64_t index);

// The text area's whole text; none when it is not registered.
std::optional<std::string> text_view_text(GtkWidget* text_area);
// Text: replaces the buffer's text when it differs; Enabled: makes the view editable or
// not. Answers whether the text area is registered.
bool set_text_view(GtkWidget* text_area, const core::TextAreaUpdate& update);
// Width: the proposal's, else the view's natural one, at least 120; height: the view's
// natural height for that width, within min_lines and max_lines (8 points of padding).
std::optional<core::Size> measure_clamped(GtkWidget* text_area, std::optional<double> width);

}  // namespace kiv::gtk::registry

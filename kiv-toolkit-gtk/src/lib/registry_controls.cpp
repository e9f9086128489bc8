/*
 * Implements the picker and text-area operations over records keyed by widget_key. Each operation
 * looks its record up through with_mut and works on the GTK widgets the record holds; an
 * unregistered widget yields none, or false through value_or. Changes made from the backend raise
 * the record's shared suppression flag through Raised. on_member_toggled and the text-area code
 * read that same shared flag, so a programmatic change reports nothing back as a user event. Each
 * toggled connection owns a heap ToggledData that its destroy notify frees.
 */
#include "lib/registry_controls.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "kiv/base/number_text.hpp"
#include "kiv/gtk/backend.hpp"
#include "kiv/gtk/bridge.hpp"

namespace kiv::gtk::registry {

namespace {

// Raised for the length of one change of a control.
struct Raised {
    bool& flag;
    explicit Raised(bool& f) : flag(f) { flag = true; }
    ~Raised() { flag = false; }
};

// Per-connection data for a group member; `suppression` is the same shared_ptr the ChoiceRecord
// holds, so the handler sees the flag that update_choices and set_checked raise.
struct ToggledData {
    std::uint64_t node;
    std::uint64_t index;
    std::shared_ptr<bool> suppression;
};

// Runs inside toolkit::guarded. In a grouped set, switching options fires "toggled" on both the
// button turning off and the one turning on; because only the activation passes the check, each
// user choice sends exactly one selected(index).
void on_member_toggled(GtkWidget* button, gpointer data) {
    toolkit::guarded([&] {
        const auto* d = static_cast<const ToggledData*>(data);
        if (d->suppression && *d->suppression) return;
        const bool active = GTK_IS_TOGGLE_BUTTON(button) ? gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(button))
                                                         : gtk_check_button_get_active(GTK_CHECK_BUTTON(button));
        if (!active) return;  // deactivation reports nothing
        toolkit::emit_event(d->node, core::BackendEvent::selected(d->index));
    });
}

// A widget that is neither a toggle button nor a check button counts as inactive.
bool is_active(GtkWidget* button) {
    if (GTK_IS_TOGGLE_BUTTON(button)) return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(button));
    if (GTK_IS_CHECK_BUTTON(button)) return gtk_check_button_get_active(GTK_CHECK_BUTTON(button));
    return false;
}

// Only ever turns a button on; a grouped GTK button that becomes active turns the group's other
// members off, so the selection is not unset here.
void set_active(GtkWidget* button) {
    if (GTK_IS_TOGGLE_BUTTON(button)) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button), TRUE);
    else if (GTK_IS_CHECK_BUTTON(button)) gtk_check_button_set_active(GTK_CHECK_BUTTON(button), TRUE);
}

// Stops at the first active button; when that button has no label the result is none, and later
// buttons are not checked. An empty group, or one with nothing active, also gives none.
std::optional<std::string> first_active_label(const std::vector<Ref<GtkWidget>>& group) {
    for (const auto& b : group) {
        if (!is_active(b.get())) continue;
        const char* label = GTK_IS_TOGGLE_BUTTON(b.get()) ? gtk_button_get_label(GTK_BUTTON(b.get()))
                                                           : gtk_check_button_get_label(GTK_CHECK_BUTTON(b.get()));
        if (!label) return std::nullopt;
        return std::string(label);
    }
    return std::nullopt;
}

}  // namespace

PickerTables& pickers() {
    // Both picker tables are made together at the first call on the thread.
    thread_local PickerTables t{NativeRegistry<ChoiceRecord>::install(), NativeRegistry<std::uint64_t>::install()};
    return t;
}

NativeRegistry<TextAreaRecord>& text_areas() {
    thread_local auto t = NativeRegistry<TextAreaRecord>::install();
    return t;
}

void connect_choice_toggled(GtkWidget* button, std::uint64_t node, std::uint64_t index, std::shared_ptr<bool> suppression) {
    // The destroy notify deletes the ToggledData when the handler is disconnected, and the copied
    // shared_ptr keeps the suppression flag alive for as long as the connection exists.
    g_signal_connect_data(button, "toggled", G_CALLBACK(on_member_toggled),
                          new ToggledData{node, index, std::move(suppression)},
                          [](gpointer d, GClosure*) { delete static_cast<ToggledData*>(d); }, GConnectFlags{});
}

// The outer optional comes from with_mut and is none only for an unregistered picker; the inner
// one is the lambda's answer. A drop-down is checked first, then toggles take precedence over
// checks.
std::optional<std::optional<std::string>> read_choices(GtkWidget* picker) {
    return pickers().pickers.with_mut(widget_key(picker), [](ChoiceRecord& r) -> std::optional<std::string> {
        if (r.dropdown) {
            GObject* item = static_cast<GObject*>(gtk_drop_down_get_selected_item(GTK_DROP_DOWN(r.dropdown.get())));
            // Only a GtkStringObject item yields text; with nothing selected the item is null and
            // the answer is none.
            if (item && GTK_IS_STRING_OBJECT(item)) return std::string(gtk_string_object_get_string(GTK_STRING_OBJECT(item)));
            return std::nullopt;
        }
        if (!r.toggles.empty()) return first_active_label(r.toggles);
        return first_active_label(r.checks);
    });
}

bool update_choices(GtkWidget* picker, const std::vector<std::string>& choices, GtkWidget* container, std::uint64_t node) {
    return pickers()
        .pickers
        .with_mut(widget_key(picker),
                  [&](ChoiceRecord& r) {
                      // Raised for the whole update, so the relabelling, the new buttons and the
                      // final set_active send no selected events.
                      Raised raised(*r.suppression);
                      const std::size_t n = choices.size();
                      if (r.dropdown) {
                          GtkDropDown* dd = GTK_DROP_DOWN(r.dropdown.get());
                          // Read before the model is replaced so the old position can be put back
                          // afterwards.
                          const guint selected = gtk_drop_down_get_selected(dd);
                          std::vector<const char*> texts;
                          for (const auto& c : choices) texts.push_back(c.c_str());
                          // gtk_string_list_new expects a null-terminated array of strings.
                          texts.push_back(nullptr);
                          GtkStringList* model = gtk_string_list_new(texts.data());
                          gtk_drop_down_set_model(dd, G_LIST_MODEL(model));
                          // The drop-down keeps its own reference to the model, so the local one
                          // is released here.
                          g_object_unref(model);
                          // With no choices the selection is left as GTK set it. Otherwise it is
                          // clamped to the last option: selected 5 with 3 choices gives min(2, 5)
                          // = 2, and GTK_INVALID_LIST_POSITION, the largest guint, also becomes 2.
                          if (n > 0) {
                              const guint last = base::saturating_cast<guint>(n - 1);
                              gtk_drop_down_set_selected(dd, std::min(last, selected));
                          }
                          return true;
                      }
                      // A record that has neither a drop-down nor a group still counts as
                      // registered and answers true.
                      if (r.toggles.empty() && r.checks.empty()) return true;  // no group to grow
                      Ref<GtkWidget> box;
                      // Only a GtkBox container is used. Without it, new buttons are made and
                      // grouped but not placed, and surplus buttons are not trimmed.
                      if (container && GTK_IS_BOX(container)) box = Ref<GtkWidget>::take(container);
                      const bool toggles = !r.toggles.empty();
                      auto& group = toggles ? r.toggles : r.checks;
                      // The first active position is taken before any relabelling, so the
                      // selection can follow its index afterwards.
                      std::optional<std::size_t> active;
                      for (std::size_t i = 0; i < group.size() && !active; ++i)
                          if (is_active(group[i].get())) active = i;
                      for (std::size_t j = 0; j < n; ++j) {
                          const char* text = choices[j].c_str();
                          // Existing buttons keep their widgets, groups and handlers and only get
                          // a new label; only positions past the group's end make new buttons.
                          if (j < group.size()) {
                              if (toggles) gtk_button_set_label(GTK_BUTTON(group[j].get()), text);
                              else gtk_check_button_set_label(GTK_CHECK_BUTTON(group[j].get()), text);
                              continue;
                          }
                          GtkWidget* b = toggles ? gtk_toggle_button_new_with_label(text) : gtk_check_button_new_with_label(text);
                          Ref<GtkWidget> button = Ref<GtkWidget>::take(b);
                          if (!group.empty()) {
                              if (toggles)
                                  gtk_toggle_button_set_group(GTK_TOGGLE_BUTTON(b), GTK_TOGGLE_BUTTON(group.front().get()));
                              else
                                  gtk_check_button_set_group(GTK_CHECK_BUTTON(b), GTK_CHECK_BUTTON(group.front().get()));
                          }
                          // The handler's index is the button's position, the same index
                          // set_checked uses.
                          connect_choice_toggled(b, node, j, r.suppression);
                          if (box) gtk_box_append(GTK_BOX(box.get()), b);
                          group.push_back(std::move(button));
                      }
                      // Both lists are trimmed down to n, and a button is removed from the box
                      // only when the box is really its parent.
                      if (box) {
                          for (auto* list : {&r.toggles, &r.checks}) {
                              while (list->size() > n) {
                                  GtkWidget* dropped = list->back().get();
                                  if (gtk_widget_get_parent(dropped) == box.get()) gtk_box_remove(GTK_BOX(box.get()), dropped);
                                  list->pop_back();
                              }
                          }
                      }
                      // The old active index is clamped to the new range, and no active button
                      // gives 0. For example, active 4 with n = 3 gives min(4, 2) = 2; n = 0 is
                      // treated as 1, so the target is 0.
                      const std::size_t target = active ? std::min(*active, std::max<std::size_t>(n, 1) - 1) : 0;
                      // Only the list that holds buttons is non-empty, so exactly one of these two
                      // lines can act.
                      if (target < r.toggles.size()) set_active(r.toggles[target].get());
                      if (target < r.checks.size()) set_active(r.checks[target].get());
                      return true;
                  })
        .value_or(false);
}

bool set_checked(GtkWidget* picker, std::uint64_t index) {
    return pickers()
        .pickers
        .with_mut(widget_key(picker),
                  [&](ChoiceRecord& r) {
                      Raised raised(*r.suppression);
                      if (r.dropdown) {
                          GtkDropDown* dd = GTK_DROP_DOWN(r.dropdown.get());
                          // The index is saturated into guint, and the drop-down is set only when
                          // its position differs, so an unchanged selection is not written again.
                          const guint position = base::saturating_cast<guint>(index);
                          if (gtk_drop_down_get_selected(dd) != position) gtk_drop_down_set_selected(dd, position);
                      } else if (index < r.toggles.size()) {
                          set_active(r.toggles[index].get());
                      } else if (index < r.checks.size()) {
                          set_active(r.checks[index].get());
                      }
                      return true;
                  })
        .value_or(false);
}

namespace {

// Copies the whole buffer, hidden characters included (TRUE), into a std::string; a null result
// becomes an empty string, and the GLib copy is freed.
std::string buffer_text(GtkTextBuffer* buffer) {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

}  // namespace

std::optional<std::string> text_view_text(GtkWidget* text_area) {
    return text_areas().with_mut(widget_key(text_area), [](TextAreaRecord& r) { return buffer_text(r.buffer.get()); });
}

bool set_text_view(GtkWidget* text_area, const core::TextAreaUpdate& update) {
    return text_areas()
        .with_mut(widget_key(text_area),
                  [&](TextAreaRecord& r) {
                      // The update is a variant; an alternative other than Enabled or Text changes
                      // nothing and still answers true.
                      if (const auto* e = std::get_if<core::TextAreaUpdate::Enabled>(&update.value)) {
                          gtk_text_view_set_editable(GTK_TEXT_VIEW(r.view.get()), e->on);
                      } else if (const auto* t = std::get_if<core::TextAreaUpdate::Text>(&update.value)) {
                          // Equal text is left alone, so the cursor stays where the user left it.
                          if (buffer_text(r.buffer.get()) != t->text) {
                              // The flag is raised only around the replacement, so a change check
                              // that reads this flag skips the buffer change this line causes.
                              Raised raised(*r.suppression);
                              gtk_text_buffer_set_text(r.buffer.get(), t->text.data(), static_cast<int>(t->text.size()));
                          }
                      }
                      return true;
                  })
        .value_or(false);
}

std::optional<core::Size> measure_clamped(GtkWidget* text_area, std::optional<double> width) {
    return text_areas().with_mut(widget_key(text_area), [&](TextAreaRecord& r) {
        GtkWidget* view = r.view.get();
        double w = 0;
        // A NaN proposal is treated like no proposal, and the view's natural width is used
        // instead.
        if (width && !std::isnan(*width)) {
            w = *width;
        } else {
            int natural = 0;
            // A for_size of -1 asks for the natural width without any height constraint.
            gtk_widget_measure(view, GTK_ORIENTATION_HORIZONTAL, -1, nullptr, &natural, nullptr, nullptr);
            w = natural;
        }
        // The width never drops below 120, whichever source it came from.
        w = std::max(w, 120.0);
        int natural_height = 0;
        // The natural height is measured at the final width, truncated to an int.
        gtk_widget_measure(view, GTK_ORIENTATION_VERTICAL, gtk_trunc(w), nullptr, &natural_height, nullptr, nullptr);
        // A line height that is no number counts as 0, and bounds that cross keep the
        // minimum: measuring never fails and never answers an unbounded height by accident.
        const double line = std::isfinite(r.line_height) && r.line_height > 0 ? r.line_height : 0;
        // For example, with a line height of 20, min_lines 2 and max_lines 5, lo = 48 and hi =
        // 108; a natural height of 30 gives 48 and one of 200 gives 108. With min 5 and max 2, hi
        // (48) is raised to lo (108).
        const double lo = line * r.min_lines + 8;
        double hi = r.max_lines == 0 ? DBL_MAX : line * r.max_lines + 8;
        if (hi < lo) hi = lo;
        return core::Size{w, std::min(hi, std::max(lo, double(natural_height)))};
    });
}

}  // namespace kiv::gtk::registry

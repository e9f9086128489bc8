// Picker and text-area records: replacing and reading choices, selecting, setting and
// measuring text areas, and the rule that the backend's own changes report nothing.
#include "gtk_fixture.hpp"
#include "lib/registry_controls.hpp"

namespace kiv::gtk {
namespace {

using registry::ChoiceRecord;
using testing::ensure_gtk;

// Builds a GtkDropDown over a string list with the given selection and registers a ChoiceRecord
// that holds only the drop-down, so the registry calls keyed on this widget see a picker with no
// buttons.
struct DropDownPicker {
    Ref<GtkWidget> widget;
    explicit DropDownPicker(std::vector<const char*> options, guint selected) {
        // gtk_string_list_new reads a NULL-terminated array; options is taken by value, so the
        // terminator goes on the copy and the caller's list is untouched.
        options.push_back(nullptr);
        GtkStringList* model = gtk_string_list_new(options.data());
        // The drop-down takes the model's reference, so the test never releases the string list
        // itself.
        widget = Ref<GtkWidget>::take(gtk_drop_down_new(G_LIST_MODEL(model), nullptr));
        gtk_drop_down_set_selected(GTK_DROP_DOWN(widget.get()), selected);
        ChoiceRecord r;
        r.dropdown = widget;
        registry::pickers().pickers.insert(G_OBJECT(widget.get()), r);
    }
    GtkDropDown* dd() const { return GTK_DROP_DOWN(widget.get()); }
    // Reads the options back from whatever model the drop-down holds now; the cast assumes
    // update_choices still leaves a GtkStringList there.
    std::vector<std::string> options() const {
        std::vector<std::string> out;
        GListModel* m = gtk_drop_down_get_model(dd());
        for (guint i = 0; i < g_list_model_get_n_items(m); ++i)
            out.emplace_back(gtk_string_list_get_string(GTK_STRING_LIST(m), i));
        return out;
    }
};

// A toggle or check group in a box, wired to node 5 the way the picker builder wires it.
struct GroupPicker {
    Ref<GtkWidget> box = Ref<GtkWidget>::take(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
    // toggles picks toggle buttons or check buttons; a null label makes an unlabelled toggle;
    // active names the member switched on at the start; grouped = false leaves every button
    // independent, so more than one can be on at once.
    GroupPicker(bool toggles, std::vector<const char*> labels, std::optional<std::size_t> active, bool grouped = true) {
        ChoiceRecord record;
        auto& list = toggles ? record.toggles : record.checks;
        for (std::size_t i = 0; i < labels.size(); ++i) {
            GtkWidget* b = toggles ? (labels[i] ? gtk_toggle_button_new_with_label(labels[i]) : gtk_toggle_button_new())
                                   : gtk_check_button_new_with_label(labels[i]);
            // Each later button joins the first one's group, so switching one on switches the
            // others off, as the assertion at the end of the shrink-and-grow test shows.
            if (grouped && !list.empty()) {
                if (toggles) gtk_toggle_button_set_group(GTK_TOGGLE_BUTTON(b), GTK_TOGGLE_BUTTON(list[0].get()));
                else gtk_check_button_set_group(GTK_CHECK_BUTTON(b), GTK_CHECK_BUTTON(list[0].get()));
            }
            // Every button reports to node 5 with its own index and shares the record's
            // suppression flag, which lets the registry keep its own changes from reaching the
            // sink.
            registry::connect_choice_toggled(b, 5, i, record.suppression);
            gtk_box_append(GTK_BOX(box.get()), b);
            list.push_back(Ref<GtkWidget>::take(b));
        }
        // The button is switched on after its handler is connected, so the handler runs here; the
        // tests build their RecordingSink only after the picker, so nothing from this step is
        // counted.
        if (active) {
            if (toggles) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(list[*active].get()), TRUE);
            else gtk_check_button_set_active(GTK_CHECK_BUTTON(list[*active].get()), TRUE);
        }
        // The registry stores its own copy of the record; current() reads that copy, which is the
        // one update_choices replaces.
        registry::pickers().pickers.insert(G_OBJECT(box.get()), record);
    }
    // Dereferences without a check, so it is only used on pickers that are registered.
    ChoiceRecord current() const { return *registry::pickers().pickers.get(widget_key(box.get())); }
    // Counts the box's real children, independent of the record, to show which buttons
    // update_choices added to or removed from the container.
    int box_children() const {
        int n = 0;
        for (GtkWidget* c = gtk_widget_get_first_child(box.get()); c; c = gtk_widget_get_next_sibling(c)) ++n;
        return n;
    }
};

// The outer optional is engaged because the widget is registered, and the inner one is empty
// because there is no choice; an unregistered widget gives an empty outer optional instead.
const std::optional<std::optional<std::string>> kRegisteredNoChoice{std::in_place, std::nullopt};

std::vector<std::string> labels(const std::vector<Ref<GtkWidget>>& toggles) {
    std::vector<std::string> out;
    for (const auto& t : toggles) out.emplace_back(gtk_button_get_label(GTK_BUTTON(t.get())));
    return out;
}

// Worked cases: selection 5 over three new choices clamps to 2, the last index; 1 stays 1; no
// selection also lands on the last index, 2; no choices leaves no selection.
TEST(PickerRecords, DropDownChoicesKeepTheSelectionWithinTheNewOptions) {
    ensure_gtk();
    struct Case {
        guint selected;
        std::vector<std::string> choices;
        guint expected;
    };
    const Case cases[] = {
        {5, {"a", "b", "c"}, 2},
        {1, {"a", "b", "c"}, 1},
        {GTK_INVALID_LIST_POSITION, {"a", "b", "c"}, 2},  // nothing selected: the last choice
        {3, {}, GTK_INVALID_LIST_POSITION},                // no choices: no selection
    };
    for (const Case& c : cases) {
        DropDownPicker p({"0", "1", "2", "3", "4", "5"}, c.selected);
        // The same widget is passed both as the registry key and as the container to change, for
        // node 5.
        ASSERT_TRUE(registry::update_choices(p.widget.get(), c.choices, p.widget.get(), 5));
        EXPECT_EQ(p.options(), c.choices);
        EXPECT_EQ(gtk_drop_down_get_selected(p.dd()), c.expected) << c.selected;
    }
}

TEST(PickerRecords, ToggleGroupsShrinkAndGrowAndKeepTheActiveOption) {
    ensure_gtk();
    GroupPicker p(true, {"a", "b", "c"}, 1);
    testing::RecordingSink sink;
    // The extra reference keeps the third button alive after its removal, so its parent and
    // reference count can still be checked.
    GtkWidget* third = p.current().toggles[2].get();
    g_object_ref(third);
    // Shrinking from three to two relabels the kept buttons and takes the third out of the box,
    // while index 1 stays on.
    ASSERT_TRUE(registry::update_choices(p.box.get(), {"x", "y"}, p.box.get(), 5));
    ChoiceRecord r = p.current();
    EXPECT_EQ(labels(r.toggles), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(p.box_children(), 2);
    EXPECT_EQ(gtk_widget_get_parent(third), nullptr);
    // A count of 1 means both the box and the record gave up their references to the removed
    // button.
    EXPECT_EQ(G_OBJECT(third)->ref_count, 1u);  // only the test's own reference is left
    g_object_unref(third);
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(r.toggles[1].get())));

    // Growing to five relabels the two kept buttons and adds three new ones to the box and the
    // record; index 1 is still the active one.
    ASSERT_TRUE(registry::update_choices(p.box.get(), {"v", "w", "x", "y", "z"}, p.box.get(), 5));
    r = p.current();
    EXPECT_EQ(labels(r.toggles), (std::vector<std::string>{"v", "w", "x", "y", "z"}));
    EXPECT_EQ(p.box_children(), 5);
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(r.toggles[1].get())));
    // None of the backend's own changes reported a selection.
    EXPECT_TRUE(sink.events().empty());
    // The new buttons joined the group and report their own index when the user picks them.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(r.toggles[4].get()), TRUE);
    // Index 1 went off, so the new button really is in the group.
    EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(r.toggles[1].get())));
    ASSERT_EQ(sink.events().size(), 1u);
    EXPECT_EQ(sink.events()[0].node, 5u);
    EXPECT_EQ(sink.events()[0].event, core::BackendEvent::selected(4));
}

TEST(PickerRecords, GroupsWithoutActiveMembersAndWithoutABox) {
    ensure_gtk();
    // The update on a group with no active member leaves the first toggle switched on.
    GroupPicker none(true, {"a", "b"}, std::nullopt);
    ASSERT_TRUE(registry::update_choices(none.box.get(), {"a", "b"}, none.box.get(), 5));
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(none.current().toggles[0].get())));

    // The update's widget is not a box: labels change and buttons are made, but no
    // container gains or loses a child.
    GroupPicker checks(false, {"a", "b", "c"}, 2);
    auto label = Ref<GtkWidget>::take(gtk_label_new("not a box"));
    // A label is passed as the container, so the fourth check button is made and recorded but
    // never gets a parent, and the box keeps its three children.
    ASSERT_TRUE(registry::update_choices(checks.box.get(), {"p", "q", "r", "s"}, label.get(), 5));
    ChoiceRecord r = checks.current();
    ASSERT_EQ(r.checks.size(), 4u);
    EXPECT_STREQ(gtk_check_button_get_label(GTK_CHECK_BUTTON(r.checks[0].get())), "p");
    EXPECT_EQ(gtk_widget_get_parent(r.checks[3].get()), nullptr);
    EXPECT_EQ(checks.box_children(), 3);
    // Shrinking to one choice removes no button when there is no box, so the record still holds
    // four.
    ASSERT_TRUE(registry::update_choices(checks.box.get(), {"p"}, label.get(), 5));
    EXPECT_EQ(checks.current().checks.size(), 4u);  // nothing removed without a box

    // A picker with no buttons and no drop-down is left as it is.
    auto empty = Ref<GtkWidget>::take(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
    // A record with no toggles, no checks and no drop-down: update_choices still reports success
    // but adds nothing, either to the box or to the record.
    registry::pickers().pickers.insert(G_OBJECT(empty.get()), ChoiceRecord{});
    EXPECT_TRUE(registry::update_choices(empty.get(), {"a"}, empty.get(), 5));
    EXPECT_EQ(gtk_widget_get_first_child(empty.get()), nullptr);
    EXPECT_TRUE(registry::pickers().pickers.get(widget_key(empty.get()))->toggles.empty());

    auto stranger = Ref<GtkWidget>::take(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
    // An unregistered widget makes each call fail: false from both setters, an empty outer
    // optional from read_choices.
    EXPECT_FALSE(registry::update_choices(stranger.get(), {"a"}, stranger.get(), 5));
    EXPECT_FALSE(registry::set_checked(stranger.get(), 0));
    EXPECT_FALSE(registry::read_choices(stranger.get()));
}

TEST(PickerRecords, SelectingAndReadingChoices) {
    ensure_gtk();
    GroupPicker p(true, {"a", "b", "c"}, 0);
    testing::RecordingSink sink;
    // read_choices gives the label of the active member.
    EXPECT_EQ(registry::read_choices(p.box.get()), std::optional<std::optional<std::string>>(std::string("a")));
    EXPECT_TRUE(registry::set_checked(p.box.get(), 2));
    EXPECT_EQ(registry::read_choices(p.box.get()), std::optional<std::optional<std::string>>(std::string("c")));
    // Index 9 lies past the toggle list and the check list alike; the call still returns true, and
    // the old choice stays.
    EXPECT_TRUE(registry::set_checked(p.box.get(), 9));  // beyond both lists: nothing
    EXPECT_EQ(registry::read_choices(p.box.get()), std::optional<std::optional<std::string>>(std::string("c")));
    // Neither selecting nor reading through the registry reported anything to the sink.
    EXPECT_TRUE(sink.events().empty());

    // The first active member has no label: no choice, though a later one is active.
    GroupPicker unlabelled(true, {nullptr, "b"}, std::nullopt, false);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(unlabelled.current().toggles[0].get()), TRUE);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(unlabelled.current().toggles[1].get()), TRUE);
    EXPECT_EQ(registry::read_choices(unlabelled.box.get()), kRegisteredNoChoice);

    DropDownPicker d({"x", "y"}, 1);
    int notifies = 0;
    // Counts notify::selected emissions to show that set_checked leaves an equal selection unset.
    g_signal_connect(d.widget.get(), "notify::selected", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer n) {
                         ++*static_cast<int*>(n);
                     }),
                     &notifies);
    EXPECT_TRUE(registry::set_checked(d.widget.get(), 1));
    EXPECT_EQ(notifies, 0);  // already there: nothing set
    EXPECT_EQ(registry::read_choices(d.widget.get()), std::optional<std::optional<std::string>>(std::string("y")));
    EXPECT_TRUE(registry::set_checked(d.widget.get(), 0));
    EXPECT_EQ(notifies, 1);
    // With no position selected, the drop-down is still registered but has no choice.
    gtk_drop_down_set_selected(d.dd(), GTK_INVALID_LIST_POSITION);
    EXPECT_EQ(registry::read_choices(d.widget.get()), kRegisteredNoChoice);
}

// Registers a text view with its buffer, a line height and lower and upper line bounds, which
// measure_clamped reads.
struct TextArea {
    Ref<GtkWidget> view = Ref<GtkWidget>::take(gtk_text_view_new());
    registry::TextAreaRecord record;
    TextArea(double line_height, std::uint32_t min_lines, std::uint32_t max_lines) {
        record.view = view;
        record.buffer = Ref<GtkTextBuffer>::take(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view.get())));
        record.line_height = line_height;
        record.min_lines = min_lines;
        record.max_lines = max_lines;
        registry::text_areas().insert(G_OBJECT(view.get()), record);
    }
};

TEST(TextAreaRecords, SettingTextOnlyWhenItDiffers) {
    ensure_gtk();
    TextArea t(20, 1, 0);
    // Counts the buffer's "changed" emissions and checks that the record's suppression flag,
    // shared through the same shared_ptr, was set during every one of them.
    struct Seen {
        int changes = 0;
        bool raised_each_time = true;
        std::shared_ptr<bool> flag;
    } seen{0, true, t.record.suppression};
    g_signal_connect(t.record.buffer.get(), "changed", G_CALLBACK(+[](GtkTextBuffer*, gpointer d) {
                         auto* s = static_cast<Seen*>(d);
                         ++s->changes;
                         s->raised_each_time = s->raised_each_time && *s->flag;
                     }),
                     &seen);
    using U = core::TextAreaUpdate;
    // The text holds a non-ASCII character and a newline, to show that both survive the round trip
    // through the buffer.
    EXPECT_TRUE(registry::set_text_view(t.view.get(), U{U::Text{"héllo\nworld"}}));
    EXPECT_EQ(registry::text_view_text(t.view.get()), "héllo\nworld");
    const int after_first = seen.changes;
    EXPECT_GT(after_first, 0);
    EXPECT_TRUE(seen.raised_each_time);
    // The flag is set only while set_text_view writes and is cleared afterwards.
    EXPECT_FALSE(*t.record.suppression);
    // The same text again: no change, the cursor stays.
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_offset(t.record.buffer.get(), &at, 3);
    gtk_text_buffer_place_cursor(t.record.buffer.get(), &at);
    // The same text again emits no change and leaves the cursor at offset 3, so set_text_view
    // compares the texts before it replaces anything.
    EXPECT_TRUE(registry::set_text_view(t.view.get(), U{U::Text{"héllo\nworld"}}));
    EXPECT_EQ(seen.changes, after_first);
    GtkTextIter cursor;
    gtk_text_buffer_get_iter_at_mark(t.record.buffer.get(), &cursor, gtk_text_buffer_get_insert(t.record.buffer.get()));
    EXPECT_EQ(gtk_text_iter_get_offset(&cursor), 3);

    // An Enabled update of false makes the view read-only.
    EXPECT_TRUE(registry::set_text_view(t.view.get(), U{U::Enabled{false}}));
    EXPECT_FALSE(gtk_text_view_get_editable(GTK_TEXT_VIEW(t.view.get())));
    auto stranger = Ref<GtkWidget>::take(gtk_text_view_new());
    // An unregistered view is refused by both the setter and the reader.
    EXPECT_FALSE(registry::set_text_view(stranger.get(), U{U::Text{"x"}}));
    EXPECT_FALSE(registry::text_view_text(stranger.get()));
}

// The cases imply 8 added to lines times line height: a minimum of 3 lines gives 3 × 20 + 8 = 68,
// a maximum of 5 caps a forced 200 at 5 × 20 + 8 = 108, min 5 with max 2 gives 108, and a NaN line
// height gives 0 × 5 + 8 = 8.
TEST(TextAreaRecords, MeasureWithinTheLineBounds) {
    ensure_gtk();
    struct Case {
        double line_height;
        std::uint32_t min_lines, max_lines;
        int forced_height;  // the view's own height request (-1: none)
        std::optional<double> proposal;
        double width, height;
    };
    const Case cases[] = {
        {20, 3, 0, -1, 300, 300, 68},   // short content: the minimum lines
        {20, 3, 0, 200, 300, 300, 200},
        {20, 3, 5, 200, 300, 300, 108},  // clamped to the maximum lines
        {20, 3, 0, -1, 50, 120, 68},    // never narrower than 120
        {20, 5, 2, -1, 300, 300, 108},   // crossing bounds: the minimum wins
        {std::nan(""), 3, 5, 200, 300, 300, 8},  // a line height that is no number counts as 0
    };
    for (const Case& c : cases) {
        TextArea t(c.line_height, c.min_lines, c.max_lines);
        // -1 leaves the width unforced; a forced_height of -1 sets no height request.
        gtk_widget_set_size_request(t.view.get(), -1, c.forced_height);
        const auto size = registry::measure_clamped(t.view.get(), c.proposal);
        ASSERT_TRUE(size);
        EXPECT_EQ(size->width, c.width);
        EXPECT_EQ(size->height, c.height) << c.line_height << " " << c.min_lines << " " << c.max_lines;
    }
    auto stranger = Ref<GtkWidget>::take(gtk_text_view_new());
    // An unregistered view gives no size.
    EXPECT_FALSE(registry::measure_clamped(stranger.get(), 100));
}

}  // namespace
}  // namespace kiv::gtk

/*
 * Checks how property updates and per-node setters reach each node's content summary, its native
 * description and the recording backend. Each test builds nodes under the fixture's root with the
 * leaf, plain and container helpers. It then drives them either through the tree:: free functions
 * or through a borrowed Tree inside with_tree. Results are read back from the summary,
 * describe_native, node_snapshots or the call strings that b() records. Cases cover value
 * mirroring per widget kind, secure text fields, removed nodes, relayout dirtiness, native-host
 * lookup, tick handles, widget replacement and operations that need a native view.
 */
#include <gtest/gtest.h>

#include "kiv/base/log_capture.hpp"
#include "tree_fixture.hpp"

namespace kiv::core::test {
namespace {

// Only the secure flag is set; set_secure uses these options to switch a text field into secure
// mode.
EntryOptions secure_entry() {
    EntryOptions o;
    o.secure = true;
    return o;
}

TextFieldProps field_props(std::string text) {
    TextFieldProps p;
    p.text = std::move(text);
    return p;
}

class PropsTest : public TreeTest {
protected:
    // Dereferences the optional summary without a check, so callers must pass a node the tree
    // still holds.
    ContentSummary summary(NodeId id) { return *t().content_summary(id); }
};

TEST_F(PropsTest, UpdatesMirrorTheirValueIntoTheSummary) {
    // One update to apply, followed by the summary it must produce; checked and enabled are
    // compared as 0 or 1 bytes.
    struct Step {
        Props update;
        std::string value_text;
        double number;
        std::int64_t index;
        std::uint8_t checked, enabled;
    };
    // Steps run in order against the same node, so each expected summary includes the effects of
    // the steps before it.
    struct Case {
        const char* kind;
        Props initial;
        std::vector<Step> steps;
    };
    std::vector<Case> cases;
    // The Wrap step carries no text, so value_text stays "b"; the styled update mirrors only its
    // string "c".
    cases.push_back({"kiv.label", LabelProps{"a"},
                     {{LabelUpdate{LabelUpdate::Plain{"b"}}, "b", 0, 0, 0, 1},
                      {LabelUpdate{LabelUpdate::Wrap{true}}, "b", 0, 0, 0, 1},  // no text: unchanged
                      {LabelUpdate{StyledText{"c", {}}}, "c", 0, 0, 0, 1}}});
    // The initial props have enabled false, so the first step still expects enabled 0 until the
    // Enabled update sets it to 1.
    cases.push_back({"kiv.toggle", ToggleProps{false, false},
                     {{ToggleUpdate{ToggleUpdate::Variant::On, true}, "", 0, 0, 1, 0},
                      {ToggleUpdate{ToggleUpdate::Variant::Enabled, true}, "", 0, 0, 1, 1}}});
    // Starting from options a,b with 1 selected, replacing the options clears value_text but keeps
    // 1 in number and index; selecting 0 then mirrors "x" and puts 0 in both.
    cases.push_back({"kiv.picker", PickerProps{{"a", "b"}, 1, true},
                     {{PickerUpdate{PickerUpdate::Options{{"x"}}}, "", 1, 1, 0, 1},
                      {PickerUpdate{PickerUpdate::Selected{0}}, "x", 0, 0, 0, 1}}});
    // NoFraction shows as checked 1 with number 0; a Fraction of 0.5 moves 0.5 into number and
    // clears checked.
    cases.push_back({"kiv.progress", ProgressProps{0.1},
                     {{ProgressUpdate{ProgressUpdate::NoFraction{}}, "", 0, 0, 1, 1},
                      {ProgressUpdate{ProgressUpdate::Fraction{0.5}}, "", 0.5, 0, 0, 1}}});
    // The content update mirrors the title "Run" and not the icon; the Checked and Enabled steps
    // leave the text as it is.
    cases.push_back({"kiv.button", ButtonProps{"Go"},
                     {{ButtonUpdate{ButtonUpdate::Content{"Run", "icon"}}, "Run", 0, 0, 0, 1},
                      {ButtonUpdate{ButtonUpdate::Checked{true}}, "Run", 0, 0, 1, 1},
                      {ButtonUpdate{ButtonUpdate::Enabled{false}}, "Run", 0, 0, 1, 0}}});
    cases.push_back({"kiv.slider", SliderProps{},
                     {{SliderUpdate{SliderUpdate::Value{0.75}}, "", 0.75, 0, 0, 1}}});
    // A nav selection is written to both number and index; clearing it with nullopt gives -1 in
    // each.
    cases.push_back({"kiv.nav", EmptyProps{},
                     {{NavUpdate{NavUpdate::Selection{3}}, "", 3, 3, 0, 1},
                      {NavUpdate{NavUpdate::Selection{std::nullopt}}, "", -1, -1, 0, 1}}});
    // Each case gets a fresh leaf, so no case sees another's state; i tags each failure message
    // with its step number.
    for (Case& c : cases) {
        NodeId n = leaf(root(), c.kind, c.initial);
        int i = 0;
        for (Step& s : c.steps) {
            tree::update_props(n, s.update);
            ContentSummary got = summary(n);
            EXPECT_EQ(got.value_text, s.value_text) << c.kind << " step " << i;
            EXPECT_EQ(got.number, s.number) << c.kind << " step " << i;
            EXPECT_EQ(got.index, s.index) << c.kind << " step " << i;
            EXPECT_EQ(got.checked, s.checked) << c.kind << " step " << i;
            EXPECT_EQ(got.enabled, s.enabled) << c.kind << " step " << i;
            ++i;
        }
    }
}

TEST_F(PropsTest, SecureFieldNeverMirrorsItsText) {
    NodeId field = leaf(root(), "kiv.text_field", field_props("visible"));
    tree::set_id(field, "password");
    // Before secure mode the field's text is mirrored as normal.
    EXPECT_EQ(summary(field).value_text, "visible");
    tree::set_secure(field, secure_entry());
    EXPECT_EQ(summary(field).value_text, "");
    // Once the field is secure, none of the three text paths (a prop update, typed text,
    // set_value) brings text back into the summary, the native description or the snapshot.
    tree::update_props(field, TextFieldUpdate{TextFieldUpdate::Text{"hunter2"}});
    tree::type_text(field, "hunter3");
    tree::with_tree([&](Tree& tr) { tr.set_value(field, "hunter4", 0); });
    EXPECT_EQ(summary(field).value_text, "");
    EXPECT_TRUE(t().describe_native(field)->texts.empty());
    auto snaps = t().node_snapshots();
    // Exactly one snapshot is expected, and its native texts must be empty as well.
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_TRUE(snaps[0].native.texts.empty());
    // The update itself still reaches the widget.
    EXPECT_EQ(b().count("update " + wname(field)), 2u);
}

// The node is removed and laid out first; b().clear() then leaves only the calls made by the
// combined update-and-layout. These must include no update, and the layout still runs, so nothing
// is left pending.
TEST_F(PropsTest, UpdateOfARemovedNodeDoesNothingButTheLayoutFormStillPasses) {
    NodeId n = leaf(root(), "kiv.label", LabelProps{"a"});
    tree::remove(n);
    tree::layout_now();
    b().clear();
    tree::update_props_and_layout(n, LabelUpdate{LabelUpdate::Plain{"b"}});
    EXPECT_EQ(b().count("update"), 0u);
    EXPECT_FALSE(t().layout_pending());
}

// Passing true asks for relayout: the scroll container becomes measure-dirty while outer stays
// clean, layout is marked pending, and no place call is made until layout runs.
TEST_F(PropsTest, RelayoutInvalidatesUpToTheBoundaryWithoutLayingOut) {
    NodeId outer = plain(root());
    NodeId scroll = container(outer, layout::single_child(), "kiv.scroll", 1);
    NodeId label = leaf(scroll, "kiv.label", LabelProps{});
    tree::layout_now();
    b().clear();
    tree::update_props(label, LabelUpdate{LabelUpdate::Plain{"longer"}}, true);
    EXPECT_EQ(t().node(scroll)->measure_dirty, 1);
    EXPECT_EQ(t().node(outer)->measure_dirty, 0);
    EXPECT_TRUE(t().layout_pending());
    EXPECT_EQ(b().count("place"), 0u);
}

// single has one native leaf, while branching has two. Cursor and drag-region calls for single
// land on inner, the only view under it. For branching, set_cursor makes no call and logs nothing,
// but window_drag_region logs exactly one warning.
TEST_F(PropsTest, CursorAndDragRegionLookForTheNativeHost) {
    log::LogCapture logs(log::Level::Warn);
    NodeId single = plain(root());
    NodeId inner = leaf(single);
    NodeId branching = plain(root());
    leaf(branching);
    leaf(branching);
    b().clear();
    tree::with_tree([&](Tree& tr) {
        tr.set_cursor(single, Cursor{"pointer"});
        tr.set_cursor(branching, Cursor{"pointer"});
        tr.window_drag_region(branching, 1);
        tr.window_drag_region(single, 1);
    });
    EXPECT_EQ(b().calls(), (std::vector<std::string>{"cursor " + wname(inner) + " pointer", "drag_region " + wname(inner) + " 1"}));
    EXPECT_EQ(logs.count_containing("window_drag_region found no native view under the target node"), 1u);
    EXPECT_EQ(logs.records().size(), 1u);
}

// A node without a view yields an inert handle, and ending it never runs the callback. A canvas
// leaf has a view, so ending its handle reaches the backend as tick_end.
TEST_F(PropsTest, TickCallbackWithoutViewIsInert) {
    NodeId viewless = plain(root());
    bool called = false;
    TickHandle h = tree::with_tree([&](Tree& tr) { return tr.add_tick_callback(viewless, [&](double) { called = true; }); });
    EXPECT_TRUE(h.is_inert());
    h.end();
    EXPECT_FALSE(called);
    NodeId canvas = leaf(root(), "kiv.canvas");
    TickHandle live = tree::with_tree([&](Tree& tr) { return tr.add_tick_callback(canvas, [](double) {}); });
    live.end();
    EXPECT_EQ(b().calls().back(), "tick_end " + wname(canvas));
}

// Clearing the selection writes -1 to both index and number; set_value writes the text and the
// number together.
TEST_F(PropsTest, SelectedIndexAndValueSetters) {
    NodeId n = leaf(root());
    tree::set_selected_index(n, std::nullopt);
    EXPECT_EQ(summary(n).index, -1);
    EXPECT_EQ(summary(n).number, -1.0);
    tree::with_tree([&](Tree& tr) { tr.set_value(n, "seven", 7); });
    EXPECT_EQ(summary(n).value_text, "seven");
    EXPECT_EQ(summary(n).number, 7.0);
}

TEST_F(PropsTest, WidgetReplacementWarnsOnlyForTweakedNodes) {
    log::LogCapture logs(log::Level::Warn);
    NodeId field = leaf(root(), "kiv.text_field", TextFieldProps{});
    tree::mark_tweaked(field);
    tree::set_secure(field, secure_entry());  // no replacement: nothing logged
    EXPECT_TRUE(logs.records().empty());
    // Layout runs before the replacement is armed, so the cleared frame and the pending layout
    // checked afterwards can only come from the swap.
    tree::layout_now();
    NativeView replacement = b().make_view("kiv.password");
    b().next_entry_replacement = replacement;
    tree::set_secure(field, secure_entry());
    EXPECT_EQ(logs.count_containing("a text field's `.secure()` rebuilt this widget"), 1u);
    EXPECT_EQ(t().native_view(field), replacement);
    EXPECT_FALSE(t().frame(field));
    EXPECT_TRUE(t().layout_pending());
}

// Each operation is skipped for the viewless node and makes one call for the canvas. The redraw
// call carries the command count 2. toggle_split_pane still returns false for the canvas even
// though it sends toggle_split.
TEST_F(PropsTest, NativeOnlyOperationsSkipNodesWithoutViews) {
    NodeId viewless = plain(root());
    NodeId canvas = leaf(root(), "kiv.canvas");
    b().clear();
    tree::with_tree([&](Tree& tr) {
        for (NodeId n : {viewless, canvas}) {
            tr.queue_draw(n, {CanvasCommand{}, CanvasCommand{}});
            tr.animate_opacity(n, 0.5);
            tr.set_visible(n, false);
            tr.watch_overshoot(n, 7);
            EXPECT_EQ(tr.toggle_split_pane(n), false);
        }
    });
    const std::string w = wname(canvas);
    EXPECT_EQ(b().calls(), (std::vector<std::string>{"redraw " + w + " 2 0x0", "opacity " + w + " 0.5",
                                                     "visible " + w + " 0", "overshoot " + w + " 7",
                                                     "toggle_split " + w}));
}

}  // namespace
}  // namespace kiv::core::test

/*
 * Tests form layout. FormRow places a title label and a control side by side, and stacks them when
 * the width is too small. FormSection wraps its content in a rounded card with an optional header
 * and footer. Form shares one title column, through a reactive context, across all rows built
 * inside it. Each test mounts elements under the fixture root, forces natural sizes on a row's two
 * children with sizes, then measures or arranges and checks frames, widget props and semantics.
 */
#include <gtest/gtest.h>

#include "kiv/core/forms.hpp"
#include "kiv/reactive/signal.hpp"
#include "tree_fixture.hpp"

namespace kiv::core::test {
namespace {

// Minimal element that mounts one text field with default props and stands in for any form
// control.
struct Control {
    std::string_view kind = "kiv.text_field";
    NodeId build(NodeId parent) && { return tree::mount_child(parent, kind, TextFieldProps{}, {}); }
};

class FormsTest : public TreeTest {
protected:
    // Title label and control of a row node.
    std::pair<NodeId, NodeId> parts(NodeId row) {
        // at throws if the row has fewer than two children, so a malformed row fails the test
        // instead of reading past the end.
        auto& kids = t().node(row)->children;
        return {kids.at(0), kids.at(1)};
    }
    // Call this before measuring: invalidate_all drops cached measurements, which would otherwise
    // hide the new natural sizes.
    void sizes(NodeId row, Size title, Size control) {
        auto [tl, ctl] = parts(row);
        widget(tl)->natural = title;
        widget(ctl)->natural = control;
        t().invalidate_all();
    }
};

TEST_F(FormsTest, RowsOfOneFormShareTheWidestTitleColumn) {
    // Two rows in one section inside one form; the section has neither a header nor a footer.
    NodeId form = Form<FormSection<FormRow<Control>, FormRow<Control>>>{
        {FormSection<FormRow<Control>, FormRow<Control>>{
            {FormRow<Control>{element(Control{}), "Name"}, FormRow<Control>{element(Control{}), "Latitude"}},
            std::nullopt,
            std::nullopt}}}.build(root());
    // form column → card → padding → body column → rows
    NodeId card = *t().first_child(form);
    NodeId body = *t().first_child(*t().first_child(card));
    auto rows = t().node(body)->children;
    ASSERT_EQ(rows.size(), 2u);
    sizes(rows[0], {40, 20}, {100, 30});
    sizes(rows[1], {90, 20}, {100, 30});
    // Only row 0 has been measured so far, so the shared column is 40 wide; the row takes the
    // proposed width 400 and the taller part's height, 30.
    EXPECT_EQ(t().measure(rows[0], SizeProposal{400.0, std::nullopt}), (Size{400, 30}));
    // Measuring row 1 widens the shared column from 40 to 90.
    t().measure(rows[1], SizeProposal{400.0, std::nullopt});
    t().invalidate_all();
    // The first row now lays out with the 90-point column of the second.
    t().arrange(rows[0], Rect{0, 0, 400, 30}, false, 0, 0);
    auto [title0, control0] = parts(rows[0]);
    // The control starts at 90 + 12 = 102 and fills 400 - 102 = 298. The title keeps its own 40
    // width and is centred vertically at (30 - 20) / 2 = 5.
    EXPECT_EQ(t().frame(control0), (Rect{102, 0, 298, 30}));
    EXPECT_EQ(t().frame(title0), (Rect{0, 5, 40, 20}));
    // Each control is labelled with its row's title.
    EXPECT_EQ(t().semantics(control0)->label, "Name");
}

TEST_F(FormsTest, RowOutsideAFormUsesItsOwnTitleWidth) {
    NodeId row = FormRow<Control>{element(Control{}), "Host"}.build(root());
    sizes(row, {50, 20}, {100, 30});
    // With no width proposed, the row is title 50 + gap 12 + control 100 = 162 wide and 30 tall.
    EXPECT_EQ(t().measure(row, SizeProposal{}), (Size{162, 30}));
    t().arrange(row, Rect{0, 0, 300, 30}, false, 0, 0);
    // The control starts after 50 + 12 and fills the rest: 300 - 62 = 238.
    EXPECT_EQ(t().frame(parts(row).second), (Rect{62, 0, 238, 30}));
}

TEST_F(FormsTest, ControlThatDoesNotFitIsStackedUnderTheTitle) {
    NodeId row = FormRow<Control>{element(Control{}), "A long title"}.build(root());
    sizes(row, {150, 20}, {100, 30});
    // 150 + 12 + 100 = 262 exceeds 200, so the row stacks: title 20 + gap 6 + control 30 = 56
    // tall, at the full width.
    EXPECT_EQ(t().measure(row, SizeProposal{200.0, std::nullopt}), (Size{200, 56}));
    t().arrange(row, Rect{0, 0, 200, 56}, false, 0, 0);
    // The stacked control sits below the title at 20 + 6 = 26 and spans the whole row.
    EXPECT_EQ(t().frame(parts(row).second), (Rect{0, 26, 200, 30}));
}

TEST_F(FormsTest, SectionShapesByHeaderAndFooter) {
    // Without a header or footer, the section itself is the card container, and its single layout
    // child pads the content.
    NodeId plain_section = FormSection<Control>{{Control{}}, std::nullopt, std::nullopt}.build(root());
    EXPECT_EQ(*t().kind(plain_section), "kiv.container");
    auto* props = std::any_cast<ContainerProps>(&widget(plain_section)->props);
    ASSERT_NE(props, nullptr);
    EXPECT_EQ(props->corner_radius, 10);
    EXPECT_EQ(props->clip, 1);
    EXPECT_EQ(props->surface_style, 0);
    ASSERT_EQ(t().child_count(plain_section), 1u);
    NodeId pad = *t().first_child(plain_section);
    EXPECT_EQ(*t().kind(pad), "kiv.layout");
    // The card fills the proposed width.
    EXPECT_EQ(t().measure(plain_section, SizeProposal{320.0, std::nullopt}).width, 320);

    // With a footer, the section becomes a column: the card first, then a wrapper whose first
    // child is the footer label.
    NodeId footed = FormSection<Control>{{Control{}}, std::nullopt, std::string("Saved on this device")}.build(root());
    auto kids = t().node(footed)->children;
    ASSERT_EQ(kids.size(), 2u);
    EXPECT_EQ(kids[0], *t().first_child(footed));
    auto* card = std::any_cast<ContainerProps>(&widget(kids[0])->props);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->surface_style, 0);
    NodeId footer = *t().first_child(kids[1]);
    auto* label = std::any_cast<LabelProps>(&widget(footer)->props);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text, "Saved on this device");
    EXPECT_EQ(label->font_style, 8);
    EXPECT_TRUE(label->dimmed);
}

TEST_F(FormsTest, ExistingAccessibilityLabelIsKept) {
    struct Labelled {
        NodeId build(NodeId parent) && {
            NodeId n = tree::mount_child(parent, "kiv.toggle", ToggleProps{}, {});
            tree::set_semantics_label(n, "Use Fahrenheit");
            return n;
        }
    };
    NodeId row = FormRow<Labelled>{element(Labelled{}), "Unit"}.build(root());
    EXPECT_EQ(t().semantics(parts(row).second)->label, "Use Fahrenheit");
}

TEST_F(FormsTest, ComputedTitleKeepsTheLabelAndTheControlInStep) {
    auto name = reactive::Signal<std::string>::create("Name");
    // The title is computed from the signal, so both the visible label and the control's
    // accessibility label follow it.
    Text title = Text::computed([name] { return name.get(); });
    NodeId row = FormRow<Control>{element(Control{}), title}.build(root());
    auto [label, control] = parts(row);
    EXPECT_EQ(t().content_summary(label)->value_text, "Name");
    EXPECT_EQ(t().semantics(control)->label, "Name");
    // Clears the recorded backend calls so the count below only covers the update.
    b().clear();
    reactive::batch([&] { name.set("Nom"); });
    EXPECT_EQ(t().content_summary(label)->value_text, "Nom");
    EXPECT_EQ(t().semantics(control)->label, "Nom");
    // The title change sends exactly one accessibility update.
    EXPECT_EQ(b().count("accessible"), 1u);
    reactive::batch([&] { name.set("Nom"); });
    // Setting the same value again sends no further accessibility update.
    EXPECT_EQ(b().count("accessible"), 1u);
}

TEST_F(FormsTest, OnlyWhatIsBuiltInsideTheFormSeesItsColumn) {
    std::optional<TitleColumn> inside, after;
    // Probe records which TitleColumn context, if any, is visible from the owner that is current
    // while it builds.
    struct Probe {
        std::optional<TitleColumn>* out;
        NodeId build(NodeId parent) && {
            *out = reactive::Owner::use_context<TitleColumn>(reactive::current_owner());
            return tree::mount_child(parent, "kiv.label", LabelProps{}, {});
        }
    };
    NodeId box = container(root(), layout::single_child());
    // The first probe builds inside the form's section and the second as a sibling after the form.
    build_children(box, Form<FormSection<Probe>>{{FormSection<Probe>{{Probe{&inside}}, std::nullopt, std::nullopt}}},
                   Probe{&after});
    EXPECT_TRUE(inside.has_value());
    EXPECT_FALSE(after.has_value());
}

}  // namespace
}  // namespace kiv::core::test

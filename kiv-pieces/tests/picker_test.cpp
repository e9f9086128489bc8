/*
 * Tests the picker piece over the recording backend. The checks cover the props it mounts with,
 * how user selection events write the choice signal, and which PickerUpdate records reach the
 * widget as the choice, options, locale-dependent labels and enabled flag change. Each test reads
 * the sent updates as short strings through describe, so whole sequences compare directly. The
 * fixture adds a choice signal starting at "b" and a locale signal starting at "en", both created
 * under the test's owner.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "kiv/pieces/inputs.hpp"
#include "pieces_fixture.hpp"

namespace kiv::pieces::test {
namespace {

using core::BackendEvent;
using core::PickerUpdate;
using Options = std::vector<PickerOption<std::string_view>>;

// Options become "options" followed by each label; anything neither Selected nor Options is read
// as Enabled.
std::string describe(const PickerUpdate& u) {
    if (auto* s = std::get_if<PickerUpdate::Selected>(&u.value)) return "select " + std::to_string(s->position);
    if (auto* o = std::get_if<PickerUpdate::Options>(&u.value)) {
        std::string out = "options";
        for (auto& l : o->options) out += " " + l;
        return out;
    }
    return std::string("enabled ") + (std::get<PickerUpdate::Enabled>(u.value).on ? "1" : "0");
}

class PickerTest : public PiecesTest {
protected:
    void SetUp() override {
        PiecesTest::SetUp();
        // Both signals are created under the test's owner, so TearDown's dispose takes them with
        // it.
        choice = reactive::with_owner(owner, [] { return reactive::Signal<std::string_view>::create("b"); });
        locale = reactive::with_owner(owner, [] { return reactive::Signal<std::string>::create("en"); });
    }
    std::vector<std::string> sent(NodeId n) {
        std::vector<std::string> out;
        for (auto& u : updates<PickerUpdate>(n)) out.push_back(describe(u));
        return out;
    }
    // Options whose labels follow the locale signal.
    PickerOptions<std::string_view> localized(std::vector<std::string_view> values) {
        Options list;
        for (auto v : values) {
            // Each label reads the locale inside computed text, so "a" shows as "en:a" until the
            // locale changes.
            list.push_back({v, core::Text::computed([loc = *locale, v] { return loc.get() + ":" + std::string(v); })});
        }
        return list;
    }

    std::optional<reactive::Signal<std::string_view>> choice;
    std::optional<reactive::Signal<std::string>> locale;
};

TEST_F(PickerTest, BuildsWithTheSelectedOptionAndWritesUserChoices) {
    NodeId n = build(Picker<std::string_view>{Options{{"a", "Alpha"}, {"b", "Beta"}, {"c", "Gamma"}}, *choice, true,
                                              PickerStyle::Segmented});
    EXPECT_EQ(kind(n), "kiv.picker");
    const auto& p = props<core::PickerProps>(n);
    EXPECT_EQ(p.options, (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
    // The choice starts at "b", the second value, so index 1 is selected.
    EXPECT_EQ(p.selected, 1u);
    EXPECT_TRUE(p.enabled);
    EXPECT_EQ(p.style, 1);
    EXPECT_EQ(t().node(n)->summary.value_text, "Beta");
    flush();
    EXPECT_TRUE(sent(n).empty());  // the first runs send nothing

    send(n, BackendEvent::selected(2));
    EXPECT_EQ(choice->get_untracked(), "c");
    // The round trip brings the selection back once; the widget applies it silently.
    EXPECT_EQ(sent(n), std::vector<std::string>{"select 2"});

    // Negative ("nothing selected") and past-the-end positions, and other kinds, write nothing.
    for (auto event : {BackendEvent::selected(~std::uint64_t{0}), BackendEvent::selected(3),
                       BackendEvent::selected(std::uint64_t{1} << 63), BackendEvent::switch_toggled(true)}) {
        send(n, event);
        EXPECT_EQ(choice->get_untracked(), "c");
    }
}

TEST_F(PickerTest, UnmatchedSelectionShowsTheFirstOptionAndSendsNothing) {
    choice->set("zzz");
    // No value equals "zzz", so the picker shows index 0 without writing the signal.
    NodeId n = build(Picker<std::string_view>{Options{{"a", "Alpha"}, {"b", "Beta"}}, *choice});
    EXPECT_EQ(props<core::PickerProps>(n).selected, 0u);
    // Moving between unmatched values sends nothing; only the later matches send select 1 and then
    // select 0.
    choice->set("yyy");
    flush();
    EXPECT_TRUE(sent(n).empty());
    choice->set("b");
    flush();
    choice->set("a");
    flush();
    EXPECT_EQ(sent(n), (std::vector<std::string>{"select 1", "select 0"}));
}

TEST_F(PickerTest, EqualValuesSelectTheFirst) {
    NodeId n = build(Picker<std::string_view>{Options{{"x", "One"}, {"b", "Two"}, {"b", "Three"}}, *choice});
    // Two options share the value "b"; the first of them, index 1, is the one shown.
    EXPECT_EQ(props<core::PickerProps>(n).selected, 1u);
    // Choosing index 2 writes "b" again, which leaves the choice unchanged.
    send(n, BackendEvent::selected(2));
    EXPECT_EQ(choice->get_untracked(), "b");
    EXPECT_TRUE(sent(n).empty());  // the signal side still names option 1
}

TEST_F(PickerTest, EmptyOptionsStartDisabledWhateverEnabledSays) {
    auto options = reactive::with_owner(owner, [] { return reactive::Signal<Options>::create(Options{}); });
    auto allowed = reactive::with_owner(owner, [] { return reactive::Signal<bool>::create(true); });
    PickerOptions<std::string_view> source =
        std::make_shared<const std::function<Options()>>([options] { return options.get(); });
    NodeId n = build(Picker<std::string_view>{source, *choice, LiveFlag::computed([allowed] { return allowed.get(); })});
    // With no options the picker mounts disabled although the flag reads true.
    EXPECT_FALSE(props<core::PickerProps>(n).enabled);
    // Options arriving do not by themselves enable the control...
    options.set(Options{{"a", "Alpha"}, {"b", "Beta"}});
    flush();
    // The new labels go first, then select 1 because "b" now matches the second option.
    EXPECT_EQ(sent(n), (std::vector<std::string>{"options Alpha Beta", "select 1"}));
    // ...until the enabled closure reads something that changes.
    allowed.set(true);
    flush();
    EXPECT_EQ(sent(n).back(), "enabled 1");
    allowed.set(false);
    flush();
    EXPECT_EQ(sent(n).back(), "enabled 0");

    // A fixed flag never recomputes.
    NodeId fixed = build(Picker<std::string_view>{source, *choice, true});
    EXPECT_TRUE(props<core::PickerProps>(fixed).enabled);
    options.set(Options{});
    flush();
    // rfind at position 0 tests for the prefix "enabled".
    for (auto& s : sent(fixed)) EXPECT_EQ(s.rfind("enabled", 0), std::string::npos);
}

TEST_F(PickerTest, NewValuesUnderTheSameLabelsSendNothing) {
    auto options = reactive::with_owner(owner, [] {
        return reactive::Signal<Options>::create(Options{{"a", "Alpha"}, {"b", "Beta"}});
    });
    PickerOptions<std::string_view> source =
        std::make_shared<const std::function<Options()>>([options] { return options.get(); });
    NodeId n = build(Picker<std::string_view>{source, *choice});
    // Same labels under new values: no Options update is sent, and no select either.
    options.set(Options{{"p", "Alpha"}, {"q", "Beta"}});
    flush();
    EXPECT_TRUE(sent(n).empty());
    // The handler picks from the new values all the same.
    send(n, BackendEvent::selected(1));
    EXPECT_EQ(choice->get_untracked(), "q");
}

TEST_F(PickerTest, LocaleChangeResendsLabelsThenTheSelection) {
    for (PickerStyle style : {PickerStyle::DropDown, PickerStyle::Radio}) {
        SCOPED_TRACE(static_cast<int>(style));
        NodeId n = build(Picker<std::string_view>{localized({"a", "b"}), *choice, true, style});
        // The locale signal is shared across iterations, so its value is read first and set to a
        // different one: en to fr, then fr to ar.
        const std::string before = locale->get_untracked();
        EXPECT_EQ(props<core::PickerProps>(n).options, (std::vector<std::string>{before + ":a", before + ":b"}));
        locale->set(before == "fr" ? "ar" : "fr");
        flush();
        auto s = sent(n);
        ASSERT_EQ(s.size(), 2u);
        // The first update carries the relabelled options and the second re-sends the selection of
        // "b" at index 1.
        EXPECT_EQ(s[1], "select 1");
        // The summary follows the new label of the selected option, the last word of the options
        // update, such as fr:b.
        EXPECT_EQ(t().node(n)->summary.value_text, s[0].substr(s[0].rfind(' ') + 1));
    }
}

TEST_F(PickerTest, OnlyADropDownSelectionAsksForLayout) {
    for (PickerStyle style : {PickerStyle::DropDown, PickerStyle::Segmented, PickerStyle::Radio}) {
        SCOPED_TRACE(static_cast<int>(style));
        // Each style gets its own choice signal so earlier pickers do not react to this one's
        // change.
        auto own = reactive::with_owner(owner, [] { return reactive::Signal<std::string_view>::create("b"); });
        build(Picker<std::string_view>{Options{{"a", "Alpha"}, {"b", "Beta"}}, own, true, style});
        flush();
        // Running layout first clears anything pending from the build, so the check below sees
        // only what the selection asked for.
        core::tree::layout_now();
        ASSERT_FALSE(t().layout_pending());
        own.set("a");
        flush();
        EXPECT_EQ(t().layout_pending(), style == PickerStyle::DropDown);
    }
}

TEST_F(PickerTest, DisposedOwnerSilencesThePicker) {
    // The picker is built under a child of the test's owner so that owner can be disposed alone.
    reactive::OwnerKey piece_owner = reactive::with_owner(owner, [] { return reactive::Owner::create(); });
    NodeId n = reactive::with_owner(piece_owner, [&] {
        return Picker<std::string_view>{localized({"a", "b"}), *choice}.build(root());
    });
    reactive::Owner::dispose(piece_owner);
    // After disposal the handler writes nothing, and the effects send nothing for later locale or
    // choice changes.
    send(n, BackendEvent::selected(0));
    EXPECT_EQ(choice->get_untracked(), "b");
    locale->set("de");
    choice->set("a");
    flush();
    EXPECT_TRUE(sent(n).empty());
}

}  // namespace
}  // namespace kiv::pieces::test

/*
 * Pins down the layout of BackendEvent, the single generic record that carries every backend
 * event. Each named constructor is compared with a record filled field by field through Raw, so a
 * change to a kind's number, or to which generic field holds a value, fails here. Further tests
 * check that event_kind names are non-empty and unique for every number below kCount, with '?'
 * past the end. They also check that copies own independent strings, lists and bytes, and that
 * toolbar events survive conversion to a backend record and back.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kiv/core/event.hpp"
#include "kiv/core/toolbar.hpp"

namespace kiv::core::test {
namespace {

// The largest uint64 value. It is used both as an ordinary value and as what a Button response of
// -1 is stored as in values.
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

// A record written field by field, for comparing with what a constructor made.
class Raw {
public:
    // Starts from a default BackendEvent with only kind set; every other field keeps its default
    // unless a setter below fills it.
    explicit Raw(std::uint8_t kind) { e_.kind = kind; }
    Raw& text(std::string t) { e_.text = std::move(t); return *this; }
    Raw& name(std::string n) { e_.name = std::move(n); return *this; }
    Raw& values(std::vector<std::uint64_t> v) { e_.values = std::move(v); return *this; }
    Raw& reals(std::vector<double> r) { e_.reals = std::move(r); return *this; }
    Raw& byte(std::uint8_t b) { e_.byte = b; return *this; }
    Raw& bytes(std::vector<std::uint8_t> b) { e_.bytes = std::move(b); return *this; }
    Raw& texts(std::vector<std::string> t) { e_.texts = std::move(t); return *this; }
    // Implicit, so a Raw chain can initialise the expected member of a Case directly.
    operator BackendEvent() const { return e_; }

private:
    BackendEvent e_;
};

// Each constructor against the record written out by hand: the kind's number and its
// fields, in their order, in the generic fields they belong to.
TEST(BackendEvents, ConstructorsLayTheirFieldsOutInOrder) {
    struct Case {
        BackendEvent made;
        BackendEvent expected;
    };
    // Patterns in the table: flags go into byte as 0 or 1, and scrolled pads its reals with two
    // zeros. Dialog and toolbar results keep their id as the last value and put the variant's
    // position in byte. OptionChosen puts the option before the id. For image results, the second
    // of the two bytes is 2 on failure.
    const std::vector<Case> cases = {
        {BackendEvent::clicked(), Raw(0)},
        {BackendEvent::text_changed("Lyon"), Raw(1).text("Lyon")},
        {BackendEvent::submitted(), Raw(2)},
        {BackendEvent::switch_toggled(true), Raw(3).byte(1)},
        {BackendEvent::switch_toggled(false), Raw(3).byte(0)},
        {BackendEvent::value_changed(0.25), Raw(4).reals({0.25})},
        {BackendEvent::value_committed(-3.5), Raw(5).reals({-3.5})},
        {BackendEvent::selected(kAllOnes), Raw(6).values({kAllOnes})},
        {BackendEvent::row_activated(7), Raw(7).values({7})},
        {BackendEvent::selected_rows({4, 0, 9}), Raw(10).values({4, 0, 9})},
        {BackendEvent::focus_changed(true), Raw(11).byte(1)},
        {BackendEvent::tapped(3, 4), Raw(12).reals({3, 4})},
        {BackendEvent::link_activated("https://example.org/a"), Raw(13).text("https://example.org/a")},
        {BackendEvent::dragged(1, 2, 3, 4, 1), Raw(16).reals({1, 2, 3, 4}).byte(1)},
        {BackendEvent::pinched(1.5, 10, 20, 2), Raw(17).reals({1.5, 10, 20}).byte(2)},
        {BackendEvent::scrolled(-1, 2.5, 1), Raw(18).reals({-1, 2.5, 0, 0}).byte(1)},
        {BackendEvent::pointer(5, 6, 2), Raw(19).reals({5, 6}).byte(2)},
        {BackendEvent::resized(300, 200), Raw(21).reals({300, 200})},
        {BackendEvent::dismissed(1), Raw(22).byte(1)},
        {BackendEvent::key_pressed("Escape", 4), Raw(24).text("Escape").byte(4)},
        {BackendEvent::window_resized(960, 640), Raw(26).reals({960, 640})},
        {BackendEvent::dialog_result({DialogResponse::Button{-1}}, 5), Raw(28).values({kAllOnes, 5}).byte(0)},
        {BackendEvent::dialog_result({DialogResponse::Entered{"Oslo"}}, 6),
         Raw(28).text("Oslo").values({6}).byte(1)},
        {BackendEvent::dialog_result({DialogResponse::Files{{"/a", "/b c"}}}, 7),
         Raw(28).values({7}).byte(2).texts({"/a", "/b c"})},
        {BackendEvent::dialog_result({DialogResponse::Nothing{}}, 8), Raw(28).values({8}).byte(3)},
        {BackendEvent::image_decoded(9, ImageInfo{16, 8, 1, 1, false}),
         Raw(29).values({9}).reals({16, 8, 1}).bytes({1, 0})},
        {BackendEvent::image_decode_failed(9), Raw(29).values({9}).bytes({255, 2})},
        {BackendEvent::image_encoded({0x89, 'P'}, 10), Raw(30).values({10}).bytes({0x89, 'P'})},
        {BackendEvent::image_encode_failed(3, 10), Raw(30).values({10}).byte(3)},
        {BackendEvent::image_rendered(11, ImageInfo{20, 10, 2, 255, true}),
         Raw(31).values({11}).reals({20, 10, 2}).bytes({255, 1})},
        {BackendEvent::image_render_failed(11, "too large"),
         Raw(31).text("too large").values({11}).bytes({255, 2})},
        {BackendEvent::pdf_exported({'%', 'P'}, 12), Raw(32).values({12}).byte(0).bytes({'%', 'P'})},
        {BackendEvent::pdf_export_failed("no pages", 12), Raw(32).text("no pages").values({12}).byte(1)},
        {BackendEvent::named("tab-3", "kiv:tab-move", 2), Raw(33).text("tab-3").name("kiv:tab-move").reals({2})},
        {BackendEvent::named("", "kiv:tab-new"), Raw(33).name("kiv:tab-new").reals({0})},
        {BackendEvent::menu_action(13), Raw(34).values({13})},
        {BackendEvent::toolbar_control({ToolbarControlChange::TextEdited{"par"}}, 14),
         Raw(35).text("par").values({14}).byte(0)},
        {BackendEvent::toolbar_control({ToolbarControlChange::TextEntered{"paris"}}, 14),
         Raw(35).text("paris").values({14}).byte(1)},
        {BackendEvent::toolbar_control({ToolbarControlChange::Toggled{true}}, 14),
         Raw(35).values({14}).byte(2).bytes({1})},
        {BackendEvent::toolbar_control({ToolbarControlChange::OptionChosen{2}}, 14),
         Raw(35).values({2, 14}).byte(3)},
        {BackendEvent::search_text("ber"), Raw(36).text("ber")},
        {BackendEvent::search_submitted("bern"), Raw(39).text("bern")},
        {BackendEvent::lifecycle(7), Raw(40).byte(7)},
        {BackendEvent::close_requested(), Raw(41)},
        {BackendEvent::window_active(true), Raw(42).byte(1)},
        {BackendEvent::window_state(3), Raw(43).byte(3)},
        {BackendEvent::row_moved(4, 1), Raw(44).values({4, 1})},
        {BackendEvent::row_deleted(2), Raw(46).values({2})},
        {BackendEvent::swipe_action(3, 1, true), Raw(48).values({3, 1}).byte(1)},
        {BackendEvent::cover_dismissed(), Raw(49)},
        {BackendEvent::row_expanded(77, true), Raw(51).values({77}).byte(1)},
        {BackendEvent::outline_row_moved(true, 5, 0, 2, 77), Raw(52).values({1, 5, 0, 2, 77})},
        {BackendEvent::outline_row_moved(false, 0, 1, 0, 78), Raw(52).values({0, 0, 1, 0, 78})},
        {BackendEvent::outline_selection({3, 1}), Raw(53).values({3, 1})},
    };
    // The message names the kind, so a failing row can be found without counting table entries.
    for (const Case& c : cases) {
        EXPECT_EQ(c.made, c.expected) << "kind " << int(c.expected.kind) << " "
                                      << event_kind::name(c.expected.kind);
    }
}

TEST(BackendEvents, NamesAreDistinctAndFollowTheNumbering) {
    std::set<std::string_view> seen;
    // Walks every number below kCount, so a kind added without a name, or with a reused one, fails
    // here.
    for (std::uint8_t k = 0; k < event_kind::kCount; ++k) {
        EXPECT_FALSE(event_kind::name(k).empty()) << int(k);
        EXPECT_TRUE(seen.insert(event_kind::name(k)).second) << "duplicate name " << event_kind::name(k);
    }
    const struct {
        std::uint8_t kind;
        std::string_view name;
    } cases[] = {
        {event_kind::kClicked, "Clicked"},         {event_kind::kSelectedRows, "SelectedRows"},
        {event_kind::kScrolled, "Scrolled"},       {event_kind::kWindowResized, "WindowResized"},
        {event_kind::kNamed, "Named"},             {event_kind::kToolbarControlEvent, "ToolbarControlEvent"},
        {event_kind::kCoverDismissed, "CoverDismissed"}, {event_kind::kOutlineSelection, "OutlineSelection"},
    };
    for (const auto& c : cases) EXPECT_EQ(event_kind::name(c.kind), c.name);
    // kCount is one past the last kind; an unknown number gets '?' rather than an empty name.
    EXPECT_EQ(event_kind::name(event_kind::kCount), "?");
}

// Each copy is changed in every generic field and must then differ, while the originals, checked
// at the end, keep their values.
TEST(BackendEvents, CopiesOwnTheirTextsListsAndBytes) {
    const BackendEvent files =
        BackendEvent::dialog_result({DialogResponse::Files{{"/home/user/a rather long path name.txt"}}}, 3);
    const BackendEvent named = BackendEvent::named(std::string(64, 'k'), "kiv:tab-close");
    const BackendEvent encoded = BackendEvent::image_encoded(std::vector<std::uint8_t>(32, 7), 4);
    for (const BackendEvent& original : {files, named, encoded}) {
        BackendEvent copy = original;
        ASSERT_EQ(copy, original);
        copy.text += "!";
        copy.name += "!";
        // texts and bytes are empty for some of these events, so they are changed only when
        // present. text, name, values and reals are always changed, so each copy differs
        // regardless.
        if (!copy.texts.empty()) copy.texts[0] += "!";
        copy.values.push_back(1);
        if (!copy.bytes.empty()) copy.bytes[0] = 0;
        copy.reals.push_back(1);
        EXPECT_NE(copy, original) << event_kind::name(original.kind);
    }
    // Checked after the copies were changed, so these show the originals were not affected.
    EXPECT_EQ(files.texts, std::vector<std::string>{"/home/user/a rather long path name.txt"});
    EXPECT_EQ(named.text, std::string(64, 'k'));
    EXPECT_EQ(named.name, "kiv:tab-close");
    EXPECT_EQ(encoded.bytes, std::vector<std::uint8_t>(32, 7));
    EXPECT_EQ(encoded.values, std::vector<std::uint64_t>{4});
}

// The toolbar's own event survives the trip through the backend record, and the item id
// stays the record's last value whatever the change carries.
TEST(BackendEvents, ToolbarEventsRoundTripWithTheirItem) {
    // Reduces an event to a string so the round trip can be compared without ToolbarEvent
    // equality; any alternative not matched above is read as Selected.
    auto describe = [](const ToolbarEvent& e) -> std::string {
        if (auto* t = std::get_if<ToolbarEvent::Text>(&e.value)) return "text " + t->text;
        if (auto* t = std::get_if<ToolbarEvent::Submit>(&e.value)) return "submit " + t->text;
        if (auto* t = std::get_if<ToolbarEvent::Toggled>(&e.value)) return t->on ? "on" : "off";
        return "option " + std::to_string(std::get<ToolbarEvent::Selected>(e.value).index);
    };
    // A Selected index near the top of the uint64 range checks that the option is not narrowed on
    // its way through values.
    const std::vector<ToolbarEvent> cases = {
        {ToolbarEvent::Text{"ly"}},   {ToolbarEvent::Submit{"lyon"}}, {ToolbarEvent::Toggled{true}},
        {ToolbarEvent::Toggled{false}}, {ToolbarEvent::Selected{0}},  {ToolbarEvent::Selected{kAllOnes - 1}},
    };
    for (const ToolbarEvent& e : cases) {
        // 41 is the item id, which must come out as the last value for every kind of change.
        const BackendEvent b = toolbar::to_backend_event(41, e);
        EXPECT_EQ(b.kind, event_kind::kToolbarControlEvent);
        ASSERT_FALSE(b.values.empty());
        EXPECT_EQ(b.values.back(), 41u) << describe(e);
        auto back = toolbar::event_from_backend(b);
        ASSERT_TRUE(back.has_value()) << describe(e);
        EXPECT_EQ(describe(*back), describe(e));
    }
    // An option change without its option value is malformed, not option 0.
    BackendEvent truncated = BackendEvent::toolbar_control({ToolbarControlChange::OptionChosen{5}}, 41);
    // The constructor stored {5, 41}; keeping only {41} leaves the item id with no option value
    // before it.
    truncated.values = {41};
    EXPECT_FALSE(toolbar::event_from_backend(truncated).has_value());
}

}  // namespace
}  // namespace kiv::core::test

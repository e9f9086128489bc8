/*
 * Checks the text field piece against a bound string signal. The fixture's effect records every
 * write of the signal, equal values included, so tests can see re-commits of the same text. Typed
 * text is written to the signal and echoed to the entry marked keep_native. Writes from code are
 * sent as plain Text updates, and so is a text cut to max_length. Enter and focus loss commit the
 * pending text once. Other tests cover owner disposal, a computed placeholder, when entry options
 * reach the backend, and keeping secure text out of the accessible summary.
 */
#include <gtest/gtest.h>

#include "kiv/pieces/inputs.hpp"
#include "pieces_fixture.hpp"

namespace kiv::pieces::test {
namespace {

using core::BackendEvent;
using core::TextFieldUpdate;

class TextFieldTest : public PiecesTest {
protected:
    void SetUp() override {
        PiecesTest::SetUp();
        // Created under the fixture owner so it outlives any piece owner a test disposes.
        text = reactive::with_owner(owner, [] { return reactive::Signal<std::string>::create(""); });
        // Counts every write of the signal, equal values included.
        reactive::with_owner(owner, [&] {
            reactive::Effect::create(
                [this] {
                    written.push_back(text->get());
                },
                0);
        });
        // Drops the effect's first run, which only read the initial empty text.
        written.clear();
    }
    NodeId field(TextField f) { return build(std::move(f)); }
    TextField plain() {
        // Uses `*text`, which copies the signal handle into the field, so the piece and the
        // fixture share one signal.
        TextField f{std::nullopt, std::nullopt, *text, nullptr};
        return f;
    }
    // Keeps only the Text alternative of each recorded TextFieldUpdate, so placeholder and other
    // updates do not disturb the counts.
    std::vector<TextFieldUpdate::Text> text_updates(NodeId n) {
        std::vector<TextFieldUpdate::Text> out;
        for (auto& u : updates<TextFieldUpdate>(n))
            if (auto* v = std::get_if<TextFieldUpdate::Text>(&u.value)) out.push_back(*v);
        return out;
    }

    // Optional because the signal can only be created in SetUp, under the fixture owner.
    std::optional<reactive::Signal<std::string>> text;
    std::vector<std::string> written;
};

TEST_F(TextFieldTest, TypingWritesEachTextAndLeavesTheEntryAlone) {
    NodeId n = field(plain());
    EXPECT_EQ(kind(n), "kiv.text_field");
    EXPECT_EQ(options(n).grows_horizontally, 1);
    send(n, BackendEvent::text_changed("h"));
    send(n, BackendEvent::text_changed("hi"));
    // Each keystroke writes its full text: "h", then "hi".
    EXPECT_EQ(written, (std::vector<std::string>{"h", "hi"}));
    auto sent = text_updates(n);
    ASSERT_EQ(sent.size(), 2u);
    for (auto& u : sent) EXPECT_TRUE(u.keep_native);  // the entry's own text comes back marked
    EXPECT_EQ(sent[1].text, "hi");
}

TEST_F(TextFieldTest, CodeWritesReplaceTheEntryText) {
    NodeId n = field(plain());
    send(n, BackendEvent::text_changed("abc"));
    text->set("xyz");
    flush();
    // Writing "xyz" again sends no second update, so the list holds the typed echo plus one code
    // write.
    text->set("xyz");
    flush();
    auto sent = text_updates(n);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].text, "xyz");
    EXPECT_FALSE(sent[1].keep_native);
    // The accessible summary follows the code-written text.
    EXPECT_EQ(t().node(n)->summary.value_text, "xyz");
}

TEST_F(TextFieldTest, MaxLengthCutsByCharacters) {
    struct Case {
        std::uint32_t max;
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {3, "abcdef", "abc"},
        {3, "a\xC3\xA9" "cd", "a\xC3\xA9" "c"},  // the second character is two bytes long
        {3, "ab", "ab"},
        {3, "abc", "abc"},
        {0, "x", ""},
        {2, "\xF0\x9F\x98\x80\xF0\x9F\x98\x81\xF0\x9F\x98\x82", "\xF0\x9F\x98\x80\xF0\x9F\x98\x81"},
    };
    // Each case checks truncate_chars directly and then a field whose max_length is that case's
    // limit.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(truncate_chars(c.in, c.max), c.out);
        TextField f = plain();
        f.max_length = c.max;
        NodeId n = field(std::move(f));
        send(n, BackendEvent::text_changed(c.in));
        EXPECT_EQ(text->get_untracked(), c.out);
        auto sent = text_updates(n);
        // Equal byte sizes mean the text was not cut; any cut makes the output shorter.
        if (c.out.size() == c.in.size()) {
            // Within the limit: the entry is not touched.
            for (auto& u : sent) EXPECT_TRUE(u.keep_native);
        } else {
            // The cut text goes to the entry at once, before the signal write.
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent[0].text, c.out);
            EXPECT_FALSE(sent[0].keep_native);
        }
    }
}

TEST_F(TextFieldTest, EnterAndFocusLossCommitThePendingTextOnce) {
    int submits = 0;
    TextField f = plain();
    f.on_submit = std::make_shared<const std::function<void()>>([&] { ++submits; });
    NodeId n = field(std::move(f));
    send(n, BackendEvent::text_changed("ab"));
    written.clear();
    // Submit writes the pending "ab" again even though the signal already holds it, then calls
    // on_submit.
    send(n, BackendEvent::submitted());
    EXPECT_EQ(written, std::vector<std::string>{"ab"});  // written again
    EXPECT_EQ(submits, 1);
    send(n, BackendEvent::submitted());
    // No write, because the previous submit cleared the pending text.
    EXPECT_EQ(written.size(), 1u);  // nothing pending: only the submit callable
    EXPECT_EQ(submits, 2);

    send(n, BackendEvent::text_changed("abc"));
    written.clear();
    // Gaining focus commits nothing; only a loss does, and the second loss finds nothing pending.
    send(n, BackendEvent::focus_changed(true));
    EXPECT_TRUE(written.empty());
    send(n, BackendEvent::focus_changed(false));
    send(n, BackendEvent::focus_changed(false));
    EXPECT_EQ(written, std::vector<std::string>{"abc"});
    EXPECT_EQ(submits, 2);
}

TEST_F(TextFieldTest, DisposedOwnerDropsThePendingText) {
    reactive::OwnerKey piece_owner = reactive::with_owner(owner, [] { return reactive::Owner::create(); });
    NodeId n = reactive::with_owner(piece_owner, [&] { return plain().build(root()); });
    send(n, BackendEvent::text_changed("draft"));
    // The typed "draft" has already been written; disposal drops only the pending commit and stops
    // later events.
    reactive::Owner::dispose(piece_owner);
    written.clear();
    send(n, BackendEvent::focus_changed(false));
    send(n, BackendEvent::text_changed("late"));
    EXPECT_TRUE(written.empty());
    EXPECT_EQ(text->get_untracked(), "draft");
}

TEST_F(TextFieldTest, PlaceholderFollowsAComputedText) {
    auto hint = reactive::with_owner(owner, [] { return reactive::Signal<std::string>::create("City"); });
    TextField f = plain();
    f.placeholder = core::Text::computed([hint] { return hint.get(); });
    NodeId live = field(std::move(f));
    EXPECT_EQ(props<core::TextFieldProps>(live).placeholder, "City");
    flush();
    // The placeholder is already in the props at build, so the first flush sends no update.
    EXPECT_EQ(update_count(live), 0u);
    hint.set("Town");
    flush();
    hint.set("Town");
    flush();
    auto sent = updates<TextFieldUpdate>(live);
    // The two equal "Town" writes produce one Placeholder update.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<TextFieldUpdate::Placeholder>(sent[0].value).text, "Town");

    TextField g = plain();
    g.placeholder = core::Text("Fixed");
    // A fixed placeholder ignores the hint signal: no update, and the props keep "Fixed".
    NodeId fixed = field(std::move(g));
    hint.set("Village");
    flush();
    EXPECT_EQ(props<core::TextFieldProps>(fixed).placeholder, "Fixed");
    EXPECT_EQ(update_count(fixed), 0u);
}

TEST_F(TextFieldTest, EntryOptionsAppliedWhenSetAndFollowedWhenComputed) {
    field(plain());
    EXPECT_EQ(b().count("entry_options"), 0u);  // nothing set: the entry keeps its defaults

    TextField kinds = plain();
    // Setting any entry option makes the build apply the options once.
    kinds.content_kind = 5;
    field(std::move(kinds));
    EXPECT_EQ(b().count("entry_options"), 1u);

    auto hidden = reactive::with_owner(owner, [] { return reactive::Signal<bool>::create(true); });
    TextField f = plain();
    f.secure = Source<bool>::computed([hidden] { return hidden.get(); });
    f.max_length = 8;
    NodeId n = field(std::move(f));
    EXPECT_TRUE(props<core::TextFieldProps>(n).secure);
    // The secure and max_length options are applied together in one call at build.
    EXPECT_EQ(b().count("entry_options"), 2u);
    flush();
    EXPECT_EQ(b().count("entry_options"), 2u);  // unchanged options are not applied again
    hidden.set(false);
    flush();
    EXPECT_EQ(b().count("entry_options"), 3u);
    // The call applied after the change carries the new secure value, 0.
    EXPECT_EQ(b().calls().back().find("secure 0") != std::string::npos, true);
    hidden.set(false);
    flush();
    EXPECT_EQ(b().count("entry_options"), 3u);
}

TEST_F(TextFieldTest, SecureTextStaysOutOfTheAccessibleValue) {
    TextField f = plain();
    f.secure = true;
    NodeId n = field(std::move(f));
    send(n, BackendEvent::text_changed("hunter2"));
    EXPECT_EQ(text->get_untracked(), "hunter2");
    // The signal holds the typed text, but the summary value stays empty for a secure field.
    EXPECT_EQ(t().node(n)->summary.value_text, "");
}

}  // namespace
}  // namespace kiv::pieces::test

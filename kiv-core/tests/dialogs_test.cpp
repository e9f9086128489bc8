/*
 * Tests dialog presentation in its two modes. The scripted mode is chosen only when
 * KIV_TEST_DIALOGS is exactly "scripted": it shows no alert and queues dialogs for
 * `pending_dialog` and `respond`. The native mode has the backend show an alert and accepts
 * answers as dialog_result events addressed by presentation id. `spawn_confirm` runs a task that
 * polls a Presentation, so answers reach the test's flag only once the main loop polls that task.
 * Each case runs on a fresh thread so its loop, tree, mode and ids start anew.
 */
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "kiv/core/present.hpp"
#include "kiv/core/tree.hpp"

namespace kiv::core::test {
namespace {

using kiv::async::Context;
using kiv::async::Poll;
using kiv::async::Unit;

// Builds the two-button confirmation that every case presents, with "Really?" as the message.
DialogSpec confirm_spec(std::string title) {
    return DialogSpec{std::move(title), {{"Cancel", 1}, {"Delete", 2}}, std::string("Really?")};
}

// The confirmation flow as the dialog pieces run it: a local task awaits the
// Presentation and reads button 1 as confirmed.
std::uint64_t spawn_confirm(DialogSpec spec, std::shared_ptr<std::optional<bool>> out) {
    // Held in a shared_ptr so the poll closure, which the task keeps, owns the presentation for as
    // long as it waits.
    auto presentation = std::make_shared<Presentation>(present::present(std::move(spec)));
    return present::spawn_task(kiv::async::poll_fn<Unit>([presentation, out](Context& cx) -> Poll<Unit> {
        auto answer = presentation->poll(cx);
        // No answer yet: the task stays pending until its waker fires.
        if (!answer) return std::nullopt;
        *out = answer->kind == DialogAnswer::Kind::Button && answer->button == 1;
        return Unit{};
    }));
}

// A scripted respond succeeds once per id: the same id answered a second time returns false, and
// the queue is then empty.
TEST(Dialogs, ScriptedModeShowsNothingAndTheScriptAnswers) {
    on_fresh_thread([] {
        ScopedEnv env("KIV_TEST_DIALOGS", "scripted");
        auto& l = loop();
        auto rt = testing::install_recording_tree();
        auto confirmed = std::make_shared<std::optional<bool>>();
        spawn_confirm(confirm_spec("Delete city?"), confirmed);
        EXPECT_EQ(rt.backend->count("alert"), 0u);
        auto pending = present::pending_dialog();
        ASSERT_TRUE(pending.has_value());
        EXPECT_EQ(pending->second, confirm_spec("Delete city?"));
        EXPECT_TRUE(present::respond(pending->first, DialogAnswer::button_index(1)));
        EXPECT_FALSE(confirmed->has_value()) << "the waiting task is polled on the main loop";
        l.run_until_idle(false);
        EXPECT_EQ(*confirmed, true);
        // Nothing was shown natively, so a scripted answer withdraws nothing.
        EXPECT_EQ(rt.backend->count("withdraw"), 0u);
        EXPECT_FALSE(present::respond(pending->first, DialogAnswer::button_index(1)));
        EXPECT_FALSE(present::pending_dialog().has_value());
    });
}

// The first presentation on a fresh thread gets id 1, which is why the alert and the answer event
// both name 1.
TEST(Dialogs, NativeModeShowsTheAlertAndTakesTheAnswerEvent) {
    on_fresh_thread([] {
        ScopedEnv env("KIV_TEST_DIALOGS", nullptr);
        auto& l = loop();
        auto rt = testing::install_recording_tree();
        lib::install_core_services();
        auto confirmed = std::make_shared<std::optional<bool>>();
        spawn_confirm(confirm_spec("Remove?"), confirmed);
        EXPECT_EQ(rt.backend->count("alert 1"), 1u);
        // Presentation 1, button 0 (cancel).
        tree::emit_event(NodeId::kNoTarget, BackendEvent::dialog_result({DialogResponse::Button{0}}, 1));
        l.run_until_idle(false);
        EXPECT_EQ(*confirmed, false);
        EXPECT_FALSE(present::pending_dialog().has_value());
    });
}

// Each response of the native dialog reaches the presentation named by its request id.
TEST(Dialogs, EveryNativeResponseReachesItsPresentation) {
    struct Case {
        const char* name;
        DialogResponse response;
        DialogAnswer answer;
    };
    const std::vector<Case> cases = {
        {"button", {DialogResponse::Button{2}}, DialogAnswer::button_index(2)},
        {"entered text", {DialogResponse::Entered{"Lyon"}}, DialogAnswer::with_text("Lyon")},
        {"files", {DialogResponse::Files{{"/tmp/a.txt", "/tmp/b c.txt"}}},
         DialogAnswer::with_texts({"/tmp/a.txt", "/tmp/b c.txt"})},
        // Cancelling is not pressing button 0.
        {"nothing", {DialogResponse::Nothing{}}, DialogAnswer::dismissed()},
    };
    for (const Case& c : cases) {
        on_fresh_thread([&] {
            ScopedEnv env("KIV_TEST_DIALOGS", nullptr);
            auto rt = testing::install_recording_tree();
            lib::install_core_services();
            Presentation first = present::present(confirm_spec("First"));
            Presentation second = present::present(confirm_spec("Second"));
            // A default Context polls without a caller's waker. The first poll is what shows the
            // alert.
            Context cx;
            EXPECT_FALSE(first.poll(cx).has_value());
            EXPECT_FALSE(second.poll(cx).has_value());
            EXPECT_EQ(rt.backend->count("alert " + std::to_string(second.id())), 1u);
            tree::emit_event(NodeId::kNoTarget, BackendEvent::dialog_result(c.response, second.id()));
            EXPECT_FALSE(first.poll(cx).has_value()) << c.name;
            auto answer = second.poll(cx);
            ASSERT_TRUE(answer.has_value()) << c.name;
            EXPECT_EQ(*answer, c.answer) << c.name;
        });
    }
}

// "Scripted" does not match exactly, so this runs in native mode. Responding to the native dialog
// withdraws its alert. The backend's late Button 0 result is dropped, and the earlier confirming
// answer stands.
TEST(Dialogs, RespondClosesANativeDialogAndALateNativeAnswerIsDropped) {
    on_fresh_thread([] {
        ScopedEnv env("KIV_TEST_DIALOGS", "Scripted");
        auto& l = loop();
        auto rt = testing::install_recording_tree();
        lib::install_core_services();
        auto confirmed = std::make_shared<std::optional<bool>>();
        spawn_confirm(confirm_spec("Remove?"), confirmed);
        EXPECT_TRUE(present::respond(1, DialogAnswer::button_index(1)));
        EXPECT_EQ(rt.backend->count("withdraw 1"), 1u);
        tree::emit_event(NodeId::kNoTarget, BackendEvent::dialog_result({DialogResponse::Button{0}}, 1));
        l.run_until_idle(false);
        EXPECT_EQ(*confirmed, true);
    });
}

// Only the exact lowercase text selects scripted mode; case, a trailing space, an empty value or
// an unset variable all give native.
TEST(Dialogs, ModeComesFromTheExactScriptedText) {
    struct Case {
        const char* value;
        bool scripted;
    };
    const Case cases[] = {{"scripted", true}, {"Scripted", false}, {"scripted ", false}, {"", false}, {nullptr, false}};
    for (const Case& c : cases) {
        on_fresh_thread([&] {
            ScopedEnv env("KIV_TEST_DIALOGS", c.value);
            EXPECT_EQ(present::dialog_mode(), c.scripted) << (c.value ? c.value : "(unset)");
        });
    }
}

// Pending dialogs come newest first, so the first answer (button 0) goes to "second" and leaves
// `b` false. Setting the mode already in force succeeds, but switching is refused until every
// pending dialog is answered.
TEST(Dialogs, NewestPendingFirstAndModeChangeRefusedWhilePending) {
    on_fresh_thread([] {
        ScopedEnv env("KIV_TEST_DIALOGS", "scripted");
        loop();
        auto a = std::make_shared<std::optional<bool>>();
        auto b = std::make_shared<std::optional<bool>>();
        spawn_confirm(confirm_spec("first"), a);
        spawn_confirm(confirm_spec("second"), b);
        EXPECT_EQ(present::pending_dialog()->second.title, "second");
        EXPECT_TRUE(present::set_dialog_mode(true).has_value()) << "the mode already in force";
        auto refused = present::set_dialog_mode(false);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "answer pending dialogs with respond before changing dialog_mode");
        EXPECT_TRUE(present::respond(present::pending_dialog()->first, DialogAnswer::button_index(0)));
        EXPECT_EQ(present::pending_dialog()->second.title, "first");
        EXPECT_TRUE(present::respond(present::pending_dialog()->first, DialogAnswer::button_index(1)));
        EXPECT_TRUE(present::set_dialog_mode(false).has_value());
        EXPECT_FALSE(present::dialog_mode());
        testing::MockLoop::get().run_until_idle(false);
        EXPECT_EQ(*a, true);
        EXPECT_EQ(*b, false);
    });
}

// A second poll does not show the alert again and replaces the stored waker, so delivering wakes
// only `c2`'s counter.
TEST(Dialogs, PollingTwiceShowsOnceAndKeepsTheLatestWaker) {
    on_fresh_thread([] {
        ScopedEnv env("KIV_TEST_DIALOGS", nullptr);
        auto rt = testing::install_recording_tree();
        Presentation p = present::present(confirm_spec("x"));
        int first = 0, second = 0;
        Context c1{kiv::async::Waker::from_fn([&] { ++first; })};
        Context c2{kiv::async::Waker::from_fn([&] { ++second; })};
        EXPECT_FALSE(p.poll(c1).has_value());
        EXPECT_FALSE(p.poll(c2).has_value());
        EXPECT_EQ(rt.backend->count("alert"), 1u);
        present::deliver_answer(p.id(), DialogAnswer::with_text("typed"));
        EXPECT_EQ(first, 0);
        EXPECT_EQ(second, 1);
        auto answer = p.poll(c2);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, DialogAnswer::with_text("typed"));
    });
}

// A fresh thread starts with no shield raised.
TEST(Shield, NoShieldIsRaised) {
    on_fresh_thread([] { EXPECT_FALSE(shield::is_active()); });
}

}  // namespace
}  // namespace kiv::core::test

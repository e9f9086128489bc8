#pragma once
// Dialogs presented natively or answered by a script, the input shield, and local
// tasks: asynchronous computations kept per UI thread under ids from 1 (0 = refused),
// polled on the main loop when woken.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/async/future.hpp"
#include "kiv/reactive/hooks.hpp"
#include "kiv/core/event.hpp"

namespace kiv::core {

struct DialogButton {
    std::string label;
    std::uint8_t role = 0;  // 0 default, 1 cancel, 2 destructive
    bool operator==(const DialogButton&) const = default;
};

// An alert: heading, responses in display order, optional body text.
struct DialogSpec {
    std::string title;
    std::vector<DialogButton> buttons;
    std::optional<std::string> message;
    bool operator==(const DialogSpec&) const = default;
};

struct DialogAnswer {
    // Dismissed: nothing was chosen (cancelled, closed, or a response that names no
    // button), kept apart so that cancelling never reads as pressing the first button.
    enum class Kind : std::uint8_t { Button = 0, Text = 1, Texts = 2, Dismissed = 3 };
    Kind kind = Kind::Button;
    std::uint64_t button = 0;
    std::string text;
    std::vector<std::string> texts;
    bool operator==(const DialogAnswer&) const = default;

    static DialogAnswer button_index(std::uint64_t index) { return DialogAnswer{Kind::Button, index, {}, {}}; }
    static DialogAnswer with_text(std::string t) { return DialogAnswer{Kind::Text, 0, std::move(t), {}}; }
    static DialogAnswer with_texts(std::vector<std::string> t) { return DialogAnswer{Kind::Texts, 0, {}, std::move(t)}; }
    static DialogAnswer dismissed() { return DialogAnswer{Kind::Dismissed, 0, {}, {}}; }
};

// Shared between a Presentation and its pending-dialog entry (UI thread only).
struct AnswerSlot {
    std::optional<DialogAnswer> answer;
    std::optional<kiv::async::Waker> waker;
};

// What a piece awaits for a dialog: presented at its first poll.
class Presentation final : public kiv::async::Future<DialogAnswer> {
public:
    Presentation(DialogSpec spec, std::uint64_t id);
    kiv::async::Poll<DialogAnswer> poll(kiv::async::Context& cx) override;
    std::uint64_t id() const noexcept { return id_; }

private:
    std::optional<DialogSpec> spec_;
    std::shared_ptr<AnswerSlot> slot_;
    std::uint64_t id_;
    bool presented_ = false;
};

using LocalTask = kiv::async::BoxFuture<kiv::async::Unit>;

}  // namespace kiv::core

namespace kiv::core::present {

inline constexpr const char* kModeChangeRefused = "answer pending dialogs with respond before changing dialog_mode";

Presentation present(DialogSpec spec);
void deliver_answer(std::uint64_t id, DialogAnswer answer);
bool respond(std::uint64_t id, DialogAnswer answer);
std::optional<std::pair<std::uint64_t, DialogSpec>> pending_dialog();
// True for scripted; decided from KIV_TEST_DIALOGS at first use.
bool dialog_mode();
std::expected<void, std::string> set_dialog_mode(bool scripted);
// The pump's decoding of a native dialog answer event (kind 28): values {id, button},
// or text (byte 1), or texts (byte 2).
void on_dialog_event(std::uint64_t id, const BackendEvent& event);

// The one-shot delay awaited by automation waits: its first pending poll posts one
// delayed job; the job marks it done and wakes the latest waker (outside the lock).
using Sleep = kiv::reactive::Sleep;

std::uint64_t spawn_task(LocalTask task);
void poll_task(std::uint64_t id);
void cancel_task(std::uint64_t id);
void shutdown_tasks();
bool has_task(std::uint64_t id);
std::size_t task_count();

}  // namespace kiv::core::present

namespace kiv::core::shield {

// Tracked: an effect that asked re-runs when the shield changes.
bool is_active();

}  // namespace kiv::core::shield

/*
 * Presents dialogs as futures. The first poll of a Presentation registers a PendingDialog under
 * its id that shares the answer slot, then either shows a native alert or leaves the dialog for
 * scripted answers through pending_dialog and respond. deliver_answer fills the slot and wakes the
 * waiting task, and the next poll returns the answer. The mode is read once from the environment
 * and can change only while no dialog is pending.
 */
#include <cstdlib>

#include "kiv/base/panic.hpp"
#include "kiv/core/present.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/reactive/runtime.hpp"
#include "lib/app_parts.hpp"

namespace kiv::core {

Presentation::Presentation(DialogSpec spec, std::uint64_t id)
    : spec_(std::move(spec)), slot_(std::make_shared<AnswerSlot>()), id_(id) {}

kiv::async::Poll<DialogAnswer> Presentation::poll(kiv::async::Context& cx) {
    if (slot_->answer) {
        DialogAnswer out = std::move(*slot_->answer);
        slot_->answer.reset();
        return out;
    }
    // Only the first poll presents. An earlier registration under the same id is replaced and
    // released outside the borrow, and the dialog's mode is fixed at this point.
    if (!presented_) {
        presented_ = true;
        if (!spec_) kiv::panic("present spec");
        DialogSpec spec = std::move(*spec_);
        spec_.reset();
        const bool native = !present::dialog_mode();
        std::optional<PendingDialog> replaced;
        parts().pending_dialogs.with([&](auto& map) {
            auto it = map.find(id_);
            if (it != map.end()) {
                replaced = std::move(it->second);
                map.erase(it);
            }
            map.emplace(id_, PendingDialog{spec, slot_, native});
        });
        replaced.reset();
        if (native) tree::show_alert(id_, DialogDescription{std::any(std::move(spec))});
    }
    // Each pending poll keeps the latest waker.
    slot_->waker = cx.waker;
    return std::nullopt;
}

}  // namespace kiv::core

namespace kiv::core::present {

Presentation present(DialogSpec spec) {
    AppParts& p = parts();
    const std::uint64_t id = p.next_presentation_id++;
    return Presentation(std::move(spec), id);
}

// An unknown or already answered id is ignored. The entry is removed and the waker taken out
// before waking, so the woken task finds the slot filled and the entry gone.
void deliver_answer(std::uint64_t id, DialogAnswer answer) {
    std::optional<PendingDialog> entry = parts().pending_dialogs.with([&](auto& map) -> std::optional<PendingDialog> {
        auto it = map.find(id);
        if (it == map.end()) return std::nullopt;
        PendingDialog out = std::move(it->second);
        map.erase(it);
        return out;
    });
    if (!entry) return;
    entry->slot->answer = std::move(answer);
    std::optional<kiv::async::Waker> waker = std::move(entry->slot->waker);
    entry->slot->waker.reset();
    entry.reset();
    if (waker) waker->wake();
}

// Returns false when no dialog with this id is pending; a native dialog is also dismissed after
// its answer is delivered.
bool respond(std::uint64_t id, DialogAnswer answer) {
    std::optional<bool> native = parts().pending_dialogs.with([&](auto& map) -> std::optional<bool> {
        auto it = map.find(id);
        if (it == map.end()) return std::nullopt;
        return it->second.native;
    });
    if (!native) return false;
    deliver_answer(id, std::move(answer));
    if (*native) tree::dismiss_alert(id);
    return true;
}

std::optional<std::pair<std::uint64_t, DialogSpec>> pending_dialog() {
    return parts().pending_dialogs.with([](auto& map) -> std::optional<std::pair<std::uint64_t, DialogSpec>> {
        if (map.empty()) return std::nullopt;
        // The last entry in key order has the highest id, which belongs to the most recently
        // created pending dialog.
        auto last = std::prev(map.end());
        return std::make_pair(last->first, last->second.spec);
    });
}

bool dialog_mode() {
    AppParts& p = parts();
    // 2 means not yet decided: the environment variable is read on the first call, and only the
    // value "scripted" selects scripted mode (1).
    if (p.dialog_mode == 2) {
        const char* v = std::getenv("KIV_TEST_DIALOGS");
        p.dialog_mode = (v != nullptr && std::string_view(v) == "scripted") ? 1 : 0;
    }
    return p.dialog_mode == 1;
}

std::expected<void, std::string> set_dialog_mode(bool scripted) {
    const bool current = dialog_mode();
    AppParts& p = parts();
    if (current != scripted) {
        // Switching is refused while dialogs are pending, because each entry recorded the mode it
        // was shown in; keeping the same mode always succeeds.
        const bool pending = p.pending_dialogs.with([](auto& map) { return !map.empty(); });
        if (pending) return std::unexpected(std::string(kModeChangeRefused));
    }
    p.dialog_mode = scripted ? 1 : 0;
    return {};
}

// The response's tag is the event's byte; a button's index is the value before the request id.
void on_dialog_event(std::uint64_t id, const BackendEvent& event) {
    DialogAnswer answer;
    switch (event.byte) {
        case 1: answer = DialogAnswer::with_text(event.text); break;
        case 2: answer = DialogAnswer::with_texts(event.texts); break;
        // A button answer needs more than one value, e.g. values {2, id} give button 2. Fewer
        // values are treated like unknown tags and count as dismissed.
        case 0:
            if (event.values.size() > 1) {
                answer = DialogAnswer::button_index(event.values.front());
                break;
            }
            [[fallthrough]];
        default: answer = DialogAnswer::dismissed(); break;
    }
    deliver_answer(id, std::move(answer));
}

}  // namespace kiv::core::present

namespace kiv::core::shield {

bool is_active() {
    AppParts& p = parts();
    // The signal is created once under the root owner; the value read below is discarded.
    if (!p.shield_signal) {
        p.shield_signal = kiv::reactive::Signal<std::uint8_t>::create_under(kiv::reactive::root_owner(), 0);
    }
    p.shield_signal->get();
    return p.raised_shields.with([](auto& list) { return !list.empty(); });
}

}  // namespace kiv::core::shield

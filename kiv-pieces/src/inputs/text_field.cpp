// The text field: a single-line entry bound to a Signal<std::string>.
#include "kiv/pieces/inputs.hpp"

namespace kiv::pieces {

namespace {

using TextCell = BorrowCell<std::optional<std::string>>;
// Message raised when a cell is borrowed again while a `with` call on it is still running.
constexpr const char* kCellBorrowed = "kiv-pieces: text field cell in use (re-entrant borrow)";

std::shared_ptr<TextCell> new_text_cell() {
    return std::make_shared<TextCell>(kCellBorrowed, std::in_place, std::nullopt);
}

// Empties the cell and returns what it held, so a second take in a row yields nullopt.
std::optional<std::string> take(TextCell& cell) {
    return cell.with([](std::optional<std::string>& held) { return std::exchange(held, std::nullopt); });
}

void put(TextCell& cell, const std::string& text) {
    cell.with([&](std::optional<std::string>& held) { held = text; });
}

// The entry options as last applied; defaulted equality compares every field, so the effect below
// sends only on a real change.
struct OptionBytes {
    std::optional<std::uint32_t> max_length;
    bool secure = false;
    bool read_only = false;
    std::uint8_t entry_flag = 0;
    std::uint8_t content_kind = 0;
    bool operator==(const OptionBytes&) const = default;

    // Only a field with some option away from its default gets an initial set_secure call.
    bool any_set() const { return max_length || secure || read_only || entry_flag != 0 || content_kind != 0; }
    core::EntryOptions entry() const {
        core::EntryOptions o;
        o.secure = secure;
        o.read_only = read_only;
        o.keyboard = content_kind;
        o.max_length = max_length;
        return o;
    }
};

}  // namespace

// Example: "héllo" with max_chars 2 counts 'h' and the lead byte of 'é', skips its continuation
// byte, meets 'l' with seen == 2 and cuts at byte 3, giving "hé"; a max of 0 gives "", and a
// shorter text comes back whole.
std::string truncate_chars(std::string text, std::uint32_t max_chars) {
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Count lead bytes: a continuation byte never starts a character.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (seen == max_chars) {
            text.resize(i);
            return text;
        }
        ++seen;
    }
    return text;
}

NodeId TextField::build(NodeId parent) && {
    const std::string initial = value.get_untracked();
    const std::string initial_placeholder =
        placeholder ? reactive::untrack([&] { return placeholder->get(); }) : std::string{};
    const bool initially_enabled = enabled.get_untracked();
    const OptionBytes options{max_length, secure.get_untracked(), read_only.get_untracked(), entry_flag, content_kind};

    core::TextFieldProps props;
    props.text = initial;
    props.placeholder = initial_placeholder;
    props.enabled = initially_enabled;
    // A secure field's text stays out of the node's accessible value.
    props.secure = options.secure;
    core::LayoutOptions layout_options;
    layout_options.grows_horizontally = 1;
    NodeId node = core::tree::mount_child(parent, "kiv.text_field", std::move(props), layout_options);

    inputs::follow_enabled<core::TextFieldUpdate>(node, enabled);

    if (options.any_set()) core::tree::set_secure(node, options.entry());
    // The effect exists only when a flag is computed; it rebuilds the options from the fixed
    // fields plus both tracked flags and calls set_secure untracked only when they differ from
    // those last applied.
    if (secure.is_computed() || read_only.is_computed()) {
        auto applied = std::make_shared<OptionBytes>(options);
        reactive::Effect::create(
            [node, applied, options, secure_source = secure, read_only_source = read_only] {
                OptionBytes now = options;
                now.secure = secure_source.get();
                now.read_only = read_only_source.get();
                if (now == *applied) return;
                reactive::untrack([&] { core::tree::set_secure(node, now.entry()); });
                *applied = now;
            },
            0);
    }

    // `reported` holds the entry's last reported text so the value effect can recognise its own
    // echo; `pending` holds text not yet re-written on submit or focus change.
    auto reported = new_text_cell();
    auto pending = new_text_cell();

    auto last = std::make_shared<std::string>(initial);
    reactive::Effect::create(
        [node, last, reported, signal = value] {
            std::string now = signal.get();
            if (now == *last) return;
            // The text the entry itself reported is already on screen: the entry keeps it
            // (and its cursor) as it is.
            const std::optional<std::string> from_entry = take(*reported);
            // Example: typing "ab" puts "ab" in `reported` before the signal changes, so this take
            // matches and the update is marked as the node's own; a program write of "x" finds the
            // cell empty or different and sends a plain update.
            const bool from_node = from_entry && *from_entry == now;
            inputs::send_update(node, core::TextFieldUpdate{core::TextFieldUpdate::Text{now, from_node}}, false);
            *last = std::move(now);
        },
        0);

    // When the current owner is cleaned up, any pending text is dropped.
    reactive::Owner::on_cleanup(reactive::current_owner(), [pending] { take(*pending); });

    core::tree::add_owned_handler(
        node, [max = max_length, node, reported, pending, signal = value, submit = on_submit](const core::BackendEvent& event) {
            switch (event.kind) {
                case core::event_kind::kTextChanged: {
                    std::string text = event.text;
                    // When the entry reports more characters than `max`, the cut text is sent back
                    // with the from-node flag off, since the entry still shows the longer text.
                    if (max) {
                        std::string cut = truncate_chars(text, *max);
                        if (cut.size() != text.size()) {
                            text = std::move(cut);
                            inputs::send_update(node, core::TextFieldUpdate{core::TextFieldUpdate::Text{text, false}},
                                                false);
                        }
                    }
                    // Both cells are filled before `signal.set`, because the value effect that set
                    // may run must already find `reported`.
                    put(*reported, text);
                    put(*pending, text);
                    signal.set(std::move(text));
                    break;
                }
                case core::event_kind::kSubmitted: {
                    // Pending text is written again before the submit handler runs, so the handler
                    // reads the entry's last text.
                    if (auto text = take(*pending)) signal.set(std::move(*text));
                    if (submit && *submit) (*submit)();
                    break;
                }
                case core::event_kind::kFocusChanged: {
                    // Only an event whose byte is 0 writes the pending text back.
                    if (event.byte != 0) break;
                    if (auto text = take(*pending)) signal.set(std::move(*text));
                    break;
                }
                default:
                    break;
            }
        });

    // A fixed placeholder went out with the initial props; only a computed one needs an effect,
    // which sends only changed strings.
    if (placeholder && placeholder->is_computed()) {
        auto sent = std::make_shared<std::string>(initial_placeholder);
        reactive::Effect::create(
            [node, sent, text = *placeholder] {
                std::string now = text.get();
                if (now == *sent) return;
                inputs::send_update(node, core::TextFieldUpdate{core::TextFieldUpdate::Placeholder{now}}, false);
                *sent = std::move(now);
            },
            0);
    }
    return node;
}

}  // namespace kiv::pieces

// The toggle: a switch bound to a Signal<bool>.
#include "kiv/pieces/inputs.hpp"

namespace kiv::pieces {

NodeId Toggle::build(NodeId parent) && {
    const bool on = value.get_untracked();
    const bool initially_enabled = enabled.get_untracked();
    NodeId node =
        core::tree::mount_child(parent, "kiv.toggle", core::ToggleProps{on, initially_enabled}, core::LayoutOptions{});

    // `last` starts at the mounted value, so the effect's first run sends nothing and later runs
    // send an On update only on a change; a user flip written by the handler below comes back to
    // the widget once this way.
    auto last = std::make_shared<bool>(on);
    reactive::Effect::create(
        [node, last, signal = value] {
            const bool now = signal.get();
            if (now == *last) return;
            inputs::send_update(node, core::ToggleUpdate{core::ToggleUpdate::Variant::On, now}, false);
            *last = now;
        },
        0);

    // A fixed enabled flag is already in the mounted props, so only a computed one gets an effect
    // of its own.
    if (enabled.is_computed()) {
        auto sent = std::make_shared<std::optional<bool>>();
        reactive::Effect::create(
            [node, sent, source = enabled] {
                const bool now = source.get();
                if (*sent == now) return;
                inputs::send_update(node, core::ToggleUpdate{core::ToggleUpdate::Variant::Enabled, now}, false);
                *sent = now;
            },
            0);
    }

    core::tree::add_owned_handler(node, [signal = value](const core::BackendEvent& event) {
        if (event.kind == core::event_kind::kSwitchToggled) signal.set(event.byte != 0);
    });
    return node;
}

}  // namespace kiv::pieces

// The slider: a range control bound to a Signal<double>.
#include <algorithm>
#include <cmath>

#include "kiv/pieces/inputs.hpp"

namespace kiv::pieces {

double snap_slider_value(double value, std::optional<double> step, double min, double max) {
    if (!step || !(*step > 0)) return value;
    // Snapping needs an ordered range of numbers; a reversed or NaN bound would make
    // the clamp meaningless, so such a slider writes what the control reported.
    if (!(min <= max)) return value;
    const double snapped = std::round((value - min) / *step) * *step + min;
    if (std::isnan(snapped)) return snapped;
    return std::clamp(snapped, min, max);
}

NodeId Slider::build(NodeId parent) && {
    const double initial = value.get_untracked();
    const bool initially_enabled = enabled.get_untracked();
    core::SliderProps props;
    props.value = initial;
    props.min = min;
    props.max = max;
    props.step = step.value_or(0.0);  // 0: no step given
    props.enabled = initially_enabled;
    core::LayoutOptions options;
    options.grows_horizontally = 1;
    NodeId node = core::tree::mount_child(parent, "kiv.slider", std::move(props), options);

    inputs::follow_enabled<core::SliderUpdate>(node, enabled);

    auto last = std::make_shared<std::optional<double>>(initial);
    reactive::Effect::create(
        [node, last, signal = value] {
            const double now = signal.get();
            if (*last && **last == now) return;
            inputs::send_update(node, core::SliderUpdate{core::SliderUpdate::Value{now}}, false);
            *last = now;
        },
        0);

    core::tree::add_owned_handler(node, [signal = value, step = step, min = min, max = max](const core::BackendEvent& event) {
        if (event.kind != core::event_kind::kValueChanged && event.kind != core::event_kind::kValueCommitted) return;
        if (event.reals.empty()) return;
        signal.set(snap_slider_value(event.reals.front(), step, min, max));
    });
    return node;
}

}  // namespace kiv::pieces

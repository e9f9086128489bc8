// Non-generic helpers of the input leaves.
#include <limits>

#include "kiv/pieces/inputs.hpp"

namespace kiv::pieces::inputs {

void send_update(NodeId node, core::Props update, bool relayout) {
    reactive::untrack([&] { core::tree::update_props(node, std::move(update), relayout); });
    core::tree::pump_events();
    core::tree::run_deferred();
}

std::optional<std::uint64_t> chosen_position(const core::BackendEvent& event) {
    if (event.kind != core::event_kind::kSelected || event.values.empty()) return std::nullopt;
    // Read as a signed position: "nothing selected" (all bits set) and other negative
    // positions choose nothing.
    if (event.values.front() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return event.values.front();
}

}  // namespace kiv::pieces::inputs

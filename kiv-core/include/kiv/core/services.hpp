#pragma once
// The services of the application core and the navigation, list, menu and toolbar
// models that the piece tree calls. Those modules install their functions here; an
// unset entry answers neutrally (nothing consumed, no route, left to right, ...).
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "kiv/core/event.hpp"
#include "kiv/core/native.hpp"
#include "kiv/core/node_id.hpp"

namespace kiv::core {

struct TreeServices {
    // The list code may rewrite a native event or consume it (none).
    std::function<std::optional<BackendEvent>(std::uint64_t target, BackendEvent event)> translate_event;
    std::function<void()> notify_route_changed;
    std::function<void()> reset_on_install;
    std::function<void()> retry_pending_loads;
    // Kinds 29..32 with the request id (the first value of the event).
    std::function<void(std::uint8_t kind, std::uint64_t request, const BackendEvent& event)> deliver_image_result;
    std::function<void(std::uint64_t request, const BackendEvent& event)> deliver_dialog_result;
    std::function<void(std::uint32_t phase)> deliver_lifecycle;
    std::function<void(std::uint64_t action)> dispatch_menu_action;
    std::function<void(std::uint64_t item, const BackendEvent& event)> toolbar_item_event;
    std::function<std::optional<NodeId>()> active_root;
    std::function<bool()> reduce_motion;
    std::function<std::optional<Transition>()> current_animation;
    std::function<bool()> is_rtl;
    std::function<bool(std::string_view uri)> record_opened_link;
    // The menus code: attaches the context-menu state (open state, items, the request
    // handler and the menu content built under `wrapper`) for `node`.
    std::function<void(NodeId wrapper, NodeId node, MenuFunction provider)> attach_context_menu;
};

}  // namespace kiv::core

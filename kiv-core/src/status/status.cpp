/*
 * Decides whether the application keeps running. Mode 1 always does, mode 0 only while the status
 * menu has items, and any other mode never does. sync_status_item then asks the installed tree to
 * hold the application, and never releases that hold.
 */
#include "kiv/core/menu.hpp"
#include "kiv/core/tree.hpp"
#include "nav/model_state.hpp"

namespace kiv::core {

using detail::models;

namespace status {

void set_status_mode(std::uint8_t mode) { models().status_mode = mode; }

void set_status_menu(std::vector<MenuItem> items) {
    models().status_menu.with([&](auto& s) { s = std::move(items); });
}

bool keeps_running() {
    auto& m = models();
    if (m.status_mode == 1) return true;
    if (m.status_mode != 0) return false;
    return m.status_menu.with([](auto& s) { return !s.empty(); });
}

void sync_status_item() {
    if (!keeps_running() || !tree::is_installed()) return;
    tree::hold_application(true);
}

}  // namespace status

}  // namespace kiv::core

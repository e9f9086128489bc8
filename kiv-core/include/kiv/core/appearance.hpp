#pragma once
// Appearance (dark flag), text direction and reduced motion as the UI thread sees them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/core/node_id.hpp"
#include "kiv/reactive/signal.hpp"

namespace kiv::core::lib {

// 0 light, 1 dark, 2 follow the system.
void set_appearance(std::uint8_t code);
// Tracked read of the is-dark signal (created from the backend on first use).
bool is_dark();
void refresh_dark();
bool is_rtl();
void set_rtl(bool rtl);
bool is_rtl_language(std::string_view tag);
bool reduce_motion();
void refresh_reduce_motion();
// The search field of each window (newest last). A field registers under the window of
// the current toolbar scope.
void register_search_field(NodeId field);
void unregister_search_field(NodeId field);
std::optional<NodeId> active_search_field();
// Puts the text into the node as if typed, then posts the text-changed event.
void type_text(NodeId node, std::string text);

}  // namespace kiv::core::lib

namespace kiv::core::appearance {
kiv::reactive::Signal<bool> dark_signal_init();
}  // namespace kiv::core::appearance

namespace kiv::core::animation {
// Computes the forced-motion flag once per process: KIV_TEST_FAST exactly "1", else
// KIV_REDUCE_MOTION exactly "1".
void motion_flags_once();
bool motion_forced();
// The rule itself, for given variable values (null = unset).
bool forced_by(const char* test_fast, const char* reduce_motion) noexcept;
}  // namespace kiv::core::animation

#pragma once
// The few reactive-runtime services the piece tree and element building call.
#include <functional>

#include "kiv/core/owner_key.hpp"

namespace kiv::core::detail {

OwnerKey current_owner();
OwnerKey root_owner();
void drain_effects();
void reset_turn_state();
// Runs `f` inside one reactive batch.
void batch(const std::function<void()>& f);
bool owner_is_alive(OwnerKey owner);
void with_owner(OwnerKey owner, const std::function<void()>& f);
// A new owner under the current one.
OwnerKey new_owner();
void dispose_owner(OwnerKey owner);

}  // namespace kiv::core::detail

/*
 * Forwards each declaration to the same-named kiv::reactive call without adding state of its own;
 * batch and with_owner wrap the std::function in a lambda for the runtime.
 */
#include "reactive_link.hpp"

#include "kiv/reactive/runtime.hpp"

namespace kiv::core::detail {

OwnerKey current_owner() { return reactive::current_owner(); }
OwnerKey root_owner() { return reactive::root_owner(); }
void drain_effects() { reactive::drain_effects(); }
void reset_turn_state() { reactive::reset_turn_state(); }
void batch(const std::function<void()>& f) { reactive::batch([&] { f(); }); }
bool owner_is_alive(OwnerKey owner) { return reactive::Owner::is_alive(owner); }
void with_owner(OwnerKey owner, const std::function<void()>& f) { reactive::with_owner(owner, [&] { f(); }); }
OwnerKey new_owner() { return reactive::Owner::create(); }
void dispose_owner(OwnerKey owner) { reactive::Owner::dispose(owner); }

}  // namespace kiv::core::detail

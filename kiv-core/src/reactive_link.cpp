#include "reactive_link.hpp"

// Until the reactive runtime is linked in, the tree runs with a single root owner
// and no effects to drain.
namespace kiv::core::detail {

OwnerKey current_owner() { return OwnerKey{1, 0}; }
OwnerKey root_owner() { return OwnerKey{1, 0}; }
void drain_effects() {}
void reset_turn_state() {}
void batch(const std::function<void()>& f) { f(); }
bool owner_is_alive(OwnerKey owner) { return owner == OwnerKey{1, 0}; }
void with_owner(OwnerKey, const std::function<void()>& f) { f(); }

}  // namespace kiv::core::detail

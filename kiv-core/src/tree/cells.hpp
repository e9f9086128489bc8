#pragma once
// Helpers shared by the tree's list and outline cell code.
#include "kiv/core/owner_key.hpp"

namespace kiv::core::detail {

// Disposes a row's reactive owner once the current tree access has ended: its
// cleanups may use the tree. Keys that name no owner, and the root owner, are left.
void defer_dispose(OwnerKey owner);

}  // namespace kiv::core::detail

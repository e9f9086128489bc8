#pragma once
// Helpers shared by the tree's list and outline cell code.
#include <unordered_map>

#include "kiv/core/core_state.hpp"
#include "kiv/core/native_tree.hpp"
#include "kiv/core/owner_key.hpp"

namespace kiv::core::detail {

// Disposes a row's reactive owner once the current tree access has ended: its
// cleanups may use the tree. Keys that name no owner, and the root owner, are left.
void defer_dispose(OwnerKey owner);

}  // namespace kiv::core::detail

namespace kiv::core {

// An empty cell map hashed with the thread's next keys.
template <class Record>
std::unordered_map<const void*, Record, CellHash> new_cell_map() {
    auto k = next_hash_keys();
    return std::unordered_map<const void*, Record, CellHash>(0, CellHash{k.first, k.second});
}

}  // namespace kiv::core

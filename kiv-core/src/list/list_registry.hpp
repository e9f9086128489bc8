#pragma once
#include <cstdint>
#include <unordered_map>

#include "kiv/base/borrow_cell.hpp"
#include "kiv/core/list/list.hpp"

namespace kiv::core::list::detail {

// The row caches (weak) and reorder overrides of this thread's list nodes, keyed by
// the 64-bit form of the node.
struct Registry {
    std::unordered_map<std::uint64_t, std::weak_ptr<ListState>> states;
    std::unordered_map<std::uint64_t, ReorderOverride> overrides;
};

// Null once the thread's registry was destroyed.
BorrowCell<Registry>* registry();

}  // namespace kiv::core::list::detail

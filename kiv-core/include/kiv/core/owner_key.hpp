#pragma once
// The key of a reactive owner as the piece tree records it. The tree never looks
// inside it; it only stores it and hands it back to the reactive runtime.
#include <cstdint>

namespace kiv::core {

struct OwnerKey {
    std::uint32_t version = 0;
    std::uint32_t index = 0;
    bool operator==(const OwnerKey&) const = default;
};

}  // namespace kiv::core

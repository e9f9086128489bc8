#pragma once
// Generational keys into the per-thread arenas of the reactive runtime. A key is a
// slot index and a version; it is live while the slot holds an entry of that version
// (versions of occupied slots are odd), and stale, but harmless, afterwards.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace kiv::reactive {

struct NodeKey {
    std::uint32_t index = 0;
    std::uint32_t version = 0;  // 0: no key (the untracked marker on the observer stack)

    constexpr bool operator==(const NodeKey&) const = default;
    constexpr bool is_none() const noexcept { return version == 0; }
};

struct OwnerKey {
    std::uint32_t index = 0;
    std::uint32_t version = 0;

    constexpr bool operator==(const OwnerKey&) const = default;
    // Names no slot and is never live: the parent of the root owner and of detached owners.
    static constexpr OwnerKey null() noexcept { return OwnerKey{0xFFFF'FFFFu, 1}; }
};

}  // namespace kiv::reactive

template <>
struct std::hash<kiv::reactive::NodeKey> {
    std::size_t operator()(const kiv::reactive::NodeKey& k) const noexcept {
        return std::hash<std::uint64_t>{}((std::uint64_t{k.index} << 32) | k.version);
    }
};

template <>
struct std::hash<kiv::reactive::OwnerKey> {
    std::size_t operator()(const kiv::reactive::OwnerKey& k) const noexcept {
        return std::hash<std::uint64_t>{}((std::uint64_t{k.index} << 32) | k.version);
    }
};

#pragma once
// Small value types shared by the piece tree, its backend and the layouts.
#include <cstdint>
#include <optional>
#include <string>

#include "kiv/core/owner_key.hpp"

namespace kiv::core {

// Handle of a node of the piece tree: slot index plus the slot's version (odd while
// the node lives). Safe to keep after the node is gone: it then names nothing.
struct NodeId {
    std::uint32_t version = 0;
    std::uint32_t index = 0;

    // Parent field of a node without a parent.
    static constexpr NodeId null() noexcept { return NodeId{1, 0xFFFFFFFFu}; }
    static constexpr std::uint64_t kNoTarget = ~std::uint64_t{0};

    // version in the high half, index in the low half.
    constexpr std::uint64_t to_u64() const noexcept {
        return (std::uint64_t{version} << 32) | index;
    }
    // Live nodes always carry odd versions. An even version can only come from a stale
    // or made-up value; forcing it odd could name a later node in the same slot, so it
    // reads back as a handle that names no node (version 0).
    static constexpr NodeId from_u64(std::uint64_t v) noexcept {
        const auto version = static_cast<std::uint32_t>(v >> 32);
        return NodeId{(version & 1u) ? version : 0u, static_cast<std::uint32_t>(v)};
    }
    // An optional NodeId uses version 0 for none.
    constexpr bool is_none() const noexcept { return version == 0; }

    constexpr bool operator==(const NodeId&) const = default;
};

// "NodeId(<index * 2^32 + version>)" -- the two fields read as one little-endian word.
std::string debug_text(NodeId id);

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

struct Size {
    double width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

// What a parent offers a child: each axis optional (absent = unconstrained).
struct SizeProposal {
    std::optional<double> width;
    std::optional<double> height;
    bool operator==(const SizeProposal&) const = default;
};

// Per-node hints read by the parent's layout. Defaults: 0, 255, 255, then all flags clear.
struct LayoutOptions {
    std::uint16_t column_span = 0;
    std::uint8_t cell_alignment = 255;
    std::uint8_t row_alignment = 255;
    std::uint8_t grid_row = 0;
    std::uint8_t grows_horizontally = 0;
    std::uint8_t grows_vertically = 0;
    std::uint8_t takes_remaining_height = 0;
    std::uint8_t spacer = 0;
    std::uint8_t transparent = 0;
    std::uint8_t edge_to_edge = 0;
    bool operator==(const LayoutOptions&) const = default;
};

// How a native change animates. curve == kNone means no transition.
struct Transition {
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    std::uint32_t curve = kNone;
    std::uint32_t duration_ms = 0;
    bool is_none() const noexcept { return curve == kNone; }
    bool operator==(const Transition&) const = default;
};

}  // namespace kiv::core

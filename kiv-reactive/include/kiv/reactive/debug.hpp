/*
 * Defines snapshot structs for one node, one owner and the current turn, each returned by value
 * from a lookup function at the end. Holding one keeps only copies and keys, not the runtime's
 * records themselves.
 */
#pragma once
// Read-only views of the runtime's records, for tests and diagnostics.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>
#include <vector>

#include "kiv/reactive/keys.hpp"

namespace kiv::reactive::debug {

enum class NodeKind : std::uint8_t { Signal = 0, Memo = 1, Effect = 2 };
enum class NodeState : std::uint8_t { Clean = 0, Check = 1, Dirty = 2 };

struct NodeInfo {
    NodeKind kind;
    NodeState state;
    OwnerKey owner;
    std::uint32_t depth;
    std::uint64_t created_seq;
    std::uint64_t changed_at;
    std::uint64_t verified_at;
    std::uint8_t priority;
    bool queued;
    // These are keys only: pass them to node() to read the linked records.
    std::vector<NodeKey> sources;
    std::vector<NodeKey> subscribers;
    std::source_location location;
};

struct OwnerInfo {
    OwnerKey parent;
    std::uint32_t depth;
    std::vector<OwnerKey> children;
    std::vector<NodeKey> nodes;
    std::size_t cleanups;
    std::size_t contexts;
};

struct TurnInfo {
    std::uint64_t clock;
    std::uint64_t next_seq;
    std::uint32_t batch_depth;
    bool draining;
    bool flush_scheduled;
    std::size_t pending;
    std::size_t observers;
    std::size_t turn_end_once;
    std::size_t turn_end_hooks;
    std::size_t disposed_writes;
    std::uint32_t live_nodes;
    std::uint32_t live_owners;
};

// node and owner may answer an empty optional for a key, while turn always returns a snapshot.
std::optional<NodeInfo> node(NodeKey key);
std::optional<OwnerInfo> owner(OwnerKey key);
TurnInfo turn();
bool is_live(NodeKey key);

}  // namespace kiv::reactive::debug

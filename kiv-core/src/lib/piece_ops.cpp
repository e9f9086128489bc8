/*
 * Maps a node kind and an operation name to a piece operation in a per-thread registry.
 * register_op replaces any entry for the same pair. run finds the operation for the node's kind
 * and calls it with the input and payload.
 */
#include "kiv/core/piece_ops.hpp"

#include <map>

#include "kiv/base/borrow_cell.hpp"
#include "kiv/core/tree.hpp"

namespace kiv::core::piece_ops {

namespace {

using Key = std::pair<std::string, std::string>;

struct Registry {
    kiv::BorrowCell<std::map<Key, PieceOp, std::less<>>> cell{"kiv: the piece-operation registry is already in use",
                                                             std::in_place};
};

thread_local Registry t_registry;

}  // namespace

void register_op(std::string kind, std::string name, PieceOp op) {
    t_registry.cell.with([&](auto& map) { map[Key{std::move(kind), std::move(name)}] = std::move(op); });
}

// Returns a copy, so the registry borrow ends before run calls the operation, which may itself
// register or look up operations.
std::optional<PieceOp> lookup(std::string_view kind, std::string_view name) {
    return t_registry.cell.with([&](auto& map) -> std::optional<PieceOp> {
        auto it = map.find(Key{std::string(kind), std::string(name)});
        if (it == map.end()) return std::nullopt;
        return it->second;
    });
}

bool run(NodeId node, std::string_view name, std::string_view input, std::any payload) {
    std::optional<std::string> kind = tree::kind(node);
    if (!kind) return false;  // the payload is released unused
    std::optional<PieceOp> op = lookup(*kind, name);
    // Returns false when the node has no kind or no operation of that name is registered for it.
    if (!op) return false;
    (**op)(node, input, std::move(payload));
    return true;
}

}  // namespace kiv::core::piece_ops

#pragma once
// Per-thread registry of operations that only make sense for one kind of piece, keyed
// by (node kind, operation name), e.g. ("kiv.webview", "kiv.webview.eval").
#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/core/node_id.hpp"

namespace kiv::core {

// The payload is a one-shot value the operation takes over (a completion callback).
using PieceOp = std::shared_ptr<const std::function<void(NodeId, std::string_view input, std::any payload)>>;

}  // namespace kiv::core

namespace kiv::core::piece_ops {

// Inserts or replaces the operation for (kind, name).
void register_op(std::string kind, std::string name, PieceOp op);
std::optional<PieceOp> lookup(std::string_view kind, std::string_view name);
// Runs the operation of the node's kind; false (payload released unused) when the node
// has no kind or nothing is registered.
bool run(NodeId node, std::string_view name, std::string_view input, std::any payload);

}  // namespace kiv::core::piece_ops

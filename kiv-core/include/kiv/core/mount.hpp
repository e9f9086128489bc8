#pragma once
// Creating a piece's node under its parent, and owner-guarded event handlers.
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "kiv/core/layout.hpp"
#include "kiv/core/props.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/reactive/runtime.hpp"

namespace kiv::core::tree {

// Layout-node form: a "kiv.layout" node without props and without a native view.
NodeId mount_layout_child(NodeId parent, LayoutRef layout, const LayoutOptions& options, std::uint8_t boundary);
// Short form: a natively measured leaf with a native view.
NodeId mount_child(NodeId parent, std::string_view kind, Props props, const LayoutOptions& options);
// Full form: a native view with the given layout object.
NodeId mount_child(NodeId parent, std::string_view kind, Props props, LayoutRef layout, const LayoutOptions& options,
                   std::uint8_t boundary);

}  // namespace kiv::core::tree

namespace kiv::core {

// A handler tied to the owner that was current when it was registered: it runs its
// callback (on its own copy of the event, with that owner current) only while the
// owner is alive; afterwards it stays in the node's list, inert.
template <class F>
class OwnedHandler final : public NodeHandler {
public:
    OwnedHandler(OwnerKey owner, F callback) : owner_(owner), callback_(std::move(callback)) {}
    OwnerKey owner() const noexcept { return owner_; }
    void call(const BackendEvent& event) override {
        if (!reactive::Owner::is_alive(owner_)) return;
        BackendEvent copy = event;
        reactive::with_owner(owner_, [&] { callback_(copy); });
    }

private:
    OwnerKey owner_;
    F callback_;
};

namespace tree {

// Registers `callback` on the node under the current owner, then runs the access tail.
template <class F>
void add_owned_handler(NodeId node, F callback) {
    OwnerKey owner = reactive::current_owner();
    auto handler = std::make_shared<OwnedHandler<F>>(owner, std::move(callback));
    with_tree([&](Tree& t) { t.add_handler(node, std::move(handler)); });
}

}  // namespace tree
}  // namespace kiv::core

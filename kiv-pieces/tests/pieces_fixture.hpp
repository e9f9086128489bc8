#pragma once
// Shared fixture: a piece tree over the recording backend, and an owner for each test
// that the pieces are built under and that goes with the test.
#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "kiv/core/native_tree.hpp"
#include "kiv/core/testing/recording_backend.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/reactive/runtime.hpp"

namespace kiv::pieces::test {

using core::NodeId;
using core::testing::FakeWidget;
using core::testing::RecordingBackend;

class PiecesTest : public ::testing::Test {
protected:
    void SetUp() override {
        rt = core::testing::install_recording_tree(800, 600);
        owner = reactive::Owner::create();
    }
    void TearDown() override { reactive::Owner::dispose(owner); }

    core::NativeTree& t() { return *rt.tree; }
    RecordingBackend& b() { return *rt.backend; }
    NodeId root() const { return rt.root; }

    // Builds `piece` under the root with the test's owner current.
    template <class P>
    NodeId build(P piece, NodeId parent = NodeId{}) {
        NodeId under = parent.is_none() ? root() : parent;
        return reactive::with_owner(owner, [&] { return std::move(piece).build(under); });
    }

    FakeWidget* widget(NodeId id) {
        auto v = t().native_view(id);
        return v ? RecordingBackend::widget(*v) : nullptr;
    }
    template <class P>
    const P& props(NodeId id) {
        const P* p = std::any_cast<P>(&widget(id)->props);
        if (p == nullptr) throw std::runtime_error("node props are not of the expected type");
        return *p;
    }
    // The update records of type U the node's widget received, in order.
    template <class U>
    std::vector<U> updates(NodeId id) {
        std::vector<U> out;
        for (const auto& u : widget(id)->updates)
            if (const U* p = std::any_cast<U>(&u)) out.push_back(*p);
        return out;
    }
    std::size_t update_count(NodeId id) { return widget(id)->updates.size(); }
    const std::vector<NodeId>& children(NodeId id) { return t().node(id)->children; }
    std::string kind(NodeId id) { return t().node(id)->kind; }
    const core::LayoutOptions& options(NodeId id) { return t().node(id)->options; }

    void send(NodeId node, core::BackendEvent event) { core::tree::emit_event(node.to_u64(), std::move(event)); }
    void flush() { reactive::flush_now(); }

    core::testing::RecordingTree rt;
    reactive::OwnerKey owner{};
};

}  // namespace kiv::pieces::test

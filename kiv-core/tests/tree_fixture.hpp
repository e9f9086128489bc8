#pragma once
// Shared fixture: a NativeTree over the recording backend, installed on this thread.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kiv/core/native_tree.hpp"
#include "kiv/core/testing/recording_backend.hpp"
#include "kiv/core/tree.hpp"

namespace kiv::core::test {

using testing::FakeWidget;
using testing::RecordingBackend;

// Handler that records the events it sees under a name.
class RecordingHandler final : public NodeHandler {
public:
    RecordingHandler(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
    void call(const BackendEvent& e) override {
        log_->push_back(name_ + ":" + std::to_string(e.kind) + (e.kind == event_kind::kFocusChanged ? "/" + std::to_string(e.byte) : ""));
        if (on_call) on_call(e);
    }
    std::function<void(const BackendEvent&)> on_call;

private:
    std::string name_;
    std::vector<std::string>* log_;
};

// Lays out every child at a fixed rectangle and measures as a fixed size.
class FixedLayout final : public Layout {
public:
    explicit FixedLayout(Size size, std::vector<Rect> rects = {}) : rects_(std::move(rects)), size_(size) {}
    Size measure(LayoutContext&, const std::vector<NodeId>&, const SizeProposal&) const override {
        ++measures;
        return size_;
    }
    void place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect&) const override {
        for (std::size_t i = 0; i < children.size(); ++i)
            cx.place_child(children[i], i < rects_.size() ? rects_[i] : Rect{0, 0, 10, 10});
    }
    std::vector<Rect> rects_;
    mutable int measures = 0;

private:
    Size size_;
};

class TreeTest : public ::testing::Test {
protected:
    void SetUp() override { rt = testing::install_recording_tree(800, 600); }
    NativeTree& t() { return *rt.tree; }
    RecordingBackend& b() { return *rt.backend; }
    NodeId root() const { return rt.root; }

    // A node with a native view (kind-and-props form), appended under `parent`.
    NodeId leaf(NodeId parent, std::string_view kind = "kiv.label", Props props = EmptyProps{}) {
        NodeId id = tree::create_node(kind, std::move(props), LayoutOptions{});
        tree::append_child(parent, id);
        return id;
    }
    // A node without a native view, appended under `parent`.
    NodeId plain(NodeId parent, LayoutRef layout = nullptr, std::uint8_t boundary = 0, LayoutOptions options = {}) {
        NodeId id = tree::create_layout_node(layout ? layout : layout::single_child(), options, boundary);
        tree::append_child(parent, id);
        return id;
    }
    // A native container node with its own layout, appended under `parent`.
    NodeId container(NodeId parent, LayoutRef layout, std::string_view kind = "kiv.container",
                     std::uint8_t boundary = 0) {
        NodeId id = tree::create_node(kind, EmptyProps{}, std::move(layout), LayoutOptions{}, boundary);
        tree::append_child(parent, id);
        return id;
    }
    FakeWidget* widget(NodeId id) {
        auto v = t().native_view(id);
        return v ? RecordingBackend::widget(*v) : nullptr;
    }
    std::string wname(NodeId id) {
        auto* w = widget(id);
        return w ? w->name() : "none";
    }

    testing::RecordingTree rt;
};

}  // namespace kiv::core::test

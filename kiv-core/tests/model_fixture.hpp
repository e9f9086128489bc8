#pragma once
// Fixture of the navigation, menu and toolbar model tests: a small Tree that records
// what the models hand it, and a runner that gives each test a fresh thread (and so
// fresh per-thread core, reactive and model state).
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kiv/core/tree.hpp"
#include "kiv/core/tree_ops.hpp"

namespace kiv::core::test {

class ModelTree final : public Tree {
public:
    NodeId create_node(std::string_view, Props, LayoutRef, const LayoutOptions&, bool, std::uint8_t, OwnerKey) override {
        NodeId id{1, next_++};
        live_.insert(id.index);
        return id;
    }
    void append_child(NodeId, NodeId) override {}
    void insert_child(NodeId, NodeId, std::size_t) override {}
    void remove(NodeId node) override { live_.erase(node.index); }
    bool contains(NodeId node) override { return live_.contains(node.index); }
    void add_handler(NodeId, NodeHandlerRef) override {}
    std::vector<NodeHandlerRef> handlers(NodeId) override { return {}; }
    NodeId root() override { return NodeId{1, 0}; }

    bool set_toolbar(NodeId node, std::vector<ToolbarOp> ops) override {
        toolbar_calls.push_back({node, ops});
        return !no_bar.contains(node.index);
    }
    bool update_toolbar_item(NodeId node, ToolbarChange change) override {
        if (no_bar.contains(node.index)) return false;
        changes.push_back({node, change});
        return true;
    }
    void set_menu_bar(std::vector<MenuItem> items) override { menu_bars.push_back(std::move(items)); }
    void set_launcher_menu(std::vector<MenuItem> items) override { launcher_menus.push_back(std::move(items)); }
    void hold_application(bool hold) override { holds.push_back(hold); }
    void route_changed(std::string_view route) override { routes.emplace_back(route); }
    bool toggle_split_pane(NodeId node) override {
        toggled.push_back(node);
        return true;
    }

    std::vector<std::pair<NodeId, std::vector<ToolbarOp>>> toolbar_calls;
    std::vector<std::pair<NodeId, ToolbarChange>> changes;
    std::vector<std::vector<MenuItem>> menu_bars;
    std::vector<std::vector<MenuItem>> launcher_menus;
    std::vector<bool> holds;
    std::vector<std::string> routes;
    std::vector<NodeId> toggled;
    std::set<std::uint32_t> no_bar;  // windows without a native bar

private:
    std::uint32_t next_ = 1;
    std::set<std::uint32_t> live_{0};
};

// Installs a ModelTree on the calling thread and answers it.
inline ModelTree& install_model_tree() {
    auto owned = std::make_unique<ModelTree>();
    ModelTree* raw = owned.get();
    tree::install(std::move(owned));
    return *raw;
}

// Runs `body` on a new thread and waits for it; a failure escaping the body fails the test.
inline void on_fresh_thread(const std::function<void()>& body) {
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            FAIL() << "uncaught: " << e.what();
        } catch (...) {
            FAIL() << "uncaught non-standard exception";
        }
    }
}

// A test body that gets fresh per-thread state.
#define MODEL_TEST(suite, name)                                   \
    static void suite##_##name##_body();                          \
    TEST(suite, name) { ::kiv::core::test::on_fresh_thread(suite##_##name##_body); } \
    static void suite##_##name##_body()

}  // namespace kiv::core::test

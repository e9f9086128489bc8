#pragma once
// Rows built under list and outline cell hosts, for the cell tests: each row is one
// content node whose height the test controls, under a reactive owner of its own.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/reactive/runtime.hpp"
#include "tree_fixture.hpp"

namespace kiv::core::test {

// Content whose measured height is a shared value; it remembers the widths offered.
class HeightLayout final : public Layout {
public:
    explicit HeightLayout(std::shared_ptr<double> height) : height_(std::move(height)) {}
    Size measure(LayoutContext&, const std::vector<NodeId>&, const SizeProposal& p) const override {
        ++measures;
        widths.push_back(p.width);
        return Size{p.width.value_or(100), *height_};
    }
    void place(LayoutContext&, const std::vector<NodeId>&, const Rect&) const override {}
    mutable int measures = 0;
    mutable std::vector<std::optional<double>> widths;

private:
    std::shared_ptr<double> height_;
};

struct BuiltRow {
    std::uint64_t first = 0;              // the row (or key) it was built for
    NodeId host, content;
    OwnerKey owner;
    std::shared_ptr<HeightLayout> layout;
    std::vector<std::uint64_t> rebinds;   // rows (or keys) it was pointed at since
};

// Builds rows and records what happened to them. `height` is the content height of
// rows built from now on.
struct CellRows {
    std::shared_ptr<double> height = std::make_shared<double>(20);
    std::vector<std::shared_ptr<BuiltRow>> built;
    std::vector<std::string> disposed;  // "<first>" for every row owner disposed
    // Whether the tree could be used while an owner was disposed.
    std::vector<bool> tree_free_at_dispose;

    RowContent build(std::uint64_t row, NodeId host) {
        auto rec = std::make_shared<BuiltRow>();
        rec->first = row;
        rec->host = host;
        rec->owner = reactive::Owner::create();
        rec->layout = std::make_shared<HeightLayout>(height);
        reactive::with_owner(rec->owner, [&] {
            rec->content = tree::create_layout_node(rec->layout, LayoutOptions{}, 0);
            tree::append_child(host, rec->content);
            tree::set_id(rec->content, "row-content");
        });
        reactive::Owner::on_cleanup(rec->owner, [this, row] {
            disposed.push_back(std::to_string(row));
            tree_free_at_dispose.push_back(tree::try_with_tree([](Tree&) {}));
        });
        built.push_back(rec);
        std::weak_ptr<BuiltRow> weak = rec;
        RowBinding binding{std::make_shared<const std::function<void(std::uint64_t)>>([weak](std::uint64_t r) {
            if (auto b = weak.lock()) b->rebinds.push_back(r);
        })};
        return RowContent{rec->owner, binding};
    }
};

}  // namespace kiv::core::test

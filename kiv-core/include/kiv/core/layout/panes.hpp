#pragma once
// Layouts of nodes whose native widgets arrange part of their content themselves:
// scroll views, the navigation split view, covers, and the layered containers of a
// sheet presented over a window.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "kiv/base/borrow_cell.hpp"
#include "kiv/core/element.hpp"
#include "kiv/core/layout.hpp"

namespace kiv::core {

// Shared state of a navigation split view: copied share by share into the split
// layout and the navigation pieces that update it.
struct SplitState {
    using SizeMap = std::map<std::uint64_t, Size>;  // keyed by NodeId::to_u64()
    std::shared_ptr<BorrowCell<SizeMap>> sizes;
    // 0 side by side, 1 collapsed (every pane full width), 2 and above: content full
    // width, panes at their own widths.
    std::shared_ptr<std::uint8_t> mode;
    std::shared_ptr<std::optional<NodeId>> pane;     // the 240-point pane
    std::shared_ptr<std::optional<NodeId>> sidebar;  // the sidebar node
    std::shared_ptr<std::uint8_t> sidebar_visible;
    double sidebar_width = 300.0;
};

namespace nav {
// A fresh split state holding `sizes`: collapsed, sidebar visible and 300 wide, no
// sidebar or pane node.
SplitState new_split_state(SplitState::SizeMap sizes = {});
}  // namespace nav

namespace layout {

inline constexpr double kSplitPaneWidth = 240.0;

// Acts on the first child; the scroll axis is the height (vertical) or the width.
class ScrollLayout final : public Layout {
public:
    explicit ScrollLayout(bool horizontal) : horizontal_(horizontal) {}
    Size measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const override;
    void place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& bounds) const override;

private:
    bool horizontal_;
};

// Place only: decides the panes' widths; the native split view positions them.
// Measuring is the navigation pieces' business: this answers the proposal (absent → 0).
class SplitLayout final : public Layout {
public:
    explicit SplitLayout(SplitState state) : state_(std::move(state)) {}
    Size measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const override;
    void place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& bounds) const override;

private:
    SplitState state_;
};

using CoverSize = std::shared_ptr<BorrowCell<std::optional<Size>>>;
CoverSize new_cover_size();

// Place only; a cover measures as (0, 0).
class CoverLayout final : public Layout {
public:
    explicit CoverLayout(CoverSize size) : size_(std::move(size)) {}
    Size measure(LayoutContext&, const std::vector<NodeId>&, const SizeProposal&) const override { return {}; }
    void place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& bounds) const override;

private:
    CoverSize size_;
};

// Backdrop and content layer of a sheet: every child at the full bounds.
class LayersLayout final : public Layout {
public:
    Size measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const override;
    void place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& bounds) const override;
};

// The host of a sheet: backdrop over the bounds, content layer centred and bounded.
class SheetLayout final : public Layout {
public:
    explicit SheetLayout(bool large) : large_(large) {}
    Size measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const override;
    void place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& bounds) const override;

private:
    bool large_;
};

struct LayeredRequest {
    BoxedPiece content;  // built under the content layer
    bool large = false;
};

// Builds a sheet host (backdrop, then content layer holding the request's content)
// under `parent` and answers the host.
NodeId build_layered_containers(LayeredRequest request, NodeId parent);

}  // namespace layout
}  // namespace kiv::core

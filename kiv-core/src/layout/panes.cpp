/*
 * Holds the container layouts for scrolling, split panes, covers, stacked layers and modal sheets,
 * plus the shared state a split reads. Split and cover read their sizes from shared BorrowCell
 * values during place, so values stored there between passes are used at the next placement.
 * build_layered_containers builds a sheet host whose first child is a dimming backdrop and whose
 * second is a rounded layer holding the caller's content. That order matches the order in which
 * SheetLayout places its children.
 */
#include "kiv/core/layout/panes.hpp"

#include <algorithm>
#include <cmath>

#include "kiv/core/tree.hpp"

namespace kiv::core {

namespace nav {

// Each field except sidebar_width sits behind a shared pointer, so copies of the state share
// sizes, mode, pane, sidebar and sidebar visibility. The state starts in mode 1 with no pane and
// no sidebar, the sidebar flagged visible and 300 wide.
SplitState new_split_state(SplitState::SizeMap sizes) {
    SplitState s;
    s.sizes = std::make_shared<BorrowCell<SplitState::SizeMap>>(
        "kiv-core: split sizes are already in use on this thread", std::in_place, std::move(sizes));
    s.mode = std::make_shared<std::uint8_t>(1);
    s.pane = std::make_shared<std::optional<NodeId>>();
    s.sidebar = std::make_shared<std::optional<NodeId>>();
    s.sidebar_visible = std::make_shared<std::uint8_t>(1);
    s.sidebar_width = 300.0;
    return s;
}

}  // namespace nav

namespace layout {

namespace {

// An unbounded axis answers 0, so these layouts claim exactly the space proposed.
Size proposal_or_zero(const SizeProposal& p) { return Size{p.width.value_or(0.0), p.height.value_or(0.0)}; }

}  // namespace

// ---- scroll ----
Size ScrollLayout::measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const {
    Size s;
    // The child is unbounded along the scroll axis and held to the proposal across it; the answer
    // takes the proposal wherever one was given.
    if (!children.empty())
        s = cx.measure_child(children.front(), horizontal_ ? SizeProposal{std::nullopt, p.height}
                                                           : SizeProposal{p.width, std::nullopt});
    return Size{p.width.value_or(s.width), p.height.value_or(s.height)};
}

void ScrollLayout::place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& b) const {
    if (children.empty()) return;
    const NodeId child = children.front();
    auto offer = [&](double cross) {
        return horizontal_ ? SizeProposal{std::nullopt, cross} : SizeProposal{cross, std::nullopt};
    };
    double cross = horizontal_ ? b.height : b.width;
    Size s = cx.measure_child(child, offer(cross));
    const bool overflows = horizontal_ ? s.width > b.width : s.height > b.height;
    // Only content that overflows along the scroll axis gives up cross space to a scroll bar, and
    // it is then measured again: a vertical scroll 300 wide with a bar 15 thick measures again at
    // 285.
    if (overflows) {
        const double t = cx.scroll_bar_thickness(!horizontal_);
        if (t > 0) {
            cross = std::max(cross - t, 0.0);
            s = cx.measure_child(child, offer(cross));
        }
    }
    // Along the scroll axis the content is at least as large as the viewport, and this rectangle
    // also becomes the content size.
    const Rect r = horizontal_ ? Rect{0, 0, std::max(s.width, b.width), cross}
                               : Rect{0, 0, cross, std::max(s.height, b.height)};
    cx.place_child(child, r);
    cx.set_content_size(r.width, r.height);
}

// ---- split ----
Size SplitLayout::measure(LayoutContext&, const std::vector<NodeId>&, const SizeProposal& p) const {
    return proposal_or_zero(p);
}

void SplitLayout::place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& b) const {
    const SplitState& s = state_;
    const std::uint8_t mode = *s.mode;
    const std::optional<NodeId> pane = *s.pane, sidebar = *s.sidebar;
    // The sidebar takes room only in mode 0, and only when it is set and visible.
    const double sidebar_used = (mode == 0 && sidebar && *s.sidebar_visible) ? s.sidebar_width : 0.0;
    if (children.empty()) return;
    // What remains after the pane, the sidebar's used width and one more unit, never negative.
    const double content = std::max(b.width - kSplitPaneWidth - sidebar_used - 1, 0.0);
    for (NodeId child : children) {
        std::optional<Size> stored =
            s.sizes->with([&](const SplitState::SizeMap& m) -> std::optional<Size> {
                auto it = m.find(child.to_u64());
                if (it == m.end()) return std::nullopt;
                return it->second;
            });
        // A size stored under the child's id overrides every computed width.
        if (stored) {
            cx.place_child_unmirrored(child, Rect{0, 0, stored->width, stored->height});
            continue;
        }
        double w;
        // In mode 1 every child without a stored size gets the full width. Otherwise the pane and
        // the sidebar get their own widths, the sidebar even when hidden, and other children get
        // content in mode 0 or the full width in other modes.
        if (mode == 1) w = b.width;
        else if (pane && child == *pane) w = kSplitPaneWidth;
        else if (sidebar && child == *sidebar) w = s.sidebar_width;
        else w = mode == 0 ? content : b.width;
        cx.place_child_unmirrored(child, Rect{0, 0, w, b.height});
    }
}

// ---- cover ----
CoverSize new_cover_size() {
    return std::make_shared<BorrowCell<std::optional<Size>>>("kiv-core: a cover's size is already in use on this thread",
                                                             std::in_place);
}

void CoverLayout::place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect&) const {
    // Nothing is placed until a size has been stored, and the bounds are not used.
    const std::optional<Size> size = size_->with([](const std::optional<Size>& s) { return s; });
    if (!size || children.empty()) return;
    for (NodeId c : children) cx.place_child_unmirrored(c, Rect{0, 0, size->width, size->height});
}

// ---- layers and sheet ----
Size LayersLayout::measure(LayoutContext&, const std::vector<NodeId>&, const SizeProposal& p) const {
    return proposal_or_zero(p);
}
void LayersLayout::place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& b) const {
    for (NodeId c : children) cx.place_child(c, Rect{0, 0, b.width, b.height});
}

Size SheetLayout::measure(LayoutContext&, const std::vector<NodeId>&, const SizeProposal& p) const {
    return proposal_or_zero(p);
}
void SheetLayout::place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& b) const {
    if (children.empty()) return;
    // The first child fills the bounds; only the second is sized as a centred panel, and any
    // further children are not placed.
    cx.place_child(children[0], Rect{0, 0, b.width, b.height});
    if (children.size() < 2) return;
    // Example, not large: bounds of 1000 by 700 give a panel of 640 by 620 at x 180, y 40. A
    // window 300 wide first gets 320 from the floor, then the clamp cuts it to 300.
    double w = std::min(std::max(b.width - 40, 320.0), large_ ? 1040.0 : 640.0);
    double h = std::min(std::max(b.height - 80, 300.0), large_ ? 880.0 : 620.0);
    w = std::min(w, b.width);
    h = std::min(h, b.height);
    cx.place_child(children[1], Rect{std::floor((b.width - w) * 0.5), std::floor((b.height - h) * 0.5), w, h});
}

NodeId build_layered_containers(LayeredRequest request, NodeId parent) {
    LayoutOptions grows;
    grows.grows_horizontally = 1;
    grows.grows_vertically = 1;

    NodeId host = tree::create_node("kiv.container", ContainerProps{}, std::make_shared<SheetLayout>(request.large),
                                    grows, 1);
    tree::append_child(parent, host);

    ContainerProps backdrop_props;
    backdrop_props.fill = Rgba{0.0, 0.0, 0.0, 0.32};
    backdrop_props.clip = 0;
    backdrop_props.surface_style = 2;
    // The backdrop is appended before the layer, so SheetLayout treats the backdrop as its
    // full-bounds child and the layer as its centred panel.
    NodeId backdrop = tree::create_node("kiv.container", backdrop_props, std::make_shared<LayersLayout>(), grows, 0);
    tree::append_child(host, backdrop);

    ContainerProps layer_props;
    layer_props.corner_radius = 12.0;
    layer_props.clip = 1;
    layer_props.surface_style = 1;
    NodeId layer = tree::create_node("kiv.container", layer_props, std::make_shared<LayersLayout>(), grows, 1);
    tree::append_child(host, layer);

    // The request's content is consumed and built into the layer.
    std::move(request.content).build(layer);
    return host;
}

}  // namespace layout
}  // namespace kiv::core

/*
 * Holds small layouts that each answer a size for a proposal and later place children within
 * bounds, and most of them also report a baseline. Nearly all of them act only on the first child.
 * During place they measure that child again at the final bounds, so what they place matches what
 * the child answers then. Helpers flatten transparent nodes, clear non-finite values from
 * rectangles, shrink optional proposals and take a child's baseline at its own measured size. Only
 * the overlay flattens children, and the aspect layout never measures its children.
 */
#include <algorithm>
#include <cmath>

#include "kiv/core/layout.hpp"

namespace kiv::core {

namespace layout {

// Replaces transparent nodes with their children, depth first, and keeps document order: [A, T,
// B], where T is transparent and holds [C, D], yields [A, C, D, B]. Nested transparent nodes are
// expanded in turn, so none of them reach the output.
std::vector<NodeId> collect_children(LayoutContext& cx, const std::vector<NodeId>& children) {
    std::vector<NodeId> out;
    out.reserve(children.size());
    // Explicit stack so that deep chains of transparent nodes cannot exhaust the call stack.
    std::vector<NodeId> stack(children.rbegin(), children.rend());
    while (!stack.empty()) {
        NodeId c = stack.back();
        stack.pop_back();
        if (cx.child_options(c).transparent) {
            auto inner = cx.child_children(c);
            stack.insert(stack.end(), inner.rbegin(), inner.rend());
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Non-finite coordinates become 0. Lengths that are non-finite, zero or negative also become 0, so
// a NaN x and a width of -5 both end up as 0.
Rect finite_rect(const Rect& r) noexcept {
    auto position = [](double v) { return std::isfinite(v) ? v : 0.0; };
    auto length = [](double v) { return std::isfinite(v) && v > 0 ? v : 0.0; };
    return Rect{position(r.x), position(r.y), length(r.width), length(r.height)};
}

namespace {

class NativeLeafLayout final : public Layout {
public:
    Size measure(LayoutContext& cx, const std::vector<NodeId>&, const SizeProposal& p) const override {
        return cx.measure_native(p);
    }
    void place(LayoutContext&, const std::vector<NodeId>&, const Rect&) const override {}
};

}  // namespace

// Returns the same shared instance on every call and builds it on first use.
LayoutRef native_leaf() {
    static const LayoutRef shared = std::make_shared<NativeLeafLayout>();
    return shared;
}

LayoutRef single_child() {
    static const LayoutRef shared = std::make_shared<PassThroughLayout>();
    return shared;
}

}  // namespace layout

namespace {

// An empty child list measures as a default Size; otherwise only the first child is asked.
Size measure_first(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) {
    return children.empty() ? Size{} : cx.measure_child(children.front(), p);
}

// The first child measured at (w, h), then its baseline at the size it answered.
std::optional<double> measured_baseline(LayoutContext& cx, const std::vector<NodeId>& children, double w, double h) {
    if (children.empty()) return std::nullopt;
    Size s = cx.measure_child(children.front(), SizeProposal{w, h});
    // The baseline is asked at the size the child answered rather than at (w, h), so a child that
    // answers smaller than the offer reports the baseline for its own size.
    return cx.child_baseline(children.front(), s.width, s.height);
}

// An unbounded axis stays unbounded. A bounded axis loses the insets but never drops below 0: 100
// less 32 is 68, and 20 less 32 is 0.
std::optional<double> shrink(std::optional<double> v, double by) {
    if (!v) return std::nullopt;
    return std::max(*v - by, 0.0);
}

}  // namespace

// ---- pass-through ----
Size PassThroughLayout::measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const {
    return measure_first(cx, children, p);
}
void PassThroughLayout::place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& b) const {
    if (children.empty()) return;
    // The child is measured again at the final bounds and placed at the origin at the size it
    // answers, which may be smaller or larger than the bounds.
    Size s = cx.measure_child(children.front(), SizeProposal{b.width, b.height});
    cx.place_child(children.front(), Rect{0, 0, s.width, s.height});
}

// ---- fill-bounds ----
Size FillBoundsLayout::measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const {
    return measure_first(cx, children, p);
}
void FillBoundsLayout::place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& b) const {
    // The child is stretched to the full bounds, whatever size it measured.
    if (!children.empty()) cx.place_child(children.front(), Rect{0, 0, b.width, b.height});
}
std::optional<double> FillBoundsLayout::baseline(LayoutContext& cx, const std::vector<NodeId>& children, double w,
                                                 double h) const {
    if (children.empty()) return std::nullopt;
    // The baseline is asked at the full (w, h), because place stretches the child to exactly that
    // size.
    return cx.child_baseline(children.front(), w, h);
}

// ---- cell-centre ----
Size CellCentreLayout::measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const {
    return measure_first(cx, children, p);
}
void CellCentreLayout::place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& b) const {
    if (children.empty()) return;
    Size s = cx.measure_child(children.front(), SizeProposal{b.width, b.height});
    // The child takes the full width, is centred vertically and is cut to the cell: a child 20
    // high in a cell 50 high sits at y 15, while one 60 high gets y 0 and height 50.
    cx.place_child(children.front(),
                   Rect{0, std::max((b.height - s.height) * 0.5, 0.0), b.width, std::min(s.height, b.height)});
}
std::optional<double> CellCentreLayout::baseline(LayoutContext& cx, const std::vector<NodeId>& children, double w,
                                                 double h) const {
    return measured_baseline(cx, children, w, h);
}

// ---- fill ----
Size FillLayout::measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const {
    Size s = measure_first(cx, children, p);
    // A NaN from the child yields the proposal outright; otherwise the larger value wins, so a
    // child 120 wide under a 200 proposal answers 200. An unbounded proposal leaves the child's
    // size as it is.
    if (fill_width_ && p.width) s.width = std::isnan(s.width) ? *p.width : std::max(s.width, *p.width);
    if (fill_height_ && p.height) s.height = std::isnan(s.height) ? *p.height : std::max(s.height, *p.height);
    return s;
}
void FillLayout::place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& b) const {
    if (children.empty()) return;
    Size s = cx.measure_child(children.front(), SizeProposal{b.width, b.height});
    // Axes that fill take the bounds; the others keep the child's measured size.
    cx.place_child(children.front(), Rect{0, 0, fill_width_ ? b.width : s.width, fill_height_ ? b.height : s.height});
}
std::optional<double> FillLayout::baseline(LayoutContext& cx, const std::vector<NodeId>& children, double w,
                                           double h) const {
    return measured_baseline(cx, children, w, h);
}

// ---- padding ----
Size PaddingLayout::measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const {
    const double horizontal = insets_.leading + insets_.trailing, vertical = insets_.top + insets_.bottom;
    // The child sees the proposal minus the insets, and the insets are added back to its answer,
    // even when there is no child.
    Size s = measure_first(cx, children, SizeProposal{shrink(p.width, horizontal), shrink(p.height, vertical)});
    return Size{s.width + horizontal, s.height + vertical};
}
void PaddingLayout::place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& b) const {
    if (children.empty()) return;
    const double w = std::max(b.width - insets_.leading - insets_.trailing, 0.0);
    const double h = std::max(b.height - insets_.top - insets_.bottom, 0.0);
    Size s = cx.measure_child(children.front(), SizeProposal{w, h});
    cx.place_child(children.front(), Rect{b.x + insets_.leading, b.y + insets_.top, s.width, s.height});
}
std::optional<double> PaddingLayout::baseline(LayoutContext& cx, const std::vector<NodeId>& children, double w,
                                              double h) const {
    if (children.empty()) return std::nullopt;
    auto b = cx.child_baseline(children.front(), std::max(w - insets_.leading - insets_.trailing, 0.0),
                               std::max(h - insets_.top - insets_.bottom, 0.0));
    if (!b) return std::nullopt;
    // The child's baseline is in its own coordinates, so the top inset moves it down into the
    // padded frame.
    return *b + insets_.top;
}

// ---- list cell ----
ListCellLayout::Effective ListCellLayout::effective(LayoutContext& cx, const std::vector<NodeId>& children) const {
    Effective e{insets_.top, insets_.leading, insets_.bottom, insets_.trailing, min_height_};
    if (children.empty()) return e;
    NodeId examined = children.front();
    // Walks at most 8 levels down a chain of single-child nodes. An edge-to-edge node anywhere on
    // it sets the vertical insets and the minimum height to 0, while leading and trailing stay.
    // The walk stops early at a node with zero or several children.
    for (int i = 0; i < 8; ++i) {
        if (cx.child_options(examined).edge_to_edge) {
            e.top = e.bottom = e.min_height = 0;
            break;
        }
        auto next = cx.child_children(examined);
        if (next.size() != 1) break;
        examined = next.front();
    }
    return e;
}
Size ListCellLayout::measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const {
    if (children.empty()) return {};
    Effective e = effective(cx, children);
    Size s = cx.measure_child(children.front(),
                              SizeProposal{shrink(p.width, e.leading + e.trailing), shrink(p.height, e.top + e.bottom)});
    return Size{s.width + e.leading + e.trailing, std::max(s.height + e.top + e.bottom, e.min_height)};
}
void ListCellLayout::place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& b) const {
    if (children.empty()) return;
    Effective e = effective(cx, children);
    const double inner_w = std::max(b.width - e.leading - e.trailing, 0.0);
    const double inner_h = std::max(b.height - e.top - e.bottom, 0.0);
    const double h = cx.measure_child(children.front(), SizeProposal{inner_w, std::nullopt}).height;
    double y, height;
    // Example: bounds 44 high with 8 at top and bottom give inner_h 28, so content 20 high sits at
    // y 12. Content 40 high exceeds 28, so the else branch centres it in the full 44 instead, at y
    // 2.
    if (inner_h >= h) {
        y = e.top + (inner_h - h) * 0.5;
        height = h;
    } else {
        // Padding gives way before the content is cut.
        height = std::min(h, b.height);
        y = std::max((b.height - height) * 0.5, 0.0);
    }
    cx.place_child(children.front(), Rect{e.leading, y, inner_w, height});
}
std::optional<double> ListCellLayout::baseline(LayoutContext& cx, const std::vector<NodeId>& children, double w,
                                               double h) const {
    return measured_baseline(cx, children, w, h);
}

// ---- frame ----
Size FrameLayout::measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const {
    // A fixed dimension replaces the proposal on the way down and the answer on the way back, so
    // the frame reports it whatever the child wants.
    SizeProposal q = p;
    if (width_) q.width = width_;
    if (height_) q.height = height_;
    Size s = measure_first(cx, children, q);
    if (width_) s.width = *width_;
    if (height_) s.height = *height_;
    return s;
}
void FrameLayout::place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& b) const {
    if (!children.empty()) cx.place_child(children.front(), b);
}
std::optional<double> FrameLayout::baseline(LayoutContext& cx, const std::vector<NodeId>& children, double w,
                                            double h) const {
    return measured_baseline(cx, children, w, h);
}

// ---- width limits ----
Size MaxWidthLayout::measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const {
    if (children.empty()) return {};
    // Without a proposed width the child is offered the limit itself; with one, it gets the
    // smaller of the two, so 900 under a 600 limit offers 600. The answer is capped as well, in
    // case the child exceeds the offer.
    Size s = cx.measure_child(children.front(), SizeProposal{p.width ? std::min(*p.width, limit_) : limit_, p.height});
    return Size{std::min(s.width, limit_), s.height};
}
void MaxWidthLayout::place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& b) const {
    if (children.empty()) return;
    const double w = std::min(b.width, limit_);
    Size s = cx.measure_child(children.front(), SizeProposal{w, b.height});
    cx.place_child(children.front(), Rect{0, 0, std::min(s.width, w), s.height});
}
std::optional<double> MaxWidthLayout::baseline(LayoutContext& cx, const std::vector<NodeId>& children, double w,
                                               double h) const {
    return measured_baseline(cx, children, w, h);
}

Size MinWidthLayout::measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const {
    // With no child the layout still claims the minimum width, with zero height.
    if (children.empty()) return Size{limit_, 0};
    std::optional<double> w;
    if (p.width) w = std::max(*p.width, limit_);
    Size s = cx.measure_child(children.front(), SizeProposal{w, p.height});
    return Size{std::max(s.width, limit_), s.height};
}
void MinWidthLayout::place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& b) const {
    if (children.empty()) return;
    // The child always gets at least the limit, which can exceed the width of the bounds.
    const double w = std::max(b.width, limit_);
    Size s = cx.measure_child(children.front(), SizeProposal{w, b.height});
    cx.place_child(children.front(), Rect{0, 0, w, s.height});
}
std::optional<double> MinWidthLayout::baseline(LayoutContext& cx, const std::vector<NodeId>& children, double w,
                                               double h) const {
    return measured_baseline(cx, children, w, h);
}

// ---- aspect ----
Size AspectLayout::measure(LayoutContext& cx, const std::vector<NodeId>&, const SizeProposal& p) const {
    // A ratio that is non-finite or not positive falls back to the native size.
    if (!(std::isfinite(ratio_) && ratio_ > 0)) return cx.measure_native(p);
    if (p.width && p.height) {
        // Ratio 2 with a 300 by 100 proposal: 3 exceeds 2, so height limits the answer to 200 by
        // 100, while 150 by 100 gives 150 by 75.
        if (*p.width / *p.height > ratio_) return Size{ratio_ * *p.height, *p.height};
        return Size{*p.width, *p.width / ratio_};
    }
    if (p.width) return Size{*p.width, *p.width / ratio_};
    if (p.height) return Size{ratio_ * *p.height, *p.height};
    return cx.measure_native(p);
}
void AspectLayout::place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& b) const {
    // Every child, not only the first, fills the bounds.
    for (NodeId c : children) cx.place_child(c, Rect{0, 0, b.width, b.height});
}
std::optional<double> AspectLayout::baseline(LayoutContext& cx, const std::vector<NodeId>& children, double w,
                                             double h) const {
    return measured_baseline(cx, children, w, h);
}

// ---- overlay ----
Size OverlayLayout::measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const {
    auto kids = layout::collect_children(cx, children);
    // Measures the flattened list, so the children of transparent nodes count; with
    // sized_by_first_ set, only the first of them decides the size.
    if (sized_by_first_) return measure_first(cx, kids, p);
    Size out;
    // Otherwise the answer takes the largest width and the largest height seen, which may come
    // from different children.
    for (NodeId c : kids) {
        Size s = cx.measure_child(c, p);
        out.width = std::max(out.width, s.width);
        out.height = std::max(out.height, s.height);
    }
    return out;
}
void OverlayLayout::place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& b) const {
    // alignment_ indexes a 3 by 3 grid, column first: 0 puts children at the top left, 4 in the
    // centre and 8 at the bottom right, taking 0, 0.5 or 1 of the spare space.
    const double fx = (alignment_ % 3) / 2.0, fy = (alignment_ / 3) / 2.0;
    for (NodeId c : layout::collect_children(cx, children)) {
        Size s = cx.measure_child(c, SizeProposal{b.width, b.height});
        cx.place_child(c, Rect{(b.width - s.width) * fx, (b.height - s.height) * fy, s.width, s.height});
    }
}

}  // namespace kiv::core

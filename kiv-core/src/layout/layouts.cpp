#include <algorithm>
#include <cmath>

#include "kiv/core/layout.hpp"

namespace kiv::core {

namespace layout {

std::vector<NodeId> collect_children(LayoutContext& cx, const std::vector<NodeId>& children) {
    std::vector<NodeId> out;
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

namespace {

class NativeLeafLayout final : public Layout {
public:
    Size measure(LayoutContext& cx, const std::vector<NodeId>&, const SizeProposal& p) const override {
        return cx.measure_native(p);
    }
    void place(LayoutContext&, const std::vector<NodeId>&, const Rect&) const override {}
};

class SingleChildLayout final : public Layout {
public:
    Size measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const override {
        if (children.empty()) return {};
        return cx.measure_child(children.front(), p);
    }
    void place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& b) const override {
        if (children.empty()) return;
        Size s = cx.measure_child(children.front(), SizeProposal{b.width, b.height});
        cx.place_child(children.front(), Rect{b.x, b.y, s.width, s.height});
    }
};

}  // namespace

LayoutRef native_leaf() {
    static const LayoutRef shared = std::make_shared<NativeLeafLayout>();
    return shared;
}

LayoutRef single_child() { return std::make_shared<SingleChildLayout>(); }

}  // namespace layout

// ---- pass-through ----
Size PassThroughLayout::measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const {
    if (children.empty()) return {};
    return cx.measure_child(children.front(), p);
}
void PassThroughLayout::place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& b) const {
    for (std::size_t i = 0; i < children.size(); ++i)
        cx.place_child(children[i], i == 0 ? b : Rect{0, 0, 0, 0});
}
std::optional<double> PassThroughLayout::baseline(LayoutContext& cx, const std::vector<NodeId>& children, double w,
                                                  double h) const {
    if (children.empty()) return std::nullopt;
    return cx.child_baseline(children.front(), w, h);
}

// ---- fill ----
Size FillLayout::measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const {
    Size s = children.empty() ? Size{} : cx.measure_child(children.front(), p);
    if (fill_width_ == 1 && p.width) s.width = std::isnan(s.width) ? *p.width : std::max(s.width, *p.width);
    if (fill_height_ == 1 && p.height) s.height = std::isnan(s.height) ? *p.height : std::max(s.height, *p.height);
    return s;
}
void FillLayout::place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& b) const {
    if (children.empty()) return;
    Size s = cx.measure_child(children.front(), SizeProposal{b.width, b.height});
    cx.place_child(children.front(),
                   Rect{b.x, b.y, fill_width_ == 1 ? b.width : s.width, fill_height_ == 1 ? b.height : s.height});
}
std::optional<double> FillLayout::baseline(LayoutContext& cx, const std::vector<NodeId>& children, double w,
                                           double h) const {
    if (children.empty()) return std::nullopt;
    return cx.child_baseline(children.front(), w, h);
}

// ---- padding ----
Size PaddingLayout::measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const {
    const double horizontal = insets_.leading + insets_.trailing, vertical = insets_.top + insets_.bottom;
    if (children.empty()) return Size{horizontal, vertical};
    SizeProposal inner;
    if (p.width) inner.width = std::max(*p.width - horizontal, 0.0);
    if (p.height) inner.height = std::max(*p.height - vertical, 0.0);
    Size s = cx.measure_child(children.front(), inner);
    return Size{s.width + horizontal, s.height + vertical};
}
void PaddingLayout::place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& b) const {
    if (children.empty()) return;
    cx.place_child(children.front(),
                   Rect{b.x + insets_.leading, b.y + insets_.top,
                        std::max(b.width - insets_.leading - insets_.trailing, 0.0),
                        std::max(b.height - insets_.top - insets_.bottom, 0.0)});
}
std::optional<double> PaddingLayout::baseline(LayoutContext& cx, const std::vector<NodeId>& children, double w,
                                              double h) const {
    if (children.empty()) return std::nullopt;
    auto b = cx.child_baseline(children.front(), std::max(w - insets_.leading - insets_.trailing, 0.0),
                               std::max(h - insets_.top - insets_.bottom, 0.0));
    if (!b) return std::nullopt;
    return *b + insets_.top;
}

// ---- frame ----
Size FrameLayout::measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const {
    SizeProposal q = p;
    if (width_) q.width = width_;
    if (height_) q.height = height_;
    Size s = children.empty() ? Size{} : cx.measure_child(children.front(), q);
    if (width_) s.width = *width_;
    if (height_) s.height = *height_;
    return s;
}
void FrameLayout::place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& b) const {
    if (!children.empty()) cx.place_child(children.front(), b);
}

// ---- width limits ----
Size MaxWidthLayout::measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const {
    if (children.empty()) return {};
    SizeProposal q = p;
    q.width = p.width ? std::min(*p.width, limit_) : limit_;
    return cx.measure_child(children.front(), q);
}
void MaxWidthLayout::place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& b) const {
    if (children.empty()) return;
    double w = std::min(b.width, limit_);
    Size s = cx.measure_child(children.front(), SizeProposal{w, b.height});
    cx.place_child(children.front(), Rect{b.x, b.y, std::min(w, s.width), s.height});
}

Size MinWidthLayout::measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const {
    if (children.empty()) return {};
    SizeProposal q = p;
    if (p.width) q.width = std::max(*p.width, limit_);
    return cx.measure_child(children.front(), q);
}
void MinWidthLayout::place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& b) const {
    if (children.empty()) return;
    double w = std::max(b.width, limit_);
    Size s = cx.measure_child(children.front(), SizeProposal{w, b.height});
    cx.place_child(children.front(), Rect{b.x, b.y, w, s.height});
}

// ---- overlay ----
Size OverlayLayout::measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const {
    if (sized_by_first_ == 1) return children.empty() ? Size{} : cx.measure_child(children.front(), p);
    Size out;
    for (NodeId c : children) {
        Size s = cx.measure_child(c, p);
        out.width = std::max(out.width, s.width);
        out.height = std::max(out.height, s.height);
    }
    return out;
}
void OverlayLayout::place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& b) const {
    static constexpr double kFraction[] = {0.0, 0.5, 1.0};
    for (NodeId c : children) {
        Size s = cx.measure_child(c, SizeProposal{b.width, b.height});
        double x = (b.width - s.width) * kFraction[alignment_ % 3];
        double y = (b.height - s.height) * kFraction[alignment_ / 3];
        cx.place_child(c, Rect{b.x + x, b.y + y, s.width, s.height});
    }
}

}  // namespace kiv::core

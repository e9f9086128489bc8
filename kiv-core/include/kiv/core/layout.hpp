#pragma once
// Layout objects and the context through which the tree's layout pass drives them.
// A layout never touches the tree directly; everything goes through the context.
#include <memory>
#include <optional>
#include <vector>

#include "kiv/core/node_id.hpp"

namespace kiv::core {

using LayoutRect = Rect;

class LayoutContext {
public:
    virtual ~LayoutContext() = default;

    NodeId node{};
    // Zero while measuring and asking baselines; while placing: the offset at which the
    // node's children sit inside their native parent, and the node's own size.
    double origin_x = 0, origin_y = 0, width = 0, height = 0;

    virtual Size measure_child(NodeId child, const SizeProposal& proposal) = 0;
    // Mirrored within this context's width in right-to-left layout.
    virtual void place_child(NodeId child, const Rect& rect) = 0;
    virtual void place_child_unmirrored(NodeId child, const Rect& rect) = 0;
    // The defaults for a node that no longer exists.
    virtual LayoutOptions child_options(NodeId child) = 0;
    virtual std::vector<NodeId> child_children(NodeId child) = 0;
    // The context node's own native size; (0, 0) without a native view.
    virtual Size measure_native(const SizeProposal& proposal) = 0;
    virtual std::optional<double> child_baseline(NodeId child, double width, double height) = 0;
    virtual void set_content_size(double width, double height) = 0;
    virtual double scroll_bar_thickness(bool vertical) = 0;
    virtual void report_overflow() = 0;
};

class Layout {
public:
    virtual ~Layout() = default;
    virtual Size measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& proposal) const = 0;
    virtual void place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& bounds) const = 0;
    virtual std::optional<double> baseline(LayoutContext&, const std::vector<NodeId>&, double, double) const {
        return std::nullopt;
    }
};
using LayoutRef = std::shared_ptr<const Layout>;

namespace layout {

// The layout children of a node: a transparent child is replaced by its own layout
// children, recursively.
std::vector<NodeId> collect_children(LayoutContext& cx, const std::vector<NodeId>& children);

// A natively measured leaf: measure answers the node's own native size.
LayoutRef native_leaf();
// The shared pass-through layout.
LayoutRef single_child();

// A rectangle whose values can be handed to a native toolkit: position finite
// (non-finite → 0), width and height finite and non-negative (NaN, negative or
// infinite → 0).
Rect finite_rect(const Rect& r) noexcept;

}  // namespace layout

// First child measured with the proposal and placed at the top-left at the size it
// answers; further children are left alone. Window roots, pages, dynamic pieces.
class PassThroughLayout final : public Layout {
public:
    Size measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const override;
    void place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& bounds) const override;
};

// First child measured as pass-through but placed at the node's full bounds; answers
// the child's baseline. Decorator wrapper nodes.
class FillBoundsLayout final : public Layout {
public:
    Size measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const override;
    void place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& bounds) const override;
    std::optional<double> baseline(LayoutContext& cx, const std::vector<NodeId>& children, double w, double h) const override;
};

// First child full width, its own height (capped at the bounds), centred vertically.
class CellCentreLayout final : public Layout {
public:
    Size measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const override;
    void place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& bounds) const override;
    std::optional<double> baseline(LayoutContext& cx, const std::vector<NodeId>& children, double w, double h) const override;
};

// Fill flags are booleans: any non-zero value sets the flag.
class FillLayout final : public Layout {
public:
    FillLayout(std::uint8_t fill_width, std::uint8_t fill_height)
        : fill_width_(fill_width != 0), fill_height_(fill_height != 0) {}
    Size measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const override;
    void place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& bounds) const override;
    std::optional<double> baseline(LayoutContext& cx, const std::vector<NodeId>& children, double w, double h) const override;

private:
    bool fill_width_, fill_height_;
};

struct Insets {
    double top = 0, leading = 0, bottom = 0, trailing = 0;
    static Insets all(double v) { return Insets{v, v, v, v}; }
    bool operator==(const Insets&) const = default;
};

class PaddingLayout final : public Layout {
public:
    explicit PaddingLayout(Insets insets) : insets_(insets) {}
    Size measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const override;
    void place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& bounds) const override;
    std::optional<double> baseline(LayoutContext& cx, const std::vector<NodeId>& children, double w, double h) const override;

private:
    Insets insets_;
};

// The cell of a list row: insets and a minimum height, both dropped vertically when
// the content (or its only descendant chain, up to eight nodes) is edge-to-edge.
class ListCellLayout final : public Layout {
public:
    ListCellLayout(Insets insets, double min_height) : insets_(insets), min_height_(min_height) {}
    Size measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const override;
    void place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& bounds) const override;
    std::optional<double> baseline(LayoutContext& cx, const std::vector<NodeId>& children, double w, double h) const override;

private:
    struct Effective {
        double top, leading, bottom, trailing, min_height;
    };
    Effective effective(LayoutContext& cx, const std::vector<NodeId>& children) const;
    Insets insets_;
    double min_height_;
};

class FrameLayout final : public Layout {
public:
    FrameLayout(std::optional<double> width, std::optional<double> height) : width_(width), height_(height) {}
    Size measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const override;
    void place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& bounds) const override;
    std::optional<double> baseline(LayoutContext& cx, const std::vector<NodeId>& children, double w, double h) const override;

private:
    std::optional<double> width_, height_;
};

class MaxWidthLayout final : public Layout {
public:
    explicit MaxWidthLayout(double limit) : limit_(limit) {}
    Size measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const override;
    void place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& bounds) const override;
    std::optional<double> baseline(LayoutContext& cx, const std::vector<NodeId>& children, double w, double h) const override;

private:
    double limit_;
};

class MinWidthLayout final : public Layout {
public:
    explicit MinWidthLayout(double limit) : limit_(limit) {}
    Size measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const override;
    void place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& bounds) const override;
    std::optional<double> baseline(LayoutContext& cx, const std::vector<NodeId>& children, double w, double h) const override;

private:
    double limit_;
};

// Width over height. A ratio that is zero, negative or not finite cannot size
// anything: such a node answers its native size instead of dividing by it.
class AspectLayout final : public Layout {
public:
    explicit AspectLayout(double ratio) : ratio_(ratio) {}
    Size measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const override;
    void place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& bounds) const override;
    std::optional<double> baseline(LayoutContext& cx, const std::vector<NodeId>& children, double w, double h) const override;

private:
    double ratio_;
};

// Children stacked in one rectangle (collected through transparent nodes).
// Alignment 0..8: vertical third = a / 3, horizontal third = a % 3. Values above 8
// are outside the tables and fall back to the centre (4).
class OverlayLayout final : public Layout {
public:
    OverlayLayout(std::uint8_t sized_by_first, std::uint8_t alignment)
        : sized_by_first_(sized_by_first != 0), alignment_(alignment > 8 ? 4 : alignment) {}
    Size measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const override;
    void place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& bounds) const override;
    std::uint8_t alignment() const noexcept { return alignment_; }

private:
    bool sized_by_first_;
    std::uint8_t alignment_;
};

}  // namespace kiv::core

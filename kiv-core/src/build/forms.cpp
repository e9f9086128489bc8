/*
 * Provides layouts and helpers for form-style screens. FillWidthLayout stretches a single child to
 * the offered width. FormRowLayout puts a title and a control side by side with a 12-unit gap,
 * aligning their baselines when both report one, and stacks them with a 6-unit gap when the
 * control does not fit beside the title. ColumnLayout stacks children with fixed spacing. The
 * forms helpers mount labels, columns and cards, and they keep accessibility labels and label text
 * in step with computed Text through effects that skip unchanged values.
 */
#include "kiv/core/forms.hpp"

#include <algorithm>
#include <cmath>

#include "kiv/reactive/effect.hpp"

namespace kiv::core {

// ---- fill width ----
Size FillWidthLayout::measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const {
    // With no children the layout is the offered width (0 if unbounded) by zero height.
    if (children.empty()) return Size{p.width.value_or(0), 0};
    Size s = cx.measure_child(children.front(), SizeProposal{p.width, std::nullopt});
    // The offered width wins unless the child is wider, an unbounded width takes the child's
    // width, and a NaN child width falls back to the offered width. Offered 300 with child 120
    // gives 300; child 350 gives 350.
    double w = p.width ? (std::isnan(s.width) ? *p.width : std::max(*p.width, s.width)) : s.width;
    return Size{w, s.height};
}
// Only the first child is placed, at the full bounds width and its measured height, pinned to the
// top.
void FillWidthLayout::place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& b) const {
    if (children.empty()) return;
    Size s = cx.measure_child(children.front(), SizeProposal{b.width, std::nullopt});
    cx.place_child(children.front(), Rect{b.x, b.y, b.width, s.height});
}

// ---- form row ----
FormRowLayout::Plan FormRowLayout::plan(LayoutContext& cx, NodeId title, NodeId control,
                                        std::optional<double> width) const {
    // measure and place both call plan, so they reach the same stacked-or-beside decision and
    // column width. The title is measured with no constraint.
    Plan p;
    p.title = cx.measure_child(title, SizeProposal{});
    if (width) {
        double beside = std::max(*width - p.title.width - 12, 0.0);
        Size asked = cx.measure_child(control, SizeProposal{beside, std::nullopt});
        // Stacks only when the control overshoots the room beside the title by more than half a
        // unit: width 300 with a 100-wide title leaves 188; a control asking 200 stacks and is
        // remeasured at the full 300.
        if (asked.width > beside + 0.5) {
            p.stacked = true;
            p.control = cx.measure_child(control, SizeProposal{*width, std::nullopt});
            return p;
        }
    }
    p.column = p.title.width;
    // The shared column grows to the widest title seen so far and is written back, so rows sharing
    // it line their controls up at the same x.
    if (column_) {
        p.column = std::max(p.column, *column_);
        *column_ = p.column;
    }
    if (width) p.offered = std::max(*width - p.column - 12, 0.0);
    // With an unbounded width the control is measured with no width limit.
    p.control = cx.measure_child(control, SizeProposal{width ? std::optional<double>(p.offered) : std::nullopt,
                                                        std::nullopt});
    p.title_baseline = cx.child_baseline(title, p.title.width, p.title.height);
    p.control_baseline = cx.child_baseline(control, p.control.width, p.control.height);
    return p;
}

Size FormRowLayout::measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& prop) const {
    if (children.size() < 2) return {};
    Plan p = plan(cx, children[0], children[1], prop.width);
    // Stacked height is title height, a 6-unit gap and control height; width is the offered width,
    // which is known here because stacking requires one.
    if (p.stacked) return Size{*prop.width, p.title.height + 6 + p.control.height};
    double w = std::max(p.column + 12 + p.control.width, prop.width.value_or(0));
    double h = std::max(p.title.height, p.control.height);
    if (p.title_baseline && p.control_baseline) {
        double top = std::max(*p.title_baseline, *p.control_baseline);
        // With baselines, the height must hold the larger ascent plus the larger descent: a
        // 20-high title with baseline 15 and a 30-high control with baseline 18 give top 18,
        // descent max(5, 12) = 12, height 30.
        h = std::max(h, top + std::max(p.title.height - *p.title_baseline, p.control.height - *p.control_baseline));
    }
    return Size{w, h};
}

void FormRowLayout::place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& b) const {
    if (children.size() < 2) return;
    Plan p = plan(cx, children[0], children[1], b.width);
    if (p.stacked) {
        cx.place_child(children[0], Rect{b.x, b.y, std::min(p.title.width, b.width), p.title.height});
        cx.place_child(children[1], Rect{b.x, b.y + p.title.height + 6, b.width, p.control.height});
        return;
    }
    double ty, cy;
    if (p.title_baseline && p.control_baseline) {
        double top = std::max(*p.title_baseline, *p.control_baseline);
        ty = top - *p.title_baseline;
        cy = top - *p.control_baseline;
    } else {
        // Without both baselines each child is centred vertically in the bounds.
        ty = (b.height - p.title.height) / 2;
        cy = (b.height - p.control.height) / 2;
    }
    cx.place_child(children[0], Rect{b.x, b.y + ty, p.title.width, p.title.height});
    // The control starts after the column and a 12-unit gap and receives the offered width, not
    // its measured width.
    cx.place_child(children[1], Rect{b.x + p.column + 12, b.y + cy, p.offered, p.control.height});
}

// ---- column ----
Size ColumnLayout::measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const {
    auto kids = layout::collect_children(cx, children);
    Size out;
    // Spacing is added only between consecutive children, so one child of height 20 measures 20
    // and two measure 40 plus spacing.
    for (std::size_t i = 0; i < kids.size(); ++i) {
        Size s = cx.measure_child(kids[i], SizeProposal{p.width, std::nullopt});
        out.width = std::max(out.width, s.width);
        out.height += s.height + (i ? spacing_ : 0);
    }
    return out;
}
void ColumnLayout::place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& b) const {
    double y = b.y;
    for (NodeId c : layout::collect_children(cx, children)) {
        Size s = cx.measure_child(c, SizeProposal{b.width, std::nullopt});
        cx.place_child(c, Rect{b.x, y, b.width, s.height});
        y += s.height + spacing_;
    }
}

namespace forms {

// An existing semantics label on the control wins and is never replaced. A static title is set
// once; a computed title is kept in sync by an effect that skips unchanged text.
void label_control(NodeId control, const Text& title) {
    auto current = tree::semantics(control);
    if (current && current->label) return;
    if (!title.is_computed()) {
        tree::set_semantics_label(control, title.get());
        tree::access_tail();
        return;
    }
    auto last = std::make_shared<std::optional<std::string>>();
    reactive::Effect::create(
        [title, control, last] {
            std::string text = title.get();
            if (*last && **last == text) return;
            reactive::untrack([&] {
                tree::set_semantics_label(control, text);
                tree::access_tail();
            });
            *last = std::move(text);
        },
        0);
}

// The initial text is read untracked so the caller's scope does not subscribe. For computed text,
// last starts at that initial value, so the effect's first run does not rewrite the label.
NodeId mount_label(NodeId parent, const Text& text, std::uint8_t font_style, bool dimmed) {
    LabelProps props;
    props.text = reactive::untrack([&] { return text.get(); });
    props.font_style = font_style;
    props.wrap = true;
    props.dimmed = dimmed;
    NodeId label = tree::mount_child(parent, "kiv.label", props, LayoutOptions{});
    if (text.is_computed()) {
        auto last = std::make_shared<std::string>(props.text);
        reactive::Effect::create(
            [text, label, last] {
                std::string next = text.get();
                if (next == *last) return;
                *last = next;
                reactive::untrack([&] { tree::update_props(label, LabelUpdate{LabelUpdate::Plain{next}}, true); });
            },
            0);
    }
    return label;
}

NodeId mount_column(NodeId parent, double spacing) {
    return tree::mount_child(parent, "kiv.container", ContainerProps{}, std::make_shared<ColumnLayout>(spacing),
                             LayoutOptions{}, 0);
}

// A card is a clipped container with corner radius 10 and surface style 0 that grows horizontally
// and stretches its one child to the full width.
NodeId mount_card(NodeId parent) {
    ContainerProps card;
    card.corner_radius = 10;
    card.clip = 1;
    card.surface_style = 0;
    LayoutOptions options;
    options.grows_horizontally = 1;
    return tree::mount_child(parent, "kiv.container", card, std::make_shared<FillWidthLayout>(), options, 0);
}

}  // namespace forms
}  // namespace kiv::core

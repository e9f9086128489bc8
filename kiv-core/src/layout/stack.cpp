/*
 * Measures and positions a row or column of children. stack_measure does the shared sizing: it
 * sorts each child into a fixed, remaining-height or flexible group and hands out main-axis space
 * in that order. StackLayout's measure, place and baseline each run it again with their own
 * proposal instead of keeping sizes between calls. Axes maps the main and cross view onto width
 * and height, so one code path serves both directions. measure and place share baseline_span for
 * rows aligned by baseline.
 */
#include "kiv/core/layout/stack.hpp"

#include <algorithm>

namespace kiv::core::layout {

namespace {

// Translates between main/cross and width/height: a row's main axis is width, a column's is
// height.
struct Axes {
    bool horizontal;
    std::optional<double> main(const SizeProposal& p) const { return horizontal ? p.width : p.height; }
    std::optional<double> cross(const SizeProposal& p) const { return horizontal ? p.height : p.width; }
    double main(const Size& s) const { return horizontal ? s.width : s.height; }
    double cross(const Size& s) const { return horizontal ? s.height : s.width; }
    SizeProposal proposal(std::optional<double> main, std::optional<double> cross) const {
        return horizontal ? SizeProposal{main, cross} : SizeProposal{cross, main};
    }
    Size size(double main, double cross) const { return horizontal ? Size{main, cross} : Size{cross, main}; }
    // A child takes part in the flexible share if it is a spacer or grows along the main axis;
    // growth across the axis is read by cross_growth instead.
    bool flexible(const LayoutOptions& o) const {
        return o.spacer || (horizontal ? o.grows_horizontally : o.grows_vertically);
    }
    bool cross_growth(const LayoutOptions& o) const {
        return horizontal ? o.grows_vertically : o.grows_horizontally;
    }
};

// Spacing sits only between neighbours: three children with spacing 8 give 16, and no children
// give 0 rather than an unsigned wrap.
double total_gap(std::size_t n, double spacing) { return n == 0 ? 0.0 : static_cast<double>(n - 1) * spacing; }

}  // namespace

// Returns one size per child, in the children's order. Fixed children are measured first with no
// main-axis limit, then remaining-height children, then the flexible ones share what is left
// equally. A fixed child may be measured twice.
std::vector<Size> stack_measure(bool horizontal, LayoutContext& cx, double spacing, const std::vector<NodeId>& children,
                                const SizeProposal& proposal) {
    const Axes ax{horizontal};
    const std::size_t n = children.size();
    const double gap = total_gap(n, spacing);
    const std::optional<double> main = ax.main(proposal), cross = ax.cross(proposal);
    std::vector<Size> sizes(n);
    std::vector<std::size_t> fixed, flexible, remaining;
    std::vector<bool> spacer(n, false);
    double used = 0;

    for (std::size_t i = 0; i < n; ++i) {
        const LayoutOptions o = cx.child_options(children[i]);
        if (ax.flexible(o)) {
            spacer[i] = o.spacer != 0;
            flexible.push_back(i);
        } else if (!horizontal && o.takes_remaining_height) {
            remaining.push_back(i);
        } else {
            sizes[i] = cx.measure_child(children[i], ax.proposal(std::nullopt, cross));
            used += ax.main(sizes[i]);
            fixed.push_back(i);
        }
    }

    // When the fixed children overflow the proposal, they are measured again in order. Each keeps
    // its size if it still fits in what is left; otherwise it is offered only the leftover.
    // Example: main 100, no gap, sizes 70 and 60 total 130; the first keeps 70 and the second is
    // offered 30.
    if (main) {
        const double available = std::max(*main - gap, 0.0);
        if (used > available) {
            double left = available;
            used = 0;
            for (std::size_t i : fixed) {
                if (ax.main(sizes[i]) > left) sizes[i] = cx.measure_child(children[i], ax.proposal(left, cross));
                const double length = ax.main(sizes[i]);
                used += length;
                // left never goes negative, so later children are offered 0 even if a child
                // ignores its offer.
                left = std::max(left - length, 0.0);
            }
        }
    }

    // Each remaining child is offered what is left after everything measured so far, earlier
    // remaining children included, so the first one can take all of it.
    for (std::size_t i : remaining) {
        std::optional<double> offer;
        if (main) offer = std::max(*main - used - gap, 0.0);
        sizes[i] = cx.measure_child(children[i], ax.proposal(offer, cross));
        used += ax.main(sizes[i]);
    }

    if (!flexible.empty()) {
        if (main) {
            // Equal split of the leftover: main 300, used 100, gap 20 and two flexible children
            // give 90 each; an overfull stack gives 0.
            const double share = std::max(*main - used - gap, 0.0) / static_cast<double>(flexible.size());
            // Spacers are not measured; they take the share along the main axis and nothing across
            // it.
            for (std::size_t i : flexible)
                sizes[i] = spacer[i] ? ax.size(share, 0) : cx.measure_child(children[i], ax.proposal(share, cross));
        } else {
            // Without a main-axis proposal there is nothing to share, so spacers collapse to zero
            // and other flexible children get their natural size.
            for (std::size_t i : flexible)
                sizes[i] = spacer[i] ? Size{} : cx.measure_child(children[i], ax.proposal(std::nullopt, cross));
        }
    }
    return sizes;
}

namespace {

// Ascent and descent of the children that have a baseline at their measured size.
struct BaselineSpan {
    bool any = false;
    double ascent = 0, descent = 0;
};

// When each is not null it receives one entry per child, absent baselines included, so callers can
// index it by child position.
BaselineSpan baseline_span(LayoutContext& cx, const std::vector<NodeId>& kids, const std::vector<Size>& sizes,
                           std::vector<std::optional<double>>* each) {
    BaselineSpan span;
    for (std::size_t i = 0; i < kids.size(); ++i) {
        auto b = cx.child_baseline(kids[i], sizes[i].width, sizes[i].height);
        if (each) each->push_back(b);
        if (!b) continue;
        if (!span.any) {
            span.ascent = *b;
            span.descent = std::max(sizes[i].height - *b, 0.0);
            span.any = true;
        } else {
            span.ascent = std::max(span.ascent, *b);
            span.descent = std::max(span.descent, sizes[i].height - *b);
        }
    }
    return span;
}

}  // namespace

// No children measure as zero; otherwise the sizes come from stack_measure with the same proposal.
Size StackLayout::measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const {
    const Axes ax{horizontal_};
    auto kids = collect_children(cx, children);
    if (kids.empty()) return {};
    auto sizes = stack_measure(horizontal_, cx, spacing_, kids, p);

    double content_main = total_gap(kids.size(), spacing_);
    double cross_content = 0;
    bool any_flexible = false, any_cross_growth = false;
    for (std::size_t i = 0; i < kids.size(); ++i) {
        content_main += ax.main(sizes[i]);
        cross_content = std::max(cross_content, ax.cross(sizes[i]));
        const LayoutOptions o = cx.child_options(kids[i]);
        any_flexible = any_flexible || ax.flexible(o);
        any_cross_growth = any_cross_growth || ax.cross_growth(o);
    }
    const std::optional<double> main_p = ax.main(p), cross_p = ax.cross(p);
    // With a flexible child the stack fills a given main length but never shrinks below its
    // content; otherwise it hugs the content.
    const double main = (main_p && any_flexible) ? std::max(*main_p, content_main) : content_main;

    if (horizontal_ && alignment_ == stack_alignment::kBaseline) {
        BaselineSpan span = baseline_span(cx, kids, sizes, nullptr);
        // Lining up baselines shifts children against each other, so the row needs ascent plus
        // descent. Example: heights 20 (baseline 16) and 30 (baseline 10) give 16 + 20 = 36, more
        // than the tallest child.
        if (span.any) cross_content = std::max(cross_content, span.ascent + span.descent);
    }
    // A given cross length is taken as is, even when smaller than the content, but only if some
    // child grows across the axis.
    const double cross = (cross_p && any_cross_growth) ? *cross_p : cross_content;
    return ax.size(main, cross);
}

// Children are measured again using the rect's width and height; only those two fields of b are
// read, and positions start at 0.
void StackLayout::place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& b) const {
    const Axes ax{horizontal_};
    auto kids = collect_children(cx, children);
    if (kids.empty()) return;
    auto sizes = stack_measure(horizontal_, cx, spacing_, kids, SizeProposal{b.width, b.height});

    const double length = horizontal_ ? b.width : b.height;
    const double cross_length = horizontal_ ? b.height : b.width;
    double content = total_gap(kids.size(), spacing_);
    for (const Size& s : sizes) content += ax.main(s);
    // Overflow is reported only past a half-unit tolerance, and never for a zero-length rect.
    if (length > 0.5 && content > length + 0.5) cx.report_overflow();

    std::vector<std::optional<double>> baselines;
    double ascent = 0;
    const bool by_baseline = horizontal_ && alignment_ == stack_alignment::kBaseline;
    // Baselines are gathered only for rows aligned by baseline; otherwise the vector stays empty
    // and is never indexed.
    if (by_baseline) ascent = baseline_span(cx, kids, sizes, &baselines).ascent;

    double pos = 0;
    for (std::size_t i = 0; i < kids.size(); ++i) {
        const double extent = ax.cross(sizes[i]);
        double c = 0;
        switch (alignment_) {
            case stack_alignment::kStart: c = 0; break;
            // End alignment clamps at 0, so a child larger than the cross length starts at the
            // edge instead of at a negative offset.
            case stack_alignment::kEnd: c = std::max(cross_length - extent, 0.0); break;
            case stack_alignment::kBaseline:
                if (by_baseline && baselines[i]) {
                    // Puts every baseline at ascent: a child with baseline 10 under ascent 16 is
                    // moved down by 6.
                    c = ascent - *baselines[i];
                    break;
                }
                // Children without a baseline, and columns asked to align by baseline, are
                // centred.
                [[fallthrough]];
            default: c = std::max((cross_length - extent) * 0.5, 0.0); break;
        }
        const Rect r = horizontal_ ? Rect{pos, c, sizes[i].width, sizes[i].height}
                                   : Rect{c, pos, sizes[i].width, sizes[i].height};
        cx.place_child(kids[i], r);
        // Children keep their measured cross size; only the offset changes. Positions advance by
        // main length plus spacing.
        pos += ax.main(sizes[i]) + spacing_;
    }
}

// Measures the children at w by h first, because a child's baseline depends on its size.
std::optional<double> StackLayout::baseline(LayoutContext& cx, const std::vector<NodeId>& children, double w,
                                            double h) const {
    auto kids = collect_children(cx, children);
    if (kids.empty()) return std::nullopt;
    auto sizes = stack_measure(horizontal_, cx, spacing_, kids, SizeProposal{w, h});
    if (horizontal_) {
        std::optional<double> best;
        for (std::size_t i = 0; i < kids.size(); ++i) {
            auto b = cx.child_baseline(kids[i], sizes[i].width, sizes[i].height);
            // A row reports the deepest child baseline, measured from each child's own top and
            // without its alignment offset.
            if (b && (!best || *b > *best)) best = b;
        }
        return best;
    }
    // A column reports the first child that has a baseline, shifted down by everything above it.
    // Example: a 20-high first child with no baseline and spacing 4 put a second child's baseline
    // of 12 at 36.
    double offset = 0;
    for (std::size_t i = 0; i < kids.size(); ++i) {
        if (auto b = cx.child_baseline(kids[i], sizes[i].width, sizes[i].height)) return offset + *b;
        offset += sizes[i].height + spacing_;
    }
    return std::nullopt;
}

}  // namespace kiv::core::layout

/*
 * Computes layouts for a wrapping flow grid and for a row-and-column grid, each with a measure and
 * a place step that recompute everything from the children. `adaptive_columns` measures the
 * children and breaks them into lines, either greedily by width or into equal columns.
 * `grid_place` builds rows of cells, sizes fixed and flexible columns, then sizes rows and
 * computes offsets. Placement reuses the same plan, with alignment codes turned into position
 * factors.
 */
#include "kiv/core/layout/grid.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "kiv/base/number_text.hpp"

namespace kiv::core::layout {

namespace {

// Vertical position factor of a child inside its line or row, from a stack alignment.
double stack_factor(std::uint8_t alignment) {
    // Codes 1 and 3 centre, code 2 pushes to the bottom, and any other code puts the child at the
    // top.
    switch (alignment) {
        case 1: return 0.5;
        case 2: return 1.0;
        case 3: return 0.5;
        default: return 0.0;
    }
}

// Four items with gap 8 need 24; zero items need none.
double gaps(std::size_t count, double gap) { return count == 0 ? 0.0 : static_cast<double>(count - 1) * gap; }

}  // namespace

ColumnFit adaptive_columns(bool uniform, LayoutContext& cx, const std::vector<NodeId>& children, double spacing,
                           std::optional<double> width) {
    ColumnFit fit;
    const std::size_t n = children.size();
    fit.sizes.reserve(n);
    // Every child is first measured with an empty proposal, and these sizes serve for wrapping and
    // for the non-uniform lines.
    for (NodeId c : children) fit.sizes.push_back(cx.measure_child(c, SizeProposal{}));
    if (n == 0) return fit;

    if (!uniform) {
        if (!width) {
            double h = 0;
            for (const Size& s : fit.sizes) h = std::max(h, s.height);
            fit.lines.push_back(ColumnLine{0, n, h});
            return fit;
        }
        // The half-unit tolerance keeps rounding from wrapping a line that fits. With width 100,
        // spacing 10 and widths 40, 40, 30, the sums run 40 and 90, then 130 breaks before the
        // third. A child wider than the limit still starts its own line alone.
        const double limit = *width + 0.5;
        std::size_t start = 0;
        double running = fit.sizes[0].width, h = fit.sizes[0].height;
        for (std::size_t i = 1; i < n; ++i) {
            running += spacing + fit.sizes[i].width;
            if (running > limit) {
                fit.lines.push_back(ColumnLine{start, i, h});
                start = i;
                running = fit.sizes[i].width;
                h = fit.sizes[i].height;
            } else {
                h = std::max(h, fit.sizes[i].height);
            }
        }
        fit.lines.push_back(ColumnLine{start, n, h});
        return fit;
    }

    double widest = 0;
    bool grows = false;
    for (std::size_t i = 0; i < n; ++i) {
        widest = std::max(widest, fit.sizes[i].width);
        grows = grows || cx.child_options(children[i]).grows_horizontally;
    }
    std::size_t columns = n;
    // Example: width 230, spacing 10 and widest 50 give floor(240 / 60) = 4 columns, never fewer
    // than one. Without a width, or with every child zero wide, all children share one row.
    if (width && widest > 0)
        columns = std::max<std::size_t>(
            base::saturating_cast<std::size_t>(std::floor((*width + spacing) / (widest + spacing))), 1);
    double column_width = widest;
    if (width) {
        const double c = static_cast<double>(columns);
        // If any child grows, columns stretch to fill the width, as in (230 - 30) / 4 = 50, but
        // never below the widest child or above the width. Otherwise they keep the widest child's
        // width, capped at the width.
        column_width = grows ? std::min(std::max((*width - (c - 1) * spacing) / c, widest), *width)
                             : std::min(widest, *width);
    }
    // Children are measured again at the column width, and only the new height is kept.
    for (std::size_t i = 0; i < n; ++i)
        fit.sizes[i] = Size{column_width, cx.measure_child(children[i], SizeProposal{column_width, std::nullopt}).height};
    for (std::size_t start = 0; start < n; start += columns) {
        const std::size_t end = std::min(n, start + columns);
        double h = 0;
        for (std::size_t i = start; i < end; ++i) h = std::max(h, fit.sizes[i].height);
        fit.lines.push_back(ColumnLine{start, end, h});
    }
    return fit;
}

Size FlowGridLayout::measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const {
    auto kids = collect_children(cx, children);
    if (kids.empty()) return {};
    ColumnFit fit = adaptive_columns(uniform_, cx, kids, spacing_, p.width);
    double width;
    if (p.width) {
        width = *p.width;
    } else {
        // Without a proposed width there is a single line, so the width is every child's width
        // plus the gaps between them.
        width = gaps(kids.size(), spacing_);
        for (const Size& s : fit.sizes) width += s.width;
    }
    double height = gaps(fit.lines.size(), line_spacing_);
    for (const ColumnLine& l : fit.lines) height += l.height;
    return Size{width, height};
}

void FlowGridLayout::place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& b) const {
    auto kids = collect_children(cx, children);
    if (kids.empty()) return;
    ColumnFit fit = adaptive_columns(uniform_, cx, kids, spacing_, b.width);
    const double f = stack_factor(alignment_);
    // Only b.width is read, so positions start at zero on both axes.
    double y = 0;
    for (const ColumnLine& line : fit.lines) {
        double x = 0;
        for (std::size_t i = line.first; i < line.end; ++i) {
            const Size s = fit.sizes[i];
            // Shorter children sit lower in the line by the stack factor, never above its top.
            cx.place_child(kids[i], Rect{x, y + std::max((line.height - s.height) * f, 0.0), s.width, s.height});
            x += s.width + spacing_;
        }
        y += line.height + line_spacing_;
    }
}

namespace {

struct Covered {
    std::size_t first, end;
    std::size_t count() const { return end - first; }
};

Covered covered(const GridCell& cell, std::size_t columns) {
    const std::size_t first = std::min(cell.column, columns);
    // The span is compared with the room left so that no unsigned sum can overflow. With 4
    // columns, column 3 and span 3 cover [3, 4), and a column past the end covers nothing.
    const std::size_t end = cell.span > columns - first ? columns : first + cell.span;
    return Covered{first, end};
}

double area_width(const GridPlan& plan, const GridRow& row, const GridCell& cell, double column_gap) {
    // A full-width row spans the whole plan width, ignoring columns.
    if (row.full_width) return plan.width;
    const Covered c = covered(cell, plan.column_widths.size());
    double w = gaps(c.count(), column_gap);
    for (std::size_t i = c.first; i < c.end; ++i) w += plan.column_widths[i];
    return w;
}

}  // namespace

GridPlan grid_place(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p, double row_gap,
                    double column_gap) {
    GridPlan plan;
    // 1. Rows.
    std::size_t columns = 1;
    for (NodeId child : collect_children(cx, children)) {
        const LayoutOptions o = cx.child_options(child);
        GridRow row;
        // A child not marked as a grid row becomes a full-width row of one cell, and its span is
        // set to the final column count below.
        if (!o.grid_row) {
            row.full_width = true;
            row.cells.push_back(GridCell{child, 0, 1, o});
        } else {
            row.alignment = o.row_alignment;
            std::size_t column = 0;
            for (NodeId cell : collect_children(cx, cx.child_children(child))) {
                const LayoutOptions co = cx.child_options(cell);
                // A span of 0 counts as 1, and cells take consecutive columns; the widest row sets
                // the column count, which is at least 1.
                const std::size_t span = co.column_span == 0 ? 1 : co.column_span;
                row.cells.push_back(GridCell{cell, column, span, co});
                column += span;
            }
            columns = std::max(columns, column);
        }
        plan.rows.push_back(std::move(row));
    }
    if (plan.rows.empty()) return plan;
    for (GridRow& row : plan.rows)
        if (row.full_width) row.cells.front().span = columns;

    // 2. Column widths.
    std::vector<double> fixed(columns, 0.0), flexible_natural(columns, 0.0);
    std::vector<bool> flexible(columns, false);
    auto natural = [&](const GridCell& c) { return cx.measure_child(c.node, SizeProposal{}).width; };
    for (const GridRow& row : plan.rows) {
        if (row.full_width) continue;
        for (const GridCell& c : row.cells) {
            // Only single-column cells set widths directly. A growing cell marks its column
            // flexible and, when no width is proposed, records its natural width.
            if (c.options.spacer || c.span != 1) continue;
            if (c.options.grows_horizontally) {
                flexible[c.column] = true;
                if (!p.width) flexible_natural[c.column] = std::max(flexible_natural[c.column], natural(c));
            } else {
                fixed[c.column] = std::max(fixed[c.column], natural(c));
            }
        }
    }
    for (const GridRow& row : plan.rows) {
        if (row.full_width) continue;
        for (const GridCell& c : row.cells) {
            // A growing cell spanning several columns makes every column it covers flexible, and
            // this is done before the excess pass so that the excess goes to those columns.
            if (c.options.spacer || c.span < 2 || !c.options.grows_horizontally) continue;
            const Covered cov = covered(c, columns);
            for (std::size_t i = cov.first; i < cov.end; ++i) flexible[i] = true;
        }
    }
    for (const GridRow& row : plan.rows) {
        if (row.full_width) continue;
        for (const GridCell& c : row.cells) {
            if (c.options.spacer || c.span < 2 || c.options.grows_horizontally) continue;
            const Covered cov = covered(c, columns);
            if (cov.count() == 0) continue;
            double have = gaps(cov.count(), column_gap);
            std::size_t flexible_count = 0;
            for (std::size_t i = cov.first; i < cov.end; ++i) {
                have += fixed[i];
                if (flexible[i]) ++flexible_count;
            }
            // Example: a span over fixed columns 40 and 30 with gap 10 has 80, so a natural width
            // of 100 adds 10 to each. Excess goes only to the covered flexible columns when there
            // are any, and cells later in the rows see the widths already added.
            const double excess = natural(c) - have;
            // Written as !(excess > 0) so that NaN is skipped too.
            if (!(excess > 0)) continue;
            const std::size_t targets = flexible_count ? flexible_count : cov.count();
            for (std::size_t i = cov.first; i < cov.end; ++i)
                if (!flexible_count || flexible[i]) fixed[i] += excess / static_cast<double>(targets);
        }
    }
    bool full_grows = false;
    double full_min = 0;
    for (const GridRow& row : plan.rows) {
        if (!row.full_width) continue;
        const GridCell& c = row.cells.front();
        if (c.options.spacer) continue;
        if (c.options.grows_horizontally) full_grows = true;
        else full_min = std::max(full_min, natural(c));
    }

    // 3. Final widths.
    const std::size_t flexible_count = static_cast<std::size_t>(std::count(flexible.begin(), flexible.end(), true));
    plan.column_widths.assign(columns, 0.0);
    if (p.width && flexible_count > 0) {
        double others = 0;
        for (std::size_t i = 0; i < columns; ++i)
            if (!flexible[i]) others += fixed[i];
        // Example: width 300, three columns with gap 10, non-flexible columns totalling 100 and
        // one flexible column give that column 180. In this branch, widths added to flexible
        // columns by the excess pass are set aside.
        const double share =
            std::max(*p.width - others - gaps(columns, column_gap), 0.0) / static_cast<double>(flexible_count);
        for (std::size_t i = 0; i < columns; ++i) plan.column_widths[i] = flexible[i] ? share : fixed[i];
    } else {
        for (std::size_t i = 0; i < columns; ++i)
            plan.column_widths[i] = flexible[i] ? std::max(flexible_natural[i], fixed[i]) : fixed[i];
    }

    // 4. Width.
    const double content = std::max(
        gaps(columns, column_gap) + std::accumulate(plan.column_widths.begin(), plan.column_widths.end(), 0.0), full_min);
    // The proposed width is taken whole when anything can grow into it; otherwise content width is
    // used, at least as wide as the widest fixed full-width row.
    plan.width = (p.width && (flexible_count > 0 || full_grows)) ? *p.width : content;

    // 5. Row heights.
    std::vector<bool> growing(plan.rows.size(), false);
    plan.row_heights.assign(plan.rows.size(), 0.0);
    plan.cell_sizes.resize(plan.rows.size());
    for (std::size_t r = 0; r < plan.rows.size(); ++r) {
        const GridRow& row = plan.rows[r];
        for (const GridCell& c : row.cells) {
            if (c.options.spacer) {
                // Spacers get an empty size so that cell_sizes stays index-aligned with row.cells,
                // which place relies on.
                plan.cell_sizes[r].push_back(Size{});
                continue;
            }
            // Each cell is measured at the width of its area with free height, and its row takes
            // the tallest cell.
            const Size s =
                cx.measure_child(c.node, SizeProposal{area_width(plan, row, c, column_gap), std::nullopt});
            plan.cell_sizes[r].push_back(s);
            plan.row_heights[r] = std::max(plan.row_heights[r], s.height);
            if (c.options.grows_vertically) growing[r] = true;
        }
    }

    // 6. Growing rows share the extra height.
    const std::size_t growing_count = static_cast<std::size_t>(std::count(growing.begin(), growing.end(), true));
    if (p.height && growing_count > 0) {
        const double used =
            std::accumulate(plan.row_heights.begin(), plan.row_heights.end(), 0.0) + gaps(plan.rows.size(), row_gap);
        // Only a proposed height is shared out, evenly among growing rows, and a shortfall adds
        // nothing rather than shrinking rows.
        const double extra = std::max(*p.height - used, 0.0) / static_cast<double>(growing_count);
        for (std::size_t r = 0; r < plan.rows.size(); ++r)
            if (growing[r]) plan.row_heights[r] += extra;
    }

    // 7. Positions.
    double x = 0;
    // Offsets are running sums of the sizes plus one gap after each.
    for (double w : plan.column_widths) {
        plan.column_x.push_back(x);
        x += w + column_gap;
    }
    double y = 0;
    for (double h : plan.row_heights) {
        plan.row_y.push_back(y);
        y += h + row_gap;
    }
    plan.height = std::accumulate(plan.row_heights.begin(), plan.row_heights.end(), 0.0) + gaps(plan.rows.size(), row_gap);
    return plan;
}

Size GridLayout::measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const {
    GridPlan plan = grid_place(cx, children, p, row_gap_, column_gap_);
    return Size{plan.width, plan.height};
}

void GridLayout::place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& b) const {
    // The plan is rebuilt with the bounds as the proposal, so the columns and rows fill the space
    // given.
    GridPlan plan = grid_place(cx, children, SizeProposal{b.width, b.height}, row_gap_, column_gap_);
    // A default outside the nine codes would scale positions wildly; top leading instead.
    const std::uint8_t fallback = alignment_ > 8 ? 0 : alignment_;
    for (std::size_t r = 0; r < plan.rows.size(); ++r) {
        const GridRow& row = plan.rows[r];
        for (std::size_t i = 0; i < row.cells.size(); ++i) {
            const GridCell& c = row.cells[i];
            if (c.options.spacer) continue;
            // The column index is clamped to the last offset.
            const double ax = row.full_width ? 0.0 : plan.column_x[std::min(c.column, plan.column_x.size() - 1)];
            const double aw = area_width(plan, row, c, column_gap_);
            const double ay = plan.row_y[r], ah = plan.row_heights[r];
            const Size m = plan.cell_sizes[r][i];
            // Growing cells fill their area; others keep their measured size, cut to fit the area.
            const double w = c.options.grows_horizontally ? aw : std::min(m.width, aw);
            const double h = c.options.grows_vertically ? ah : std::min(m.height, ah);
            double fx, fy;
            if (c.options.cell_alignment <= 8) {
                // Codes 0–8 form a 3×3 grid: code 5 gives fx 1.0 and fy 0.5, placing the cell at
                // the right edge and centred vertically.
                fx = (c.options.cell_alignment % 3) / 2.0;
                fy = (c.options.cell_alignment / 3) / 2.0;
            } else {
                fx = (fallback % 3) / 2.0;
                // Without a cell code, horizontal position comes from the fallback, and vertical
                // position comes from the row's stack alignment when that is 0–3.
                fy = row.alignment <= 3 ? stack_factor(row.alignment) : (fallback / 3) / 2.0;
            }
            cx.place_child(c.node, Rect{ax + (aw - w) * fx, ay + (ah - h) * fy, w, h});
        }
    }
}

}  // namespace kiv::core::layout

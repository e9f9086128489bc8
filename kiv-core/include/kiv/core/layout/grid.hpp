#pragma once
// Grid layouts: the flow grid (wrapping lines at natural widths, or uniform columns
// whose count follows the width) and the grid of rows whose cells line up in columns.
#include <cstdint>
#include <optional>
#include <vector>

#include "kiv/core/layout.hpp"

namespace kiv::core::layout {

struct ColumnLine {
    std::size_t first = 0;  // index of the line's first child
    std::size_t end = 0;    // index after its last child
    double height = 0;
    bool operator==(const ColumnLine&) const = default;
};

// What the flow grid fitted: every child's size, in child order, and the lines.
struct ColumnFit {
    std::vector<Size> sizes;
    std::vector<ColumnLine> lines;
};

ColumnFit adaptive_columns(bool uniform, LayoutContext& cx, const std::vector<NodeId>& children, double spacing,
                           std::optional<double> width);

class FlowGridLayout final : public Layout {
public:
    FlowGridLayout(double spacing, double line_spacing, std::uint8_t alignment, bool uniform)
        : spacing_(spacing), line_spacing_(line_spacing), alignment_(alignment), uniform_(uniform) {}
    Size measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const override;
    void place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& bounds) const override;

private:
    double spacing_, line_spacing_;
    std::uint8_t alignment_;
    bool uniform_;
};

struct GridCell {
    NodeId node;
    std::size_t column = 0;  // first column
    std::size_t span = 1;    // at least 1
    LayoutOptions options;
};

struct GridRow {
    std::vector<GridCell> cells;
    bool full_width = false;
    std::uint8_t alignment = 255;  // 255 for full-width rows
};

struct GridPlan {
    std::vector<GridRow> rows;
    std::vector<double> column_x;
    std::vector<double> column_widths;
    std::vector<double> row_y;
    std::vector<double> row_heights;
    std::vector<std::vector<Size>> cell_sizes;  // per row, per cell
    double width = 0, height = 0;
};

GridPlan grid_place(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& proposal,
                    double row_gap, double column_gap);

class GridLayout final : public Layout {
public:
    GridLayout(double row_gap, double column_gap, std::uint8_t alignment)
        : row_gap_(row_gap), column_gap_(column_gap), alignment_(alignment) {}
    Size measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const override;
    void place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& bounds) const override;

private:
    double row_gap_, column_gap_;
    std::uint8_t alignment_;
};

}  // namespace kiv::core::layout

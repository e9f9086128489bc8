// Container pieces: the nodes and layout objects of stacks, layers, cards, sections,
// grids and element lists.
#include <memory>

#include "kiv/core/layout/grid.hpp"
#include "kiv/core/layout/panes.hpp"
#include "kiv/core/layout/stack.hpp"
#include "kiv/core/mount.hpp"
#include "kiv/pieces/containers.hpp"

namespace kiv::pieces {

using core::ContainerProps;
using core::LayoutOptions;

NodeId mount_stack(NodeId parent, double spacing, std::uint8_t alignment, bool row) {
    // Baselines line up only along a row; on a column, and for values outside the
    // four alignments, the children start at the leading edge.
    if (alignment > core::layout::stack_alignment::kBaseline ||
        (!row && alignment == core::layout::stack_alignment::kBaseline)) {
        alignment = core::layout::stack_alignment::kStart;
    }
    return core::tree::mount_child(parent, "kiv.container", ContainerProps{},
                                   std::make_shared<core::layout::StackLayout>(spacing, alignment, row),
                                   LayoutOptions{}, 0);
}

NodeId mount_layers(NodeId parent, std::uint8_t alignment) {
    // Every child is measured: the node takes the largest width and the largest height.
    return core::tree::mount_child(parent, "kiv.container", ContainerProps{},
                                   std::make_shared<core::OverlayLayout>(0, alignment), LayoutOptions{}, 0);
}

NodeId mount_card(NodeId parent) {
    // The core's card: radius 10, clipping, the "card" surface, filling the offered width.
    return core::forms::mount_card(parent);
}

NodeId build_card(NodeId parent, BoxedPiece content) {
    NodeId card = mount_card(parent);
    std::vector<BoxedPiece> inner;
    inner.push_back(std::move(content));
    core::element(Column<std::vector<BoxedPiece>>{std::move(inner), 10, 0})
        .padding(core::Insets::all(14))
        .build(card);
    return card;
}

NodeId build_section(NodeId parent, const std::optional<Text>& header, const std::optional<Text>& footer,
                     BoxedPiece content) {
    if (!header && !footer) return build_card(parent, std::move(content));
    NodeId node = mount_stack(parent, 6, 0, false);
    if (header) core::forms::mount_label(node, *header, 8, false);
    build_card(node, std::move(content));
    if (footer) {
        Text text = *footer;
        BoxedPiece label([text](NodeId p) { return core::forms::mount_label(p, text, 8, true); });
        core::decorators::padding(std::move(label), core::Insets{0, 12, 0, 12}).build(node);
    }
    return node;
}

NodeId mount_grid_row(NodeId parent, std::uint8_t alignment) {
    LayoutOptions options;
    options.row_alignment = alignment;
    options.grid_row = 1;
    const std::uint8_t cells = alignment == 255 ? core::layout::stack_alignment::kCentre : alignment;
    return core::tree::mount_layout_child(parent, std::make_shared<core::layout::StackLayout>(0, cells, true),
                                          options, 0);
}

NodeId mount_grid(NodeId parent, double column_spacing, double row_spacing, std::uint8_t alignment) {
    return core::tree::mount_child(parent, "kiv.container", ContainerProps{},
                                   std::make_shared<core::layout::GridLayout>(row_spacing, column_spacing, alignment),
                                   LayoutOptions{}, 0);
}

NodeId mount_flow(NodeId parent, double spacing, double line_spacing, std::uint8_t alignment, bool uniform) {
    return core::tree::mount_child(
        parent, "kiv.container", ContainerProps{},
        std::make_shared<core::layout::FlowGridLayout>(spacing, line_spacing, alignment, uniform), LayoutOptions{}, 0);
}

NodeId mount_scroll(NodeId parent, bool horizontal, bool fill_height) {
    LayoutOptions options;
    options.grows_horizontally = 1;
    if (fill_height) options.grows_vertically = 1;
    // A measure boundary: what changes inside the view leaves its ancestors' sizes alone.
    return core::tree::mount_child(parent, "kiv.scroll", core::ScrollProps{horizontal},
                                   std::make_shared<core::layout::ScrollLayout>(horizontal), options, 1);
}

}  // namespace kiv::pieces

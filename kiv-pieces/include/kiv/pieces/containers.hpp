#pragma once
// Container pieces: each build makes one "kiv.container" node with a layout object and
// builds its children, in declaration order, under it. Children are a tuple of pieces
// (of any piece types) or a vector of pieces of one type (BoxedPiece, Element<P>, ...).
#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kiv/core/element.hpp"
#include "kiv/core/forms.hpp"
#include "kiv/core/text.hpp"
#include "kiv/reactive/signal.hpp"

namespace kiv::pieces {

using core::BoxedPiece;
using core::Element;
using core::NodeId;
using core::Text;

namespace detail {
template <class T>
struct is_tuple : std::false_type {};
template <class... Ts>
struct is_tuple<std::tuple<Ts...>> : std::true_type {};

// Builds every member of `children` in order under `parent`.
template <class Children>
void build_all(NodeId parent, Children&& children) {
    if constexpr (is_tuple<std::remove_cvref_t<Children>>::value) {
        std::apply([&](auto&... members) { (static_cast<void>(std::move(members).build(parent)), ...); }, children);
    } else {
        for (auto& member : children) static_cast<void>(std::move(member).build(parent));
    }
}
}  // namespace detail

// The "kiv.container" node of a stack: axis 0 column, 1 row. Alignment across the
// axis: 0 start, 1 centre, 2 end, 3 text baseline (rows).
NodeId mount_stack(NodeId parent, double spacing, std::uint8_t alignment, bool row);

template <class Children>
struct Column {
    Children children;
    double spacing = 0;
    std::uint8_t alignment = 0;

    NodeId build(NodeId parent) && {
        NodeId node = mount_stack(parent, spacing, alignment, false);
        detail::build_all(node, std::move(children));
        return node;
    }
};

template <class Children>
struct Row {
    Children children;
    double spacing = 0;
    std::uint8_t alignment = 0;

    NodeId build(NodeId parent) && { return std::move(*this).build_aligned(parent, alignment); }
    // The alignment given apart from the record (the element list's rows).
    NodeId build_aligned(NodeId parent, std::uint8_t row_alignment) && {
        NodeId node = mount_stack(parent, spacing, row_alignment, true);
        detail::build_all(node, std::move(children));
        return node;
    }
};

template <class... P>
Column<std::tuple<P...>> column(double spacing, std::uint8_t alignment, P... children) {
    return {std::tuple<P...>(std::move(children)...), spacing, alignment};
}
template <class... P>
Row<std::tuple<P...>> row(double spacing, std::uint8_t alignment, P... children) {
    return {std::tuple<P...>(std::move(children)...), spacing, alignment};
}

// Children drawn over each other; the node is as large as the largest child.
NodeId mount_layers(NodeId parent, std::uint8_t alignment);

template <class Children>
struct Layers {
    Children children;
    std::uint8_t alignment = 0;

    NodeId build(NodeId parent) && {
        NodeId node = mount_layers(parent, alignment);
        detail::build_all(node, std::move(children));
        return node;
    }
};

// The card surface: radius 10, clipping, the "card" style; it fills the width offered.
NodeId mount_card(NodeId parent);
// Builds `content` in a column (spacing 10) padded by 14 under a new card node.
NodeId build_card(NodeId parent, BoxedPiece content);

template <class P>
struct Card {
    P content;
    NodeId build(NodeId parent) && { return build_card(parent, BoxedPiece::of(std::move(content))); }
};

// The section: an optional header above the card and an optional footer below it.
NodeId build_section(NodeId parent, const std::optional<Text>& header, const std::optional<Text>& footer,
                     BoxedPiece content);

template <class P>
struct Section {
    std::optional<Text> header;
    std::optional<Text> footer;
    P content;

    NodeId build(NodeId parent) && { return build_section(parent, header, footer, BoxedPiece::of(std::move(content))); }
};

// A row of a grid: a layout-only node whose cells line up with the other rows'.
// Alignment 255: none (the cells are centred).
NodeId mount_grid_row(NodeId parent, std::uint8_t alignment);

template <class Cells>
struct GridRow {
    Cells cells;
    std::uint8_t alignment = 255;

    NodeId build(NodeId parent) && {
        NodeId node = mount_grid_row(parent, alignment);
        detail::build_all(node, std::move(cells));
        return node;
    }
};

template <class... P>
GridRow<std::tuple<P...>> grid_row(std::uint8_t alignment, P... cells) {
    return {std::tuple<P...>(std::move(cells)...), alignment};
}

NodeId mount_grid(NodeId parent, double column_spacing, double row_spacing, std::uint8_t alignment);

// Rows: a tuple whose members are grid rows or other pieces, or a vector of rows.
template <class Rows>
struct Grid {
    Rows rows;
    double column_spacing = 0;
    double row_spacing = 0;
    std::uint8_t alignment = 0;

    NodeId build(NodeId parent) && {
        NodeId node = mount_grid(parent, column_spacing, row_spacing, alignment);
        detail::build_all(node, std::move(rows));
        return node;
    }
};

// The caption column width shared by the fields of one form: the form fields read it
// from their owner's context, so a form provides it under a fresh owner.
using FormCaptionWidth = core::TitleColumn;

template <class Children>
struct Form {
    Children children;

    NodeId build(NodeId parent) && {
        FormCaptionWidth cell{std::make_shared<double>(0.0)};
        reactive::OwnerKey owner = reactive::Owner::create();
        reactive::Owner::provide_context(owner, cell);
        return reactive::with_owner(owner, [&] {
            NodeId node = mount_stack(parent, 16, 0, false);
            detail::build_all(node, std::move(children));
            return node;
        });
    }
};

template <class... P>
Form<std::tuple<P...>> form(P... children) {
    return {std::tuple<P...>(std::move(children)...)};
}

// ---- element lists ----

enum class ElementListMode : std::uint64_t { Row = 0, Wrap = 1, Grid = 2, ScrollingRow = 3 };

// The node of a wrap (uniform false) or grid (uniform true).
NodeId mount_flow(NodeId parent, double spacing, double line_spacing, std::uint8_t alignment, bool uniform);
// A horizontal "kiv.scroll" node (a measure boundary) that fills the width.
NodeId mount_scroll(NodeId parent, bool horizontal, bool fill_height);

// A run of elements laid out by `mode`: 0 row, 1 wrap, 2 grid, anything else a row in
// a horizontally scrolling view.
template <class E = BoxedPiece>
struct ElementList {
    std::uint64_t mode = 0;
    double line_spacing = 0;
    std::vector<E> elements;
    double spacing = 0;
    std::uint8_t alignment = 0;

    NodeId build(NodeId parent) && {
        switch (mode) {
            case 0:
                return Row<std::vector<E>>{std::move(elements), spacing, alignment}.build_aligned(parent, alignment);
            case 1:
            case 2: {
                NodeId node = mount_flow(parent, spacing, line_spacing, alignment, mode == 2);
                detail::build_all(node, std::move(elements));
                return node;
            }
            default: {
                NodeId node = mount_scroll(parent, true, false);
                Row<std::vector<E>>{std::move(elements), spacing, alignment}.build_aligned(node, alignment);
                return node;
            }
        }
    }
};

namespace containers {
template <class E>
NodeId build_element_list(ElementList<E> list, NodeId parent) {
    return std::move(list).build(parent);
}
}  // namespace containers

// ---- scroll ----

using ScrollRequest = std::optional<core::ScrollTarget>;

// Starts following `scroll_to` for the scroll node: a target written after the build
// is scrolled to (in a task posted to the main loop) and the signal emptied again.
void follow_scroll_requests(NodeId node, reactive::Signal<ScrollRequest> scroll_to);

template <class P>
struct Scroll {
    P content;
    std::optional<reactive::Signal<ScrollRequest>> scroll_to;
    bool horizontal = false;

    NodeId build(NodeId parent) && {
        NodeId node = mount_scroll(parent, horizontal, true);
        static_cast<void>(std::move(content).build(node));
        if (scroll_to) follow_scroll_requests(node, *scroll_to);
        return node;
    }
};

}  // namespace kiv::pieces

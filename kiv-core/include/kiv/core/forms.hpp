#pragma once
// Form pieces: a Form holds sections, a FormSection shows its body on a card with an
// optional header and footer, and a FormRow puts a title beside a control. All rows of
// one form share one title-column width, handed down through the form's owner.
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "kiv/core/element.hpp"
#include "kiv/core/layout.hpp"
#include "kiv/core/text.hpp"
#include "kiv/reactive/runtime.hpp"

namespace kiv::core {

// The shared title-column width of one form (points); only ever raised.
struct TitleColumn {
    std::shared_ptr<double> width;
};

// The first child measured for the proposed width alone; the node is at least as wide
// as proposed; the child is placed at the node's full width and its own height.
class FillWidthLayout final : public Layout {
public:
    Size measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const override;
    void place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& bounds) const override;
};

// Title (child 1) in the shared column, the control (child 2) 12 points after it; the
// row stacks the control 6 points under the title when it does not fit beside it.
class FormRowLayout final : public Layout {
public:
    explicit FormRowLayout(std::shared_ptr<double> column) : column_(std::move(column)) {}
    Size measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const override;
    void place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& bounds) const override;

private:
    struct Plan {
        bool stacked = false;
        Size title, control;
        double column = 0, offered = 0;
        std::optional<double> title_baseline, control_baseline;
    };
    Plan plan(LayoutContext& cx, NodeId title, NodeId control, std::optional<double> width) const;
    std::shared_ptr<double> column_;
};

// A vertical column of children with fixed spacing (the form's containers).
class ColumnLayout final : public Layout {
public:
    explicit ColumnLayout(double spacing) : spacing_(spacing) {}
    Size measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const override;
    void place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& bounds) const override;

private:
    double spacing_;
};

namespace forms {

// Gives the control an accessibility label from the title unless it already has one;
// a computed title keeps it in step (skipping a text equal to the last one set).
void label_control(NodeId control, const Text& title);
// A wrapping label node with the font style and dimming the label piece takes; a
// computed text is followed by an effect.
NodeId mount_label(NodeId parent, const Text& text, std::uint8_t font_style, bool dimmed);
// A "kiv.container" with a column of the given spacing.
NodeId mount_column(NodeId parent, double spacing);
// The section card: radius 10, clipping, "card" surface; fills the proposed width.
NodeId mount_card(NodeId parent);

}  // namespace forms

template <class P>
struct FormRow {
    Element<P> control;
    Text title;

    NodeId build(NodeId parent) && {
        std::optional<TitleColumn> column = reactive::Owner::use_context<TitleColumn>(reactive::current_owner());
        LayoutOptions options;
        options.grows_horizontally = 1;
        NodeId row = tree::mount_layout_child(
            parent, std::make_shared<FormRowLayout>(column ? column->width : nullptr), options, 0);
        forms::mount_label(row, title, 6, false);
        NodeId control_node = std::move(control).build(row);
        forms::label_control(control_node, title);
        return row;
    }
};

template <class... Body>
struct FormSection {
    std::tuple<Body...> body;
    std::optional<Text> header;
    std::optional<Text> footer;

    NodeId build(NodeId parent) && {
        if (!header && !footer) return card(parent);
        NodeId column = forms::mount_column(parent, 6);
        if (header) forms::mount_label(column, *header, 8, false);
        card(column);
        if (footer) {
            // The footer label sits 12 points in from the leading and trailing edges.
            NodeId pad = tree::mount_layout_child(column, std::make_shared<PaddingLayout>(Insets{0, 12, 0, 12}), {}, 0);
            forms::mount_label(pad, *footer, 8, true);
        }
        return column;
    }

private:
    NodeId card(NodeId parent) {
        NodeId card_node = forms::mount_card(parent);
        NodeId pad = tree::mount_layout_child(card_node, std::make_shared<PaddingLayout>(Insets::all(14)), {}, 0);
        NodeId inner = forms::mount_column(pad, 10);
        std::apply([&](auto&... members) { (static_cast<void>(std::move(members).build(inner)), ...); }, body);
        return card_node;
    }
};

template <class... Sections>
struct Form {
    std::tuple<Sections...> sections;

    NodeId build(NodeId parent) && {
        TitleColumn column{std::make_shared<double>(0.0)};
        reactive::OwnerKey owner = reactive::Owner::create();
        reactive::Owner::provide_context(owner, column);
        return reactive::with_owner(owner, [&] {
            NodeId container = forms::mount_column(parent, 16);
            std::apply([&](auto&... s) { (static_cast<void>(std::move(s).build(container)), ...); }, sections);
            return container;
        });
    }
};

}  // namespace kiv::core

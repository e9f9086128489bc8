#pragma once
// Element: a piece value with the modifiers and hooks its builder methods attached,
// and the build that turns it into nodes under a parent.
//
// A piece is any value with `NodeId build(NodeId parent) &&` that creates its own
// node under `parent` (through tree::mount_child) and returns it.
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kiv/core/element_id.hpp"
#include "kiv/core/layout.hpp"
#include "kiv/core/mount.hpp"
#include "kiv/core/native.hpp"
#include "kiv/core/node_id.hpp"
#include "kiv/core/props.hpp"
#include "kiv/reactive/effect.hpp"
#include "kiv/reactive/signal.hpp"

namespace kiv::core {

template <class P>
concept Piece = requires(P&& p, NodeId parent) {
    { std::move(p).build(parent) } -> std::same_as<NodeId>;
};

// A boxed piece with a one-shot build. Building consumes the box; its content is
// released right after the call, also when the build fails.
class BoxedPiece {
public:
    BoxedPiece() = default;
    explicit BoxedPiece(std::move_only_function<NodeId(NodeId)> build) : build_(std::move(build)) {}
    template <Piece P>
        requires(!std::same_as<std::remove_cvref_t<P>, BoxedPiece>)
    static BoxedPiece of(P piece) {
        return BoxedPiece([p = std::move(piece)](NodeId parent) mutable { return std::move(p).build(parent); });
    }
    explicit operator bool() const noexcept { return static_cast<bool>(build_); }
    NodeId build(NodeId parent) && {
        auto f = std::move(build_);
        build_ = nullptr;
        if (!f) kiv::panic("kiv: BoxedPiece built twice");
        return f(parent);
    }

private:
    std::move_only_function<NodeId(NodeId)> build_;
};

using Modifier = std::move_only_function<BoxedPiece(BoxedPiece)>;
using NodeHook = std::move_only_function<void(NodeId)>;

// Capture of a frame modifier.
struct FrameSize {
    std::optional<double> width;
    std::optional<double> height;
    std::uint8_t boundary = 0;
};

// Colour of a background: fixed, or computed (followed by an effect).
using ColourSource = std::variant<Rgba, std::shared_ptr<const std::function<Rgba()>>>;

namespace decorators {
BoxedPiece fill(BoxedPiece inner, std::uint8_t fill_width, std::uint8_t fill_height);
BoxedPiece padding(BoxedPiece inner, Insets insets);
BoxedPiece frame(BoxedPiece inner, FrameSize size);
BoxedPiece max_width(BoxedPiece inner, double limit);
BoxedPiece min_width(BoxedPiece inner, double limit);
BoxedPiece corner_clip(BoxedPiece inner, double radius);
BoxedPiece background(BoxedPiece inner, ColourSource colour);
BoxedPiece overlay(BoxedPiece inner, BoxedPiece content, std::uint8_t alignment);
BoxedPiece context_menu(BoxedPiece inner, std::shared_ptr<const std::vector<MenuItem>> items);
BoxedPiece context_menu_fn(BoxedPiece inner, MenuFunction function);
BoxedPiece tap(BoxedPiece inner, std::function<void(double, double)> on_tap);
BoxedPiece destructive(BoxedPiece inner, std::uint8_t destructive);

// Element ids of list rows. `id_of_row` answers the row's id while its key is still
// present (none otherwise); `refresh` updates the row after its item changed and is
// the effect's tracked read. Without an id function the row only gets the refresh.
struct KeyedRowId {
    std::function<std::optional<std::string>()> id_of_row;  // empty: the list has no id function
    std::function<void()> refresh;
};
BoxedPiece keyed_row_id(BoxedPiece inner, KeyedRowId row);
}  // namespace decorators

namespace hook {
void set_id_text(ElementId id, NodeId node);
// Keeps the node's id at keyed(base, key of the item) while the item changes.
void keyed_id_effect(std::string base, std::function<std::string()> read_key, NodeId node);
void apply_layout_flags(std::uint32_t low, std::uint16_t high, NodeId node);
}  // namespace hook

namespace tree {
// Building form of the context-menu function: builds `piece` under `parent` (its node
// W), gives W a provider that calls `menu` and keeps the last items it made in a cell
// emptied when the current owner is disposed, then attaches the menu with `parent`, W
// and the provider. Answers W.
NodeId context_menu_fn(BoxedPiece piece, NodeId parent, MenuFunction menu);
}  // namespace tree

template <class P>
class Element {
public:
    explicit Element(P piece) : piece_(std::move(piece)) {}

    // The three generic appends.
    Element modifier(Modifier m) && {
        modifiers_.push_back(std::move(m));
        return std::move(*this);
    }
    Element on_built(NodeHook h) && {
        inner_.push_back(std::move(h));
        return std::move(*this);
    }
    Element on_outer_built(NodeHook h) && {
        outer_.push_back(std::move(h));
        return std::move(*this);
    }

    // Builder methods.
    Element fill(std::uint8_t width, std::uint8_t height) && {
        return std::move(*this).modifier([=](BoxedPiece b) { return decorators::fill(std::move(b), width, height); });
    }
    Element padding(double all) && { return std::move(*this).padding(Insets::all(all)); }
    Element padding(Insets insets) && {
        return std::move(*this).modifier([=](BoxedPiece b) { return decorators::padding(std::move(b), insets); });
    }
    Element frame(FrameSize size) && {
        return std::move(*this).modifier([=](BoxedPiece b) { return decorators::frame(std::move(b), size); });
    }
    Element max_width(double limit) && {
        return std::move(*this).modifier([=](BoxedPiece b) { return decorators::max_width(std::move(b), limit); });
    }
    Element min_width(double limit) && {
        return std::move(*this).modifier([=](BoxedPiece b) { return decorators::min_width(std::move(b), limit); });
    }
    Element corner_clip(double radius) && {
        return std::move(*this).modifier([=](BoxedPiece b) { return decorators::corner_clip(std::move(b), radius); });
    }
    Element background(ColourSource colour) && {
        return std::move(*this).modifier(
            [c = std::move(colour)](BoxedPiece b) mutable { return decorators::background(std::move(b), std::move(c)); });
    }
    Element overlay(BoxedPiece content, std::uint8_t alignment) && {
        return std::move(*this).modifier([c = std::move(content), alignment](BoxedPiece b) mutable {
            return decorators::overlay(std::move(b), std::move(c), alignment);
        });
    }
    Element context_menu(std::vector<MenuItem> items) && {
        auto shared = std::make_shared<const std::vector<MenuItem>>(std::move(items));
        return std::move(*this).modifier(
            [shared](BoxedPiece b) { return decorators::context_menu(std::move(b), shared); });
    }
    Element context_menu_fn(std::function<std::vector<MenuItem>()> function) && {
        auto shared = std::make_shared<const std::function<std::vector<MenuItem>()>>(std::move(function));
        return std::move(*this).modifier(
            [shared](BoxedPiece b) { return decorators::context_menu_fn(std::move(b), shared); });
    }
    Element on_tap(std::function<void()> callback) && {
        return std::move(*this).on_tap_at([cb = std::move(callback)](double, double) { cb(); });
    }
    Element on_tap_at(std::function<void(double, double)> callback) && {
        return std::move(*this).modifier(
            [cb = std::move(callback)](BoxedPiece b) mutable { return decorators::tap(std::move(b), std::move(cb)); });
    }
    Element keyed_row_id(decorators::KeyedRowId row) && {
        return std::move(*this).modifier(
            [row = std::move(row)](BoxedPiece b) mutable { return decorators::keyed_row_id(std::move(b), std::move(row)); });
    }
    Element destructive(bool on = true) && {
        return std::move(*this).modifier(
            [on](BoxedPiece b) { return decorators::destructive(std::move(b), on ? 1 : 0); });
    }
    Element id(ElementId id) && {
        return std::move(*this).on_built([id = std::move(id)](NodeId n) mutable { hook::set_id_text(std::move(id), n); });
    }
    // A keyed id that follows `item`: base ":" percent-encoded key_of(item).
    template <class T, class KeyOf>
    Element keyed_id(std::string base, reactive::Signal<T> item, KeyOf key_of) && {
        return std::move(*this).on_built([base = std::move(base), item, key_of](NodeId n) mutable {
            hook::keyed_id_effect(std::move(base), [item, key_of] { return item.with(key_of); }, n);
        });
    }
    Element layout_flags(std::uint32_t low, std::uint16_t high) && {
        return std::move(*this).on_outer_built([=](NodeId n) { hook::apply_layout_flags(low, high, n); });
    }

    // Builds the element under `parent`; answers the outermost node it made.
    NodeId build(NodeId parent) && {
        auto cell = std::make_shared<std::optional<NodeId>>();
        const bool wrapped = !modifiers_.empty();
        BoxedPiece current(
            [piece = std::move(piece_), hooks = std::move(inner_), cell](NodeId p) mutable {
                return build_inner(std::move(piece), std::move(hooks), std::move(cell), p);
            });
        std::vector<Modifier> modifiers = std::move(modifiers_);
        for (Modifier& m : modifiers) {
            Modifier call = std::move(m);
            current = call(std::move(current));
        }
        modifiers.clear();
        NodeId outer = std::move(current).build(parent);
        if (wrapped && cell->has_value()) {
            NodeId inner = **cell;
            tree::set_link(inner, outer);
        }
        std::vector<NodeHook> outer_hooks = std::move(outer_);
        for (NodeHook& h : outer_hooks) {
            NodeHook call = std::move(h);
            call(outer);
        }
        return outer;
    }

    BoxedPiece into_boxed_piece() && {
        return BoxedPiece([e = std::move(*this)](NodeId parent) mutable { return std::move(e).build(parent); });
    }

    std::size_t modifier_count() const noexcept { return modifiers_.size(); }
    std::size_t inner_hook_count() const noexcept { return inner_.size(); }
    std::size_t outer_hook_count() const noexcept { return outer_.size(); }

private:
    static NodeId build_inner(P piece, std::vector<NodeHook> hooks, std::shared_ptr<std::optional<NodeId>> cell,
                              NodeId parent) {
        NodeId id = std::move(piece).build(parent);
        for (NodeHook& h : hooks) {
            NodeHook call = std::move(h);
            call(id);
        }
        hooks.clear();
        *cell = id;
        cell.reset();
        return id;
    }

    P piece_;
    std::vector<Modifier> modifiers_;
    std::vector<NodeHook> inner_;
    std::vector<NodeHook> outer_;
};

template <class P>
Element<P> element(P piece) {
    return Element<P>(std::move(piece));
}

// A piece that mounts one node of a kind with its props (short form).
struct LeafPiece {
    std::string_view kind;
    Props props;
    NodeId build(NodeId parent) && { return tree::mount_child(parent, kind, std::move(props), LayoutOptions{}); }
};

// Optional children: an absent boxed child is a transparent placeholder, an absent
// element a flexible, non-transparent pass-through node.
NodeId build_optional(std::optional<BoxedPiece> child, NodeId parent);
NodeId mount_passthrough_layout(NodeId parent);

// Builds each member in order under `parent` (a container's fixed children).
template <class... Children>
void build_children(NodeId parent, Children&&... children) {
    (static_cast<void>(std::move(children).build(parent)), ...);
}

}  // namespace kiv::core

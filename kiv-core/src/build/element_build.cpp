/*
 * Builds and mounts elements in the node tree. mount_with is the common path: it creates a node
 * under the current reactive owner, then attaches it to its parent in a second tree access, and
 * frees it if the parent vanished in between. Decorators wrap a BoxedPiece in another piece. When
 * built, that piece either mounts a layout or container node and builds the inner piece into it,
 * or builds the inner piece directly and then adjusts the resulting node with gestures, ids,
 * context menus or flags. Reactive decorators use effects that remember the last applied value and
 * write under untrack, so the tree changes only on a real change and the write does not become a
 * dependency.
 */
#include "kiv/base/log.hpp"
#include "kiv/core/element.hpp"
#include "kiv/core/mount.hpp"
#include "kiv/reactive/effect.hpp"
#include "kiv/reactive/runtime.hpp"

namespace kiv::core {

namespace {

constexpr const char* kTarget = "kiv_core::tree";

template <class Create>
NodeId mount_with(NodeId parent, Create create) {
    // Captured before entering the tree so the new node belongs to whatever reactive scope is
    // building it.
    OwnerKey owner = reactive::current_owner();
    NodeId id = tree::with_tree([&](Tree& t) {
        // A parent already missing at creation is a programming error and panics; only a parent
        // that disappears between the two accesses is tolerated.
        if (!t.contains(parent)) kiv::panic("attach to missing parent");
        return create(t, owner);
    });
    // The first access's tail may have run handlers that removed the parent; then the
    // new node would be an orphan nobody can reach, so it is freed instead.
    bool orphaned = false;
    tree::with_tree([&](Tree& t) {
        if (!t.contains(parent)) {
            t.remove(id);
            orphaned = true;
            return;
        }
        t.append_child(parent, id);
    });
    if (orphaned)
        log::warn(kTarget, "mount_child: the parent {} disappeared before the new node was attached; the node was freed",
                  debug_text(parent));
    return id;
}

}  // namespace

namespace tree {

// Layout nodes carry no props and pass false for the flag that both mount_child overloads set to
// true.
NodeId mount_layout_child(NodeId parent, LayoutRef layout, const LayoutOptions& options, std::uint8_t boundary) {
    return mount_with(parent, [&](Tree& t, OwnerKey owner) {
        return t.create_node("kiv.layout", EmptyProps{}, std::move(layout), options, false, boundary, owner);
    });
}

// This overload gives the node a native leaf layout and boundary 0; the next one takes layout and
// boundary from the caller.
NodeId mount_child(NodeId parent, std::string_view kind, Props props, const LayoutOptions& options) {
    return mount_with(parent, [&](Tree& t, OwnerKey owner) {
        return t.create_node(kind, std::move(props), layout::native_leaf(), options, true, 0, owner);
    });
}

NodeId mount_child(NodeId parent, std::string_view kind, Props props, LayoutRef layout, const LayoutOptions& options,
                   std::uint8_t boundary) {
    return mount_with(parent, [&](Tree& t, OwnerKey owner) {
        return t.create_node(kind, std::move(props), std::move(layout), options, true, boundary, owner);
    });
}

// Builds the piece into parent, then wraps the menu function in a provider that records each list
// it produces in a shared cell, which is cleared when the current owner cleans up. A null menu
// yields an empty list. The provider is registered on the tree and also passed to the attach
// service when one is installed.
NodeId context_menu_fn(BoxedPiece piece, NodeId parent, MenuFunction menu) {
    NodeId w = std::move(piece).build(parent);
    auto cell = std::make_shared<std::optional<std::vector<MenuItem>>>();
    // The cleanup holds its own reference to the cell, so clearing works even after the provider
    // is dropped.
    reactive::Owner::on_cleanup(reactive::current_owner(), [held = cell] { held->reset(); });
    MenuFunction provider = std::make_shared<const std::function<std::vector<MenuItem>()>>([cell, menu] {
        std::vector<MenuItem> items = menu ? (*menu)() : std::vector<MenuItem>{};
        *cell = items;
        return items;
    });
    with_tree([&](Tree& t) { t.context_menu_fn(w, provider); });
    auto& attach = CoreState::get().services.attach_context_menu;
    if (attach) attach(parent, w, provider);
    return w;
}

}  // namespace tree

// When no child is given, a transparent single-child layout is mounted so the caller still gets a
// node to work with.
NodeId build_optional(std::optional<BoxedPiece> child, NodeId parent) {
    if (child) return std::move(*child).build(parent);
    LayoutOptions options;
    options.transparent = 1;
    return tree::mount_layout_child(parent, layout::single_child(), options, 0);
}

// Same single-child layout as the empty case of build_optional, but flagged as a spacer instead of
// transparent.
NodeId mount_passthrough_layout(NodeId parent) {
    LayoutOptions options;
    options.spacer = 1;
    return tree::mount_layout_child(parent, layout::single_child(), options, 0);
}

namespace decorators {

namespace {

// Shared by the size decorators below. When built, the piece mounts a layout node, builds the
// inner piece into it and returns the layout node rather than the inner node. The captured piece
// and layout are moved out on the first build.
BoxedPiece layout_wrapper(BoxedPiece inner, LayoutRef layout, std::uint8_t boundary) {
    return BoxedPiece([inner = std::move(inner), layout = std::move(layout), boundary](NodeId parent) mutable {
        NodeId n = tree::mount_layout_child(parent, std::move(layout), LayoutOptions{}, boundary);
        std::move(inner).build(n);
        return n;
    });
}

ContainerProps container_props(std::optional<Rgba> fill, double radius, std::uint8_t clip) {
    ContainerProps p;
    p.fill = fill;
    p.corner_radius = radius;
    p.clip = clip;
    p.surface_style = 0xFF;
    return p;
}

}  // namespace

// Every decorator here except frame mounts its layout with boundary 0; frame takes the boundary
// from its FrameSize.
BoxedPiece fill(BoxedPiece inner, std::uint8_t fill_width, std::uint8_t fill_height) {
    return layout_wrapper(std::move(inner), std::make_shared<FillLayout>(fill_width, fill_height), 0);
}
BoxedPiece padding(BoxedPiece inner, Insets insets) {
    return layout_wrapper(std::move(inner), std::make_shared<PaddingLayout>(insets), 0);
}
BoxedPiece frame(BoxedPiece inner, FrameSize size) {
    return layout_wrapper(std::move(inner), std::make_shared<FrameLayout>(size.width, size.height), size.boundary);
}
BoxedPiece max_width(BoxedPiece inner, double limit) {
    return layout_wrapper(std::move(inner), std::make_shared<MaxWidthLayout>(limit), 0);
}
BoxedPiece min_width(BoxedPiece inner, double limit) {
    return layout_wrapper(std::move(inner), std::make_shared<MinWidthLayout>(limit), 0);
}

// Mounts an unfilled container with the given corner radius and clip flag 1 around the inner
// piece, and returns the container.
BoxedPiece corner_clip(BoxedPiece inner, double radius) {
    return BoxedPiece([inner = std::move(inner), radius](NodeId parent) mutable {
        NodeId c = tree::mount_child(parent, "kiv.container", container_props(std::nullopt, radius, 1),
                                     std::make_shared<FillBoundsLayout>(), LayoutOptions{}, 0);
        std::move(inner).build(c);
        return c;
    });
}

// A fixed colour is applied once at mount. A colour function is first read untracked, so the
// building scope does not subscribe to it; an effect then tracks it and updates the fill. Because
// last starts empty, the effect's first run rewrites the fill once with the same colour.
BoxedPiece background(BoxedPiece inner, ColourSource colour) {
    return BoxedPiece([inner = std::move(inner), colour = std::move(colour)](NodeId parent) mutable {
        Rgba initial;
        std::shared_ptr<const std::function<Rgba()>> source;
        if (auto* fixed = std::get_if<Rgba>(&colour)) {
            initial = *fixed;
        } else {
            source = std::get<1>(colour);
            initial = reactive::untrack([&] { return (*source)(); });
        }
        NodeId c = tree::mount_child(parent, "kiv.container", container_props(initial, 0, 0),
                                     std::make_shared<FillBoundsLayout>(), LayoutOptions{}, 0);
        std::move(inner).build(c);
        if (source) {
            auto last = std::make_shared<std::optional<Rgba>>();
            reactive::Effect::create(
                [source, c, last] {
                    Rgba next = (*source)();
                    if (*last && **last == next) return;
                    reactive::untrack([&] { tree::update_props(c, ContainerFillUpdate{next}); });
                    *last = next;
                },
                0);
        }
        return c;
    });
}

// The inner piece is built before the content, so the content becomes the container's second
// child.
BoxedPiece overlay(BoxedPiece inner, BoxedPiece content, std::uint8_t alignment) {
    return BoxedPiece([inner = std::move(inner), content = std::move(content), alignment](NodeId parent) mutable {
        NodeId c = tree::mount_child(parent, "kiv.container", ContainerProps{},
                                     std::make_shared<OverlayLayout>(1, alignment), LayoutOptions{}, 0);
        std::move(inner).build(c);
        std::move(content).build(c);
        return c;
    });
}

// The inner piece is built into a fill-bounds layout node. The static menu goes on the inner node,
// and the attach service, when present, gets the layout node, the inner node and a provider that
// returns a copy of the items. The inner node is returned, not the wrapper.
BoxedPiece context_menu(BoxedPiece inner, std::shared_ptr<const std::vector<MenuItem>> items) {
    return BoxedPiece([inner = std::move(inner), items = std::move(items)](NodeId parent) mutable {
        NodeId l = tree::mount_layout_child(parent, std::make_shared<FillBoundsLayout>(), LayoutOptions{}, 0);
        NodeId w = std::move(inner).build(l);
        tree::context_menu(w, *items);
        tree::access_tail();
        auto& attach = CoreState::get().services.attach_context_menu;
        if (attach) {
            auto provider = std::make_shared<const std::function<std::vector<MenuItem>()>>([items] { return *items; });
            attach(l, w, provider);
        }
        tree::copy_flag(l, w);
        return w;
    });
}

// Same wrapper as context_menu, but the menu is produced by a function through
// tree::context_menu_fn, which also registers it with the attach service.
BoxedPiece context_menu_fn(BoxedPiece inner, MenuFunction function) {
    return BoxedPiece([inner = std::move(inner), function = std::move(function)](NodeId parent) mutable {
        NodeId l = tree::mount_layout_child(parent, std::make_shared<FillBoundsLayout>(), LayoutOptions{}, 0);
        NodeId w = tree::context_menu_fn(std::move(inner), l, std::move(function));
        tree::copy_flag(l, w);
        return w;
    });
}

// The handler ignores every event except taps, and a tap with missing coordinates reports 0 for
// each missing axis.
BoxedPiece tap(BoxedPiece inner, std::function<void(double, double)> on_tap) {
    return BoxedPiece([inner = std::move(inner), on_tap = std::move(on_tap)](NodeId parent) mutable {
        NodeId w = std::move(inner).build(parent);
        tree::enable_gesture(w, GestureKind::Tap);
        tree::add_owned_handler(w, [cb = std::move(on_tap)](const BackendEvent& e) {
            if (e.kind != event_kind::kTapped) return;
            double x = e.reals.size() > 0 ? e.reals[0] : 0, y = e.reals.size() > 1 ? e.reals[1] : 0;
            cb(x, y);
        });
        return w;
    });
}

// Only the value 1 turns the native view setting on; any other value turns it off.
BoxedPiece destructive(BoxedPiece inner, std::uint8_t destructive) {
    return BoxedPiece([inner = std::move(inner), destructive](NodeId parent) mutable {
        NodeId w = std::move(inner).build(parent);
        tree::native_view(w, destructive == 1);
        tree::mark_tweaked(w);
        return w;
    });
}

// The id is applied immediately. The effect then calls refresh on every run, so it re-runs
// whenever what refresh reads changes, and on each later run it reapplies the id untracked. A
// missing id function does nothing, and an id function returning none leaves the current id in
// place.
BoxedPiece keyed_row_id(BoxedPiece inner, KeyedRowId row) {
    return BoxedPiece([inner = std::move(inner), row = std::move(row)](NodeId parent) mutable {
        NodeId w = std::move(inner).build(parent);
        auto apply_id = [w, id_of_row = row.id_of_row] {
            if (!id_of_row) return;
            if (auto id = id_of_row()) tree::set_id(w, std::move(*id));
        };
        apply_id();
        auto first = std::make_shared<bool>(true);
        reactive::Effect::create(
            [refresh = std::move(row.refresh), apply_id, first] {
                if (refresh) refresh();
                // The first run happens at creation, right after the id was set above.
                if (std::exchange(*first, false)) return;
                reactive::untrack(apply_id);
            },
            0);
        tree::mark_tweaked(w);
        return w;
    });
}

}  // namespace decorators

namespace hook {

// Copies the id text into the node's id.
void set_id_text(ElementId id, NodeId node) { tree::set_id(node, std::string(id.text)); }

// Recomputes base plus key whenever the key read by read_key changes, skips writing an id equal to
// the last one, and sets it untracked so set_id adds no dependency.
void keyed_id_effect(std::string base, std::function<std::string()> read_key, NodeId node) {
    auto last = std::make_shared<std::optional<std::string>>();
    reactive::Effect::create(
        [base = std::move(base), read_key = std::move(read_key), node, last] {
            std::string id = element_id::keyed(base, read_key());
            if (*last && **last == id) return;
            reactive::untrack([&] { tree::set_id(node, id); });
            *last = std::move(id);
        },
        0);
}

void apply_layout_flags(std::uint32_t low, std::uint16_t high, NodeId node) {
    // high fills bits 32–47 and low bits 0–31: high 0x2 and low 0x10 pack to 0x200000010.
    std::uint64_t packed = (std::uint64_t{high} << 32) | low;
    tree::with_tree([&](Tree& t) { t.set_layout_flags(node, packed); });
}

}  // namespace hook
}  // namespace kiv::core

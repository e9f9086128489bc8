// The outline driver: the callbacks handed to the native outline widget, the access
// functions it and the outline piece use, and the guarded row move of automation.
#include "kiv/core/tree_driver.hpp"

#include "kiv/core/tree.hpp"
#include "reactive_link.hpp"

namespace kiv::core {

namespace {

// A native bind of a row key to a cell widget. The row builder and a rebind run with
// the tree free, so they may build nodes.
void bind_outline_cell(NodeId node, const OutlineDriverRef& driver, std::uint64_t key, const NativeView& cell) {
    // The cell widget serves as its own container.
    std::optional<CellHost> made = tree::make_outline_cell(node, cell, cell);
    if (!made) return;
    // A cell that is already bound keeps its built row; only the new key is pushed through the
    // binding's bind callback.
    if (made->binding) {
        RowBinding binding = std::move(*made->binding);
        if (binding.bind) (*binding.bind)(key);
    } else {
        // A new host gets content built by the driver for this key and is then recorded. Without
        // build_row, empty content is recorded.
        if (made->host.is_none()) return;
        RowContent content;
        if (driver->build_row) content = driver->build_row(key, made->host);
        tree::outline_bind_cell(node, cell, made->host, std::move(content));
    }
    // Effects are drained before layout, so changes made while building or rebinding are in place
    // when the host is measured.
    detail::drain_effects();
    tree::outline_layout_cell(node, cell);
}

}  // namespace

namespace tree_driver {

// Wraps the driver so that each missing callback gives a neutral answer: 0 for counts and keys,
// false for flags, an empty label. Cell callbacks go through the tree:: wrappers keyed by node, so
// an event for an outline with no record finds nothing and does nothing.
OutlineNativeHandlers native_handlers(NodeId node, OutlineDriverRef driver) {
    OutlineNativeHandlers h;
    h.child_count = [driver](bool has_parent, std::uint64_t parent) -> std::uint64_t {
        return driver->child_count ? driver->child_count(has_parent, parent) : 0;
    };
    h.child_key = [driver](bool has_parent, std::uint64_t parent, std::uint64_t index) -> std::uint64_t {
        return driver->child_key ? driver->child_key(has_parent, parent, index) : 0;
    };
    h.expandable = [driver](std::uint64_t key) { return driver->expandable && driver->expandable(key); };
    h.not_selectable = [driver](std::uint64_t key) { return driver->not_selectable && driver->not_selectable(key); };
    h.is_expanded = [driver](std::uint64_t key) { return driver->is_expanded && driver->is_expanded(key); };
    h.bind_cell = [node, driver](std::uint64_t key, const NativeView& cell) { bind_outline_cell(node, driver, key, cell); };
    h.unbind_cell = [node](const NativeView& cell) { tree::outline_unbind_cell(node, cell); };
    h.set_cell_width = [node](const NativeView& cell, double width) { tree::set_outline_row_width(node, cell, width); };
    h.set_cell_size = [node](const NativeView& cell, double width, double height) {
        tree::set_outline_row_size(node, cell, width, height);
    };
    // The height is 0 when the tree can't be entered or the cell is unknown.
    h.row_height = [node](const NativeView& cell) { return tree::outline_row_height(node, cell).value_or(0.0); };
    h.label_of = [driver](std::uint64_t key) { return driver->label_of ? driver->label_of(key) : std::string(); };
    // The menu and move callbacks are set only when the driver supplies them, so the native side
    // can tell that they are absent.
    if (driver->row_menu) h.row_menu = [driver](std::uint64_t key) { return driver->row_menu(key); };
    // Moving needs both guard and handler; with only one of them, neither is installed.
    if (driver->move && driver->move->guard && driver->move->handler) {
        h.move_guard = [driver](std::uint64_t key, bool has_parent, std::uint64_t parent, std::uint64_t a,
                                std::uint64_t b) { return driver->move->guard(key, has_parent, parent, a, b); };
        h.move_row = [driver](std::uint64_t key, bool has_parent, std::uint64_t parent, std::uint64_t a,
                              std::uint64_t b) { driver->move->handler(key, has_parent, parent, a, b); };
    }
    return h;
}

void reload(NodeId node) {
    tree::with_tree([&](Tree& t) { t.outline_reload(node); });
}

void data_command(NodeId node, std::vector<std::uint64_t> keys) {
    tree::with_tree([&](Tree& t) { t.outline_data_command(node, std::move(keys)); });
}

void item_command(NodeId node, std::uint64_t key) {
    tree::with_tree([&](Tree& t) { t.outline_item_command(node, key); });
}

OutlineDriverRef outline_driver(NodeId node) {
    return tree::with_tree([&](Tree& t) { return t.outline_driver(node); });
}

// Applies the same guard as the native move. A guard returning true denies the move: the call
// gives kMoveDenied and the handler never runs.
std::expected<void, std::string> move_row(NodeId node, std::uint64_t key, bool has_parent, std::uint64_t parent,
                                          std::uint64_t position_a, std::uint64_t position_b) {
    OutlineDriverRef driver = outline_driver(node);
    if (!driver) return std::unexpected(std::string(kNoOutline));
    // A half pair moves nothing: without both callables the view is not movable.
    if (!driver->move || !driver->move->guard || !driver->move->handler)
        return std::unexpected(std::string(kNotMovable));
    if (driver->move->guard(key, has_parent, parent, position_a, position_b))
        return std::unexpected(std::string(kMoveDenied));
    driver->move->handler(key, has_parent, parent, position_a, position_b);
    return {};
}

}  // namespace tree_driver

namespace tree {

void install_outline_driver(NodeId node, OutlineDriver driver) {
    // Held in a shared pointer so that the record and the native handlers use one driver instance;
    // this path enters the tree through with_tree, while set_outline_source uses with_tree_bare.
    auto shared = std::make_shared<OutlineDriver>(std::move(driver));
    with_tree([&](Tree& t) { t.set_outline_source(node, shared); });
}

void set_outline_source(NodeId node, OutlineDriver driver) {
    auto shared = std::make_shared<OutlineDriver>(std::move(driver));
    with_tree_bare([&](Tree& t) { t.set_outline_source(node, shared); });
}

void outline_row_command(NodeId node, std::uint64_t key, std::uint8_t flag) {
    with_tree([&](Tree& t) { t.outline_row_command(node, key, flag); });
}

std::optional<CellHost> make_outline_cell(NodeId node, const NativeView& cell, const NativeView& container) {
    // An empty result means the tree couldn't be entered, and bind_outline_cell then skips the
    // bind.
    return try_with_tree([&](Tree& t) { return t.make_outline_cell(node, cell, container); });
}

void set_outline_row_width(NodeId node, const NativeView& cell, double width) {
    try_with_tree([&](Tree& t) { t.set_outline_row_width(node, cell, width); });
}

void set_outline_row_size(NodeId node, const NativeView& cell, double width, double height) {
    try_with_tree([&](Tree& t) { t.set_outline_row_size(node, cell, width, height); });
}

std::optional<double> outline_row_height(NodeId node, const NativeView& cell) {
    return try_with_tree([&](Tree& t) { return t.outline_row_height(node, cell); });
}

void outline_unbind_cell(NodeId node, const NativeView& cell) {
    try_with_tree([&](Tree& t) { t.outline_unbind_cell(node, cell); });
}

void outline_bind_cell(NodeId node, const NativeView& cell, NodeId host, RowContent content) {
    with_tree([&](Tree& t) { t.outline_bind_cell(node, cell, host, std::move(content)); });
}

void outline_layout_cell(NodeId node, const NativeView& cell) {
    with_tree([&](Tree& t) { t.outline_layout_cell(node, cell); });
}

}  // namespace tree
}  // namespace kiv::core

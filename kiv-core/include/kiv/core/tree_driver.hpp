#pragma once
// Outline views ("kiv.tree" nodes): the application's driver of one outline, the
// callbacks the tree hands to the native outline widget, the commands it sends
// there, and the access functions through which pieces, the native widget and
// automation reach an outline's cells and driver.
//
// Rows are identified by 64-bit keys the application chooses. Only on-screen rows
// have native cell widgets; each cell gets a detached "kiv.list_cell" host node under
// which the row's piece is built, rebound to another key when the widget is reused.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/core/native.hpp"
#include "kiv/core/node_id.hpp"

namespace kiv::core {

// The handlers of one outline view. Empty optional callables are absent.
struct OutlineDriver {
    // Set: every row is this high. None: rows are measured.
    std::optional<double> row_height;
    // Children of a row (of the top level when has_parent is false).
    std::function<std::uint64_t(bool has_parent, std::uint64_t parent)> child_count;
    std::function<std::uint64_t(bool has_parent, std::uint64_t parent, std::uint64_t index)> child_key;
    // Whether the row has children to show.
    std::function<bool(std::uint64_t key)> expandable;
    // True makes the native row neither selectable nor activatable.
    std::function<bool(std::uint64_t key)> not_selectable;
    std::function<bool(std::uint64_t key)> is_expanded;
    // Builds a row's piece under a cell host.
    std::function<RowContent(std::uint64_t key, NodeId host)> build_row;
    std::function<std::string(std::uint64_t key)> label_of;
    // The row an element id names (automation).
    std::function<std::optional<std::uint64_t>(std::string_view id)> key_of_id;
    // Optional: the menu of a row.
    std::function<std::vector<MenuItem>(std::uint64_t key)> row_menu;
    // Optional pair, both present or both absent: a view without it is not movable.
    // Arguments: row key, parent present, parent key, two position values. The guard
    // answers true to refuse.
    struct Move {
        std::function<bool(std::uint64_t, bool, std::uint64_t, std::uint64_t, std::uint64_t)> guard;
        std::function<void(std::uint64_t, bool, std::uint64_t, std::uint64_t, std::uint64_t)> handler;
    };
    std::optional<Move> move;
};
using OutlineDriverRef = std::shared_ptr<OutlineDriver>;

// The callbacks the native outline widget calls, in this order. Entries 0-4, 10 and
// 11-13 forward to the driver unchanged; 5-9 reach the tree. Entries 11 to 13 are
// empty when the driver has no row menu or no move pair.
struct OutlineNativeHandlers {
    std::function<std::uint64_t(bool, std::uint64_t)> child_count;                         // 0
    std::function<std::uint64_t(bool, std::uint64_t, std::uint64_t)> child_key;            // 1
    std::function<bool(std::uint64_t)> expandable;                                         // 2
    std::function<bool(std::uint64_t)> not_selectable;                                     // 3
    std::function<bool(std::uint64_t)> is_expanded;                                        // 4
    std::function<void(std::uint64_t key, const NativeView& cell)> bind_cell;              // 5
    std::function<void(const NativeView& cell)> unbind_cell;                               // 6
    std::function<void(const NativeView& cell, double width)> set_cell_width;              // 7
    std::function<void(const NativeView& cell, double width, double height)> set_cell_size;  // 8
    std::function<double(const NativeView& cell)> row_height;                              // 9
    std::function<std::string(std::uint64_t)> label_of;                                    // 10
    std::function<std::vector<MenuItem>(std::uint64_t)> row_menu;                          // 11
    std::function<bool(std::uint64_t, bool, std::uint64_t, std::uint64_t, std::uint64_t)> move_guard;  // 12
    std::function<void(std::uint64_t, bool, std::uint64_t, std::uint64_t, std::uint64_t)> move_row;    // 13
};

// A command for the native outline widget.
struct OutlineCommand {
    // Rebuild the rows.
    struct Reload {
        bool operator==(const Reload&) const = default;
    };
    // Add the key to (flag 1) or remove it from (flag 0) the view's marked keys.
    struct Row {
        std::uint64_t key = 0;
        std::uint8_t flag = 0;
        bool operator==(const Row&) const = default;
    };
    // Replace the view's list of row keys.
    struct Data {
        std::vector<std::uint64_t> keys;
        bool operator==(const Data&) const = default;
    };
    // Act on the row with the key.
    struct Item {
        std::uint64_t key = 0;
        bool operator==(const Item&) const = default;
    };
    std::variant<Reload, Row, Data, Item> value;
    bool operator==(const OutlineCommand&) const = default;
};

namespace tree_driver {

inline constexpr const char* kNoOutline = "no tree at this node";
inline constexpr const char* kNotMovable = "tree is not movable";
inline constexpr const char* kMoveDenied = "move denied by the guard";

// The native callbacks of an outline node (no tree access).
OutlineNativeHandlers native_handlers(NodeId node, OutlineDriverRef driver);

// Commands, each one flushing tree access.
void reload(NodeId node);
void data_command(NodeId node, std::vector<std::uint64_t> keys);
void item_command(NodeId node, std::uint64_t key);
// The node's driver, or none.
OutlineDriverRef outline_driver(NodeId node);
// Asks the driver's move guard, then moves; the failure texts above otherwise.
std::expected<void, std::string> move_row(NodeId node, std::uint64_t key, bool has_parent, std::uint64_t parent,
                                          std::uint64_t position_a, std::uint64_t position_b);

}  // namespace tree_driver

namespace tree {

// ---- outline views ----
// Installs the driver on the node (flushing access).
void install_outline_driver(NodeId node, OutlineDriver driver);
// The same without the flush.
void set_outline_source(NodeId node, OutlineDriver driver);
void outline_row_command(NodeId node, std::uint64_t key, std::uint8_t flag);
// Native callbacks: trying accesses that do nothing (none, 0) while the tree is busy.
std::optional<CellHost> make_outline_cell(NodeId node, const NativeView& cell, const NativeView& container);
void set_outline_row_width(NodeId node, const NativeView& cell, double width);
void set_outline_row_size(NodeId node, const NativeView& cell, double width, double height);
std::optional<double> outline_row_height(NodeId node, const NativeView& cell);
void outline_unbind_cell(NodeId node, const NativeView& cell);
// Run between the native bind's other steps, with the tree free.
void outline_bind_cell(NodeId node, const NativeView& cell, NodeId host, RowContent content);
void outline_layout_cell(NodeId node, const NativeView& cell);

}  // namespace tree
}  // namespace kiv::core

#pragma once
// Per-thread access to the piece tree, the event pump and the deferred-callback list,
// and the public wrappers of the Tree operations.
//
// Every flushing access ends with the access tail: pump the events that arrived while
// the tree was borrowed, then run the deferred callbacks. An access inside another
// access stops the program; code that may run inside one uses try_with_tree, defer or
// run_or_defer.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kiv/base/panic.hpp"
#include "kiv/core/core_state.hpp"
#include "kiv/core/text.hpp"
#include "kiv/core/tree_ops.hpp"

namespace kiv::core::tree {

inline constexpr const char* kNoTreeMessage = "kiv: no tree installed on this thread";
inline constexpr const char* kBorrowedMessage = "kiv: the piece tree is already in use on this thread (tree access inside a tree access)";

// Runs `op` on the borrowed tree without the access tail.
template <class F>
decltype(auto) with_tree_bare(F&& op) {
    CoreState& cs = CoreState::get();
    if (cs.tree_borrowed) kiv::panic(kBorrowedMessage);
    cs.tree_borrowed = true;
    struct Release {
        CoreState& cs;
        ~Release() { cs.tree_borrowed = false; }
    } release{cs};
    if (!cs.tree) kiv::panic(kNoTreeMessage);
    return std::forward<F>(op)(*cs.tree);
}

// Pump if events arrived meanwhile, then run the deferred callbacks.
void access_tail();

// Runs `op` on the borrowed tree, then the access tail.
template <class F>
auto with_tree(F&& op) -> std::invoke_result_t<F, Tree&> {
    using R = std::invoke_result_t<F, Tree&>;
    if constexpr (std::is_void_v<R>) {
        with_tree_bare(std::forward<F>(op));
        access_tail();
    } else {
        R result = with_tree_bare(std::forward<F>(op));
        access_tail();
        return result;
    }
}

// None, without running anything, when no tree is installed or it is borrowed.
template <class F>
auto try_with_tree(F&& op) {
    using R = std::invoke_result_t<F, Tree&>;
    using Out = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    CoreState* cs = CoreState::current();
    if (cs == nullptr || cs->tree_borrowed || !cs->tree) return Out{};
    if constexpr (std::is_void_v<R>) {
        with_tree(std::forward<F>(op));
        return true;
    } else {
        return Out{with_tree(std::forward<F>(op))};
    }
}

// ---- installation and state ----
void install(std::unique_ptr<Tree> tree);
bool is_installed();
void mark_events_pending();
std::uint64_t event_generation();
NodeId focused_node();
TreeServices& services();

// ---- events ----
void receive_backend_event(std::uint64_t target, BackendEvent event);
void emit_event(std::uint64_t target, BackendEvent event);
void pump_events();
void dispatch_event(std::uint64_t target, const BackendEvent& event);
void handler_chain(NodeId node, std::vector<NodeHandlerRef>& handlers);
void set_event_observer(std::optional<std::function<void(std::uint64_t, const BackendEvent&)>> observer);

// ---- deferred work ----
void defer(std::move_only_function<void()> callback);
void run_deferred();
void run_or_defer(std::move_only_function<void()> callback);

// ---- synthesized text ----
void input_text(NodeId node, std::string text);
void type_text(NodeId node, std::string text);

// ---- structure (create_node is a bare access; the rest flush) ----
NodeId create_layout_node(LayoutRef layout, const LayoutOptions& options, std::uint8_t boundary);
NodeId create_node(std::string_view kind, Props props, const LayoutOptions& options);
NodeId create_node(std::string_view kind, Props props, LayoutRef layout, const LayoutOptions& options,
                   std::uint8_t boundary);
void append_child(NodeId parent, NodeId child);
void remove(NodeId node);
void remove_and_layout(NodeId node);
std::optional<NodeId> first_child(NodeId node);
std::optional<std::string> kind(NodeId node);
bool contains(NodeId node);
std::size_t child_count(NodeId node);
void copy_flag(NodeId node, NodeId source);
void set_link(NodeId inner, NodeId outer);
NodeId root();
std::optional<Rect> frame(NodeId node);
std::optional<Rect> first_child_frame(NodeId node);
std::optional<Rect> root_frame();
std::optional<NodeId> find_by_id(std::string_view id);
// Adds the "destructive-action" class to the node's widget when asked; answers
// whether the node had a native widget.
bool native_view(NodeId node, bool destructive);

// ---- layout ----
void layout_now();
void layout_if_needed();
void set_viewport_size(double width, double height);
void relayout_node(NodeId node, bool immediately);
void set_layout_flags(NodeId node, std::uint16_t column_span, std::uint8_t cell_alignment,
                      std::uint8_t row_alignment, bool grid_row);

// ---- props ----
void update_props(NodeId node, Props props, bool relayout = false);
void update_props_and_layout(NodeId node, Props props, bool invalidate_node = false);
void set_props_and_flush(NodeId node, Props props);
void queue_draw(NodeId node, std::vector<CanvasCommand> commands);
void animate_opacity(NodeId node, double opacity);
void set_secure(NodeId node, const EntryOptions& options);
void mark_tweaked(NodeId node);
bool toggle_split_pane(NodeId node);
void set_selected_index(NodeId node, std::optional<std::int64_t> position);

// ---- ids and semantics (no flush of their own) ----
void set_id(NodeId node, std::string id);
// Text form: a computed text is read now and its current value copied.
void set_id_text(NodeId node, const Text& id);
void set_semantics(NodeId node, Semantics semantics);
void set_semantics_selected(NodeId node, std::uint8_t selected);
void set_semantics_label(NodeId node, std::string_view label);
void set_semantics_converted(NodeId node, std::string text, Semantics (*convert)(std::string));
// Trying access: none when no tree is installed or it is busy.
std::optional<std::string> element_id(std::uint64_t node);
std::optional<Semantics> semantics(NodeId node);

// ---- windows, roots, services ----
OpenWindowResult open_window(const AppConfig& description, std::uint8_t flag);
void resize_window(NodeId node, double width, double height);
void set_root_size(NodeId node, double width, double height, bool layout_at_once);
void add_root(NodeId node);
void destroy_root(NodeId node);
void remove_root_node(NodeId node);
void quit();
void close_dialog(NodeId node);
void present_dialog(NodeId node);
void set_window_mode(NodeId node, WindowRequest request);
void show_alert(std::uint64_t dialog_id, DialogDescription dialog);
void dismiss_alert(std::uint64_t dialog_id);
void set_launcher_menu(std::vector<MenuItem> items);
void hold_application(bool hold);
void open_uri(std::string_view uri);
std::vector<MonitorInfo> monitors();
SupportLevel support(std::uint8_t code);
bool delivers_phase(std::uint32_t phase);
void set_color_scheme(std::uint8_t scheme);
// 0 or 1, or 2 when no tree is installed or it is busy.
std::uint8_t is_dark();
std::uint8_t reduce_motion();
void route_changed(std::string_view route);
PngResult capture_window();

// ---- handlers, gestures, menus, toolbars, scrolling ----
void add_handler(NodeId node, NodeHandlerRef handler);
void enable_gesture(NodeId node, GestureKind gesture);
void context_menu(NodeId node, const std::vector<MenuItem>& items);
void context_menu_fn(NodeId node, std::function<std::vector<MenuItem>()> function);
bool scroll(NodeId node, const ScrollTarget& target);
void set_menu_bar(std::vector<MenuItem> items);
bool set_toolbar(NodeId node, std::vector<ToolbarOp> ops);
bool update_toolbar_item(NodeId node, const ToolbarItemChange& change);

// ---- list cells ----
// Native callbacks reach the tree through trying accesses: while the tree is busy they
// do nothing and answer none.
std::optional<CellHost> make_list_cell(NodeId node, const NativeView& cell, const NativeView& container, bool header);
void set_row_width(NodeId node, const NativeView& cell, double width);
std::optional<double> row_height(NodeId node, const NativeView& cell);
void list_unbind_cell(NodeId node, const NativeView& cell);
void list_release_cell(NodeId node, const NativeView& cell);
// Run by a native bind between its other steps, with the tree free (flushing).
void list_bind_cell(NodeId node, const NativeView& cell, NodeId host, RowContent content, bool header);
// Lays the cell out; with `hide_ids` its element ids are then stashed for good.
void list_layout_cell(NodeId node, const NativeView& cell, bool hide_ids);

}  // namespace kiv::core::tree

/*
 * Declares the abstract operation set through which core code drives a backend's node tree, plus
 * the one-method handler interface attached to nodes. Eight operations are pure virtual:
 * create_node, append_child, insert_child, remove, contains, add_handler, handlers and root. Every
 * other operation has a body that answers as if the backend lacked the feature, so a backend
 * overrides only what it supports. Handlers are held through shared_ptr, so one handler object can
 * be shared by the tree and its caller. handlers(node) answers the stored references, not copies
 * of the handler objects.
 */
#pragma once
// Tree: the operation set of the live piece tree of one UI thread, in slot order.
// One object implementing it is installed per UI thread (tree::install) and reached
// only through tree::with_tree / tree::try_with_tree. A node argument that names no
// live node is never an error: queries answer none/false/0/empty, commands do nothing
// except release what they were given. The defaults below are the set's own answers.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/core/event.hpp"
#include "kiv/core/layout.hpp"
#include "kiv/core/native.hpp"
#include "kiv/core/node_id.hpp"
#include "kiv/core/props.hpp"
#include "kiv/core/semantics.hpp"
#include "kiv/core/toolbar_entry.hpp"

namespace kiv::core {

// The one-operation event handler interface of nodes.
class NodeHandler {
public:
    // Virtual so that deleting a handler subclass through a NodeHandler pointer runs the subclass
    // destructor.
    virtual ~NodeHandler() = default;
    // Receives one backend event by const reference; the handler gets no ownership of it, so any
    // data it keeps has to be copied out. A node can carry several handlers, since handlers(node)
    // answers a list.
    virtual void call(const BackendEvent& event) = 0;
};
using NodeHandlerRef = std::shared_ptr<NodeHandler>;

class Tree {
public:
    // Virtual because the installed tree is a backend subclass; without it, deleting that object
    // through a Tree pointer would be undefined behaviour and skip the backend's destructor.
    virtual ~Tree() = default;

    /* 0 */ virtual NodeId create_node(std::string_view kind, Props props, LayoutRef layout, const LayoutOptions& options,
                                       bool make_native_view, std::uint8_t layout_boundary, OwnerKey owner) = 0;
    /* 1 */ virtual void append_child(NodeId parent, NodeId child) = 0;
    /* 2 */ virtual bool reparent(NodeId, NodeId) { return false; }
    /* 3 */ virtual std::uint64_t default_3() { return 0; }
    /* 4 */ virtual bool default_4() { return true; }
    /* 5 */ virtual void touch_native_views(const std::vector<NodeId>&) {}
    /* 6 */ virtual std::vector<NodeId> default_6() { return {}; }
    /* 7 */ virtual void insert_child(NodeId parent, NodeId child, std::size_t index) = 0;
    /* 8 */ virtual void set_children(NodeId, std::vector<NodeId>) {}
    /* 9 */ virtual void remove(NodeId node) = 0;
    /* 10 */ virtual bool contains(NodeId node) = 0;
    /* 11 */ virtual bool is_dark() { return false; }
    /* 12 */ virtual bool reduce_motion() { return false; }
    /* 13 */ virtual void set_color_scheme(std::uint8_t) {}
    /* 14 */ virtual void set_badge(Badge) {}
    /* 15 */ virtual void add_handler(NodeId node, NodeHandlerRef handler) = 0;
    /* 16 */ virtual std::vector<NodeHandlerRef> handlers(NodeId node) = 0;
    /* 17 */ virtual std::optional<NodeId> native_host(NodeId) { return std::nullopt; }
    /* 18 */ virtual std::vector<NodeId> wrapper_ancestors(NodeId) { return {}; }
    /* 19 */ virtual std::optional<NodeId> route_event(NodeId, std::uint8_t) { return std::nullopt; }
    /* 20 */ virtual void set_link(NodeId, NodeId) {}
    /* 21 */ virtual void set_id(NodeId, std::string) {}
    /* 22 */ virtual std::vector<std::string> mounted_ids() { return {}; }
    /* 23 */ virtual void set_layout_flags(NodeId, std::uint64_t) {}
    /* 24 */ virtual void copy_flag(NodeId, NodeId) {}
    /* 25 */ virtual void set_semantics(NodeId, Semantics) {}
    /* 26 */ virtual void announce(std::string, std::uint8_t) {}
    /* 27 */ virtual void enable_gesture(NodeId, std::uint8_t) {}
    /* 28 */ virtual void focus(NodeId, bool) {}
    /* 29 */ virtual void set_focusable(NodeId, bool) {}
    /* 30 */ virtual void set_state_flag(NodeId, std::uint8_t) {}
    /* 31 */ virtual void set_selected_index(NodeId, std::optional<std::int64_t>) {}
    /* 32 */ virtual void set_value(NodeId, std::string, double) {}
    /* 33 */ virtual void set_menu_bar(std::vector<MenuItem>) {}
    /* 34 */ virtual void context_menu(NodeId, std::vector<MenuItem>) {}
    /* 35 */ virtual bool set_toolbar(NodeId, std::vector<ToolbarOp>) { return false; }
    /* 36 */ virtual bool update_toolbar_item(NodeId, ToolbarItemChange) { return false; }
    /* 37 */ virtual bool scroll(NodeId, const ScrollTarget&, bool) { return false; }
    /* 38 */ virtual bool scroll_reveal(NodeId, bool) { return false; }
    /* 39 */ virtual void update_props(NodeId, Props, bool) {}
    /* 40 */ virtual void queue_draw(NodeId, std::vector<CanvasCommand>) {}
    /* 41 */ virtual TickHandle add_tick_callback(NodeId, TickCallback) { return TickHandle{}; }
    /* 42 */ virtual void set_transition(NodeId, const Transition&) {}
    /* 43 */ virtual void animate_opacity(NodeId, double) {}
    /* 44 */ virtual void animate_child(NodeId, const MotionRecord&) {}
    /* 45 */ virtual void set_selectable(NodeId, bool) {}
    /* 46 */ virtual void set_secure(NodeId, const EntryOptions&) {}
    /* 47 */ virtual void set_cursor(NodeId, Cursor) {}
    /* 48 */ virtual void window_drag_region(NodeId, std::uint8_t) {}
    /* 49 */ virtual void mark_tweaked(NodeId) {}
    /* 50 */ virtual void invalidate_layout(NodeId) {}
    /* 51 */ virtual void request_layout() {}
    /* 52 */ virtual void invalidate_all() {}
    /* 53 */ virtual void layout_if_needed() {}
    /* 54 */ virtual void set_viewport_size(double, double) {}
    /* 55 */ virtual void route_changed(std::string_view) {}
    /* 56 */ virtual std::size_t child_count(NodeId) { return 0; }
    /* 57 */ virtual std::optional<NodeId> first_child(NodeId) { return std::nullopt; }
    /* 58 */ virtual std::optional<NodeId> parent(NodeId) { return std::nullopt; }
    /* 59 */ virtual std::optional<std::string_view> kind(NodeId) { return std::nullopt; }
    /* 60 */ virtual std::optional<std::string> element_id(NodeId) { return std::nullopt; }
    /* 61 */ virtual std::optional<NativeView> native_view(NodeId) { return std::nullopt; }
    /* 62 */ virtual std::optional<Rect> frame(NodeId) { return std::nullopt; }
    /* 63 */ virtual std::optional<ContentSummary> content_summary(NodeId) { return std::nullopt; }
    /* 64 */ virtual std::optional<Semantics> semantics(NodeId) { return std::nullopt; }
    /* 65 */ virtual std::optional<NativeDescription> describe_native(NodeId) { return std::nullopt; }
    /* 66 */ virtual std::vector<NodeSnapshot> node_snapshots() { return {}; }
    /* 67 */ virtual std::optional<NodeId> find_by_id(std::string_view) { return std::nullopt; }
    /* 68 */ virtual bool toggle_split_pane(NodeId) { return false; }
    /* 69 */ virtual bool pop_native() { return false; }
    /* 70 */ virtual std::expected<void, std::string> on_after_paint(std::optional<NodeId>, std::uint32_t) {
        // The default answers the failure text at once, whatever node and count it is given, so a
        // caller never treats a backend without painting support as having painted.
        return std::unexpected(std::string("window is gone"));
    }
    /* 71 */ virtual PngResult capture_window() { return std::unexpected(std::string("no window")); }
    /* 72 */ virtual std::optional<FrameOffset> capture_frame_offset() { return std::nullopt; }
    /* 73 */ virtual PngResult capture_toplevel() { return std::unexpected(std::string("no window")); }
    /* 74 */ virtual void decode_image(std::uint64_t, std::uint64_t, std::vector<std::uint8_t>) {}
    /* 75 */ virtual std::any widget_record(const NativeView&) { return {}; }
    /* 76 */ virtual std::any default_76() { return {}; }
    /* 77 */ virtual void encode_image(std::uint64_t, std::uint64_t, EncodeRequest) {}
    /* 78 */ virtual std::vector<std::uint8_t> supported_formats() { return {}; }
    /* 79 */ virtual void release_image(std::uint64_t) {}
    /* 80 */ virtual void export_image(std::uint64_t, Drawing, Size) {}
    /* 81 */ virtual void export_pdf(std::uint64_t, std::vector<PdfPage>, PdfMetadata) {}
    /* 82 */ virtual SupportLevel support_33() { return SupportLevel::Unsupported; }
    /* 83 */ virtual std::vector<std::string> font_families() { return {}; }
    /* 84 */ virtual Size text_size(std::string_view, const TextStyle&, std::optional<double>) { return {}; }
    /* 85 */ virtual bool transitions_settled() { return true; }
    /* 86 */ virtual NodeId root() = 0;
    /* 87 */ virtual OpenWindowResult open_window(const AppConfig&, std::uint8_t) { return {}; }
    /* 88 */ virtual bool add_window_root(NodeId, NativeView, double, double) { return false; }
    /* 89 */ virtual void destroy_root(NodeId) {}
    /* 90 */ virtual void set_root_size(NodeId, double, double) {}
    /* 91 */ virtual void set_window_size(NodeId, double, double) {}
    /* 92 */ virtual void add_root(NodeId, double, double) {}
    /* 93 */ virtual void remove_root(NodeId) {}
    /* 94 */ virtual void close_dialog(NodeId) {}
    /* 95 */ virtual void quit() {}
    /* 96 */ virtual void present_dialog(NodeId) {}
    /* 97 */ virtual void set_title(NodeId, std::string) {}
    /* 98 */ virtual void set_window_state(NodeId, WindowRequest) {}
    /* 99 */ virtual void set_launcher_menu(std::vector<MenuItem>) {}
    /* 100 */ virtual void set_status_item(StatusItemDescription) {}
    /* 101 */ virtual void set_progress(std::uint8_t, double) {}
    /* 102 */ virtual void default_102() {}
    /* 103 */ virtual void hold_application(bool) {}
    /* 104 */ virtual std::optional<WindowFrame> window_frame(NodeId) { return std::nullopt; }
    /* 105 */ virtual std::vector<MonitorInfo> monitors() { return {}; }
    /* 106 */ virtual void default_106() {}
    /* 107 */ virtual PngResult capture_dialog(NodeId) { return std::unexpected(std::string("window is gone")); }
    /* 108 */ virtual SupportLevel support(std::uint8_t) { return SupportLevel::Unsupported; }
    /* 109 */ virtual void watch_overshoot(NodeId, std::uint64_t) {}
    /* 110 */ virtual void set_visible(NodeId, bool) {}
    /* 111 */ virtual bool delivers_phase(std::uint32_t phase) { return phase < 4 || phase > 6; }
    /* 112 */ virtual void show_alert(std::uint64_t, DialogDescription) {}
    /* 113 */ virtual void dismiss_alert(std::uint64_t) {}
    /* 114 */ virtual void open_uri(std::string_view) {}
    /* 115 */ virtual std::uint8_t default_115() { return 2; }
    /* 116 */ virtual std::uint8_t default_116() { return 0; }
    /* 117 */ virtual std::pair<std::optional<std::string>, bool> default_117() { return {std::nullopt, false}; }
    /* 118 */ virtual void decline_request(PermissionRequest, std::move_only_function<void(bool)> answer) {
        // Answers the request as declined, so the requester still hears back once. The check skips
        // an empty callback, because invoking an empty std::move_only_function is undefined
        // behaviour. The request itself is dropped unread.
        if (answer) answer(false);
    }
    /* 119 */ virtual void default_119() {}
    /* 120 */ virtual void default_120() {}
    /* 121 */ virtual void set_list_source(NodeId, std::shared_ptr<ListSource>) {}
    // The host of a list cell (the cell widget keys the cell's record; the container
    // becomes a fresh host's native view): the binding of content built in it before,
    // or a fresh host to build a row under.
    /* 122 */ virtual CellHost make_list_cell(NodeId, const NativeView& /*cell*/, const NativeView& /*container*/, bool /*header*/) {
        // Ignores the cell, the container and the header flag and answers a value-initialized
        // CellHost: no stored binding is looked up and no host is made.
        return {};
    }
    /* 123 */ virtual void list_bind_cell(NodeId, const NativeView&, NodeId /*host*/, RowContent, bool /*header*/) {}
    /* 124 */ virtual void list_layout_cell(NodeId, const NativeView&) {}
    /* 125 */ virtual void set_row_width(NodeId, const NativeView&, double) {}
    /* 126 */ virtual double row_height(NodeId, const NativeView&) { return 0; }
    /* 127 */ virtual std::vector<NativeView> measured_rows(NodeId) { return {}; }
    /* 128 */ virtual void list_unbind_cell(NodeId, const NativeView&) {}
    /* 129 */ virtual void list_release_cell(NodeId, const NativeView&) {}
    /* 130 */ virtual void list_hide_cell_ids(NodeId, const NativeView&) {}
    /* 131 */ virtual void list_reload(NodeId) {}
    /* 132 */ virtual void list_rows_command(NodeId, std::vector<std::uint64_t>) {}
    /* 133 */ virtual void default_133() {}
    /* 134 */ virtual void default_134() {}
    /* 135 */ virtual std::uint64_t default_135() { return 0; }
    /* 136 */ virtual void list_rows_changed(NodeId) {}
    /* 137 */ virtual void list_set_position(NodeId, std::uint64_t) {}
    /* 138 */ virtual void list_positions_command(NodeId, std::vector<std::uint64_t>) {}
    /* 139 */ virtual void list_option(NodeId, std::uint8_t) {}
    /* 140 */ virtual std::shared_ptr<ListSource> list_driver(NodeId) { return nullptr; }
    /* 141 */ virtual void set_outline_source(NodeId, std::shared_ptr<OutlineDriver>) {}
    /* 142 */ virtual CellHost make_outline_cell(NodeId, const NativeView& /*cell*/, const NativeView& /*container*/) {
        // Outline counterpart of make_list_cell, without a header flag. The default likewise makes
        // no host and answers a value-initialized CellHost.
        return {};
    }
    /* 143 */ virtual void outline_bind_cell(NodeId, const NativeView&, NodeId /*host*/, RowContent) {}
    /* 144 */ virtual void outline_layout_cell(NodeId, const NativeView&) {}
    /* 145 */ virtual void set_outline_row_width(NodeId, const NativeView&, double) {}
    /* 146 */ virtual void set_outline_row_size(NodeId, const NativeView&, double, double) {}
    /* 147 */ virtual double outline_row_height(NodeId, const NativeView&) { return 0; }
    /* 148 */ virtual void outline_unbind_cell(NodeId, const NativeView&) {}
    /* 149 */ virtual void outline_reload(NodeId) {}
    /* 150 */ virtual void outline_row_command(NodeId, std::uint64_t, std::uint8_t) {}
    /* 151 */ virtual void outline_data_command(NodeId, std::vector<std::uint64_t>) {}
    /* 152 */ virtual void outline_item_command(NodeId, std::uint64_t) {}
    /* 153 */ virtual std::shared_ptr<OutlineDriver> outline_driver(NodeId) { return nullptr; }
    /* 154 */ virtual void make_drag_source(NodeId, DragPayloadProvider) {}
    /* 155 */ virtual void make_drop_target(NodeId, DropTargetDescription) {}
    /* 156 */ virtual void context_menu_fn(NodeId, MenuFunction) {}
    /* 157 */ virtual MenuFunction context_menu_source(NodeId) { return nullptr; }
};

}  // namespace kiv::core

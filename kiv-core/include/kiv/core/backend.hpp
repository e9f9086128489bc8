#pragma once
// Everything the piece tree asks of the native toolkit. The GTK backend implements
// it; tests use the recording backend (kiv/core/testing/recording_backend.hpp).
// Views are passed as references that the callee may copy to keep.
#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/core/event.hpp"
#include "kiv/core/native.hpp"
#include "kiv/core/toolbar_entry.hpp"
#include "kiv/core/node_id.hpp"
#include "kiv/core/props.hpp"
#include "kiv/core/semantics.hpp"

namespace kiv::core {

struct NativeListDriver;

class Backend {
public:
    virtual ~Backend() = default;

    // Nodes and widgets.
    virtual NativeView create_widget(std::string_view kind, const Props& props, std::uint64_t node) = 0;
    virtual void attach_child(const NativeView& parent, const NativeView& child, std::size_t index) = 0;
    virtual void remove_child(const NativeView& parent, const NativeView& child) = 0;
    virtual NativeDescription describe_native(const NativeView& view) = 0;
    virtual std::any widget_record(const NativeView& view) = 0;

    // Layout.
    virtual Size measure_widget(const NativeView& view, std::string_view kind, const SizeProposal& p) = 0;
    virtual std::optional<double> measure_baseline(const NativeView& view, std::string_view kind, double w, double h) = 0;
    virtual void set_size_request(const NativeView& view, double w, double h) = 0;
    virtual void place_child(const NativeView& view, const Rect& rect, const std::optional<Transition>& t) = 0;
    virtual void release_widget(std::string_view kind, const NativeView& view) = 0;
    virtual void remove_from_stack(NativeView view) = 0;

    // Props and native adjustments.
    virtual void update_widget(const NativeView& view, std::string_view kind, const Props& props,
                               const std::optional<Transition>& t) = 0;
    virtual void redraw(const NativeView& view, const std::vector<CanvasCommand>& commands, double w, double h) = 0;
    virtual TickHandle add_tick_callback(const NativeView& view, TickCallback callback) = 0;
    virtual void animate_opacity(const NativeView& view, const std::optional<Transition>& t, double opacity) = 0;
    virtual void animate_position(const NativeView& view, const MotionRecord& motion,
                                  const std::optional<Transition>& t, double w, double h) = 0;
    virtual std::optional<NativeView> set_selectable(const NativeView& view, bool selectable) = 0;
    virtual std::optional<NativeView> set_entry_options(const NativeView& view, const EntryOptions& options) = 0;
    virtual void set_cursor(const NativeView& view, Cursor cursor) = 0;
    virtual void window_drag_region(const NativeView& view, std::uint8_t flag) = 0;
    virtual bool toggle_split_pane(const NativeView& view) = 0;
    virtual void on_edge_overshot(const NativeView& view, std::uint64_t target) = 0;
    virtual void set_native_visible(const NativeView& view, bool visible) = 0;
    virtual void make_drag_source(const NativeView& view, DragPayloadProvider provider) = 0;
    virtual void make_drop_target(const NativeView& view, DropTargetDescription description) = 0;
    virtual void add_style_class(const NativeView& view, std::string_view css_class) = 0;

    // Accessibility.
    virtual void set_accessible_identity(const NativeView& view, const Semantics& semantics) = 0;
    virtual void announce(std::string_view text, std::uint8_t priority) = 0;

    // Appearance and application services.
    virtual bool is_dark() = 0;
    virtual bool reduce_motion() = 0;
    virtual void set_color_scheme(std::uint8_t scheme) = 0;
    virtual void set_badge(const Badge& badge) = 0;
    virtual void set_progress(std::uint8_t state, double fraction) = 0;
    virtual SupportLevel support(std::uint8_t code) = 0;
    virtual BackendWindow open_window(NodeId root, const AppConfig& description, std::uint8_t flag) = 0;
    virtual void resize_window(const NativeView& view, double w, double h) = 0;
    virtual void close_window(const NativeView& view) = 0;
    virtual void present_window(const NativeView& view) = 0;
    virtual void set_window_title(const NativeView& view, std::string_view title) = 0;
    virtual void set_window_state(const NativeView& view, const WindowRequest& request) = 0;
    virtual void quit() = 0;
    virtual void set_status_item(const StatusItemDescription& item) = 0;
    virtual void hold_application(bool hold) = 0;
    virtual std::vector<MonitorInfo> monitors() = 0;
    virtual void present_alert(std::uint64_t dialog_id, const DialogDescription& dialog) = 0;
    virtual void withdraw_dialog(std::uint64_t dialog_id) = 0;
    virtual void open_url(std::string_view uri) = 0;

    // Capture, images, export, text.
    virtual PngResult capture_window() = 0;
    virtual PngResult capture_root() = 0;
    virtual PngResult capture_dialog(const NativeView& view) = 0;
    // `view` none: the main window.
    virtual std::expected<void, std::string> after_paint(const std::optional<NativeView>& view, std::uint32_t request) = 0;
    virtual void texture_pixels(std::uint64_t request, std::uint64_t key, std::vector<std::uint8_t> bytes) = 0;
    virtual void encode_image(std::uint64_t request, std::uint64_t key, const EncodeRequest& encode) = 0;
    virtual std::vector<std::uint8_t> supported_formats() = 0;
    virtual void release_image(std::uint64_t key) = 0;
    virtual void render_to_image(std::uint64_t request, const Drawing& drawing, Size pixels) = 0;
    virtual void export_pdf(std::uint64_t request, const std::vector<PdfPage>& pages, const PdfMetadata& meta) = 0;
    virtual std::vector<std::string> font_families() = 0;
    virtual Size text_size(std::string_view text, const TextStyle& style, std::optional<double> wrap_width) = 0;

    // Input, menus, toolbars, scrolling.
    virtual void attach_canvas_gestures(const NativeView& view, std::uint64_t node, std::uint8_t code) = 0;
    virtual void focus(const NativeView& view, std::uint64_t node, bool focused) = 0;
    virtual void set_focusable(const NativeView& view, std::uint64_t node, bool focusable) = 0;
    virtual void set_menu_bar(const std::vector<MenuItem>& items) = 0;
    virtual void context_menu(const NativeView& view, std::uint64_t node, const std::vector<MenuItem>& items) = 0;
    virtual void context_menu_fn(const NativeView& view, std::uint64_t node, MenuFunction function) = 0;
    virtual bool set_toolbar(const NativeView& view, const std::vector<ToolbarOp>& ops) = 0;
    virtual void update_toolbar_item(const NativeView& view, const ToolbarItemChange& change) = 0;
    virtual void scroll_to(const NativeView& view, const Rect& rect, bool animate) = 0;

    // Lists. The driver of a list widget, replacing (and releasing) the previous one;
    // and list commands: 0 reload, 3 rows changed, 4 one native position, 5 a set of
    // native positions, 6 an option byte. Their native meaning is the backend's.
    virtual void set_list_driver(const NativeView&, std::shared_ptr<const NativeListDriver>) {}
    virtual void list_command(const NativeView&, std::uint8_t, const std::vector<std::uint64_t>&) {}
    // The row shown by a cell of the list changed height: the list resizes that row.
    virtual void list_cell_resized(const NativeView& /*list*/, const NativeView& /*cell*/, double /*height*/) {}
    // Outlines. The callbacks of an outline widget, replacing (and releasing) the
    // previous ones; the widget rebuilds its rows on its next idle pass. And outline
    // commands, which the widget applies on its next idle pass.
    virtual void set_outline_driver(const NativeView&, std::shared_ptr<const OutlineNativeHandlers>) {}
    virtual void outline_command(const NativeView&, const OutlineCommand&) {}
    // A native window's position and size when the toolkit can tell (GTK cannot).
    virtual std::optional<WindowFrame> window_frame(const NativeView&) { return std::nullopt; }
};

}  // namespace kiv::core

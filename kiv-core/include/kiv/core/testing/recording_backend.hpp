#pragma once
// A backend for headless tests: every call is answered deterministically and logged
// as one line ("create kiv.label w2", "attach w1 w2 0", "place w2 0,0,100,20", ...).
// Widgets are FakeWidget objects that keep their native children in order, so tests
// can check native ordering, attaches and releases.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/core/backend.hpp"
#include "kiv/core/native_tree.hpp"

namespace kiv::core::testing {

struct FakeWidget {
    int id = 0;
    std::string kind;
    std::vector<std::shared_ptr<FakeWidget>> children;  // native children in order (held, like a container)
    FakeWidget* parent = nullptr;
    Size natural{};                     // answered by measure_widget
    std::optional<double> baseline;     // answered by measure_baseline
    std::optional<Rect> placed;
    std::vector<std::string> style_classes;
    Semantics accessible;
    Props props;                  // as created
    std::vector<Props> updates;   // every update_widget, in order
    std::string name() const { return "w" + std::to_string(id); }
    // Names of the native children in order.
    std::vector<std::string> child_names() const;
    ~FakeWidget();
};

class RecordingBackend final : public Backend {
public:
    RecordingBackend();
    ~RecordingBackend() override;

    // ---- test controls ----
    // A new view not created for any node (window contents, replacements).
    NativeView make_view(std::string kind);
    static FakeWidget* widget(const NativeView& view) { return view.as<FakeWidget>(); }
    const std::vector<std::string>& calls() const { return calls_; }
    std::size_t count(std::string_view prefix) const;
    void clear() { calls_.clear(); }
    // Natural size that widgets of `kind` get when created (default 0 x 0).
    void set_kind_size(std::string kind, Size size) { kind_sizes_[std::move(kind)] = size; }
    // What open_window answers next (default: a new window content view).
    BackendWindow::Kind next_window = BackendWindow::Kind::View;
    std::optional<NativeView> next_selectable_replacement;
    std::optional<NativeView> next_entry_replacement;
    bool answer_toolbar = true;
    // Called inside create_widget (that is, while the tree is borrowed).
    std::function<void(std::string_view kind)> on_create;
    bool dark = false;
    bool motion_off = false;
    // Window controls: the frame window_frame answers, the monitors reported, and every
    // window request received (in order).
    std::optional<WindowFrame> frame_answer;
    std::vector<MonitorInfo> monitor_list{MonitorInfo{"TEST-1", Rect{0, 0, 1920, 1080}, 1.0, "", std::nullopt, true}};
    std::vector<WindowRequest> window_requests;

    // ---- Backend ----
    NativeView create_widget(std::string_view kind, const Props& props, std::uint64_t node) override;
    void attach_child(const NativeView& parent, const NativeView& child, std::size_t index) override;
    void remove_child(const NativeView& parent, const NativeView& child) override;
    NativeDescription describe_native(const NativeView& view) override;
    std::any widget_record(const NativeView& view) override;
    Size measure_widget(const NativeView& view, std::string_view kind, const SizeProposal& p) override;
    std::optional<double> measure_baseline(const NativeView& view, std::string_view kind, double w, double h) override;
    void set_size_request(const NativeView& view, double w, double h) override;
    void place_child(const NativeView& view, const Rect& rect, const std::optional<Transition>& t) override;
    void release_widget(std::string_view kind, const NativeView& view) override;
    void remove_from_stack(NativeView view) override;
    void update_widget(const NativeView& view, std::string_view kind, const Props& props,
                       const std::optional<Transition>& t) override;
    void redraw(const NativeView& view, const std::vector<CanvasCommand>& commands, double w, double h) override;
    TickHandle add_tick_callback(const NativeView& view, TickCallback callback) override;
    void animate_opacity(const NativeView& view, const std::optional<Transition>& t, double opacity) override;
    void animate_position(const NativeView& view, const MotionRecord& motion, const std::optional<Transition>& t,
                          double w, double h) override;
    std::optional<NativeView> set_selectable(const NativeView& view, bool selectable) override;
    std::optional<NativeView> set_entry_options(const NativeView& view, const EntryOptions& options) override;
    void set_cursor(const NativeView& view, Cursor cursor) override;
    void window_drag_region(const NativeView& view, std::uint8_t flag) override;
    bool toggle_split_pane(const NativeView& view) override;
    void on_edge_overshot(const NativeView& view, std::uint64_t target) override;
    void set_native_visible(const NativeView& view, bool visible) override;
    void make_drag_source(const NativeView& view, DragPayloadProvider provider) override;
    void make_drop_target(const NativeView& view, DropTargetDescription description) override;
    void add_style_class(const NativeView& view, std::string_view css_class) override;
    void set_accessible_identity(const NativeView& view, const Semantics& semantics) override;
    void announce(std::string_view text, std::uint8_t priority) override;
    bool is_dark() override;
    bool reduce_motion() override;
    void set_color_scheme(std::uint8_t scheme) override;
    void set_badge(const Badge& badge) override;
    void set_progress(std::uint8_t state, double fraction) override;
    SupportLevel support(std::uint8_t code) override;
    BackendWindow open_window(NodeId root, const AppConfig& description, std::uint8_t flag) override;
    void resize_window(const NativeView& view, double w, double h) override;
    void close_window(const NativeView& view) override;
    void present_window(const NativeView& view) override;
    void set_window_title(const NativeView& view, std::string_view title) override;
    void set_window_state(const NativeView& view, const WindowRequest& request) override;
    void quit() override;
    void set_status_item(const StatusItemDescription& item) override;
    void hold_application(bool hold) override;
    std::vector<MonitorInfo> monitors() override;
    void present_alert(std::uint64_t dialog_id, const DialogDescription& dialog) override;
    void withdraw_dialog(std::uint64_t dialog_id) override;
    void open_url(std::string_view uri) override;
    PngResult capture_window() override;
    PngResult capture_root() override;
    PngResult capture_dialog(const NativeView& view) override;
    std::expected<void, std::string> after_paint(const std::optional<NativeView>& view, std::uint32_t request) override;
    void texture_pixels(std::uint64_t request, std::uint64_t key, std::vector<std::uint8_t> bytes) override;
    void encode_image(std::uint64_t request, std::uint64_t key, const EncodeRequest& encode) override;
    std::vector<std::uint8_t> supported_formats() override;
    void release_image(std::uint64_t key) override;
    void render_to_image(std::uint64_t request, const Drawing& drawing, Size pixels) override;
    void export_pdf(std::uint64_t request, const std::vector<PdfPage>& pages, const PdfMetadata& meta) override;
    std::vector<std::string> font_families() override;
    Size text_size(std::string_view text, const TextStyle& style, std::optional<double> wrap_width) override;
    void attach_canvas_gestures(const NativeView& view, std::uint64_t node, std::uint8_t code) override;
    void focus(const NativeView& view, std::uint64_t node, bool focused) override;
    void set_focusable(const NativeView& view, std::uint64_t node, bool focusable) override;
    void set_menu_bar(const std::vector<MenuItem>& items) override;
    void context_menu(const NativeView& view, std::uint64_t node, const std::vector<MenuItem>& items) override;
    void context_menu_fn(const NativeView& view, std::uint64_t node, MenuFunction function) override;
    bool set_toolbar(const NativeView& view, const std::vector<ToolbarOp>& ops) override;
    void update_toolbar_item(const NativeView& view, const ToolbarItemChange& change) override;
    void scroll_to(const NativeView& view, const Rect& rect, bool animate) override;
    void set_list_driver(const NativeView& view, std::shared_ptr<const NativeListDriver> driver) override;
    void list_command(const NativeView& view, std::uint8_t command, const std::vector<std::uint64_t>& args) override;
    // Command 2 is logged as "list <list> 2 <cell> <height>".
    void list_cell_resized(const NativeView& list, const NativeView& cell, double height) override;
    void set_outline_driver(const NativeView& view, std::shared_ptr<const OutlineNativeHandlers> handlers) override;
    // "outline <view> reload" / "row <key> <flag>" / "data <keys>" / "item <key>".
    void outline_command(const NativeView& view, const OutlineCommand& command) override;
    std::optional<WindowFrame> window_frame(const NativeView& view) override;
    // The driver last handed over for a widget.
    std::map<FakeWidget*, std::shared_ptr<const NativeListDriver>> list_drivers;
    std::map<FakeWidget*, std::shared_ptr<const OutlineNativeHandlers>> outline_drivers;

private:
    void log(std::string line) { calls_.push_back(std::move(line)); }
    std::string name(const NativeView& view) const;

    int next_id_ = 1;
    std::vector<std::string> calls_;
    std::map<std::string, Size, std::less<>> kind_sizes_;
};

// A NativeTree over a RecordingBackend, installed on the calling thread. The thread's
// queue, deferred list, observer, focus and services are reset first.
struct RecordingTree {
    RecordingBackend* backend = nullptr;
    NativeTree* tree = nullptr;
    NodeId root{};
    FakeWidget* content = nullptr;
};
RecordingTree install_recording_tree(double width = 800, double height = 600);

// "x,y,w,h" with shortest number texts.
std::string rect_text(const Rect& r);

}  // namespace kiv::core::testing

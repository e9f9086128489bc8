#pragma once
// GtkBackend: the piece tree's way to GTK 4 and libadwaita. It holds the renderer
// registry and the references that belong to the application as a whole; everything
// it remembers per widget lives in the toolkit state.
#include <adwaita.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kiv/core/backend.hpp"
#include "kiv/gtk/ref.hpp"
#include "kiv/gtk/state.hpp"

namespace kiv::gtk {

using core::NativeView;
using core::Props;
using core::NativeDescription;
using core::Size;
using core::SizeProposal;
using core::Rect;
using core::Transition;
using core::CanvasCommand;
using core::TickCallback;
using core::TickHandle;
using core::MotionRecord;
using core::EntryOptions;
using core::Cursor;
using core::DragPayloadProvider;
using core::DropTargetDescription;
using core::Semantics;
using core::Badge;
using core::SupportLevel;
using core::BackendWindow;
using core::NodeId;
using core::AppConfig;
using core::WindowRequest;
using core::StatusItemDescription;
using core::MonitorInfo;
using core::DialogDescription;
using core::PngResult;
using core::EncodeRequest;
using core::Drawing;
using core::PdfPage;
using core::PdfMetadata;
using core::TextStyle;
using core::MenuItem;
using core::MenuFunction;
using core::ToolbarOp;
using core::ToolbarItemChange;

// A renderer descriptor: widgets of one piece kind.
struct Renderer {
    std::string kind;
    std::function<GtkWidget*(const core::Props&, std::uint64_t node)> create;
    std::function<void(GtkWidget*, const core::Props&)> update;
    std::function<std::optional<core::Size>(GtkWidget*, const core::SizeProposal&)> measure;
    std::function<void(GtkWidget*)> release;
};
using RendererRegistration = Renderer (*)();
// An entry of the link-time renderer table: KIV_REGISTER(kiv::gtk::RendererEntry, fn).
struct RendererEntry {
    RendererRegistration make;
};

using RendererRegistry = std::unordered_map<std::string, Renderer>;

// Converts a point size to a GTK size: nearest integer (halves away from zero),
// saturated to 32 bits, NaN 0.
int gtk_round(double v) noexcept;
// Truncating conversion, saturated, NaN 0.
int gtk_trunc(double v) noexcept;
// A window size GTK can take: non-finite → 0, otherwise within 0 and kWindowSizeLimit.
inline constexpr int kWindowSizeLimit = 100000;
int window_px(int px, double v) noexcept;
// libadwaita easing of an animation curve code.
AdwEasing easing_for(std::uint32_t curve) noexcept;
// A view holding one more reference to `object`.
core::NativeView view_of(gpointer object);

// Warns once per process about a piece kind without a renderer.
void note_placeholder(std::string_view kind, std::string_view backend);
// The kinds noted so far, in byte order.
std::vector<std::string> placeholder_kinds();

class GtkBackend final : public core::Backend {
public:
    // Renderers from the link-time table.
    GtkBackend();
    // Renderers from `table`, in order; a later kind replaces an earlier one.
    explicit GtkBackend(const std::vector<RendererEntry>& table);
    ~GtkBackend() override;

    // The backend living in this thread's tree (none before activation).
    static GtkBackend* current() noexcept;
    static void set_current(GtkBackend* backend) noexcept;

    const RendererRegistry& renderers() const noexcept { return renderers_; }
    const Renderer* renderer(std::string_view kind) const;
    void set_main_content(GtkWidget* content) { main_content_ = Ref<GtkWidget>::take(content); }
    void set_application(AdwApplication* app) { app_ = Ref<AdwApplication>::take(app); }
    GtkWidget* main_content() const noexcept { return main_content_.get(); }
    AdwApplication* application() const noexcept { return app_.get(); }
    const std::vector<std::pair<Ref<GtkWindow>, Ref<GtkWidget>>>& windows() const noexcept { return windows_; }
    GtkWindow* main_window() const;
    // The window a content container belongs to (window list, then the main window).
    GtkWindow* find_window(GtkWidget* content) const;

    void set_event_sink(EventSink sink);
    // Image formats: PNG, JPEG, TIFF, BMP codes.
    static std::vector<std::uint8_t> formats() { return {0, 1, 5, 4}; }
    static core::SupportLevel support_of(std::uint8_t code);
    // Whether a status item can be shown (a session bus whose status-notifier watcher has
    // an owner), asked again at every query of the status-item capability. Without an
    // installed probe the session bus itself is asked; null restores that.
    static void set_status_item_probe(std::function<bool()> probe);


    // Nodes and widgets.
    NativeView create_widget(std::string_view kind, const Props& props, std::uint64_t node) override;
    void attach_child(const NativeView& parent, const NativeView& child, std::size_t index) override;
    void remove_child(const NativeView& parent, const NativeView& child) override;
    NativeDescription describe_native(const NativeView& view) override;
    std::any widget_record(const NativeView& view) override;

    // Layout.
    Size measure_widget(const NativeView& view, std::string_view kind, const SizeProposal& p) override;
    std::optional<double> measure_baseline(const NativeView& view, std::string_view kind, double w, double h) override;
    void set_size_request(const NativeView& view, double w, double h) override;
    void place_child(const NativeView& view, const Rect& rect, const std::optional<Transition>& t) override;
    void release_widget(std::string_view kind, const NativeView& view) override;
    void remove_from_stack(NativeView view) override;

    // Props and native adjustments.
    void update_widget(const NativeView& view, std::string_view kind, const Props& props,
                               const std::optional<Transition>& t) override;
    void redraw(const NativeView& view, const std::vector<CanvasCommand>& commands, double w, double h) override;
    TickHandle add_tick_callback(const NativeView& view, TickCallback callback) override;
    void animate_opacity(const NativeView& view, const std::optional<Transition>& t, double opacity) override;
    void animate_position(const NativeView& view, const MotionRecord& motion,
                                  const std::optional<Transition>& t, double w, double h) override;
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

    // Accessibility.
    void set_accessible_identity(const NativeView& view, const Semantics& semantics) override;
    void announce(std::string_view text, std::uint8_t priority) override;

    // Appearance and application services.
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

    // Capture, images, export, text.
    PngResult capture_window() override;
    PngResult capture_root() override;
    PngResult capture_dialog(const NativeView& view) override;
    // `view` none: the main window.
    std::expected<void, std::string> after_paint(const std::optional<NativeView>& view, std::uint32_t request) override;
    void texture_pixels(std::uint64_t request, std::uint64_t key, std::vector<std::uint8_t> bytes) override;
    void encode_image(std::uint64_t request, std::uint64_t key, const EncodeRequest& encode) override;
    std::vector<std::uint8_t> supported_formats() override;
    void release_image(std::uint64_t key) override;
    void render_to_image(std::uint64_t request, const Drawing& drawing, Size pixels) override;
    void export_pdf(std::uint64_t request, const std::vector<PdfPage>& pages, const PdfMetadata& meta) override;
    std::vector<std::string> font_families() override;
    Size text_size(std::string_view text, const TextStyle& style, std::optional<double> wrap_width) override;

    // Input, menus, toolbars, scrolling.
    void attach_canvas_gestures(const NativeView& view, std::uint64_t node, std::uint8_t code) override;
    void focus(const NativeView& view, std::uint64_t node, bool focused) override;
    void set_focusable(const NativeView& view, std::uint64_t node, bool focusable) override;
    void set_menu_bar(const std::vector<MenuItem>& items) override;
    void context_menu(const NativeView& view, std::uint64_t node, const std::vector<MenuItem>& items) override;
    void context_menu_fn(const NativeView& view, std::uint64_t node, MenuFunction function) override;
    bool set_toolbar(const NativeView& view, const std::vector<ToolbarOp>& ops) override;
    void update_toolbar_item(const NativeView& view, const ToolbarItemChange& change) override;
    void scroll_to(const NativeView& view, const Rect& rect, bool animate) override;

    // Lists. The driver of a list widget, replacing (and releasing) the previous one;
    // and list commands: 0 reload, 3 rows changed, 4 one native position, 5 a set of
    // native positions, 6 an option byte. Their native meaning is the backend's.
    void set_list_driver(const NativeView&, std::shared_ptr<const core::NativeListDriver>) override;
    void list_command(const NativeView&, std::uint8_t, const std::vector<std::uint64_t>&) override;

private:
    std::vector<std::pair<Ref<GtkWindow>, Ref<GtkWidget>>> windows_;
    RendererRegistry renderers_;
    Ref<GtkWidget> main_content_;
    Ref<AdwApplication> app_;
    Ref<GtkWidget> menu_bar_;
    Ref<GObject> menu_actions_;
};

}  // namespace kiv::gtk

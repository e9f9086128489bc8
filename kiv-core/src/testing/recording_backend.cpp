/*
 * Implements a fake native backend for tests. Nearly every call appends one text line to calls_
 * through log. Widgets are FakeWidget objects whose parent and child links, props, placement and
 * styles mirror what the core asked for. Answers come from public fields such as dark, motion_off,
 * frame_answer, next_window and the one-shot replacement views, so tests can script them.
 * install_recording_tree resets the core state and installs a NativeTree over a new backend,
 * returning raw pointers for inspection.
 */
#include "kiv/core/testing/recording_backend.hpp"

#include <algorithm>

#include "kiv/base/number_text.hpp"
#include "kiv/core/tree.hpp"

namespace kiv::core::testing {

namespace {
// Numbers in log lines use base::format_double, so expected text must follow its formatting.
std::string num(double v) { return base::format_double(v); }
// Empty without a transition, else " t<curve>:<duration_ms>", e.g. curve 2 and 250 ms give "
// t2:250", appended directly to the line.
std::string transition_text(const std::optional<Transition>& t) {
    return t ? " t" + base::format_int(t->curve) + ":" + base::format_int(t->duration_ms) : "";
}
// Recovers the FakeWidget owner from a view's handle; it relies on the handle having come from
// make_view.
std::shared_ptr<FakeWidget> shared(const NativeView& v) { return std::static_pointer_cast<FakeWidget>(v.handle()); }
}  // namespace

// Gives x, y, width and height joined by commas.
std::string rect_text(const Rect& r) { return num(r.x) + "," + num(r.y) + "," + num(r.width) + "," + num(r.height); }

std::vector<std::string> FakeWidget::child_names() const {
    std::vector<std::string> out;
    for (auto& c : children) out.push_back(c->name());
    return out;
}

// Children still pointing here get a null parent; a child may outlive this widget when another
// shared_ptr holds it.
FakeWidget::~FakeWidget() {
    for (auto& c : children)
        if (c->parent == this) c->parent = nullptr;
}

RecordingBackend::RecordingBackend() = default;
RecordingBackend::~RecordingBackend() = default;

// Views without a FakeWidget log as "none".
std::string RecordingBackend::name(const NativeView& view) const {
    auto* w = widget(view);
    return w ? w->name() : "none";
}

// A plain prefix match, so count("list ") also counts the lines of list_cell_resized.
std::size_t RecordingBackend::count(std::string_view prefix) const {
    return static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) { return c.starts_with(prefix); }));
}

// Ids increase per backend, and the natural size comes from kind_sizes_ when the kind has an
// entry. Nothing is logged here.
NativeView RecordingBackend::make_view(std::string kind) {
    auto w = std::make_shared<FakeWidget>();
    w->id = next_id_++;
    w->kind = std::move(kind);
    if (auto it = kind_sizes_.find(w->kind); it != kind_sizes_.end()) w->natural = it->second;
    return NativeView(std::static_pointer_cast<void>(w));
}

// Props are kept on the widget, and on_create, when set, hears each created kind after the line is
// logged.
NativeView RecordingBackend::create_widget(std::string_view kind, const Props& props, std::uint64_t node) {
    NativeView v = make_view(std::string(kind));
    widget(v)->props = props;
    log("create " + std::string(kind) + " " + name(v) + " node " + base::format_int(node));
    if (on_create) on_create(kind);
    return v;
}

// The line is logged before the null check. A child is first removed from its current parent, then
// inserted at index clamped to the end: with two children, index 5 inserts at 2. When moving
// within one parent, the index counts after the removal.
void RecordingBackend::attach_child(const NativeView& parent, const NativeView& child, std::size_t index) {
    log("attach " + name(parent) + " " + name(child) + " " + base::format_int(index));
    auto p = shared(parent);
    auto c = shared(child);
    if (!p || !c) return;
    if (c->parent) std::erase(c->parent->children, c);
    auto at = std::min(index, p->children.size());
    p->children.insert(p->children.begin() + static_cast<std::ptrdiff_t>(at), c);
    c->parent = p.get();
}

void RecordingBackend::remove_child(const NativeView& parent, const NativeView& child) {
    log("detach " + name(parent) + " " + name(child));
    auto p = shared(parent);
    auto c = shared(child);
    if (!p || !c) return;
    std::erase(p->children, c);
    // The parent link is cleared only if it still points at this parent.
    if (c->parent == p.get()) c->parent = nullptr;
}

// Reports all flags true, the last placed rect or an empty one, and one text "<kind> text"; an
// unknown view gets a default description.
NativeDescription RecordingBackend::describe_native(const NativeView& view) {
    log("describe " + name(view));
    NativeDescription d;
    if (auto* w = widget(view)) {
        d.bounds = w->placed.value_or(Rect{});
        d.visible = d.mapped = d.sensitive = d.drawable = true;
        d.texts = {w->kind + " text"};
    }
    return d;
}

std::any RecordingBackend::widget_record(const NativeView& view) {
    log("widget_record " + name(view));
    // The record is the view's logged name as a std::string.
    return std::string(name(view));
}

// The proposal is only logged, with "-" for an open axis. The answer is the widget's natural size,
// or an empty Size for an unknown view.
Size RecordingBackend::measure_widget(const NativeView& view, std::string_view kind, const SizeProposal& p) {
    log("measure " + name(view) + " " + std::string(kind) + " " + (p.width ? num(*p.width) : "-") + "x" +
        (p.height ? num(*p.height) : "-"));
    auto* w = widget(view);
    return w ? w->natural : Size{};
}

std::optional<double> RecordingBackend::measure_baseline(const NativeView& view, std::string_view, double w, double h) {
    log("baseline " + name(view) + " " + num(w) + "x" + num(h));
    auto* fw = widget(view);
    // Unknown views report no baseline.
    return fw ? fw->baseline : std::nullopt;
}

// Only logged; nothing on the widget changes.
void RecordingBackend::set_size_request(const NativeView& view, double w, double h) {
    log("size_request " + name(view) + " " + num(w) + "x" + num(h));
}

void RecordingBackend::place_child(const NativeView& view, const Rect& rect, const std::optional<Transition>& t) {
    log("place " + name(view) + " " + rect_text(rect) + transition_text(t));
    // The rect is stored so describe_native reports it as bounds.
    if (auto* w = widget(view)) w->placed = rect;
}

void RecordingBackend::release_widget(std::string_view kind, const NativeView& view) {
    log("release " + std::string(kind) + " " + name(view));
}

void RecordingBackend::remove_from_stack(NativeView view) {
    log("remove_from_stack " + name(view));
    auto w = shared(view);
    // Detaches from whichever parent holds the widget; a widget without a parent only gets the log
    // line.
    if (w && w->parent) {
        FakeWidget* p = w->parent;
        w->parent = nullptr;
        std::erase(p->children, w);
    }
}

void RecordingBackend::update_widget(const NativeView& view, std::string_view kind, const Props& props,
                                     const std::optional<Transition>& t) {
    // The props' type name comes from std::type_info::name, whose text is implementation-defined.
    // Each props value is also appended to updates.
    log("update " + name(view) + " " + std::string(kind) + " " + props.type().name() + transition_text(t));
    if (auto* w = widget(view)) w->updates.push_back(props);
}

void RecordingBackend::redraw(const NativeView& view, const std::vector<CanvasCommand>& commands, double w, double h) {
    log("redraw " + name(view) + " " + base::format_int(commands.size()) + " " + num(w) + "x" + num(h));
}

// The callback is never invoked. The handle logs tick_end with the name taken at registration and
// holds this, so the backend must outlive it.
TickHandle RecordingBackend::add_tick_callback(const NativeView& view, TickCallback) {
    log("tick " + name(view));
    std::string n = name(view);
    return TickHandle([this, n] { log("tick_end " + n); });
}

void RecordingBackend::animate_opacity(const NativeView& view, const std::optional<Transition>& t, double opacity) {
    log("opacity " + name(view) + " " + num(opacity) + transition_text(t));
}

void RecordingBackend::animate_position(const NativeView& view, const MotionRecord&, const std::optional<Transition>& t,
                                        double w, double h) {
    log("animate_position " + name(view) + " " + num(w) + "x" + num(h) + transition_text(t));
}

std::optional<NativeView> RecordingBackend::set_selectable(const NativeView& view, bool selectable) {
    log("selectable " + name(view) + " " + (selectable ? "1" : "0"));
    // A replacement set in next_selectable_replacement is returned once and then cleared;
    // otherwise no replacement is returned.
    auto r = std::move(next_selectable_replacement);
    next_selectable_replacement.reset();
    return r;
}

std::optional<NativeView> RecordingBackend::set_entry_options(const NativeView& view, const EntryOptions& options) {
    log("entry_options " + name(view) + " secure " + (options.secure ? "1" : "0"));
    // The same one-shot rule applies with next_entry_replacement.
    auto r = std::move(next_entry_replacement);
    next_entry_replacement.reset();
    return r;
}

void RecordingBackend::set_cursor(const NativeView& view, Cursor cursor) { log("cursor " + name(view) + " " + cursor.name); }
void RecordingBackend::window_drag_region(const NativeView& view, std::uint8_t flag) {
    log("drag_region " + name(view) + " " + base::format_int(flag));
}
bool RecordingBackend::toggle_split_pane(const NativeView& view) {
    log("toggle_split " + name(view));
    auto* w = widget(view);
    // True only for a widget whose kind is "kiv.split".
    return w && w->kind == "kiv.split";
}
void RecordingBackend::on_edge_overshot(const NativeView& view, std::uint64_t target) {
    log("overshoot " + name(view) + " " + base::format_int(target));
}
void RecordingBackend::set_native_visible(const NativeView& view, bool visible) {
    log("visible " + name(view) + " " + (visible ? "1" : "0"));
}
void RecordingBackend::make_drag_source(const NativeView& view, DragPayloadProvider) { log("drag_source " + name(view)); }
void RecordingBackend::make_drop_target(const NativeView& view, DropTargetDescription d) {
    log("drop_target " + name(view) + " " + base::format_int(d.accepted_types.size()));
}
void RecordingBackend::add_style_class(const NativeView& view, std::string_view css_class) {
    log("style_class " + name(view) + " " + std::string(css_class));
    if (auto* w = widget(view)) w->style_classes.emplace_back(css_class);
}
void RecordingBackend::set_accessible_identity(const NativeView& view, const Semantics& semantics) {
    log("accessible " + name(view));
    if (auto* w = widget(view)) w->accessible = semantics;
}
void RecordingBackend::announce(std::string_view text, std::uint8_t priority) {
    log("announce " + std::string(text) + " " + base::format_int(priority));
}
bool RecordingBackend::is_dark() { log("is_dark"); return dark; }
bool RecordingBackend::reduce_motion() { log("reduce_motion"); return motion_off; }
void RecordingBackend::set_color_scheme(std::uint8_t scheme) { log("color_scheme " + base::format_int(scheme)); }
void RecordingBackend::set_badge(const Badge&) { log("badge"); }
void RecordingBackend::set_progress(std::uint8_t state, double fraction) {
    log("progress " + base::format_int(state) + " " + num(fraction));
}
SupportLevel RecordingBackend::support(std::uint8_t code) {
    log("support " + base::format_int(code));
    // Only code 33 is reported as native support; every other code is unsupported.
    return code == 33 ? SupportLevel::Native : SupportLevel::Unsupported;
}
BackendWindow RecordingBackend::open_window(NodeId root, const AppConfig& description, std::uint8_t flag) {
    log("open_window " + base::format_int(root.to_u64()) + " " + description.title + " " + base::format_int(flag));
    BackendWindow w;
    // Only the View kind gets a fresh "window" view; other kinds return without one.
    w.kind = next_window;
    if (w.kind == BackendWindow::Kind::View) w.view = make_view("window");
    return w;
}
void RecordingBackend::resize_window(const NativeView& view, double w, double h) {
    log("resize_window " + name(view) + " " + num(w) + "x" + num(h));
}
void RecordingBackend::close_window(const NativeView& view) { log("close_window " + name(view)); }
void RecordingBackend::present_window(const NativeView& view) { log("present_window " + name(view)); }
void RecordingBackend::set_window_title(const NativeView& view, std::string_view title) {
    log("title " + name(view) + " " + std::string(title));
}
void RecordingBackend::set_window_state(const NativeView& view, const WindowRequest& request) {
    log("window_state " + name(view));
    // Requests are kept in window_requests for tests to inspect.
    window_requests.push_back(request);
}
std::optional<WindowFrame> RecordingBackend::window_frame(const NativeView& view) {
    log("window_frame " + name(view));
    return frame_answer;
}
void RecordingBackend::quit() { log("quit"); }
void RecordingBackend::set_status_item(const StatusItemDescription&) { log("status_item"); }
void RecordingBackend::hold_application(bool hold) { log(std::string("hold ") + (hold ? "1" : "0")); }
std::vector<MonitorInfo> RecordingBackend::monitors() {
    log("monitors");
    return monitor_list;
}
void RecordingBackend::present_alert(std::uint64_t id, const DialogDescription&) { log("alert " + base::format_int(id)); }
void RecordingBackend::withdraw_dialog(std::uint64_t id) { log("withdraw " + base::format_int(id)); }
void RecordingBackend::open_url(std::string_view uri) { log("open_url " + std::string(uri)); }
PngResult RecordingBackend::capture_window() {
    log("capture_window");
    // The three capture results differ in their last byte, so a test can tell which call produced
    // them.
    return std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'};
}
PngResult RecordingBackend::capture_root() {
    log("capture_root");
    return std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 1};
}
PngResult RecordingBackend::capture_dialog(const NativeView& view) {
    log("capture_dialog " + name(view));
    return std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 2};
}
std::expected<void, std::string> RecordingBackend::after_paint(const std::optional<NativeView>& view,
                                                               std::uint32_t request) {
    // A missing view logs as "main", and the call always succeeds.
    log("after_paint " + (view ? name(*view) : std::string("main")) + " " + base::format_int(request));
    return {};
}
void RecordingBackend::texture_pixels(std::uint64_t request, std::uint64_t key, std::vector<std::uint8_t> bytes) {
    log("decode " + base::format_int(request) + " " + base::format_int(key) + " " + base::format_int(bytes.size()));
}
void RecordingBackend::encode_image(std::uint64_t request, std::uint64_t key, const EncodeRequest& e) {
    log("encode " + base::format_int(request) + " " + base::format_int(key) + " " + base::format_int(e.format));
}
std::vector<std::uint8_t> RecordingBackend::supported_formats() {
    log("supported_formats");
    // A fixed list of format codes.
    return {0, 1, 5, 4};
}
void RecordingBackend::release_image(std::uint64_t key) { log("release_image " + base::format_int(key)); }
void RecordingBackend::render_to_image(std::uint64_t request, const Drawing&, Size pixels) {
    log("render " + base::format_int(request) + " " + num(pixels.width) + "x" + num(pixels.height));
}
void RecordingBackend::export_pdf(std::uint64_t request, const std::vector<PdfPage>& pages, const PdfMetadata&) {
    log("pdf " + base::format_int(request) + " " + base::format_int(pages.size()));
}
std::vector<std::string> RecordingBackend::font_families() {
    log("font_families");
    return {"Sans", "Serif"};
}
Size RecordingBackend::text_size(std::string_view text, const TextStyle& style, std::optional<double>) {
    log("text_size " + std::string(text));
    // Width is byte count × size × 0.5 and height is size, e.g. "abcd" at size 12 gives 24 by 12.
    return Size{static_cast<double>(text.size()) * style.size * 0.5, style.size};
}
void RecordingBackend::attach_canvas_gestures(const NativeView& view, std::uint64_t node, std::uint8_t code) {
    log("gesture " + name(view) + " " + base::format_int(node) + " " + base::format_int(code));
}
void RecordingBackend::focus(const NativeView& view, std::uint64_t node, bool focused) {
    log("focus " + name(view) + " " + base::format_int(node) + " " + (focused ? "1" : "0"));
}
void RecordingBackend::set_focusable(const NativeView& view, std::uint64_t node, bool focusable) {
    log("focusable " + name(view) + " " + base::format_int(node) + " " + (focusable ? "1" : "0"));
}
void RecordingBackend::set_menu_bar(const std::vector<MenuItem>& items) {
    log("menu_bar " + base::format_int(items.size()));
}
void RecordingBackend::context_menu(const NativeView& view, std::uint64_t node, const std::vector<MenuItem>& items) {
    log("context_menu " + name(view) + " " + base::format_int(node) + " " + base::format_int(items.size()));
}
void RecordingBackend::context_menu_fn(const NativeView& view, std::uint64_t node, MenuFunction) {
    log("context_menu_fn " + name(view) + " " + base::format_int(node));
}
bool RecordingBackend::set_toolbar(const NativeView& view, const std::vector<ToolbarOp>& ops) {
    log("toolbar " + name(view) + " " + base::format_int(ops.size()));
    // The result is whatever answer_toolbar holds.
    return answer_toolbar;
}
void RecordingBackend::update_toolbar_item(const NativeView& view, const ToolbarItemChange& change) {
    log("toolbar_item " + name(view) + " " + change.id);
}
void RecordingBackend::set_list_driver(const NativeView& view, std::shared_ptr<const NativeListDriver> driver) {
    log("list_driver " + name(view));
    // Drivers are kept per FakeWidget pointer, and a later driver replaces an earlier one for the
    // same widget.
    list_drivers[widget(view)] = std::move(driver);
}

void RecordingBackend::list_command(const NativeView& view, std::uint8_t command,
                                    const std::vector<std::uint64_t>& args) {
    // Uses std::to_string, so command 3 with args {4, 7} logs "list <name> 3 4 7".
    std::string line = "list " + name(view) + " " + std::to_string(command);
    for (std::uint64_t a : args) line += " " + std::to_string(a);
    log(line);
}

void RecordingBackend::list_cell_resized(const NativeView& list, const NativeView& cell, double height) {
    // Logged in the list_command form with command 2, so it reads like a list command whose
    // argument is the cell name and height.
    log("list " + name(list) + " 2 " + name(cell) + " " + base::format_double(height));
}

void RecordingBackend::set_outline_driver(const NativeView& view, std::shared_ptr<const OutlineNativeHandlers> handlers) {
    log("outline_driver " + name(view));
    outline_drivers[widget(view)] = std::move(handlers);
}

void RecordingBackend::outline_command(const NativeView& view, const OutlineCommand& command) {
    // Each command variant adds its own words; a variant none of the branches handles leaves only
    // the prefix.
    std::string line = "outline " + name(view) + " ";
    if (std::holds_alternative<OutlineCommand::Reload>(command.value)) {
        line += "reload";
    } else if (auto* row = std::get_if<OutlineCommand::Row>(&command.value)) {
        line += "row " + std::to_string(row->key) + " " + std::to_string(row->flag);
    } else if (auto* data = std::get_if<OutlineCommand::Data>(&command.value)) {
        line += "data";
        for (std::uint64_t k : data->keys) line += " " + std::to_string(k);
    } else if (auto* item = std::get_if<OutlineCommand::Item>(&command.value)) {
        line += "item " + std::to_string(item->key);
    }
    log(line);
}

void RecordingBackend::scroll_to(const NativeView& view, const Rect& rect, bool animate) {
    log("scroll_to " + name(view) + " " + rect_text(rect) + " " + (animate ? "1" : "0"));
}

RecordingTree install_recording_tree(double width, double height) {
    CoreState& cs = CoreState::get();
    // The core state is cleared first, so queued work, focus, observer and services from an
    // earlier run cannot reach the new tree.
    cs.queue.clear();
    cs.deferred.clear();
    cs.observer.reset();
    cs.focused = NodeId{};
    cs.events_pending = 0;
    cs.services = TreeServices{};
    auto backend = std::make_unique<RecordingBackend>();
    RecordingBackend* rec = backend.get();
    // The content window view is made through the backend before the backend moves into the tree,
    // and it leaves no log line.
    NativeView content = rec->make_view("window");
    auto tree = std::make_unique<NativeTree>(std::move(backend), content, width, height);
    NativeTree* raw = tree.get();
    // After install, the returned raw backend and tree pointers point into objects owned by the
    // installed tree.
    tree::install(std::move(tree));
    RecordingTree out;
    out.backend = rec;
    out.tree = raw;
    // root is the node of the tree's first root.
    out.root = raw->roots().front().node;
    out.content = RecordingBackend::widget(content);
    return out;
}

}  // namespace kiv::core::testing

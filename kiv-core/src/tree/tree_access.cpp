/*
 * Gives the rest of the library free-function access to the single Tree held in CoreState, and
 * runs the event pump. Backend events enter through receive_backend_event and emit_event and are
 * queued. pump_events then drains the queue: application-level kinds go to TreeServices callbacks,
 * and everything else goes through dispatch_event to node handlers inside a batch. While the tree
 * is borrowed, emitting only marks events pending, and access_tail later pumps them and runs
 * deferred callbacks. The remaining functions forward to Tree, some also requesting and running a
 * layout pass.
 */
#include <algorithm>

#include "kiv/base/log.hpp"
#include "kiv/core/lib.hpp"
#include "kiv/core/native_tree.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/core/list/list.hpp"
#include "reactive_link.hpp"

namespace kiv::core::tree {

namespace {

constexpr const char* kTarget = "kiv_core::tree";

// Maps gesture event kinds to the code Tree::route_event expects, and gives nullopt for every
// other kind so dispatch_event skips routing. The codes do not follow case order: kPointer is 3,
// while kPinched is 4 and kScrolled is 5.
std::optional<std::uint8_t> gesture_code_of(std::uint8_t kind) {
    switch (kind) {
        case event_kind::kTapped: return 0;
        case event_kind::kLongPressed: return 1;
        case event_kind::kDragged: return 2;
        case event_kind::kPinched: return 4;
        case event_kind::kScrolled: return 5;
        case event_kind::kPointer: return 3;
        default: return std::nullopt;
    }
}

// kNoTarget addresses the current root; any other value is decoded as a NodeId.
NodeId resolve_target(std::uint64_t target) {
    if (target == NodeId::kNoTarget) return with_tree([](Tree& t) { return t.root(); });
    return NodeId::from_u64(target);
}

// The request, action or item id of an application-level event: its last value.
std::uint64_t carried_id(const BackendEvent& e) { return e.values.empty() ? 0 : e.values.back(); }

// The target is resolved before the tree call because resolve_target may itself enter the tree for
// the root. The flag is the focus byte, 0 or 1.
void set_state_flag_flushing(std::uint64_t target, std::uint8_t flag) {
    NodeId node = resolve_target(target);
    with_tree([&](Tree& t) { t.set_state_flag(node, flag); });
}

// Application-level kinds go to their TreeServices callback, keyed by carried_id, and return
// without node dispatch. If that callback is unset, the event is silently dropped. All other kinds
// reach dispatch_event.
void one_pass_event(CoreState& cs, QueuedEvent ev) {
    TreeServices& s = cs.services;
    const std::uint8_t kind = ev.event.kind;
    switch (kind) {
        case event_kind::kDialogResult:
            if (s.deliver_dialog_result) s.deliver_dialog_result(carried_id(ev.event), ev.event);
            return;
        case event_kind::kImageDecoded:
        case event_kind::kImageEncoded:
        case event_kind::kImageRendered:
        case event_kind::kPdfExported:
            if (s.deliver_image_result) s.deliver_image_result(kind, carried_id(ev.event), ev.event);
            return;
        case event_kind::kMenuAction:
            if (s.dispatch_menu_action) s.dispatch_menu_action(carried_id(ev.event));
            return;
        case event_kind::kToolbarControlEvent:
            if (s.toolbar_item_event) s.toolbar_item_event(carried_id(ev.event), ev.event);
            return;
        case event_kind::kLifecycle:
            if (s.deliver_lifecycle) s.deliver_lifecycle(ev.event.byte);
            return;
        default: break;
    }
    // A focus-lost event (byte 0) first pulls the earliest queued focus-gained event (byte 1) for
    // a different target and dispatches it ahead of itself. Example: with queue [lost A, gained
    // B], B is flagged 1 and dispatched, then A is flagged 0 and dispatched. Only that first match
    // is moved.
    if (kind == event_kind::kFocusChanged && ev.event.byte == 0) {
        auto it = std::find_if(cs.queue.begin(), cs.queue.end(), [&](const QueuedEvent& q) {
            return q.event.kind == event_kind::kFocusChanged && q.event.byte == 1 && q.target != ev.target;
        });
        if (it != cs.queue.end()) {
            QueuedEvent gained = std::move(*it);
            cs.queue.erase(it);
            set_state_flag_flushing(gained.target, 1);
            dispatch_event(gained.target, gained.event);
        }
    }
    // The focus flag is written before handlers run, so handlers already see the new state.
    if (kind == event_kind::kFocusChanged) set_state_flag_flushing(ev.target, ev.event.byte);
    dispatch_event(ev.target, ev.event);
}

// Declared ahead so pump_events can call it; the definition follows pump_events in a second
// anonymous namespace.
void contain_pump_failure(CoreState& cs, std::string_view message);

}  // namespace

// The pending flag is read and cleared before pumping, so events emitted during the pump can set
// it again. Deferred callbacks run after the pump, whether or not anything was pending.
void access_tail() {
    CoreState& cs = CoreState::get();
    const bool pending = cs.events_pending != 0;
    cs.events_pending = 0;
    if (pending) pump_events();
    run_deferred();
}

void install(std::unique_ptr<Tree> tree) {
    CoreState& cs = CoreState::get();
    if (cs.services.reset_on_install) cs.services.reset_on_install();
    if (cs.tree_borrowed) kiv::panic(kBorrowedMessage);
    std::unique_ptr<Tree> previous = std::move(cs.tree);
    cs.tree = std::move(tree);
    previous.reset();
    list::forget_all_nodes();
    // List events carry native positions; sectioned lists rewrite them into rows.
    if (!cs.services.translate_event) list::install_event_translation();
}

// With no CoreState this is false. A borrowed tree counts as installed without cs.tree being
// inspected.
bool is_installed() {
    CoreState* cs = CoreState::current();
    if (cs == nullptr) return false;
    if (cs->tree_borrowed) return true;
    return static_cast<bool>(cs->tree);
}

void mark_events_pending() { CoreState::get().events_pending = 1; }
// Increases once per outer pass of pump_events, not once per event.
std::uint64_t event_generation() { return CoreState::get().pump_generation; }
NodeId focused_node() { return CoreState::get().focused; }
TreeServices& services() { return CoreState::get().services; }

// The translation hook may rewrite an event or drop it by returning nullopt. Without a hook,
// events pass through unchanged.
void receive_backend_event(std::uint64_t target, BackendEvent event) {
    auto& s = CoreState::get().services;
    if (s.translate_event) {
        auto translated = s.translate_event(target, std::move(event));
        if (!translated) return;
        emit_event(target, std::move(*translated));
        return;
    }
    emit_event(target, std::move(event));
}

// Every event reaches the observer before it is queued. The event is then pumped at once, or left
// pending if the tree is borrowed.
void emit_event(std::uint64_t target, BackendEvent event) {
    CoreState& cs = CoreState::get();
    if (cs.observer) {
        // Copying the shared pointer keeps this observer alive even if set_event_observer replaces
        // cs.observer during the call. The Done guard decrements observer_readers even if the
        // observer throws.
        EventObserver observer = cs.observer;
        ++cs.observer_readers;
        struct Done {
            CoreState& cs;
            ~Done() { --cs.observer_readers; }
        } done{cs};
        (*observer)(target, event);
    }
    cs.queue.push_back(QueuedEvent{target, std::move(event)});
    if (!cs.tree_borrowed) pump_events();
    else cs.events_pending = 1;
}

// The pumping flag makes nested calls return at once; the outer loop drains whatever they queued.
// The Clear guard resets the flag on every exit, including a contained exception.
void pump_events() {
    CoreState& cs = CoreState::get();
    if (cs.pumping) return;
    cs.pumping = 1;
    struct Clear {
        CoreState& cs;
        ~Clear() { cs.pumping = 0; }
    } clear{cs};
    try {
        // Each pass retries loads, bumps the generation, notifies the route both before and after
        // the queue and effects are drained, and loops again only if effects queued new events.
        for (;;) {
            if (cs.services.retry_pending_loads) cs.services.retry_pending_loads();
            ++cs.pump_generation;
            if (cs.services.notify_route_changed) cs.services.notify_route_changed();
            while (!cs.queue.empty()) {
                QueuedEvent ev = std::move(cs.queue.front());
                cs.queue.pop_front();
                one_pass_event(cs, std::move(ev));
            }
            detail::drain_effects();
            if (cs.services.notify_route_changed) cs.services.notify_route_changed();
            if (cs.queue.empty()) break;
        }
    } catch (const std::exception& e) {
        contain_pump_failure(cs, e.what());
    } catch (...) {
        contain_pump_failure(cs, "unknown panic");
    }
}

namespace {
// The pump's containment: warn, drop every queued event, clear the pending flag and
// put the reactive turn state back to idle.
void contain_pump_failure(CoreState& cs, std::string_view message) {
    log::warn(kTarget,
              "a native event handler panicked and was contained — the app continues, but reactive/UI state may "
              "be inconsistent until the next interaction. Cause: {}",
              message);
    // Everything queued at failure time is discarded, including events unrelated to the failing
    // handler.
    cs.queue.clear();
    cs.events_pending = 0;
    detail::reset_turn_state();
}
}  // namespace

// For a gesture kind, route_event may redirect the event to another node, and a nullopt route
// keeps the original node. Handlers are copied out of the tree before any runs, and they run
// inside detail::batch.
void dispatch_event(std::uint64_t target, const BackendEvent& event) {
    NodeId node = resolve_target(target);
    if (auto code = gesture_code_of(event.kind)) {
        auto routed = with_tree([&](Tree& t) { return t.route_event(node, *code); });
        if (routed) node = *routed;
    }
    std::vector<NodeHandlerRef> handlers = with_tree([&](Tree& t) { return t.handlers(node); });
    // Only focus and key events also reach handlers on wrapper ancestors; other kinds stay on the
    // node itself.
    if (event.kind == event_kind::kFocusChanged || event.kind == event_kind::kKeyPressed) handler_chain(node, handlers);
    if (handlers.empty()) return;
    detail::batch([&] {
        for (const NodeHandlerRef& h : handlers) h->call(event);
    });
}

// The node's own handlers stay first, and ancestor handlers follow in the order wrapper_ancestors
// yields them.
void handler_chain(NodeId node, std::vector<NodeHandlerRef>& handlers) {
    with_tree([&](Tree& t) {
        for (NodeId w : t.wrapper_ancestors(node)) {
            auto more = t.handlers(w);
            handlers.insert(handlers.end(), more.begin(), more.end());
        }
    });
}

// nullopt clears the observer. Wrapping the function in a shared pointer to const lets emit_event
// hold its own copy. The old observer is held in previous until return, so it is destroyed only
// after cs.observer has been replaced.
void set_event_observer(std::optional<std::function<void(std::uint64_t, const BackendEvent&)>> observer) {
    CoreState& cs = CoreState::get();
    EventObserver next;
    if (observer) next = std::make_shared<const std::function<void(std::uint64_t, const BackendEvent&)>>(std::move(*observer));
    EventObserver previous = std::move(cs.observer);
    cs.observer = std::move(next);
}

// Panics while run_deferred is swapping the list out, the only window in which deferred_borrowed
// is true here.
void defer(std::move_only_function<void()> callback) {
    CoreState& cs = CoreState::get();
    if (cs.deferred_borrowed) kiv::panic("kiv: the deferred-callback list is in use");
    cs.deferred.push_back(std::move(callback));
}

// Repeats until a swap yields nothing, so callbacks deferred by callbacks run in later rounds of
// the same call. clear() leaves the moved-from list explicitly empty.
void run_deferred() {
    CoreState& cs = CoreState::get();
    for (;;) {
        cs.deferred_borrowed = true;
        std::vector<std::move_only_function<void()>> batch = std::move(cs.deferred);
        cs.deferred.clear();
        cs.deferred_borrowed = false;
        if (batch.empty()) return;
        for (auto& f : batch) lib::run_boxed_task(std::move(f));
    }
}

// When the tree is borrowed, the callback waits for run_deferred; otherwise it runs immediately.
void run_or_defer(std::move_only_function<void()> callback) {
    if (CoreState::get().tree_borrowed) defer(std::move(callback));
    else lib::run_boxed_task(std::move(callback));
}

// Text areas and text fields receive the text as props, without relayout. Any other kind, or an
// unknown node, gets a synthesized named event instead. If the tree counts as borrowed at that
// point, that event only becomes pending, and type_text's access_tail pumps it.
void input_text(NodeId node, std::string text) {
    with_tree_bare([&](Tree& t) {
        auto kind = t.kind(node);
        if (kind && *kind == "kiv.text_area") {
            t.update_props(node, TextAreaInput{std::move(text)}, false);
        } else if (kind && *kind == "kiv.text_field") {
            t.update_props(node, TextFieldInput{std::move(text), 0}, false);
        } else {
            emit_event(node.to_u64(), BackendEvent::named(std::move(text), "kiv:synthesized-text"));
        }
    });
}

void type_text(NodeId node, std::string text) {
    input_text(node, std::move(text));
    access_tail();
}

// ---- structure wrappers ----

NodeId create_layout_node(LayoutRef layout, const LayoutOptions& options, std::uint8_t boundary) {
    // The current owner is captured before entering the tree and recorded on the new node. Layout
    // nodes get empty props and pass false where the other create_node overloads pass true.
    OwnerKey owner = detail::current_owner();
    return with_tree_bare([&](Tree& t) {
        return t.create_node("kiv.layout", EmptyProps{}, std::move(layout), options, false, boundary, owner);
    });
}

NodeId create_node(std::string_view kind, Props props, const LayoutOptions& options) {
    OwnerKey owner = detail::current_owner();
    return with_tree_bare([&](Tree& t) {
        // Uses a native leaf layout with boundary 0.
        return t.create_node(kind, std::move(props), layout::native_leaf(), options, true, 0, owner);
    });
}

NodeId create_node(std::string_view kind, Props props, LayoutRef layout, const LayoutOptions& options,
                   std::uint8_t boundary) {
    OwnerKey owner = detail::current_owner();
    return with_tree_bare([&](Tree& t) {
        return t.create_node(kind, std::move(props), std::move(layout), options, true, boundary, owner);
    });
}

void append_child(NodeId parent, NodeId child) { with_tree([&](Tree& t) { t.append_child(parent, child); }); }
void remove(NodeId node) { with_tree([&](Tree& t) { t.remove(node); }); }
// request_layout followed by layout_if_needed forces a layout pass before returning.
void remove_and_layout(NodeId node) {
    with_tree([&](Tree& t) {
        t.remove(node);
        t.request_layout();
        t.layout_if_needed();
    });
}
std::optional<NodeId> first_child(NodeId node) { return with_tree([&](Tree& t) { return t.first_child(node); }); }
std::optional<std::string> kind(NodeId node) {
    return with_tree([&](Tree& t) -> std::optional<std::string> {
        auto k = t.kind(node);
        if (!k) return std::nullopt;
        return std::string(*k);
    });
}
bool contains(NodeId node) { return with_tree([&](Tree& t) { return t.contains(node); }); }
std::size_t child_count(NodeId node) { return with_tree([&](Tree& t) { return t.child_count(node); }); }
void copy_flag(NodeId node, NodeId source) { with_tree([&](Tree& t) { t.copy_flag(node, source); }); }
void set_link(NodeId inner, NodeId outer) { with_tree([&](Tree& t) { t.set_link(inner, outer); }); }
NodeId root() { return with_tree([](Tree& t) { return t.root(); }); }
std::optional<Rect> frame(NodeId node) { return with_tree_bare([&](Tree& t) { return t.frame(node); }); }
// Yields nullopt when the node has no child or the child has no frame.
std::optional<Rect> first_child_frame(NodeId node) {
    return with_tree_bare([&](Tree& t) -> std::optional<Rect> {
        auto c = t.first_child(node);
        return c ? t.frame(*c) : std::nullopt;
    });
}
std::optional<Rect> root_frame() { return with_tree_bare([](Tree& t) { return t.frame(t.root()); }); }
std::optional<NodeId> find_by_id(std::string_view id) {
    return with_tree_bare([&](Tree& t) { return t.find_by_id(id); });
}

// Returns whether the node has a native view. The destructive style class is added only when the
// tree is a NativeTree; other trees still return true, unstyled.
bool native_view(NodeId node, bool destructive) {
    return with_tree([&](Tree& t) {
        auto view = t.native_view(node);
        if (!view) return false;
        if (destructive)
            if (auto* native = dynamic_cast<NativeTree*>(&t)) native->backend().add_style_class(*view, "destructive-action");
        return true;
    });
}

// ---- layout wrappers ----

void layout_now() {
    with_tree([](Tree& t) {
        t.request_layout();
        t.layout_if_needed();
    });
}
void layout_if_needed() { with_tree([](Tree& t) { t.layout_if_needed(); }); }
void set_viewport_size(double width, double height) {
    with_tree([&](Tree& t) { t.set_viewport_size(width, height); });
}
// Marks the node dirty and requests layout; the pass runs now only when immediately is set.
void relayout_node(NodeId node, bool immediately) {
    with_tree([&](Tree& t) {
        t.invalidate_layout(node);
        t.request_layout();
        if (immediately) t.layout_if_needed();
    });
}
// Bits 0–15 hold column_span, 16–23 cell_alignment, 24–31 row_alignment, and bit 32 grid_row.
// Example: span 2, cell 1, row 3, grid true packs to 0x103010002.
void set_layout_flags(NodeId node, std::uint16_t column_span, std::uint8_t cell_alignment, std::uint8_t row_alignment,
                      bool grid_row) {
    std::uint64_t packed = std::uint64_t{column_span} | (std::uint64_t{cell_alignment} << 16) |
                           (std::uint64_t{row_alignment} << 24) | (grid_row ? std::uint64_t{1} << 32 : 0);
    with_tree([&](Tree& t) { t.set_layout_flags(node, packed); });
}

// ---- props wrappers ----

void update_props(NodeId node, Props props, bool relayout) {
    with_tree([&](Tree& t) { t.update_props(node, std::move(props), relayout); });
}
// Props are applied without their own relayout, then one forced pass follows; invalidate_node
// additionally marks this node dirty first.
void update_props_and_layout(NodeId node, Props props, bool invalidate_node) {
    with_tree([&](Tree& t) {
        t.update_props(node, std::move(props), false);
        if (invalidate_node) t.invalidate_layout(node);
        t.request_layout();
        t.layout_if_needed();
    });
}
// After the props change, any events pending from the borrow are pumped and deferred callbacks
// run.
void set_props_and_flush(NodeId node, Props props) {
    update_props(node, std::move(props), false);
    access_tail();
}
void queue_draw(NodeId node, std::vector<CanvasCommand> commands) {
    with_tree([&](Tree& t) { t.queue_draw(node, std::move(commands)); });
}
void animate_opacity(NodeId node, double opacity) { with_tree([&](Tree& t) { t.animate_opacity(node, opacity); }); }
void set_secure(NodeId node, const EntryOptions& options) { with_tree([&](Tree& t) { t.set_secure(node, options); }); }
void mark_tweaked(NodeId node) { with_tree([&](Tree& t) { t.mark_tweaked(node); }); }
bool toggle_split_pane(NodeId node) { return with_tree([&](Tree& t) { return t.toggle_split_pane(node); }); }
void set_selected_index(NodeId node, std::optional<std::int64_t> position) {
    with_tree([&](Tree& t) { t.set_selected_index(node, position); });
}

// ---- ids and semantics ----

void set_id(NodeId node, std::string id) { with_tree_bare([&](Tree& t) { t.set_id(node, std::move(id)); }); }
void set_id_text(NodeId node, const Text& id) { set_id(node, id.get()); }
void set_semantics(NodeId node, Semantics semantics) {
    with_tree_bare([&](Tree& t) { t.set_semantics(node, std::move(semantics)); });
}
void set_semantics_selected(NodeId node, std::uint8_t selected) {
    set_semantics(node, Semantics::with_selected(selected));
}
void set_semantics_label(NodeId node, std::string_view label) {
    set_semantics(node, Semantics::with_label(std::string(label)));
}
void set_semantics_converted(NodeId node, std::string text, Semantics (*convert)(std::string)) {
    set_semantics(node, convert(std::move(text)));
}
// An empty try_with_tree result and an absent id both come back as nullopt.
std::optional<std::string> element_id(std::uint64_t node) {
    auto r = try_with_tree([&](Tree& t) { return t.element_id(NodeId::from_u64(node)); });
    return r ? *r : std::nullopt;
}
std::optional<Semantics> semantics(NodeId node) {
    auto r = try_with_tree([&](Tree& t) { return t.semantics(node); });
    return r ? *r : std::nullopt;
}

// ---- windows, roots, services ----

OpenWindowResult open_window(const AppConfig& description, std::uint8_t flag) {
    return with_tree([&](Tree& t) { return t.open_window(description, flag); });
}
void resize_window(NodeId node, double width, double height) {
    with_tree_bare([&](Tree& t) {
        t.set_window_size(node, width, height);
        t.request_layout();
        t.layout_if_needed();
    });
}
// With layout_at_once, the size change and a forced layout pass happen in one tree access;
// otherwise only the size is set.
void set_root_size(NodeId node, double width, double height, bool layout_at_once) {
    if (layout_at_once) {
        with_tree_bare([&](Tree& t) {
            t.set_root_size(node, width, height);
            t.request_layout();
            t.layout_if_needed();
        });
    } else {
        with_tree([&](Tree& t) { t.set_root_size(node, width, height); });
    }
}
void add_root(NodeId node) { with_tree([&](Tree& t) { t.add_root(node, 0, 0); }); }
void destroy_root(NodeId node) { with_tree([&](Tree& t) { t.destroy_root(node); }); }
// The node is detached from the root set before it is removed from the tree.
void remove_root_node(NodeId node) {
    with_tree([&](Tree& t) {
        t.remove_root(node);
        t.remove(node);
    });
}
void quit() { with_tree([](Tree& t) { t.quit(); }); }
void close_dialog(NodeId node) { with_tree([&](Tree& t) { t.close_dialog(node); }); }
void present_dialog(NodeId node) { with_tree([&](Tree& t) { t.present_dialog(node); }); }
void set_window_mode(NodeId node, WindowRequest request) {
    with_tree([&](Tree& t) { t.set_window_state(node, std::move(request)); });
}
void show_alert(std::uint64_t dialog_id, DialogDescription dialog) {
    with_tree([&](Tree& t) { t.show_alert(dialog_id, std::move(dialog)); });
}
void dismiss_alert(std::uint64_t dialog_id) { with_tree([&](Tree& t) { t.dismiss_alert(dialog_id); }); }
void set_launcher_menu(std::vector<MenuItem> items) {
    with_tree([&](Tree& t) { t.set_launcher_menu(std::move(items)); });
}
void hold_application(bool hold) { with_tree([&](Tree& t) { t.hold_application(hold); }); }
// A record_opened_link hook that returns true consumes the request, and the tree never opens the
// URI.
void open_uri(std::string_view uri) {
    auto& s = CoreState::get().services;
    if (s.record_opened_link && s.record_opened_link(uri)) return;
    with_tree([&](Tree& t) { t.open_uri(uri); });
}
std::vector<MonitorInfo> monitors() { return with_tree([](Tree& t) { return t.monitors(); }); }
SupportLevel support(std::uint8_t code) { return with_tree([&](Tree& t) { return t.support(code); }); }
bool delivers_phase(std::uint32_t phase) { return with_tree([&](Tree& t) { return t.delivers_phase(phase); }); }
void set_color_scheme(std::uint8_t scheme) { with_tree([&](Tree& t) { t.set_color_scheme(scheme); }); }
// Tri-state: 1 dark, 0 light, 2 when try_with_tree yields no result.
std::uint8_t is_dark() {
    auto r = try_with_tree([](Tree& t) { return t.is_dark(); });
    return r ? (*r ? 1 : 0) : 2;
}
// Same encoding as is_dark: 1 on, 0 off, 2 unknown.
std::uint8_t reduce_motion() {
    auto r = try_with_tree([](Tree& t) { return t.reduce_motion(); });
    return r ? (*r ? 1 : 0) : 2;
}
void route_changed(std::string_view route) { with_tree([&](Tree& t) { t.route_changed(route); }); }
PngResult capture_window() { return with_tree([](Tree& t) { return t.capture_window(); }); }

// ---- handlers, gestures, menus, toolbars, scrolling ----

void add_handler(NodeId node, NodeHandlerRef handler) {
    with_tree_bare([&](Tree& t) { t.add_handler(node, std::move(handler)); });
}
void enable_gesture(NodeId node, GestureKind gesture) {
    with_tree([&](Tree& t) { t.enable_gesture(node, static_cast<std::uint8_t>(gesture)); });
}
void context_menu(NodeId node, const std::vector<MenuItem>& items) {
    with_tree_bare([&](Tree& t) { t.context_menu(node, items); });
}
// The function is held in a shared pointer to const, so the tree can keep and share it after this
// call returns.
void context_menu_fn(NodeId node, std::function<std::vector<MenuItem>()> function) {
    auto shared = std::make_shared<const std::function<std::vector<MenuItem>()>>(std::move(function));
    with_tree_bare([&](Tree& t) { t.context_menu_fn(node, std::move(shared)); });
}
// Always passes true as the third argument to Tree::scroll and returns its result.
bool scroll(NodeId node, const ScrollTarget& target) {
    return with_tree([&](Tree& t) { return t.scroll(node, target, true); });
}
void set_menu_bar(std::vector<MenuItem> items) {
    with_tree_bare([&](Tree& t) { t.set_menu_bar(std::move(items)); });
}
bool set_toolbar(NodeId node, std::vector<ToolbarOp> ops) {
    return with_tree_bare([&](Tree& t) { return t.set_toolbar(node, std::move(ops)); });
}
bool update_toolbar_item(NodeId node, const ToolbarItemChange& change) {
    return with_tree_bare([&](Tree& t) { return t.update_toolbar_item(node, change); });
}

}  // namespace kiv::core::tree

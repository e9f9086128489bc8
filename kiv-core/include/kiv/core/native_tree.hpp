/*
 * Declares NativeTree, the Tree implementation that owns one Backend and keeps every node in a
 * vector of slots addressed by NodeIds, with empty slots linked into a free list. Each TreeNode
 * holds its logical parent and children, its layout object and options, a measure cache and a
 * baseline cache keyed by cache_key values, and the frame and placed rectangles from arranging.
 * Side tables keyed by NodeId hold handlers, gestures, links, context menus and the list and
 * outline view records, whose cell maps are keyed by the native cell widget's pointer. Layout
 * state is carried by the per-node measure_dirty and needs_arrange flags and the tree-wide
 * layout_pending_ flag, which the invalidation and layout operations set and clear. Native views
 * that leave the tree are queued in pending_releases_ with their kind.
 */
#pragma once
// NativeTree: the piece tree of one UI thread. Nodes live in a versioned slot store;
// the tree keeps the logical node tree and the native widget tree of its backend in
// step, lays nodes out through their layout objects and forwards native requests.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kiv/core/backend.hpp"
#include "kiv/core/list/list.hpp"
#include "kiv/core/tree_driver.hpp"
#include "kiv/core/tree_ops.hpp"

namespace kiv::core {

// A root node together with the width and height recorded for it.
struct RootEntry {
    NodeId node;
    double width = 0;
    double height = 0;
};

// Hash of NodeId seeded with the thread's keys.
struct NodeIdHash {
    // Seed words mixed into each hash; a default-constructed hasher has both at 0.
    std::uint64_t k0 = 0, k1 = 0;
    std::size_t operator()(NodeId id) const noexcept;
};

// One cached measurement: the cache_key of the proposed width and height, and the size measured
// for that pair. Because keys are rounded tenths, proposals of 120.04 and 119.96 both give key
// 1200 and share an entry, while 120.06 gives 1201 and misses.
struct MeasureEntry {
    std::uint64_t width_key, height_key;
    double width, height;
};

// The state of one live node, stored inside a Slot of the tree.
struct TreeNode {
    // The rectangle from the last arrange; none until the node has been arranged.
    std::optional<Rect> frame;
    std::optional<Size> content_size;
    // Keys of the proposal the cached baseline belongs to; a lookup with other keys cannot reuse
    // baseline_state or baseline_value.
    std::uint64_t baseline_wkey = 0, baseline_hkey = 0;
    std::uint8_t baseline_state = 2;  // 2 empty, 0 cached "no baseline", 1 cached value
    double baseline_value = 0;
    std::optional<Transition> transition;
    std::vector<NodeId> children;
    // Searched by the width and height key pair; one entry per distinct proposal.
    std::vector<MeasureEntry> measure_cache;
    ContentSummary summary;
    std::optional<std::string> element_id;
    std::optional<std::string> stashed_id;
    Semantics semantics;
    std::string kind;
    // Null for a node that has no parent in the tree.
    NodeId parent = NodeId::null();
    LayoutRef layout;
    // The reactive owner passed to create_node.
    OwnerKey owner;
    // Empty for nodes created without a native view, such as layout-only nodes.
    NativeView native_view;
    LayoutOptions options;
    // Starts at 1 so a new node is measured on its first layout pass.
    std::uint8_t measure_dirty = 1;
    // Starts at 1 so a new node is arranged on its first layout pass.
    std::uint8_t needs_arrange = 1;
    std::uint8_t layout_boundary = 0;
    std::uint8_t tweaked = 0;
    // A secure text entry: its text never reaches the content summary.
    std::uint8_t secure = 0;
    // The rectangle last handed to the backend's placement, so the 0.25 skip compares
    // against what the widget really has and small moves cannot accumulate.
    std::optional<Rect> placed;
};

// Hash of a native cell widget's identity seeded with the thread's keys.
struct CellHash {
    // Seed words mixed into each hash; a default-constructed hasher has both at 0.
    std::uint64_t k0 = 0, k1 = 0;
    std::size_t operator()(const void* cell) const noexcept;
};

// One native cell widget of a list view.
struct ListCellRecord {
    std::optional<double> given_width;      // allotted by the native list
    std::optional<double> laid_out_width;   // the host was last laid out at it
    std::optional<double> measured_height;  // the host was last given it
    // The node that a row's content is built under for this cell.
    NodeId host;
    // The reactive owner of the row content; it is disposed when the cell's content is released.
    OwnerKey row_owner;
    RowBinding binding;
    std::uint8_t bound = 1;
    // Nonzero for a header cell, as passed to make_list_cell and list_bind_cell.
    std::uint8_t header = 0;
    std::uint8_t ids_suppressed = 0;
    // Holds one counted reference to the native cell widget while the record exists.
    NativeView cell;
};

// Everything the tree keeps for one list view node.
struct ListViewRecord {
    list::ListRecord list;  // source, row cache, native driver
    // Keyed by the widget pointer rather than by NativeView, so lookups compare widget identity;
    // each native cell has at most one record.
    std::unordered_map<const void*, ListCellRecord, CellHash> cells;
};

// One native cell widget of an outline view.
struct OutlineCellRecord {
    std::optional<double> given_width;
    std::optional<double> given_height;  // imposed by the native view: not measured
    std::optional<double> laid_out_width;
    std::optional<double> used_height;
    NodeId host;
    OwnerKey row_owner;
    RowBinding binding;
    NativeView cell;
};

// Everything the tree keeps for one outline view node, keyed the same way as ListViewRecord.
struct OutlineViewRecord {
    OutlineDriverRef driver;
    std::unordered_map<const void*, OutlineCellRecord, CellHash> cells;
};

// Cache key of one proposal dimension: absent → all ones; else round(v × 10) half away
// from zero, negative and NaN → 0, saturated to the unsigned 64-bit range.
std::uint64_t cache_key(std::optional<double> v) noexcept;

// Non-copyable: it owns the backend through a unique_ptr, and NodeIds index into this tree's own
// slot vector.
class NativeTree final : public Tree {
public:
    // Takes ownership of the backend; content_view and the width and height describe the initial
    // content area.
    NativeTree(std::unique_ptr<Backend> backend, NativeView content_view, double width, double height);
    ~NativeTree() override;
    NativeTree(const NativeTree&) = delete;
    NativeTree& operator=(const NativeTree&) = delete;

    // Dereferences backend_ without a check, so it requires the tree to hold a backend.
    Backend& backend() noexcept { return *backend_; }

    // ---- Tree operations ----
    NodeId create_node(std::string_view kind, Props props, LayoutRef layout, const LayoutOptions& options,
                       bool make_native_view, std::uint8_t layout_boundary, OwnerKey owner) override;
    // Adds child at the end of parent's child list.
    void append_child(NodeId parent, NodeId child) override;
    bool reparent(NodeId node, NodeId new_parent) override;
    // Takes a list of nodes rather than one so a caller can pass a whole set in a single call.
    void touch_native_views(const std::vector<NodeId>& nodes) override;
    void insert_child(NodeId parent, NodeId child, std::size_t index) override;
    void set_children(NodeId node, std::vector<NodeId> children) override;
    void remove(NodeId node) override;
    // Answers whether the id names a live node of this tree.
    bool contains(NodeId node) override;
    bool is_dark() override;
    bool reduce_motion() override;
    void set_color_scheme(std::uint8_t scheme) override;
    void set_badge(Badge badge) override;
    void add_handler(NodeId node, NodeHandlerRef handler) override;
    std::vector<NodeHandlerRef> handlers(NodeId node) override;
    std::optional<NodeId> native_host(NodeId node) override;
    std::vector<NodeId> wrapper_ancestors(NodeId node) override;
    std::optional<NodeId> route_event(NodeId node, std::uint8_t code) override;
    void set_link(NodeId inner, NodeId outer) override;
    void set_id(NodeId node, std::string id) override;
    std::vector<std::string> mounted_ids() override;
    void set_layout_flags(NodeId node, std::uint64_t packed) override;
    void copy_flag(NodeId node, NodeId source) override;
    void set_semantics(NodeId node, Semantics semantics) override;
    void announce(std::string text, std::uint8_t priority) override;
    void enable_gesture(NodeId node, std::uint8_t code) override;
    void focus(NodeId node, bool focused) override;
    void set_focusable(NodeId node, bool focusable) override;
    void set_state_flag(NodeId node, std::uint8_t flag) override;
    void set_selected_index(NodeId node, std::optional<std::int64_t> position) override;
    void set_value(NodeId node, std::string text, double number) override;
    void set_menu_bar(std::vector<MenuItem> items) override;
    void context_menu(NodeId node, std::vector<MenuItem> items) override;
    bool set_toolbar(NodeId node, std::vector<ToolbarOp> ops) override;
    bool update_toolbar_item(NodeId node, ToolbarItemChange change) override;
    bool scroll(NodeId node, const ScrollTarget& target, bool animate) override;
    bool scroll_reveal(NodeId node, bool animate) override;
    void update_props(NodeId node, Props props, bool relayout) override;
    void queue_draw(NodeId node, std::vector<CanvasCommand> commands) override;
    TickHandle add_tick_callback(NodeId node, TickCallback callback) override;
    void set_transition(NodeId node, const Transition& transition) override;
    void animate_opacity(NodeId node, double opacity) override;
    void animate_child(NodeId node, const MotionRecord& motion) override;
    void set_selectable(NodeId node, bool selectable) override;
    void set_secure(NodeId node, const EntryOptions& options) override;
    void set_cursor(NodeId node, Cursor cursor) override;
    void window_drag_region(NodeId node, std::uint8_t flag) override;
    void mark_tweaked(NodeId node) override;
    // Marks one node's layout as stale; layout_if_needed performs the actual pass.
    void invalidate_layout(NodeId node) override;
    void request_layout() override;
    void invalidate_all() override;
    // Runs a layout pass only when one is pending, so repeated calls with no changes in between do
    // little work.
    void layout_if_needed() override;
    // Changes the size available to the content area.
    void set_viewport_size(double width, double height) override;
    std::size_t child_count(NodeId node) override;
    std::optional<NodeId> first_child(NodeId node) override;
    std::optional<NodeId> parent(NodeId node) override;
    std::optional<std::string_view> kind(NodeId node) override;
    std::optional<std::string> element_id(NodeId node) override;
    std::optional<NativeView> native_view(NodeId node) override;
    std::optional<Rect> frame(NodeId node) override;
    std::optional<ContentSummary> content_summary(NodeId node) override;
    std::optional<Semantics> semantics(NodeId node) override;
    std::optional<NativeDescription> describe_native(NodeId node) override;
    std::vector<NodeSnapshot> node_snapshots() override;
    std::optional<NodeId> find_by_id(std::string_view id) override;
    bool toggle_split_pane(NodeId node) override;
    std::expected<void, std::string> on_after_paint(std::optional<NodeId> window, std::uint32_t request) override;
    PngResult capture_window() override;
    std::optional<FrameOffset> capture_frame_offset() override;
    PngResult capture_toplevel() override;
    void decode_image(std::uint64_t request, std::uint64_t key, std::vector<std::uint8_t> bytes) override;
    std::any widget_record(const NativeView& view) override;
    void encode_image(std::uint64_t request, std::uint64_t key, EncodeRequest encode) override;
    std::vector<std::uint8_t> supported_formats() override;
    void release_image(std::uint64_t key) override;
    void export_image(std::uint64_t request, Drawing drawing, Size pixels) override;
    void export_pdf(std::uint64_t request, std::vector<PdfPage> pages, PdfMetadata meta) override;
    SupportLevel support_33() override;
    std::vector<std::string> font_families() override;
    Size text_size(std::string_view text, const TextStyle& style, std::optional<double> wrap) override;
    NodeId root() override;
    OpenWindowResult open_window(const AppConfig& description, std::uint8_t flag) override;
    bool add_window_root(NodeId node, NativeView view, double width, double height) override;
    void destroy_root(NodeId node) override;
    void set_root_size(NodeId node, double width, double height) override;
    void set_window_size(NodeId node, double width, double height) override;
    void add_root(NodeId node, double width, double height) override;
    void remove_root(NodeId node) override;
    void close_dialog(NodeId node) override;
    void quit() override;
    void present_dialog(NodeId node) override;
    void set_title(NodeId node, std::string title) override;
    void set_window_state(NodeId node, WindowRequest request) override;
    void set_status_item(StatusItemDescription item) override;
    void set_progress(std::uint8_t state, double fraction) override;
    void hold_application(bool hold) override;
    std::optional<WindowFrame> window_frame(NodeId node) override;
    std::vector<MonitorInfo> monitors() override;
    PngResult capture_dialog(NodeId node) override;
    SupportLevel support(std::uint8_t code) override;
    void watch_overshoot(NodeId node, std::uint64_t target) override;
    void set_visible(NodeId node, bool visible) override;
    void show_alert(std::uint64_t dialog_id, DialogDescription dialog) override;
    void dismiss_alert(std::uint64_t dialog_id) override;
    void open_uri(std::string_view uri) override;
    void make_drag_source(NodeId node, DragPayloadProvider provider) override;
    void make_drop_target(NodeId node, DropTargetDescription description) override;
    void context_menu_fn(NodeId node, MenuFunction function) override;
    MenuFunction context_menu_source(NodeId node) override;
    void set_list_source(NodeId node, std::shared_ptr<ListSource> source) override;
    CellHost make_list_cell(NodeId node, const NativeView& cell, const NativeView& container, bool header) override;
    void list_bind_cell(NodeId node, const NativeView& cell, NodeId host, RowContent content, bool header) override;
    void list_layout_cell(NodeId node, const NativeView& cell) override;
    void set_row_width(NodeId node, const NativeView& cell, double width) override;
    double row_height(NodeId node, const NativeView& cell) override;
    std::vector<NativeView> measured_rows(NodeId node) override;
    void list_unbind_cell(NodeId node, const NativeView& cell) override;
    void list_release_cell(NodeId node, const NativeView& cell) override;
    void list_hide_cell_ids(NodeId node, const NativeView& cell) override;
    std::shared_ptr<ListSource> list_driver(NodeId node) override;
    void list_reload(NodeId node) override;
    void list_rows_command(NodeId node, std::vector<std::uint64_t> rows) override;
    void list_rows_changed(NodeId node) override;
    void list_set_position(NodeId node, std::uint64_t row) override;
    void list_positions_command(NodeId node, std::vector<std::uint64_t> rows) override;
    void list_option(NodeId node, std::uint8_t option) override;
    void set_outline_source(NodeId node, std::shared_ptr<OutlineDriver> driver) override;
    CellHost make_outline_cell(NodeId node, const NativeView& cell, const NativeView& container) override;
    void outline_bind_cell(NodeId node, const NativeView& cell, NodeId host, RowContent content) override;
    void outline_layout_cell(NodeId node, const NativeView& cell) override;
    void set_outline_row_width(NodeId node, const NativeView& cell, double width) override;
    void set_outline_row_size(NodeId node, const NativeView& cell, double width, double height) override;
    double outline_row_height(NodeId node, const NativeView& cell) override;
    void outline_unbind_cell(NodeId node, const NativeView& cell) override;
    void outline_reload(NodeId node) override;
    void outline_row_command(NodeId node, std::uint64_t key, std::uint8_t flag) override;
    void outline_data_command(NodeId node, std::vector<std::uint64_t> keys) override;
    void outline_item_command(NodeId node, std::uint64_t key) override;
    std::shared_ptr<OutlineDriver> outline_driver(NodeId node) override;

    // ---- Procedures shared with the layout pass, the list code and tests ----
    Size measure(NodeId node, const SizeProposal& proposal);
    // origin_x and origin_y give the offset the rectangle is relative to.
    void arrange(NodeId node, const Rect& rect, bool is_root, double origin_x, double origin_y);
    // Removes a node from the tree; free_subtree releases the slots under a node.
    void remove_node(NodeId node);
    void free_subtree(NodeId node);
    // stash_ids and restore_ids form a pair: the first moves element ids into stashed_id, the
    // second brings them back.
    void stash_ids(NodeId node);
    void restore_ids(NodeId node);
    // Clears cached measurements of a node.
    void invalidate_measures(NodeId node);

    // ---- Read-only views for tests, benchmarks and audits ----
    const TreeNode* node(NodeId id) const noexcept;
    // Counts every slot, free ones included; live_count gives only the occupied ones.
    std::size_t slot_count() const noexcept { return slots_.size(); }
    std::uint32_t live_count() const noexcept { return live_count_; }
    const std::vector<RootEntry>& roots() const noexcept { return roots_; }
    // True on a fresh tree, because layout_pending_ starts at 1.
    bool layout_pending() const noexcept { return layout_pending_ != 0; }
    std::size_t pending_release_count() const noexcept { return pending_releases_.size(); }
    std::uint64_t transition_count() const noexcept { return transitions_; }
    std::vector<std::uint8_t> gestures(NodeId node) const;
    std::optional<NodeId> link(NodeId inner) const;
    // Null when the list has no record for that cell widget.
    const ListCellRecord* list_cell(NodeId list, const NativeView& cell) const;
    const OutlineCellRecord* outline_cell(NodeId outline, const NativeView& cell) const;

private:
    // version tells apart successive occupants of the same slot; next_free links empty slots into
    // the free list that starts at free_head_.
    struct Slot {
        std::uint32_t version = 0;
        std::uint32_t next_free = 0;
        std::optional<TreeNode> node;
    };
    // A native view waiting to be released, with the kind of the node it came from.
    struct PendingRelease {
        std::string kind;
        NativeView view;
    };
    using MenuSource = std::variant<std::vector<MenuItem>, MenuFunction>;
    class Context;
    friend class Context;

    // Null when the id names no live node; node() is its read-only counterpart.
    TreeNode* get(NodeId id) noexcept;
    // Calls `visit` on every live node of the subtree under `top` (top included).
    template <class F>
    void for_each_in_subtree(NodeId top, F&& visit);
    // Puts a node into a slot, reusing a free one when available, and returns its id.
    NodeId store(TreeNode node);
    // Moves the node out of its slot and returns it.
    TreeNode take_slot(NodeId id);
    bool is_root(NodeId id) const noexcept;
    NodeId native_ancestor(NodeId id);
    // Appends to out instead of returning, so recursive calls fill one shared vector.
    void collect_native_frontier(NodeId id, std::vector<NodeId>& out);
    std::vector<NodeId> native_views_of(NodeId id);
    bool count_native_before(NodeId id, NodeId target, std::size_t& counter);
    // The position of node among the native views under ancestor, used to insert a native child at
    // the matching place.
    std::size_t native_index(NodeId ancestor, NodeId node);
    void insert_at(NodeId parent, NodeId child, std::size_t index);
    // Walks from the given node and marks the layout state that depends on it as stale.
    void invalidation_walk(NodeId from);
    std::optional<Transition> transition_in_force(NodeId id);
    std::optional<double> child_baseline(NodeId child, double width, double height);
    void apply_semantics(NodeId id);
    void register_menu_ids(const std::vector<MenuItem>& items);
    // A menu is stored either as a fixed item list or as a MenuFunction called when the menu is
    // needed.
    void store_menu(NodeId id, MenuSource source);
    std::optional<NodeId> menu_target(NodeId id);
    std::optional<NodeId> view_of_cell_host(NodeId host);
    void send_list_command(NodeId node, std::uint8_t command, std::vector<std::uint64_t> args);
    void send_outline_command(NodeId node, OutlineCommand command);
    // Creates the node a cell's row content is built under, inside the given container view.
    NodeId make_cell_host(const NativeView& container, LayoutRef layout);
    // Removes a cell's host with its content and disposes the row's owner once the
    // tree access has ended (the owner's cleanups may use the tree).
    void release_cell_content(NodeId host, OwnerKey row_owner);
    // The width a cell is laid out at, taken from the allotted width when one is given.
    double cell_width(NodeId view, std::optional<double> given);
    void list_cell_layout(NodeId node, const void* cell, double width);
    void outline_cell_layout(NodeId node, const void* cell, double width);
    // Lays out the rows of the list and outline views again.
    void relayout_rows();

    // The tree owns its backend; it is destroyed together with the tree.
    std::unique_ptr<Backend> backend_;
    std::vector<Slot> slots_;
    // Head of the free-slot list, linked through Slot::next_free.
    std::uint32_t free_head_ = 1;
    std::uint32_t live_count_ = 0;
    std::vector<RootEntry> roots_;
    std::vector<PendingRelease> pending_releases_;
    // Handlers live outside TreeNode so that handlers() can return a node's list without touching
    // the node's slot.
    std::unordered_map<NodeId, std::vector<NodeHandlerRef>, NodeIdHash> handlers_;
    std::unordered_map<NodeId, std::vector<std::uint8_t>, NodeIdHash> gestures_;
    std::unordered_map<NodeId, NodeId, NodeIdHash> links_;
    std::unordered_map<NodeId, ListViewRecord, NodeIdHash> list_views_;
    std::unordered_map<NodeId, OutlineViewRecord, NodeIdHash> outline_views_;
    std::unordered_map<NodeId, MenuSource, NodeIdHash> context_menus_;
    // An ordered set: mounted ids come back sorted, and an id that is mounted twice is stored
    // once.
    std::set<std::string> mounted_ids_;
    // Counter reported by transition_count.
    std::uint64_t transitions_ = 0;
    // Starts at 1 so the first layout_if_needed runs a full pass.
    std::uint8_t layout_pending_ = 1;
};

}  // namespace kiv::core

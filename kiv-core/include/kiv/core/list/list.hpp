#pragma once
// The row model of "kiv.list" nodes: the source that describes a list's rows, the row
// cache that maps rows to native positions across section headers, the node
// operations that reach a list's native view, the native driver's callbacks and event
// translation, and the guarded edits (reorder, delete, swipe).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/base/borrow_cell.hpp"
#include "kiv/core/element.hpp"
#include "kiv/core/event.hpp"
#include "kiv/core/native.hpp"
#include "kiv/core/node_id.hpp"

namespace kiv::core {

// One action a row offers at one edge. The list model reads only the label.
struct SwipeAction {
    std::string label;
    std::any data;
};

namespace swipe_edge {
inline constexpr std::uint8_t kLeading = 0;
inline constexpr std::uint8_t kTrailing = 1;
}  // namespace swipe_edge

// The rows of a list. An empty optional callable is absent; `move_row`, `delete_row`,
// `swipe` and `build_header` are called only when `reorder_guard`, `delete_guard`,
// `swipe_actions` and `section_key` are present.
struct ListSource {
    // Set: every row cell is this high. None: row cells are measured. (Header cells
    // are always measured.) The list model never reads it; the tree's cells do.
    std::optional<double> row_height;
    std::function<std::uint64_t()> row_count;
    std::function<std::uint64_t(std::uint64_t row)> row_key;
    // Builds a row's content under a cell host; called with the tree free.
    std::function<RowContent(std::uint64_t row, NodeId host)> build_row;
    // Answers the row a move may land on; negative refuses the move.
    std::function<std::int64_t(std::uint64_t from, std::uint64_t proposed)> reorder_guard;
    std::function<void(std::uint64_t from, std::uint64_t to)> move_row;
    // (allowed, token); the token is handed to delete_row unread.
    std::function<std::pair<bool, std::uint64_t>(std::uint64_t row)> delete_guard;
    std::function<void(std::uint64_t row, std::uint64_t token)> delete_row;
    std::function<std::vector<SwipeAction>(std::uint64_t row, std::uint8_t edge)> swipe_actions;
    std::function<void(std::uint64_t row, std::uint8_t edge, std::uint64_t action)> swipe;
    // Its presence makes the list sectioned.
    std::function<std::uint64_t(std::uint64_t row)> section_key;
    // Content of a section header under a cell host, given the section's first row.
    std::function<RowContent(std::uint64_t row, NodeId host)> build_header;
    bool reports_first_visible = false;
};
using ListSourceRef = std::shared_ptr<ListSource>;

// One native position of a sectioned list.
struct ListEntry {
    static constexpr std::uint64_t kHeader = 0;
    static constexpr std::uint64_t kRow = 1;
    std::uint64_t kind = kRow;
    // A row: its row index. A header: the row index of its section's first row.
    std::uint64_t value = 0;
    bool is_header() const noexcept { return kind == kHeader; }
    bool operator==(const ListEntry&) const = default;
};

struct SectionStart {
    std::uint64_t position = 0;  // native position of the header entry
    std::uint64_t identity = 0;
    bool operator==(const SectionStart&) const = default;
};

// The native rows of one section: positions first..last, `headers` headers before
// them (so row index = position − headers).
struct SectionRange {
    std::uint64_t first = 0, last = 0, headers = 0;
    bool operator==(const SectionRange&) const = default;
};

// Identity of the section opened for `key` when `occurrence` sections with that key
// were opened before it.
std::uint64_t section_identity(std::uint64_t key, std::uint64_t occurrence) noexcept;

// The row cache of one sectioned list node. Rebuilt lazily: every reader syncs first,
// and a rebuild happens only when the cache is dirty or the row count changed.
class ListState {
public:
    // A new, dirty cache, registered for `node`.
    static std::shared_ptr<ListState> create(NodeId node, ListSourceRef source);

    ListState(NodeId node, ListSourceRef source);
    ListState(const ListState&) = delete;
    ListState& operator=(const ListState&) = delete;

    void sync_rows();
    // Native position of a row, or none past the last row.
    std::optional<std::uint64_t> native_index(std::uint64_t row);
    // The section of the row entry at `position`; none for a header or no entry.
    std::optional<SectionRange> section_range(std::uint64_t position);
    // The entry at a native position, or none past the end (after a sync).
    std::optional<ListEntry> entry(std::uint64_t position);
    std::uint64_t entry_count();
    // Identity of the section whose header is at `position`, or none.
    std::optional<std::uint64_t> section_identity_at(std::uint64_t position);

    void mark_dirty() noexcept { dirty_ = 1; }
    bool dirty() const noexcept { return dirty_ != 0; }
    NodeId node() const noexcept { return node_; }
    const ListSourceRef& source() const noexcept { return source_; }

    // Copies of the cached lists, as they stand (no sync).
    std::vector<ListEntry> entries();
    std::vector<std::uint64_t> row_positions();
    std::vector<SectionStart> sections();

private:
    NodeId node_;
    ListSourceRef source_;
    BorrowCell<std::vector<ListEntry>> entries_;
    BorrowCell<std::vector<std::uint64_t>> row_positions_;
    BorrowCell<std::vector<SectionStart>> sections_;
    std::uint8_t dirty_ = 1;
    bool rebuilding_ = false;
};
using ListStateRef = std::shared_ptr<ListState>;

// A reorder answered by a piece whose rows are not a ListSource (the sidebar):
// the row the moved row landed on, or a refusal message.
using ReorderOverride =
    std::shared_ptr<const std::function<std::expected<std::uint64_t, std::string>(std::uint64_t, std::uint64_t)>>;

// The native list's callbacks. Every callback takes and answers native positions.
// Empty callables are absent.
struct NativeListDriver {
    std::function<std::uint64_t()> entry_count;
    std::function<std::uint64_t(std::uint64_t)> entry_key;
    // Builds or rebinds the content of the entry at a position in a cell.
    std::function<void(std::uint64_t, const NativeView&)> bind_cell;
    // The same for a cell that repeats an entry shown elsewhere (a pinned section
    // header): element ids inside it stay hidden, so lookups find the original.
    std::function<void(std::uint64_t, const NativeView&)> bind_pinned_cell;
    std::function<void(const NativeView&)> unbind_cell;
    std::function<void(const NativeView&)> release_cell;
    // The width the native list allotted to a cell; its content is laid out at it.
    std::function<void(const NativeView&, double)> set_cell_width;
    // The height of a cell's content, 0 when none is known.
    std::function<double(const NativeView&)> cell_height;
    std::function<void(std::uint64_t)> first_visible;
    std::function<bool(std::uint64_t)> is_header;
    std::function<std::int64_t(std::uint64_t, std::uint64_t)> drop_target;
    std::function<void(std::uint64_t, std::uint64_t)> commit_move;
    std::function<std::pair<bool, std::uint64_t>(std::uint64_t)> can_delete;
    std::function<void(std::uint64_t, std::uint64_t)> delete_entry;
    std::function<std::vector<SwipeAction>(std::uint64_t, std::uint8_t)> entry_swipe_actions;
    std::function<void(std::uint64_t, std::uint8_t, std::uint64_t)> press_swipe;
};

namespace list {

inline constexpr const char* kFirstVisibleEvent = "kiv-list-first-visible";

// ---- messages of the guarded edits ----
inline constexpr const char* kNoList = "no list at this node";
inline constexpr const char* kNotReorderable = "list is not reorderable";
inline constexpr const char* kNotDeletable = "list is not deletable";
inline constexpr const char* kNoSwipeActions = "list has no swipe actions";
inline constexpr const char* kRowOutOfBounds = "row index out of bounds";
inline constexpr const char* kReorderDenied = "reorder denied by the guard";
inline constexpr const char* kLeavesSection = "reorder would leave the row's section";
inline constexpr const char* kDeleteDenied = "delete denied by the guard";
inline constexpr const char* kNoSuchAction = "no such action in this row's offer";
// "the offer holds {}, expected {} — not pressed"
std::string label_mismatch(std::string_view offered, std::string_view expected);

// ---- registry of row caches (per thread, weak) ----
void register_state(NodeId node, const ListStateRef& state);
ListStateRef find_state(NodeId node);
// Drops every registration and reorder override of this thread. Installing a new tree
// calls it: node ids start again there, and no node of the old tree exists any more.
void forget_all_nodes();

// ---- node operations (each one tree access with its tail) ----
void set_source(NodeId node, ListSource source);
void refresh_native(NodeId node);
void rows_changed(NodeId node);
void set_row_index(NodeId node, std::uint64_t row);
void apply_driver_op(NodeId node, std::vector<std::uint64_t> rows);
void set_native_option(NodeId node, std::uint8_t option);

// ---- native driver ----
NativeListDriver make_native_driver(NodeId node, ListSourceRef source, ListStateRef state);
// The event to queue, with native positions rewritten into row indexes, or none when
// it names no row and must be dropped.
std::optional<BackendEvent> translate_event(NodeId node, BackendEvent event);
// Installs translate_event as the tree's event-translation service on this thread.
void install_event_translation();
std::int64_t reorder_target(const ListSource& source, const ListStateRef& state, std::uint64_t from, std::uint64_t to);
void reorder_commit(const ListSource& source, const ListStateRef& state, std::uint64_t from, std::uint64_t to);

// ---- guarded edits ----
ReorderOverride register_handlers(NodeId node, ReorderOverride handler);
ReorderOverride find_reorder_override(NodeId node);
std::expected<std::uint64_t, std::string> reorder_row(NodeId node, std::uint64_t from, std::uint64_t to);
std::expected<void, std::string> delete_row(NodeId node, std::uint64_t row);
std::expected<std::string, std::string> swipe_row(NodeId node, std::uint64_t row, std::uint8_t edge,
                                                  std::uint64_t action, std::optional<std::string_view> expected);

}  // namespace list
}  // namespace kiv::core

namespace kiv::core::list {

// ---- for Tree implementations ----
// What a tree keeps for a list node once a source is installed.
struct ListRecord {
    ListSourceRef source;
    ListStateRef state;  // only for a sectioned source
    NativeListDriver driver;
};
// Creates the row cache (sectioned sources) and the native driver for `node`.
ListRecord make_record(NodeId node, ListSourceRef source);
// The native position to send for one row: clamped to the last row, mapped through
// the row cache when there is one (kept when unmapped); none while there are no rows.
std::optional<std::uint64_t> position_for_row(const ListRecord& record, std::uint64_t row);
// Native positions of a set of rows; rows without a position are left out.
std::vector<std::uint64_t> positions_for_rows(const ListRecord& record, std::vector<std::uint64_t> rows);

}  // namespace kiv::core::list

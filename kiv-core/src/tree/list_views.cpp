// List views in the tree: the record kept per "kiv.list" node, one cell record per
// native cell widget, the detached cell hosts under which rows are built, row-height
// measuring and feedback, and the commands sent to the native list.
#include <cmath>

#include "kiv/core/layout.hpp"
#include "kiv/core/native_tree.hpp"
#include "kiv/core/tree.hpp"
#include "reactive_link.hpp"
#include "tree/cells.hpp"

namespace kiv::core {

namespace detail {

void defer_dispose(OwnerKey owner) {
    // A key with version 0 names no owner. The root owner is the one NativeTree gives to every
    // window root, so it is never disposed from here.
    if (owner.version == 0 || owner == root_owner()) return;
    tree::defer([owner] { dispose_owner(owner); });
}

}  // namespace detail

namespace {

// Row cells of a list with a native view sit inside 8-point margins above and below
// and 12 at the sides and are never lower than 44; header cells keep only the side
// margins; a list without a native view gives its cells no insets at all.
LayoutRef cell_layout_for(bool list_has_view, bool header) {
    if (!list_has_view) return std::make_shared<ListCellLayout>(Insets{}, 0.0);
    if (header) return std::make_shared<ListCellLayout>(Insets{0, 12, 0, 12}, 0.0);
    return std::make_shared<ListCellLayout>(Insets{8, 12, 8, 12}, 44.0);
}

}  // namespace

// Mixes the cell address with this map's two keys through xor, add and two shift-multiply rounds.
// Each map takes its keys from next_hash_keys, whose first key moves on by one per call, so two
// maps hash the same cell pointer differently.
std::size_t CellHash::operator()(const void* cell) const noexcept {
    std::uint64_t x = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(cell)) ^ k0;
    x += 0x9E3779B97F4A7C15ull + k1;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::size_t>(x ^ (x >> 31));
}

// ---------------------------------------------------------------------------
// Cell hosts, shared with outlines.

NodeId NativeTree::make_cell_host(const NativeView& container, LayoutRef layout) {
    // The host gets its own reactive owner and no parent, so it hangs under no root; layout
    // reaches it only through list_cell_layout and relayout_rows. As a layout boundary it stops
    // measure invalidation from its content at itself. It starts out needing measure and arrange,
    // so its first layout does the full work.
    TreeNode host;
    host.kind = "kiv.list_cell";
    host.native_view = container;
    host.owner = detail::new_owner();
    host.layout = std::move(layout);
    host.layout_boundary = 1;
    host.measure_dirty = 1;
    host.needs_arrange = 1;
    return store(std::move(host));
}

void NativeTree::release_cell_content(NodeId host, OwnerKey row_owner) {
    // The row owner is disposed whether or not the host itself is removed.
    detail::defer_dispose(row_owner);
    // Only a detached cell host is removed: a caller-supplied id naming any other node
    // must not take that node down.
    const TreeNode* n = get(host);
    if (n && n->kind == "kiv.list_cell" && n->parent == NodeId::null() && !is_root(host)) remove_node(host);
}

double NativeTree::cell_width(NodeId view, std::optional<double> given) {
    // Width falls back in order: the given width, the list's current frame width, the first root's
    // width, then 0 when there are no roots.
    if (given) return *given;
    if (const TreeNode* n = get(view); n && n->frame) return n->frame->width;
    return roots_.empty() ? 0.0 : roots_.front().width;
}

const ListCellRecord* NativeTree::list_cell(NodeId list, const NativeView& cell) const {
    // The returned pointer refers into the cell map. It stays valid only until a cell is added to
    // or removed from that list.
    auto it = list_views_.find(list);
    if (it == list_views_.end()) return nullptr;
    auto c = it->second.cells.find(cell.get());
    return c == it->second.cells.end() ? nullptr : &c->second;
}

// ---------------------------------------------------------------------------
// Source.

void NativeTree::set_list_source(NodeId node, std::shared_ptr<ListSource> source) {
    TreeNode* n = get(node);
    // An unknown node or a null source changes nothing.
    if (!n || !source) return;
    list::ListRecord record = list::make_record(node, std::move(source));
    // The driver is copied out before the record is moved into the map.
    auto driver = std::make_shared<const NativeListDriver>(record.driver);
    // A replaced record's cells are released with it: their hosts would otherwise
    // stay in the store with no record to reach them.
    if (auto old = list_views_.find(node); old != list_views_.end()) {
        ListViewRecord previous = std::move(old->second);
        list_views_.erase(old);
        for (auto& [key, cell] : previous.cells) release_cell_content(cell.host, cell.row_owner);
    }
    // Each new record gets a cell map with fresh hash keys.
    list_views_[node] = ListViewRecord{std::move(record), new_cell_map<ListCellRecord>()};
    // The node is looked up again after the old cells are released, rather than reusing the
    // earlier pointer. The backend is told only when the list has a native view.
    if (TreeNode* again = get(node); again && again->native_view) {
        NativeView view = again->native_view;
        backend_->set_list_driver(view, std::move(driver));
    }
}

std::shared_ptr<ListSource> NativeTree::list_driver(NodeId node) {
    // Despite the name, this returns the list's source, or null when the node has no list record.
    auto it = list_views_.find(node);
    return it == list_views_.end() ? nullptr : it->second.list.source;
}

// ---------------------------------------------------------------------------
// Cells.

CellHost NativeTree::make_list_cell(NodeId node, const NativeView& cell, const NativeView& container, bool header) {
    // A cell widget that already has a record is reused. If it changes between header and row, its
    // record is released and it falls through to a fresh host.
    if (auto it = list_views_.find(node); it != list_views_.end()) {
        auto& cells = it->second.cells;
        if (auto c = cells.find(cell.get()); c != cells.end() && (c->second.header != 0) != header) {
            // A header cell reused for a row (or the reverse) needs other insets and
            // other content: start afresh.
            ListCellRecord old = std::move(c->second);
            cells.erase(c);
            release_cell_content(old.host, old.row_owner);
        }
        // Only a surviving record, one whose kind matched, is found here. Rebinding marks it bound
        // and restores the ids stashed at unbind, unless they were hidden deliberately. It then
        // hands back its binding and host for reuse.
        if (auto again = list_views_.find(node); again != list_views_.end()) {
            if (auto c = again->second.cells.find(cell.get()); c != again->second.cells.end()) {
                ListCellRecord& rec = c->second;
                rec.bound = 1;
                if (!rec.ids_suppressed) restore_ids(rec.host);
                return CellHost{rec.binding, rec.host};
            }
        }
    }
    // A fresh host carries no binding. Its insets follow whether the list has a native view and
    // whether the cell is a header.
    const TreeNode* list = get(node);
    const bool has_view = list && list->native_view;
    return CellHost{std::nullopt, make_cell_host(container, cell_layout_for(has_view, header))};
}

void NativeTree::list_bind_cell(NodeId node, const NativeView& cell, NodeId host, RowContent content, bool header) {
    auto it = list_views_.find(node);
    if (it == list_views_.end()) {
        // Nothing will ever reach this host again: release it now.
        release_cell_content(host, content.owner);
        return;
    }
    auto& cells = it->second.cells;
    // When the same widget is rebound to a different host, the old host is released with its
    // owner. With the same host and a new row owner, only the old owner is disposed; with the same
    // host and owner, nothing is released.
    if (auto old = cells.find(cell.get()); old != cells.end()) {
        ListCellRecord previous = std::move(old->second);
        cells.erase(old);
        if (previous.host != host) release_cell_content(previous.host, previous.row_owner);
        else if (previous.row_owner != content.owner) detail::defer_dispose(previous.row_owner);
    }
    // Releasing the old host frees its subtree, which may contain nested lists whose records
    // free_subtree erases from list_views_. The list is therefore found again before inserting.
    auto again = list_views_.find(node);
    if (again == list_views_.end()) {
        release_cell_content(host, content.owner);
        return;
    }
    ListCellRecord rec;
    rec.host = host;
    rec.row_owner = content.owner;
    rec.binding = std::move(content.binding);
    rec.bound = 1;
    rec.header = header ? 1 : 0;
    rec.cell = cell;
    // Any old record for this widget was erased above, so emplace inserts the new one.
    again->second.cells.emplace(cell.get(), std::move(rec));
}

void NativeTree::list_cell_layout(NodeId node, const void* key, double width) {
    // Lays out one bound cell at a given width. Header cells, and lists without a fixed
    // row_height, are measured with the width set and the height open; otherwise the fixed height
    // is used as is. A new width first clears the host's measure caches.
    auto find = [&]() -> ListCellRecord* {
        auto it = list_views_.find(node);
        if (it == list_views_.end()) return nullptr;
        auto c = it->second.cells.find(key);
        return c == it->second.cells.end() ? nullptr : &c->second;
    };
    ListCellRecord* rec = find();
    if (!rec || !rec->bound) return;
    const NodeId host = rec->host;
    // rec was found in this list's record, so this lookup cannot miss.
    const ListSourceRef source = list_views_.find(node)->second.list.source;
    const bool measured = rec->header || !source->row_height;
    if (!rec->laid_out_width || *rec->laid_out_width != width) {
        invalidate_measures(host);
        rec->laid_out_width = width;
    }
    double height = measured ? measure(host, SizeProposal{width, std::nullopt}).height : *source->row_height;
    // Measuring runs layout objects, which may reach other lists; look the record up again.
    rec = find();
    if (!rec) return;
    const std::optional<double> before = rec->measured_height;
    rec->measured_height = height;
    // The native list hears of a height change only when an earlier height exists and differs by
    // more than 0.25. Going from 44 to 44.2 stays silent, 44 to 60 is reported, and a first
    // measurement never is.
    if (before && std::abs(*before - height) > 0.25) {
        if (const TreeNode* list = get(node); list && list->native_view) {
            NativeView view = list->native_view;
            NativeView cell = rec->cell;
            backend_->list_cell_resized(view, cell, height);
        }
    }
    // The native list places the cell widget itself: the host is a root of its own.
    arrange(host, Rect{0, 0, width, height}, true, 0, 0);
    // Once arranged, the host no longer counts as measure-dirty.
    if (TreeNode* h = get(host)) h->measure_dirty = 0;
}

void NativeTree::list_layout_cell(NodeId node, const NativeView& cell) {
    const ListCellRecord* rec = list_cell(node, cell);
    if (!rec) return;
    // Uses the width set by set_row_width when there is one, otherwise cell_width's fallbacks.
    list_cell_layout(node, cell.get(), cell_width(node, rec->given_width));
}

void NativeTree::set_row_width(NodeId node, const NativeView& cell, double width) {
    auto it = list_views_.find(node);
    if (it == list_views_.end()) return;
    auto c = it->second.cells.find(cell.get());
    if (c == it->second.cells.end()) return;
    // The width is kept so that later relayouts, from relayout_rows or a change in list width, use
    // it too.
    c->second.given_width = width;
    list_cell_layout(node, cell.get(), width);
}

double NativeTree::row_height(NodeId node, const NativeView& cell) {
    const ListCellRecord* rec = list_cell(node, cell);
    // Unknown, unbound or not yet measured cells report height 0.
    if (!rec || !rec->bound) return 0;
    return rec->measured_height.value_or(0);
}

std::vector<NativeView> NativeTree::measured_rows(NodeId node) {
    std::vector<NativeView> out;
    auto it = list_views_.find(node);
    if (it == list_views_.end()) return out;
    // Only bound cells are listed; arrange lays these out again when the list's width changes.
    for (auto& [key, cell] : it->second.cells)
        if (cell.bound) out.push_back(cell.cell);
    return out;
}

void NativeTree::list_unbind_cell(NodeId node, const NativeView& cell) {
    auto it = list_views_.find(node);
    if (it == list_views_.end()) return;
    auto c = it->second.cells.find(cell.get());
    if (c == it->second.cells.end()) return;
    c->second.bound = 0;
    // With the height cleared, the first layout after rebinding has no earlier height to compare
    // and sends no resize.
    c->second.measured_height.reset();
    // Content that scrolled away must not be found by its ids.
    stash_ids(c->second.host);
}

void NativeTree::list_hide_cell_ids(NodeId node, const NativeView& cell) {
    auto it = list_views_.find(node);
    if (it == list_views_.end()) return;
    auto c = it->second.cells.find(cell.get());
    if (c == it->second.cells.end()) return;
    // The flag keeps make_list_cell from restoring these ids when the widget is bound again.
    c->second.ids_suppressed = 1;
    stash_ids(c->second.host);
}

void NativeTree::list_release_cell(NodeId node, const NativeView& cell) {
    auto it = list_views_.find(node);
    if (it == list_views_.end()) return;
    auto c = it->second.cells.find(cell.get());
    if (c == it->second.cells.end()) return;
    // The record leaves the map before the release, so nothing can reach the host through it.
    ListCellRecord rec = std::move(c->second);
    it->second.cells.erase(c);
    release_cell_content(rec.host, rec.row_owner);
}

// ---------------------------------------------------------------------------
// Commands.

void NativeTree::send_list_command(NodeId node, std::uint8_t command, std::vector<std::uint64_t> args) {
    TreeNode* n = get(node);
    // Commands go only to lists with a native view; otherwise they are dropped.
    if (!n || !n->native_view) return;
    NativeView view = n->native_view;
    backend_->list_command(view, command, args);
}

void NativeTree::list_reload(NodeId node) {
    // When list state exists, it is marked dirty before command 0 is sent.
    if (auto it = list_views_.find(node); it != list_views_.end() && it->second.list.state)
        it->second.list.state->mark_dirty();
    send_list_command(node, 0, {});
}

void NativeTree::list_rows_command(NodeId node, std::vector<std::uint64_t> rows) {
    auto it = list_views_.find(node);
    // A list with state reloads as a whole instead of receiving the row list.
    if (it != list_views_.end() && it->second.list.state) {
        list_reload(node);
        return;
    }
    send_list_command(node, 1, std::move(rows));
}

void NativeTree::list_rows_changed(NodeId node) {
    auto it = list_views_.find(node);
    if (it == list_views_.end()) return;
    const ListSourceRef source = it->second.list.source;
    // Nothing is sent when the source has no row_count callable or it reports zero rows.
    if (!source->row_count || source->row_count() == 0) return;
    send_list_command(node, 3, {});
}

void NativeTree::list_set_position(NodeId node, std::uint64_t row) {
    auto it = list_views_.find(node);
    if (it == list_views_.end()) return;
    // A copy: the source's callables run while the record map may change.
    const list::ListRecord record = it->second.list;
    // No command is sent when position_for_row finds no position for the row.
    if (auto p = list::position_for_row(record, row)) send_list_command(node, 4, {*p});
}

void NativeTree::list_positions_command(NodeId node, std::vector<std::uint64_t> rows) {
    auto it = list_views_.find(node);
    if (it == list_views_.end()) return;
    // Uses a copy of the record, as list_set_position does; rows are mapped to positions before
    // sending.
    const list::ListRecord record = it->second.list;
    send_list_command(node, 5, list::positions_for_rows(record, std::move(rows)));
}

// The option is sent as the only argument of command 6.
void NativeTree::list_option(NodeId node, std::uint8_t option) { send_list_command(node, 6, {option}); }

// ---------------------------------------------------------------------------
// Row housekeeping of the layout pass: hosts are under no root, so content that
// changed inside a cell is measured and placed here.

void NativeTree::relayout_rows() {
    // Keys are collected before any cell is laid out, because laying out measures, and measuring
    // may change the record maps. Each key is then looked up again and skipped if its list or cell
    // has gone. Outline cells are taken whenever their host needs arranging; list cells only while
    // bound.
    auto needs_arrange = [&](NodeId host) {
        const TreeNode* h = get(host);
        return h && h->needs_arrange;
    };
    std::vector<std::pair<NodeId, const void*>> outlines, lists;
    for (auto& [node, view] : outline_views_)
        for (auto& [key, cell] : view.cells)
            if (needs_arrange(cell.host)) outlines.emplace_back(node, key);
    for (auto& [node, view] : list_views_)
        for (auto& [key, cell] : view.cells)
            if (cell.bound && needs_arrange(cell.host)) lists.emplace_back(node, key);
    for (auto& [node, key] : outlines) {
        auto it = outline_views_.find(node);
        if (it == outline_views_.end()) continue;
        auto c = it->second.cells.find(key);
        if (c == it->second.cells.end()) continue;
        outline_cell_layout(node, key, cell_width(node, c->second.given_width));
    }
    for (auto& [node, key] : lists) {
        auto it = list_views_.find(node);
        if (it == list_views_.end()) continue;
        auto c = it->second.cells.find(key);
        if (c == it->second.cells.end()) continue;
        list_cell_layout(node, key, cell_width(node, c->second.given_width));
    }
}

}  // namespace kiv::core

// ---------------------------------------------------------------------------
// Access functions.

namespace kiv::core::tree {

std::optional<CellHost> make_list_cell(NodeId node, const NativeView& cell, const NativeView& container, bool header) {
    return try_with_tree([&](Tree& t) { return t.make_list_cell(node, cell, container, header); });
}

void set_row_width(NodeId node, const NativeView& cell, double width) {
    try_with_tree([&](Tree& t) { t.set_row_width(node, cell, width); });
}

std::optional<double> row_height(NodeId node, const NativeView& cell) {
    return try_with_tree([&](Tree& t) { return t.row_height(node, cell); });
}

void list_unbind_cell(NodeId node, const NativeView& cell) {
    try_with_tree([&](Tree& t) { t.list_unbind_cell(node, cell); });
}

void list_release_cell(NodeId node, const NativeView& cell) {
    try_with_tree([&](Tree& t) { t.list_release_cell(node, cell); });
}

void list_bind_cell(NodeId node, const NativeView& cell, NodeId host, RowContent content, bool header) {
    // Binding goes through with_tree, unlike the try_with_tree calls around it.
    with_tree([&](Tree& t) { t.list_bind_cell(node, cell, host, std::move(content), header); });
}

void list_layout_cell(NodeId node, const NativeView& cell, bool hide_ids) {
    with_tree([&](Tree& t) {
        t.list_layout_cell(node, cell);
        // Ids are hidden after the layout, within the same tree access.
        if (hide_ids) t.list_hide_cell_ids(node, cell);
    });
}

}  // namespace kiv::core::tree

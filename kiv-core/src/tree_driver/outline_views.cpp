// Outline views in the tree: the record kept per "kiv.tree" node, one cell record per
// native cell widget, cell hosts and their layout, and the commands sent to the
// native outline.
#include "kiv/core/layout.hpp"
#include "kiv/core/native_tree.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/core/tree_driver.hpp"
#include "reactive_link.hpp"
#include "tree/cells.hpp"

namespace kiv::core {

// Finds the cell's record by the native view's pointer, inside the given outline's map; returns
// null when either the outline or the cell is unknown.
const OutlineCellRecord* NativeTree::outline_cell(NodeId outline, const NativeView& cell) const {
    auto it = outline_views_.find(outline);
    if (it == outline_views_.end()) return nullptr;
    auto c = it->second.cells.find(cell.get());
    return c == it->second.cells.end() ? nullptr : &c->second;
}

void NativeTree::set_outline_source(NodeId node, std::shared_ptr<OutlineDriver> driver) {
    if (!get(node) || !driver) return;
    // Replacing a source drops every cell record of the old one, releasing each host's content
    // after the record is taken out of the map.
    if (auto old = outline_views_.find(node); old != outline_views_.end()) {
        OutlineViewRecord previous = std::move(old->second);
        outline_views_.erase(old);
        for (auto& [key, cell] : previous.cells) release_cell_content(cell.host, cell.row_owner);
    }
    outline_views_[node] = OutlineViewRecord{driver, new_cell_map<OutlineCellRecord>()};
    // The handlers capture the node and the driver, and reach the backend only if the node already
    // has a native view.
    auto handlers = std::make_shared<const OutlineNativeHandlers>(tree_driver::native_handlers(node, driver));
    if (TreeNode* n = get(node); n && n->native_view) {
        NativeView view = n->native_view;
        backend_->set_outline_driver(view, std::move(handlers));
    }
}

std::shared_ptr<OutlineDriver> NativeTree::outline_driver(NodeId node) {
    auto it = outline_views_.find(node);
    return it == outline_views_.end() ? nullptr : it->second.driver;
}

// A cell widget that is already bound keeps its host: the ids stashed at unbind are restored and
// the stored binding is returned, so the caller rebinds instead of building. A new cell gets a
// fresh host with a centring layout and no binding.
CellHost NativeTree::make_outline_cell(NodeId node, const NativeView& cell, const NativeView& container) {
    if (auto it = outline_views_.find(node); it != outline_views_.end()) {
        if (auto c = it->second.cells.find(cell.get()); c != it->second.cells.end()) {
            restore_ids(c->second.host);
            return CellHost{c->second.binding, c->second.host};
        }
    }
    return CellHost{std::nullopt, make_cell_host(container, std::make_shared<CellCentreLayout>())};
}

void NativeTree::outline_bind_cell(NodeId node, const NativeView& cell, NodeId host, RowContent content) {
    auto it = outline_views_.find(node);
    // If the outline has no record any more, the freshly built content has nowhere to live and is
    // released at once.
    if (it == outline_views_.end()) {
        release_cell_content(host, content.owner);
        return;
    }
    auto& cells = it->second.cells;
    if (auto old = cells.find(cell.get()); old != cells.end()) {
        OutlineCellRecord previous = std::move(old->second);
        cells.erase(old);
        // A different host releases all the old content. With the same host and a new owner, only
        // the old owner is disposed, deferred, and the host is kept.
        if (previous.host != host) release_cell_content(previous.host, previous.row_owner);
        else if (previous.row_owner != content.owner) detail::defer_dispose(previous.row_owner);
    }
    // Looked up again rather than reusing `it`. If the record is gone after the release calls
    // above, the new content is released instead of being stored.
    auto again = outline_views_.find(node);
    if (again == outline_views_.end()) {
        release_cell_content(host, content.owner);
        return;
    }
    OutlineCellRecord rec;
    rec.host = host;
    rec.row_owner = content.owner;
    rec.binding = std::move(content.binding);
    rec.cell = cell;
    again->second.cells.emplace(cell.get(), std::move(rec));
}

// Lays out one cell's host at the given width. Height comes first from the height the native side
// gave, then from the driver's fixed row_height, then from measuring the host at that width with
// open height. For example, with no given height and row_height 44, the row is 44 tall whatever
// its content.
void NativeTree::outline_cell_layout(NodeId node, const void* key, double width) {
    auto find = [&]() -> OutlineCellRecord* {
        auto it = outline_views_.find(node);
        if (it == outline_views_.end()) return nullptr;
        auto c = it->second.cells.find(key);
        return c == it->second.cells.end() ? nullptr : &c->second;
    };
    OutlineCellRecord* rec = find();
    if (!rec) return;
    const NodeId host = rec->host;
    const OutlineDriverRef driver = outline_views_.find(node)->second.driver;
    // Measures are invalidated only when the width changes, so repeated calls at the same width
    // reuse the cached measure.
    if (!rec->laid_out_width || *rec->laid_out_width != width) {
        invalidate_measures(host);
        rec->laid_out_width = width;
    }
    double height;
    if (rec->given_height) height = *rec->given_height;
    else if (driver->row_height) height = *driver->row_height;
    else height = measure(host, SizeProposal{width, std::nullopt}).height;
    // The record is found again after measuring instead of trusting the earlier pointer; if it is
    // gone, nothing is stored or arranged.
    rec = find();
    if (!rec) return;
    // The native view reads heights back through its height callback.
    rec->used_height = height;
    arrange(host, Rect{0, 0, width, height}, true, 0, 0);
    // The host was just arranged at its final size, so its measure-dirty flag is cleared.
    if (TreeNode* h = get(host)) h->measure_dirty = 0;
}

void NativeTree::outline_layout_cell(NodeId node, const NativeView& cell) {
    const OutlineCellRecord* rec = outline_cell(node, cell);
    if (!rec) return;
    // Uses the width that cell_width derives from the last width the native side gave, which may
    // be unset.
    outline_cell_layout(node, cell.get(), cell_width(node, rec->given_width));
}

void NativeTree::set_outline_row_width(NodeId node, const NativeView& cell, double width) {
    auto it = outline_views_.find(node);
    if (it == outline_views_.end()) return;
    auto c = it->second.cells.find(cell.get());
    if (c == it->second.cells.end()) return;
    // The width is stored so that later outline_layout_cell calls reuse it.
    c->second.given_width = width;
    outline_cell_layout(node, cell.get(), width);
}

void NativeTree::set_outline_row_size(NodeId node, const NativeView& cell, double width, double height) {
    auto it = outline_views_.find(node);
    if (it == outline_views_.end()) return;
    auto c = it->second.cells.find(cell.get());
    if (c == it->second.cells.end()) return;
    OutlineCellRecord& rec = c->second;
    // A changed height invalidates even at an unchanged width, because outline_cell_layout
    // invalidates only on a width change.
    if (!(rec.given_height && *rec.given_height == height)) invalidate_measures(rec.host);
    rec.given_height = height;
    rec.given_width = width;
    outline_cell_layout(node, cell.get(), width);
}

double NativeTree::outline_row_height(NodeId node, const NativeView& cell) {
    const OutlineCellRecord* rec = outline_cell(node, cell);
    // Gives 0 for an unknown cell or for one never laid out.
    return rec ? rec->used_height.value_or(0) : 0;
}

void NativeTree::outline_unbind_cell(NodeId node, const NativeView& cell) {
    // Only the ids are stashed. The record and its content stay, so make_outline_cell can restore
    // them when the widget is reused.
    if (const OutlineCellRecord* rec = outline_cell(node, cell)) stash_ids(rec->host);
}

void NativeTree::send_outline_command(NodeId node, OutlineCommand command) {
    TreeNode* n = get(node);
    // A command for an outline with no native view is dropped, not queued.
    if (!n || !n->native_view) return;
    NativeView view = n->native_view;
    backend_->outline_command(view, command);
}

void NativeTree::outline_reload(NodeId node) { send_outline_command(node, OutlineCommand{OutlineCommand::Reload{}}); }

void NativeTree::outline_row_command(NodeId node, std::uint64_t key, std::uint8_t flag) {
    send_outline_command(node, OutlineCommand{OutlineCommand::Row{key, flag}});
}

void NativeTree::outline_data_command(NodeId node, std::vector<std::uint64_t> keys) {
    send_outline_command(node, OutlineCommand{OutlineCommand::Data{std::move(keys)}});
}

void NativeTree::outline_item_command(NodeId node, std::uint64_t key) {
    send_outline_command(node, OutlineCommand{OutlineCommand::Item{key}});
}

}  // namespace kiv::core

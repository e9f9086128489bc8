/*
 * Connects a list node's row source to the native list view. A `ListRecord` pairs the source with
 * an optional row cache, which exists only when the source groups rows into sections, and with a
 * `NativeListDriver` of closures the native side calls. With a cache, native positions count
 * header entries and source rows do not, so every path converts between the two: the driver and
 * `translate_event` map positions to rows, while `position_for_row` and `positions_for_rows` map
 * rows to positions. The guarded edits (`reorder_row`, `delete_row`, `swipe_row`) check the
 * source's guards and bounds before changing anything and report refusals as error strings.
 * Changes go through the tree via `tree::with_tree`.
 */
#include "kiv/core/list/list.hpp"

#include <algorithm>
#include <limits>

#include "kiv/core/tree.hpp"
#include "reactive_link.hpp"

namespace kiv::core::list {

// Produces text of the form "the offer holds X, expected Y — not pressed", used when the label of
// a swipe action differs from the one the caller expected.
std::string label_mismatch(std::string_view offered, std::string_view expected) {
    std::string out = "the offer holds ";
    out += offered;
    out += ", expected ";
    out += expected;
    out += " \u2014 not pressed";
    return out;
}

// ---------------------------------------------------------------------------
// Tree-side helpers.

ListRecord make_record(NodeId node, ListSourceRef source) {
    ListRecord record;
    record.source = std::move(source);
    // A row cache is built only for sectioned sources, that is, those with `section_key`. The
    // driver receives the same source and cache, so both see one mapping.
    if (record.source->section_key) record.state = ListState::create(node, record.source);
    record.driver = make_native_driver(node, record.source, record.state);
    return record;
}

std::optional<std::uint64_t> position_for_row(const ListRecord& record, std::uint64_t row) {
    // With no rows there is no position, and any larger row is clamped to the last one: with 5
    // rows, row 9 becomes row 4. A row the cache cannot map keeps its own number.
    const std::uint64_t n = record.source->row_count ? record.source->row_count() : 0;
    if (n == 0) return std::nullopt;
    row = std::min(row, n - 1);
    if (record.state) return record.state->native_index(row).value_or(row);
    return row;
}

std::vector<std::uint64_t> positions_for_rows(const ListRecord& record, std::vector<std::uint64_t> rows) {
    // Without a cache, rows already are positions. With one, rows the cache cannot map are
    // dropped, so the result may be shorter than the input.
    if (!record.state) return rows;
    std::vector<std::uint64_t> out;
    out.reserve(rows.size());
    for (std::uint64_t r : rows)
        if (auto p = record.state->native_index(r)) out.push_back(*p);
    return out;
}

// ---------------------------------------------------------------------------
// Node operations.

void set_source(NodeId node, ListSource source) {
    auto shared = std::make_shared<ListSource>(std::move(source));
    tree::with_tree([&](Tree& t) { t.set_list_source(node, shared); });
}
void refresh_native(NodeId node) {
    tree::with_tree([&](Tree& t) { t.list_reload(node); });
}
void rows_changed(NodeId node) {
    tree::with_tree([&](Tree& t) { t.list_rows_changed(node); });
}
void set_row_index(NodeId node, std::uint64_t row) {
    tree::with_tree([&](Tree& t) { t.list_set_position(node, row); });
}
void apply_driver_op(NodeId node, std::vector<std::uint64_t> rows) {
    tree::with_tree([&](Tree& t) { t.list_positions_command(node, std::move(rows)); });
}
void set_native_option(NodeId node, std::uint8_t option) {
    tree::with_tree([&](Tree& t) { t.list_option(node, option); });
}

// ---------------------------------------------------------------------------
// Native driver.

std::int64_t reorder_target(const ListSource& source, const ListStateRef& state, std::uint64_t from, std::uint64_t to) {
    // Returns -1 whenever the move is refused or cannot be placed. Without a cache, positions
    // equal rows and the guard's answer is passed on as is.
    if (!source.reorder_guard) return -1;
    if (!state) return source.reorder_guard(from, to);
    auto range = state->section_range(from);
    if (!range) return -1;
    // `headers` is the number of headers up to this section. In a list A,A,A,B,B laid out as
    // H,R0,R1,R2,H,R3,R4, position 6 falls in the section spanning 5 to 6 with 2 headers, so the
    // guard sees row 4.
    const std::uint64_t c = range->headers;
    // The target is clamped into the origin's section before conversion, so a drag is never
    // offered to the guard as a move into another section.
    const std::int64_t g = source.reorder_guard(from - c, std::clamp(to, range->first, range->last) - c);
    if (g < 0) return -1;
    const std::uint64_t landed = static_cast<std::uint64_t>(g) + c;
    // The guard's answer is converted back to a native position and refused if it lands outside
    // the origin's section or cannot fit in a signed 64-bit result.
    if (landed < range->first || landed > range->last) return -1;
    if (landed > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return -1;
    return static_cast<std::int64_t>(landed);
}

void reorder_commit(const ListSource& source, const ListStateRef& state, std::uint64_t from, std::uint64_t to) {
    if (!source.move_row) return;
    if (!state) {
        source.move_row(from, to);
        return;
    }
    auto range = state->section_range(from);
    if (!range) return;
    const std::uint64_t c = range->headers;
    // The row indices are converted the same way as in `reorder_target`. The cache is then marked
    // dirty, so its next read rebuilds it from the reordered source.
    source.move_row(from - c, std::clamp(to, range->first, range->last) - c);
    state->mark_dirty();
}

namespace {

struct Resolved {
    std::uint64_t index;
    bool header;
};

// Index and header flag of a native position: through the cache when there is one
// and it has the entry; otherwise the position itself.
Resolved resolve(const ListStateRef& state, std::uint64_t p) {
    if (state)
        if (auto e = state->entry(p)) return Resolved{e->value, e->is_header()};
    return Resolved{p, false};
}

void bind(NodeId node, const ListSourceRef& source, const ListStateRef& state, std::uint64_t p, const NativeView& cell,
          bool pinned) {
    // Header positions resolve to the first source row of their section, because a header entry
    // stores that row index.
    const Resolved r = resolve(state, p);
    // The native list passes its cell widget both as the key and as the host's view.
    std::optional<CellHost> made = tree::make_list_cell(node, cell, cell, r.header);
    if (!made) return;
    // A cell that arrives with its own binding only receives the row index. Otherwise the row or
    // header builder produces the content, which is bound through the tree.
    if (made->binding) {
        if (made->binding->bind) (*made->binding->bind)(r.index);
    } else {
        if (made->host.is_none()) return;
        // The header builder is chosen only for sectioned sources. A builder that is not set
        // leaves the content default-constructed.
        const bool header = source->section_key && r.header;
        const auto& builder = header ? source->build_header : source->build_row;
        RowContent content;
        if (builder) content = builder(r.index, made->host);
        tree::list_bind_cell(node, cell, made->host, std::move(content), r.header);
    }
    // Pending reactive effects are run before the cell is laid out, so layout measures the content
    // after binding.
    detail::drain_effects();
    tree::list_layout_cell(node, cell, pinned);
}

}  // namespace

NativeListDriver make_native_driver(NodeId node, ListSourceRef source, ListStateRef state) {
    NativeListDriver d;
    // With a cache, the count includes the header entries; without one, it is the source's row
    // count, and 0 when none is given.
    d.entry_count = [source, state]() -> std::uint64_t {
        if (state) return state->entry_count();
        return source->row_count ? source->row_count() : 0;
    };
    d.entry_key = [source, state](std::uint64_t p) -> std::uint64_t {
        if (state) {
            if (auto e = state->entry(p)) {
                // Headers are keyed by their section identity (0 when none is found) and rows by
                // the source's key for the row, so a header and a row at the same position never
                // share a key scheme.
                if (e->is_header()) return state->section_identity_at(p).value_or(0);
                return source->row_key(e->value);
            }
        }
        return source->row_key(p);
    };
    d.bind_cell = [node, source, state](std::uint64_t p, const NativeView& cell) {
        bind(node, source, state, p, cell, false);
    };
    d.bind_pinned_cell = [node, source, state](std::uint64_t p, const NativeView& cell) {
        bind(node, source, state, p, cell, true);
    };
    d.unbind_cell = [node](const NativeView& cell) { tree::list_unbind_cell(node, cell); };
    // A release must not be lost: while the tree is busy it waits for the access tail.
    d.release_cell = [node](const NativeView& cell) {
        tree::run_or_defer([node, cell] { tree::list_release_cell(node, cell); });
    };
    d.set_cell_width = [node](const NativeView& cell, double w) { tree::set_row_width(node, cell, w); };
    d.cell_height = [node](const NativeView& cell) { return tree::row_height(node, cell).value_or(0.0); };
    if (source->reports_first_visible) {
        // `last` is shared across copies of the closure, so an event is emitted only when the
        // first visible row changes. A header that is first visible reports its section's first
        // row.
        auto last = std::make_shared<std::optional<std::uint64_t>>();
        d.first_visible = [node, state, last](std::uint64_t p) {
            std::uint64_t row = p;
            if (state) {
                auto e = state->entry(p);
                if (!e) return;
                row = e->value;
            }
            if (*last == row) return;
            *last = row;
            tree::emit_event(node.to_u64(), BackendEvent::named({}, kFirstVisibleEvent, static_cast<double>(row)));
        };
    }
    if (state) {
        d.is_header = [state](std::uint64_t p) {
            auto e = state->entry(p);
            return e && e->is_header();
        };
    }
    // Drag-reordering is offered to the native side only when the source has a reorder guard.
    if (source->reorder_guard) {
        d.drop_target = [source, state](std::uint64_t f, std::uint64_t t) { return reorder_target(*source, state, f, t); };
        d.commit_move = [source, state](std::uint64_t f, std::uint64_t t) { reorder_commit(*source, state, f, t); };
    }
    // Native deletion is wired only for unsectioned lists. Sectioned lists never get `can_delete`
    // or `delete_entry`.
    if (!state && source->delete_guard) {
        d.can_delete = [source](std::uint64_t row) { return source->delete_guard(row); };
        d.delete_entry = [source](std::uint64_t row, std::uint64_t token) {
            if (source->delete_row) source->delete_row(row, token);
        };
    }
    if (source->swipe_actions) {
        // Header positions and positions the cache cannot resolve get no swipe actions, and
        // pressing on them does nothing.
        d.entry_swipe_actions = [source, state](std::uint64_t p, std::uint8_t edge) -> std::vector<SwipeAction> {
            std::uint64_t row = p;
            if (state) {
                auto e = state->entry(p);
                if (!e || e->is_header()) return {};
                row = e->value;
            }
            return source->swipe_actions(row, edge);
        };
        d.press_swipe = [source, state](std::uint64_t p, std::uint8_t edge, std::uint64_t action) {
            std::uint64_t row = p;
            if (state) {
                auto e = state->entry(p);
                if (!e || e->is_header()) return;
                row = e->value;
            }
            if (source->swipe) source->swipe(row, edge, action);
        };
    }
    return d;
}

std::optional<BackendEvent> translate_event(NodeId node, BackendEvent event) {
    ListStateRef state = find_state(node);
    // Events of unsectioned lists already carry rows and pass through unchanged.
    if (!state) return event;
    auto row_of = [&](std::uint64_t p) -> std::optional<std::uint64_t> {
        auto e = state->entry(p);
        if (!e || e->is_header()) return std::nullopt;
        return e->value;
    };
    switch (event.kind) {
        case event_kind::kSelected:
        case event_kind::kRowActivated: {
            if (event.values.empty()) return event;
            const std::uint64_t raw = event.values.front();
            // A selection value that is negative as a signed number passes through untouched. A
            // position that is a header or cannot be resolved drops the whole event, which is
            // signalled by nullopt.
            if (event.kind == event_kind::kSelected && static_cast<std::int64_t>(raw) < 0) return event;
            auto row = row_of(raw);
            if (!row) return std::nullopt;
            event.values.front() = *row;
            return event;
        }
        case event_kind::kSelectedRows: {
            // For multi-selection, negative values and header or unresolvable positions are
            // skipped, and the remaining values are converted: in the example layout, positions 6
            // and 4 become the single row 4.
            std::vector<std::uint64_t> rows;
            rows.reserve(event.values.size());
            for (std::uint64_t raw : event.values) {
                if (static_cast<std::int64_t>(raw) < 0) continue;
                if (auto row = row_of(raw)) rows.push_back(*row);
            }
            event.values = std::move(rows);
            return event;
        }
        default: return event;
    }
}

void install_event_translation() {
    // Registers the translation as a core service, so backend events addressed to a node pass
    // through `translate_event` with that node's id.
    CoreState::get().services.translate_event = [](std::uint64_t target, BackendEvent event) {
        return translate_event(NodeId::from_u64(target), std::move(event));
    };
}

// ---------------------------------------------------------------------------
// Guarded edits.

namespace {

ListSourceRef source_of(NodeId node) {
    return tree::with_tree([&](Tree& t) { return t.list_driver(node); });
}

}  // namespace

std::expected<std::uint64_t, std::string> reorder_row(NodeId node, std::uint64_t from, std::uint64_t to) {
    // A registered override replaces all of the checks below and its result is returned as is.
    if (ReorderOverride handler = find_reorder_override(node)) return (*handler)(from, to);
    ListSourceRef source = source_of(node);
    if (!source) return std::unexpected(std::string(kNoList));
    if (!source->reorder_guard) return std::unexpected(std::string(kNotReorderable));
    const std::uint64_t n = source->row_count ? source->row_count() : 0;
    // `from` and `to` are source rows, and both must be below the current row count.
    if (from >= n || to >= n) return std::unexpected(std::string(kRowOutOfBounds));

    std::optional<SectionRange> section;
    std::uint64_t proposed = to;
    if (ListStateRef state = find_state(node)) {
        // With a cache, the target is held inside the origin row's section. In the example layout,
        // moving row 1 (position 2, section 1..3, 1 header) to row 4 (position 6) clamps to
        // position 3 and proposes row 2. A target with no position falls back to the section's
        // last position.
        if (auto p = state->native_index(from)) {
            section = state->section_range(*p);
            if (section) {
                const std::uint64_t q = std::clamp(state->native_index(to).value_or(section->last), section->first,
                                                   section->last);
                proposed = q - section->headers;
            }
        }
    }
    const std::int64_t g = source->reorder_guard(from, proposed);
    if (g < 0) return std::unexpected(std::string(kReorderDenied));
    // The guard's answer is capped at the last row and must still fall inside the origin's section
    // when there is one, otherwise nothing moves.
    const std::uint64_t h = std::min(static_cast<std::uint64_t>(g), n - 1);
    if (section && (h + section->headers < section->first || h + section->headers > section->last))
        return std::unexpected(std::string(kLeavesSection));
    // The source is asked to move only when the row actually changes, but the native list is
    // reloaded in every successful case.
    if (h != from && source->move_row) source->move_row(from, h);
    tree::with_tree([&](Tree& t) { t.list_reload(node); });
    return h;
}

std::expected<void, std::string> delete_row(NodeId node, std::uint64_t row) {
    ListSourceRef source = source_of(node);
    if (!source) return std::unexpected(std::string(kNoList));
    if (!source->delete_guard) return std::unexpected(std::string(kNotDeletable));
    if (row >= (source->row_count ? source->row_count() : 0)) return std::unexpected(std::string(kRowOutOfBounds));
    // The token the guard returns is handed unchanged to `delete_row`.
    auto [allowed, token] = source->delete_guard(row);
    if (!allowed) return std::unexpected(std::string(kDeleteDenied));
    if (source->delete_row) source->delete_row(row, token);
    tree::with_tree([&](Tree& t) { t.list_reload(node); });
    return {};
}

std::expected<std::string, std::string> swipe_row(NodeId node, std::uint64_t row, std::uint8_t edge,
                                                  std::uint64_t action, std::optional<std::string_view> expected) {
    ListSourceRef source = source_of(node);
    if (!source) return std::unexpected(std::string(kNoList));
    if (!source->swipe_actions) return std::unexpected(std::string(kNoSwipeActions));
    if (row >= (source->row_count ? source->row_count() : 0)) return std::unexpected(std::string(kRowOutOfBounds));
    std::vector<SwipeAction> actions = source->swipe_actions(row, edge);
    // `action` indexes the actions the source offers for that row and edge at this moment.
    // Supplying the expected label makes a press fail if the action at that index changed.
    if (action >= actions.size()) return std::unexpected(std::string(kNoSuchAction));
    std::string label = actions[action].label;
    if (expected && *expected != label) return std::unexpected(label_mismatch(label, *expected));
    if (source->swipe) source->swipe(row, edge, action);
    return label;
}

}  // namespace kiv::core::list

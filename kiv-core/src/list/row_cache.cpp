/*
 * Builds and serves the row cache of a sectioned list, which interleaves a header entry before
 * each run of rows that share a section key. `sync_rows` rebuilds the entries, the row-to-position
 * table and the section starts whenever the cache is marked dirty or the source's row count
 * changes. Every lookup except the snapshot accessors calls it first. A per-thread registry holds
 * weak references to these caches and the per-node reorder overrides. Once the thread's registry
 * is destroyed, every registry function becomes a no-op that returns null.
 */
#include <algorithm>
#include <bit>
#include <unordered_map>

#include "kiv/base/panic.hpp"
#include "kiv/core/list/list.hpp"
#include "list_registry.hpp"

namespace kiv::core {

namespace {
constexpr const char* kCacheInUse = "kiv-core: a list's row cache is already in use on this thread";
}

std::uint64_t section_identity(std::uint64_t key, std::uint64_t occurrence) noexcept {
    // Mixing in the occurrence count gives a key that comes back in a later, separate run its own
    // identity. With keys A,B,A, the two A sections get different identities.
    return std::rotl(key ^ (occurrence * 0x9e3779b97f4a7c15ull), 29) ^ 0xd1b54a32d192ed03ull;
}

std::shared_ptr<ListState> ListState::create(NodeId node, ListSourceRef source) {
    auto state = std::make_shared<ListState>(node, std::move(source));
    list::register_state(node, state);
    return state;
}

ListState::ListState(NodeId node, ListSourceRef source)
    : node_(node),
      source_(std::move(source)),
      entries_(kCacheInUse, std::in_place),
      row_positions_(kCacheInUse, std::in_place),
      sections_(kCacheInUse, std::in_place) {}

void ListState::sync_rows() {
    // A source callable that reads its own list's cache while the cache is being
    // rebuilt would start the rebuild again, without end.
    if (rebuilding_) kiv::panic("kiv-core: a list source read its own row cache while it was being rebuilt");
    const std::uint64_t n = source_->row_count ? source_->row_count() : 0;
    // Fast path: a clean cache whose row table already matches the source's row count is reused
    // without asking for any section keys.
    if (!dirty_) {
        const bool same = row_positions_.with([&](const std::vector<std::uint64_t>& p) { return p.size() == n; });
        if (same) return;
    }
    if (!source_->section_key) return;

    rebuilding_ = true;
    // Clears `rebuilding_` on every exit from the rebuild, including an exception thrown by a
    // source callable.
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{rebuilding_};

    std::vector<ListEntry> entries;
    std::vector<std::uint64_t> positions;
    std::vector<SectionStart> sections;
    // The reserve allows for about one header per four rows, and it is only a capacity hint.
    entries.reserve(n + n / 4 + 1);
    positions.reserve(n);
    std::unordered_map<std::uint64_t, std::uint64_t> opened;
    auto open = [&](std::uint64_t key, std::uint64_t position) {
        std::uint64_t& m = opened[key];
        sections.push_back(SectionStart{position, section_identity(key, m)});
        ++m;
    };
    if (n > 0) {
        // Row 0 always opens a section. Each later row whose key differs from the row before opens
        // another, and a header's value is the first row of its section. Keys A,A,B give entries
        // H0,R0,R1,H2,R2 and positions [1,2,4].
        std::uint64_t previous = source_->section_key(0);
        open(previous, 0);
        entries.push_back(ListEntry{ListEntry::kHeader, 0});
        positions.push_back(1);
        entries.push_back(ListEntry{ListEntry::kRow, 0});
        for (std::uint64_t j = 1; j < n; ++j) {
            const std::uint64_t key = source_->section_key(j);
            if (key != previous) {
                open(key, entries.size());
                entries.push_back(ListEntry{ListEntry::kHeader, j});
            }
            previous = key;
            positions.push_back(entries.size());
            entries.push_back(ListEntry{ListEntry::kRow, j});
        }
    }
    // The new tables are published only after the whole pass succeeds, so a callable that throws
    // leaves the previous cache in place.
    entries_.with([&](std::vector<ListEntry>& e) { e = std::move(entries); });
    row_positions_.with([&](std::vector<std::uint64_t>& p) { p = std::move(positions); });
    sections_.with([&](std::vector<SectionStart>& s) { s = std::move(sections); });
    dirty_ = 0;
}

std::optional<std::uint64_t> ListState::native_index(std::uint64_t row) {
    sync_rows();
    return row_positions_.with([&](const std::vector<std::uint64_t>& p) -> std::optional<std::uint64_t> {
        if (row >= p.size()) return std::nullopt;
        return p[row];
    });
}

std::optional<ListEntry> ListState::entry(std::uint64_t position) {
    sync_rows();
    return entries_.with([&](const std::vector<ListEntry>& e) -> std::optional<ListEntry> {
        if (position >= e.size()) return std::nullopt;
        return e[position];
    });
}

std::uint64_t ListState::entry_count() {
    sync_rows();
    return entries_.with([](const std::vector<ListEntry>& e) { return static_cast<std::uint64_t>(e.size()); });
}

std::optional<SectionRange> ListState::section_range(std::uint64_t position) {
    auto e = entry(position);
    if (!e || e->is_header()) return std::nullopt;
    // The entry count is read before the search because the last section runs to the end of the
    // entries.
    const std::uint64_t count = entries_.with([](const std::vector<ListEntry>& v) { return v.size(); });
    return sections_.with([&](const std::vector<SectionStart>& s) -> std::optional<SectionRange> {
        // `upper_bound` counts the sections that start at or before `position`, and that count `c`
        // is also the number of headers before the row. The section then spans from one past its
        // header to one before the next header, or to the last entry.
        auto it = std::upper_bound(s.begin(), s.end(), position,
                                   [](std::uint64_t p, const SectionStart& st) { return p < st.position; });
        const auto c = static_cast<std::uint64_t>(it - s.begin());
        if (c == 0) return std::nullopt;  // a row before any header: cannot happen after a rebuild
        const std::uint64_t first = s[c - 1].position + 1;
        const std::uint64_t last = (c < s.size() ? s[c].position : count) - 1;
        return SectionRange{first, last, c};
    });
}

std::optional<std::uint64_t> ListState::section_identity_at(std::uint64_t position) {
    sync_rows();
    return sections_.with([&](const std::vector<SectionStart>& s) -> std::optional<std::uint64_t> {
        // Only a header's exact position has an identity, and any other position yields nullopt.
        auto it = std::lower_bound(s.begin(), s.end(), position,
                                   [](const SectionStart& st, std::uint64_t p) { return st.position < p; });
        if (it == s.end() || it->position != position) return std::nullopt;
        return it->identity;
    });
}

// The three snapshot accessors copy the tables as they stand without calling `sync_rows`, so they
// may show a cache that is out of date.
std::vector<ListEntry> ListState::entries() {
    return entries_.with([](const std::vector<ListEntry>& e) { return e; });
}
std::vector<std::uint64_t> ListState::row_positions() {
    return row_positions_.with([](const std::vector<std::uint64_t>& p) { return p; });
}
std::vector<SectionStart> ListState::sections() {
    return sections_.with([](const std::vector<SectionStart>& s) { return s; });
}

// ---------------------------------------------------------------------------
// Per-thread registry of row caches and reorder overrides.

namespace list::detail {

namespace {

struct Slot {
    // State 2 is reached only from the destructor, and `registry()` never builds the registry
    // again after that.
    std::uint8_t state = 0;  // 0 not built, 1 alive, 2 destroyed
    std::optional<BorrowCell<Registry>> value;
    ~Slot() {
        state = 2;
        value.reset();
    }
};
thread_local Slot t_registry;

}  // namespace

// Built on first use on each thread. Returns null after the thread's slot was destroyed, and every
// caller below treats that as an empty registry.
BorrowCell<Registry>* registry() {
    Slot& s = t_registry;
    if (s.state == 2) return nullptr;
    if (s.state == 0) {
        s.value.emplace("kiv-core: the list registry is already in use on this thread", std::in_place);
        s.state = 1;
    }
    return &*s.value;
}

}  // namespace list::detail

namespace list {

void register_state(NodeId node, const ListStateRef& state) {
    auto* reg = detail::registry();
    if (!reg) return;
    reg->with([&](detail::Registry& r) {
        // Expired entries are swept on every registration, which keeps the map from growing with
        // dead list nodes. A node registered again replaces its old weak reference.
        std::erase_if(r.states, [](const auto& entry) { return entry.second.expired(); });
        r.states[node.to_u64()] = state;
    });
}

ListStateRef find_state(NodeId node) {
    auto* reg = detail::registry();
    if (!reg) return nullptr;
    return reg->with([&](detail::Registry& r) -> ListStateRef {
        auto it = r.states.find(node.to_u64());
        // A cache that has since been freed reads as null, just like a node that was never
        // registered.
        return it == r.states.end() ? nullptr : it->second.lock();
    });
}

void forget_all_nodes() {
    auto* reg = detail::registry();
    if (!reg) return;
    // Caches and reorder overrides are both cleared by swapping the whole registry for an empty
    // one.
    detail::Registry old = reg->with([](detail::Registry& r) { return std::exchange(r, detail::Registry{}); });
    // `old` is released here, outside the borrow: an override's captures may re-enter.
}

ReorderOverride register_handlers(NodeId node, ReorderOverride handler) {
    auto* reg = detail::registry();
    if (!reg) return nullptr;
    return reg->with([&](detail::Registry& r) {
        ReorderOverride& slot = r.overrides[node.to_u64()];
        // Returns the override that was replaced, or null if the node had none, and passing null
        // clears the node's override.
        return std::exchange(slot, std::move(handler));
    });
}

ReorderOverride find_reorder_override(NodeId node) {
    auto* reg = detail::registry();
    if (!reg) return nullptr;
    return reg->with([&](detail::Registry& r) -> ReorderOverride {
        auto it = r.overrides.find(node.to_u64());
        // A copy is returned, so the caller runs the override after the registry borrow has ended.
        return it == r.overrides.end() ? nullptr : it->second;
    });
}

}  // namespace list
}  // namespace kiv::core

/*
 * Rebuilds each window's toolbar from its registrations and sends only the difference to the tree.
 * rebuild refuses to nest and repeats passes while another rebuild was requested. Each pass
 * gathers the windows of all registrations and shown bars and handles each one. Visible
 * registrations are merged by order, sorted by placement and reduced to the first entry per id.
 * Actions are swapped for per-window stable ids that redirect to the originals, and stale
 * redirects are pruned. The shown bar is stored, then the diff against the applied bar is sent and
 * the applied bar updated only after the tree accepts it.
 */
#include <algorithm>
#include <set>
#include <string>
#include <unordered_set>

#include "kiv/base/log.hpp"
#include "kiv/core/nav.hpp"
#include "kiv/core/toolbar.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/reactive/runtime.hpp"
#include "nav/model_state.hpp"

namespace kiv::core::toolbar {

using detail::models;
using Registrations = std::map<std::uint64_t, ToolbarRegistration>;

namespace {

constexpr const char* kTarget = "kiv_core::toolbar";

// Placements rank 1, 2, 0, 3 and then anything else. For example, placements [0, 1, 3] sort to [1,
// 0, 3].
int placement_key(std::uint8_t placement) {
    switch (placement) {
        case 1: return 0;
        case 2: return 1;
        case 0: return 2;
        case 3: return 3;
        default: return 4;
    }
}

// Gives a menu's entries (at any depth) their stable ids under `parent`'s path.
void stabilize_menu(NodeId window, const std::string& parent, std::vector<MenuItem>& items,
                    std::vector<std::uint64_t>& used) {
    // Keys are index paths: parent "view" gives "view/0", and a submenu's third item becomes
    // "view/0/2". Entries with action 0 get no stable id. Submenus take none themselves and only
    // pass their path down.
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string key = parent + "/" + std::to_string(i);
        if (auto* item = std::get_if<MenuItem::Item>(&items[i].value)) {
            if (item->action == 0) continue;
            const std::uint64_t stable = stable_action_id(window, key);
            // The redirect lets resolve_action turn the stable id back into the item's current
            // action.
            models().redirects.with([&](auto& r) { r[stable] = item->action; });
            used.push_back(stable);
            item->action = stable;
        } else if (auto* sub = std::get_if<MenuItem::Submenu>(&items[i].value)) {
            stabilize_menu(window, key, sub->items, used);
        }
    }
}

void handle_window(NodeId window) {
    auto& m = models();
    // 1-2. Visible registrations of the window, by order.
    struct Candidate {
        std::uint64_t order;
        std::vector<ToolbarEntry> items;
        VisibilityPredicate visible;
    };
    // Candidates are copied out, so the visibility predicates run after registrations.with has
    // returned.
    std::vector<Candidate> candidates = m.registrations.with([&](Registrations& r) {
        std::vector<Candidate> out;
        for (const auto& [id, reg] : r)
            if (reg.effective_target() == window) out.push_back(Candidate{reg.order, reg.items, reg.visible});
        return out;
    });
    std::vector<ToolbarEntry> entries;
    // Being stable, the sort keeps map order among registrations with equal order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.order < b.order; });
    for (auto& c : candidates) {
        // A registration without a predicate is always shown. untrack keeps the predicate's reads
        // from becoming dependencies of this code.
        if (c.visible && !reactive::untrack([&] { return (*c.visible)(); })) continue;
        for (auto& e : c.items) entries.push_back(std::move(e));
    }
    // 3. Placement order.
    std::stable_sort(entries.begin(), entries.end(), [](const ToolbarEntry& a, const ToolbarEntry& b) {
        // Stable, so within one placement the registration order from above survives.
        return placement_key(a.placement) < placement_key(b.placement);
    });
    // 4. First of each id.
    {
        std::unordered_set<std::string> seen;
        std::vector<ToolbarEntry> unique;
        std::vector<std::string> dropped;
        for (auto& e : entries) {
            // "First" is judged after the placement sort. If id "find" has order 1 with placement
            // 0 and order 2 with placement 1, the order-2 entry wins because placement 1 ranks
            // first.
            if (seen.insert(e.id).second) {
                unique.push_back(std::move(e));
            } else {
                dropped.push_back(e.id);
            }
        }
        entries = std::move(unique);
        for (const auto& id : dropped)
            log::warn(kTarget,
                      "toolbar item id {} appears twice in one window's bar; only the first is shown "
                      "(docs/toolbars.md: ids are unique within a bar)",
                      nav::quoted(id));
    }
    // 5. Stable ids and redirects.
    std::vector<std::uint64_t> used;
    for (auto& e : entries) {
        if (e.action != 0) {
            // The id is keyed by window and entry id, so the same item keeps its action id across
            // passes even when its registered action changes.
            const std::uint64_t stable = stable_action_id(window, e.id);
            m.redirects.with([&](auto& r) { r[stable] = e.action; });
            used.push_back(stable);
            e.action = stable;
        }
        if (auto* menu = std::get_if<ToolbarContent::Menu>(&e.content.value))
            stabilize_menu(window, e.id, menu->entries, used);
    }
    // 6. Prune redirects of this window's ids not used in this pass.
    {
        // Covers every stable id ever issued for this window. Ids unused in this pass lose their
        // redirect but keep their stable_ids mapping, so a returning item gets the same id again.
        std::vector<std::uint64_t> mine = m.stable_ids.with([&](auto& ids) {
            std::vector<std::uint64_t> out;
            for (const auto& [key, id] : ids)
                if (key.first == window) out.push_back(id);
            return out;
        });
        // Sorted so that binary_search below is valid.
        std::sort(used.begin(), used.end());
        m.redirects.with([&](auto& r) {
            for (auto id : mine)
                if (!std::binary_search(used.begin(), used.end(), id)) r.erase(id);
        });
    }
    // 7. Shown bar.
    m.shown.with([&](auto& shown) {
        // Bars are a list of pairs searched linearly; a new window is appended. A window with no
        // entries still keeps an empty bar, which keeps it in later passes' window lists.
        auto it = std::find_if(shown.begin(), shown.end(), [&](const auto& b) { return b.first == window; });
        if (it != shown.end()) {
            it->second = entries;
        } else {
            shown.emplace_back(window, entries);
        }
    });
    // 8-9. Diff against the applied list and send.
    std::vector<ToolbarEntry> old = m.applied.with([&](auto& a) {
        auto it = a.find(window);
        // With no applied bar, the diff runs against an empty list and inserts every entry.
        return it == a.end() ? std::vector<ToolbarEntry>{} : it->second;
    });
    BarDiff diff = diff_bars(old, entries);
    // Nothing to send, and the applied bar is left as is.
    if (diff.ops.empty() && diff.changes.empty()) return;
    if (!diff.ops.empty()) {
        const bool took = tree::with_tree([&](Tree& t) { return t.set_toolbar(window, std::move(diff.ops)); });
        // If the tree rejects the ops, no changes are sent and the applied bar is kept, so the
        // next pass diffs against it again.
        if (!took) return;
    }
    // Change results are ignored; the applied bar is updated regardless.
    for (auto& change : diff.changes)
        (void)tree::with_tree([&](Tree& t) { return t.update_toolbar_item(window, std::move(change)); });
    m.applied.with([&](auto& a) { a[window] = std::move(entries); });
}

void pass() {
    auto& m = models();
    // The flags are cleared first, so a rebuild requested during this pass sets them again and
    // forces another pass.
    m.again = false;
    m.dirty = false;
    std::vector<NodeId> windows = m.registrations.with([](Registrations& r) {
        std::vector<NodeId> out;
        for (const auto& [id, reg] : r) out.push_back(reg.effective_target());
        return out;
    });
    m.shown.with([&](auto& shown) {
        for (const auto& b : shown) windows.push_back(b.first);
    });
    std::sort(windows.begin(), windows.end(), detail::NodeKeyLess{});
    // Sorting then unique removes windows listed by several registrations or by both sources.
    windows.erase(std::unique(windows.begin(), windows.end()), windows.end());
    for (NodeId w : windows) handle_window(w);
}

}  // namespace

// Produces remove and insert ops plus state changes that turn old_bar into new_bar. old_bar.size()
// serves as the "no match" marker.
BarDiff diff_bars(const std::vector<ToolbarEntry>& old_bar, const std::vector<ToolbarEntry>& new_bar) {
    const std::size_t n = new_bar.size();
    const std::size_t none = old_bar.size();
    // 5. Match each new entry with the first old entry of its id.
    std::vector<std::size_t> match(n, none);
    // Only structurally equal matches can be kept. An entry whose shape changed is removed and
    // inserted again.
    std::vector<bool> same(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < old_bar.size(); ++j) {
            if (old_bar[j].id == new_bar[i].id) {
                match[i] = j;
                same[i] = structurally_equal(old_bar[j], new_bar[i]);
                break;
            }
        }
    }
    // 6. Longest strictly increasing run of old positions among the structurally equal
    // matches (patience sorting with predecessor links).
    std::vector<std::size_t> tails;  // positions i, tails of runs by length
    std::vector<std::size_t> prev(n, n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!same[i]) continue;
        const std::size_t j = match[i];
        // tails holds new positions whose old positions increase, so this binary search finds the
        // first tail at or past j. Example: old positions [2, 0, 1] give tails [0], then [1], then
        // [1, 2] with prev[2] = 1. New entries 1 and 2 are kept and entry 0 moves.
        auto it = std::partition_point(tails.begin(), tails.end(), [&](std::size_t t) { return match[t] < j; });
        if (it != tails.begin()) prev[i] = *(it - 1);
        if (it == tails.end()) {
            tails.push_back(i);
        } else {
            *it = i;
        }
    }
    std::vector<bool> kept(n, false);
    std::vector<bool> old_kept(old_bar.size(), false);
    if (!tails.empty()) {
        // The walk follows prev links back from the longest run's tail until it reaches the marker
        // n.
        for (std::size_t i = tails.back(); i != n; i = prev[i]) {
            kept[i] = true;
            old_kept[match[i]] = true;
        }
    }
    BarDiff diff;
    // Every unkept old entry is removed before anything is inserted. Inserts carry their index in
    // new_bar.
    for (std::size_t j = 0; j < old_bar.size(); ++j)
        if (!old_kept[j]) diff.ops.push_back(ToolbarOp{ToolbarOp::Remove{old_bar[j].id}});
    for (std::size_t i = 0; i < n; ++i)
        if (!kept[i]) diff.ops.push_back(ToolbarOp{ToolbarOp::Insert{new_bar[i], i}});
    // 7. State changes of the kept entries.
    for (std::size_t i = 0; i < n; ++i) {
        if (!kept[i]) continue;
        // Kept entries are structurally equal and so hold the same content kind, which makes the
        // std::get calls below valid.
        const ToolbarEntry& a = old_bar[match[i]];
        const ToolbarEntry& b = new_bar[i];
        const std::string& id = b.id;
        if (auto* nt = std::get_if<ToolbarContent::Toggle>(&b.content.value)) {
            if (std::get<ToolbarContent::Toggle>(a.content.value).on != nt->on)
                diff.changes.push_back({id, ToolbarChange::SetToggled{nt->on}});
        } else if (auto* ns = std::get_if<ToolbarContent::SearchField>(&b.content.value)) {
            const auto& os = std::get<ToolbarContent::SearchField>(a.content.value);
            if (os.text != ns->text) diff.changes.push_back({id, ToolbarChange::SetText{ns->text}});
            if (os.suggestions != ns->suggestions)
                diff.changes.push_back({id, ToolbarChange::SetSuggestions{ns->suggestions}});
            if (os.placeholder != ns->placeholder)
                diff.changes.push_back({id, ToolbarChange::SetPlaceholder{ns->placeholder}});
        } else if (auto* ng = std::get_if<ToolbarContent::Segmented>(&b.content.value)) {
            if (std::get<ToolbarContent::Segmented>(a.content.value).selected != ng->selected)
                diff.changes.push_back({id, ToolbarChange::Select{ng->selected}});
        }
        // Label, tooltip and enabled fall outside the shape check, so they are sent as changes.
        if (a.label != b.label || a.tooltip != b.tooltip)
            diff.changes.push_back({id, ToolbarChange::SetLabel{b.label, b.tooltip}});
        if (a.enabled != b.enabled) diff.changes.push_back({id, ToolbarChange::SetEnabled{b.enabled}});
    }
    return diff;
}

// A nested call only sets again and returns, leaving the outer call to loop.
void rebuild() {
    auto& m = models();
    if (m.rebuilding) {
        m.again = true;
        return;
    }
    m.rebuilding = true;
    struct Done {
        detail::ModelState& m;
        // Both flags are reset even if a pass throws, so later rebuilds are not blocked.
        ~Done() {
            m.rebuilding = false;
            m.again = false;
        }
    } done{m};
    do {
        pass();
    } while (m.again);
}

// The first request for a window and key takes a fresh id and remembers it. Later requests return
// that id.
std::uint64_t stable_action_id(NodeId window, std::string_view key) {
    auto& m = models();
    std::pair<NodeId, std::string> k{window, std::string(key)};
    auto found = m.stable_ids.with([&](auto& ids) -> std::optional<std::uint64_t> {
        auto it = ids.find(k);
        if (it == ids.end()) return std::nullopt;
        return it->second;
    });
    if (found) return *found;
    const std::uint64_t id = detail::take_action_id(m);
    m.stable_ids.with([&](auto& ids) { ids.emplace(std::move(k), id); });
    return id;
}

// An id with no redirect is returned unchanged.
std::uint64_t resolve_action(std::uint64_t id) {
    return models().redirects.with([&](auto& r) {
        auto it = r.find(id);
        return it == r.end() ? id : it->second;
    });
}

// Returns a copy, or an empty bar when the window has none.
std::vector<ToolbarEntry> shown_bar(NodeId window) {
    return models().shown.with([&](auto& shown) {
        for (const auto& b : shown)
            if (b.first == window) return b.second;
        return std::vector<ToolbarEntry>{};
    });
}

// nullopt means nothing was ever applied, which differs from an applied empty bar.
std::optional<std::vector<ToolbarEntry>> applied_bar(NodeId window) {
    return models().applied.with([&](auto& a) -> std::optional<std::vector<ToolbarEntry>> {
        auto it = a.find(window);
        if (it == a.end()) return std::nullopt;
        return it->second;
    });
}

}  // namespace kiv::core::toolbar

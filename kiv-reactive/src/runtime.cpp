/*
 * Gives each thread its own reactive runtime, created on first use in a thread-local slot and torn
 * down at thread exit. The runtime keeps arenas of nodes (signals, memos, effects) and of owners.
 * A node's sources and its sources' subscriber entries point at each other by index, so either
 * side can be repaired in constant time. A write stamps the clock, marks subscribers (Dirty, then
 * Check for anything behind a memo) and may return a flush hook that is called after the runtime
 * is released. Memos recompute lazily when read, and disposing an owner removes its subtree,
 * running values' destruction and cleanups with the runtime free.
 */
#include "runtime_impl.hpp"

#include <exception>
#include <string>

#include "kiv/base/log.hpp"
#include "kiv/reactive/signal.hpp"
#include "kiv/reactive/trigger.hpp"

namespace kiv::reactive::impl {

// constinit keeps the slot free of dynamic initialisation, so every access is a plain thread-local
// read.
constinit thread_local Tls tls{nullptr, SlotState::Absent, false};

namespace {

// Destroys the thread's runtime at thread exit. The slot is marked destroyed first, so
// a later access (another thread-local's destructor, say) stops the program with a
// message instead of touching freed memory.
struct RuntimeDestroyer {
    RuntimeDestroyer() = default;
    RuntimeDestroyer(const RuntimeDestroyer&) = delete;
    RuntimeDestroyer& operator=(const RuntimeDestroyer&) = delete;
    ~RuntimeDestroyer() {
        // First the thread's reactive state is destroyed with a fresh, empty runtime in
        // place, so destructors of values, closures and contexts that still use the
        // runtime find one; then that one goes and the slot is marked destroyed.
        Runtime* dying = tls.rt;
        tls.rt = new Runtime();
        delete dying;
        Runtime* last = tls.rt;
        tls.rt = nullptr;
        tls.state = SlotState::Destroyed;
        tls.borrowed = false;
        // The fresh runtime is deleted only after the slot says Destroyed, so anything its
        // destruction reaches panics instead of building yet another runtime.
        delete last;
    }
};

}  // namespace

// Absent creates the runtime and, on the first call of each thread, constructs the static
// thread_local destroyer, whose destructor therefore runs at that thread's exit. Alive returns the
// existing runtime, and Destroyed stops the program.
Runtime& runtime_tls_init() {
    if (tls.state == SlotState::Destroyed)
        kiv::panic("kiv-reactive: the reactive runtime of this thread was used after it was destroyed (thread exit)");
    if (tls.state == SlotState::Absent) {
        static thread_local RuntimeDestroyer destroyer;  // registers the exit-time destruction
        (void)destroyer;
        tls.rt = new Runtime();
        tls.state = SlotState::Alive;
    }
    return *tls.rt;
}

void reentrant_access() {
    kiv::panic("kiv-reactive: re-entrant access to the reactive runtime (it is already in use on this thread)");
}

void arena_full() { kiv::panic("kiv-reactive: arena full (4294967295 slots)"); }

// The root owner has no parent and depth 0; nodes created under it get depth 0 too.
Runtime::Runtime() {
    root_owner = owners.insert(OwnerEntry{{}, {}, {}, OwnerKey::null(), {}, 0});
    current_owner = root_owner;
}

NodeKey Runtime::insert_node(NodeKind kind, OwnerKey owner, const std::source_location& loc) {
    OwnerEntry* o = owners.get(owner);
    ReactiveNode n;
    // A node takes its owner's depth; a stale owner gives 0 and leaves the node in no owner's
    // list.
    n.depth = o ? o->depth : 0;
    n.created_seq = next_seq++;
    n.owner = owner;
    n.location = loc;
    n.kind = kind;
    NodeKey key = nodes.insert(std::move(n));
    if (o) o->nodes.push_back(key);  // `o` stays valid: only the node arena grew
    return key;
}

OwnerKey Runtime::insert_owner(OwnerKey parent) {
    OwnerEntry e;
    e.parent = parent;
    OwnerEntry* p = owners.get(parent);
    // Depth counts from the parent: root 0, child 1, grandchild 2. A stale parent yields depth 1
    // and no children entry.
    e.depth = p ? p->depth + 1 : 1;
    OwnerKey key = owners.insert(std::move(e));
    // The parent is looked up again because the insert into the same arena may have moved it.
    if (OwnerEntry* p2 = owners.get(parent)) p2->children.push_back(key);
    return key;
}

void Runtime::track(NodeKey key) {
    if (ReactiveNode* n = nodes.get(key)) track_node(key, *n);
}

// Keeps the observer's sources in read order. Entries below cursor are confirmed for the current
// run, and later ones are left from the last run. For example, with sources [A,B,C] and cursor 1,
// reading C swaps entries 1 and 2 to give [A,C,B] and sets cursor to 2. Reading a new D instead
// gives [A,D,C,B], and B's back reference is moved to 3. D's subscribers then gain the entry
// {observer, 1}.
Runtime::Tracked Runtime::track_moved(NodeKey key, ReactiveNode& n, NodeKey top, ReactiveNode& obs) {
    auto& sources = obs.sources;
    const std::uint32_t c = obs.cursor;
    const std::uint32_t size = static_cast<std::uint32_t>(sources.size());
    // Where `key` stands among the observer's sources, if anywhere. The two lists mirror
    // each other, so the shorter one is searched.
    std::uint32_t pos = size;
    auto& subscribers = n.subscribers;
    // When searching the subscriber list, the entry naming the observer carries its position among
    // the observer's sources as its slot.
    if (size <= subscribers.size()) {
        for (std::uint32_t i = 0; i < size; ++i)
            if (sources[i].key == key) {
                pos = i;
                break;
            }
    } else {
        for (const Link& s : subscribers)
            if (s.key == top) {
                pos = s.slot;
                break;
            }
    }
    if (pos < c) return Tracked::Again;  // already read in this run
    if (pos < size) {
        // Read in the last run, later: moved into place.
        std::swap(sources[c], sources[pos]);
        relink(sources, c);
        relink(sources, pos);
    } else {
        // A new source: the unconfirmed entry in its place, if any, moves to the end.
        const Link fresh{key, static_cast<std::uint32_t>(subscribers.size())};
        // The displaced entry may still be confirmed later in this run; appending it keeps it
        // until trim_sources decides.
        if (c < size) {
            sources.push_back(sources[c]);
            sources[c] = fresh;
            relink(sources, size);
        } else {
            sources.push_back(fresh);
        }
        subscribers.push_back(Link{top, c});
    }
    obs.cursor = c + 1;
    return Tracked::First;
}

// After a source entry moves to `pos`, the matching entry in that source's subscriber list is
// pointed at `pos`.
void Runtime::relink(const std::vector<Link>& sources, std::uint32_t pos) {
    const Link& l = sources[pos];
    if (ReactiveNode* src = nodes.get(l.key)) src->subscribers[l.slot].slot = pos;
}

// Example: signal S feeds memo M, which feeds effect E. A write to S raises M to Dirty and pushes
// it onto `work`. M's subscribers are then walked at Check, so E becomes Check and is queued in
// pending once.
void Runtime::mark_dirty(NodeKey key, NodeState level) {
    ReactiveNode* cur = nodes.get(key);
    if (!cur) return;
    // Each subscriber is marked as it is found; memos raised here have their own
    // subscribers marked Check in turn. States only rise and the pending queue is
    // sorted before it runs, so the order of the walk changes nothing. Nothing is
    // inserted into the node arena meanwhile, so node addresses hold. A link that the
    // subscriber's run in progress has not confirmed yet is no subscription.
    work.clear();
    for (;;) {
        for (const Link& s : cur->subscribers) {
            ReactiveNode& n = nodes.linked(s.key);
            // A node already at or above the level is neither raised nor walked again, which
            // bounds the walk.
            if (s.slot >= n.cursor || n.state >= level) continue;
            n.state = level;
            if (n.kind == NodeKind::Memo) {
                work.push_back(&n);
            } else if (n.kind == NodeKind::Effect && !n.queued) {
                n.queued = true;
                pending.push_back(s.key);
            }
        }
        if (work.empty()) return;
        cur = work.back();
        work.pop_back();
        // Everything reached through a memo is only possibly stale: it must check its sources
        // before recomputing.
        level = NodeState::Check;
    }
}

// Swap-removes the observer's entry from the source's subscriber list. For subscribers [X,Y,Z]
// with slot 0 removed, Z moves to 0 and Z's source entry is told slot 0. The observer's own
// sources list is left to the caller.
void Runtime::unlink(const Link& s) {
    ReactiveNode* src = nodes.get(s.key);
    if (!src) return;
    // Our entry sits at s.slot; the last entry moves into its place.
    auto& subs = src->subscribers;
    // The list holds the entry being removed, so it has at least one element here.
    const std::uint32_t last = static_cast<std::uint32_t>(subs.size() - 1);
    if (s.slot != last) {
        const Link moved = subs[last];
        subs[s.slot] = moved;
        if (ReactiveNode* other = nodes.get(moved.key)) other->sources[moved.slot].slot = s.slot;
    }
    subs.pop_back();
}

// Fully unsubscribes a node and resets its cursor. Its cleanups go to `out` for the caller to run
// once the runtime is free.
void Runtime::cleanup_sources(NodeKey key, ReactiveNode& node, std::vector<Cleanup>& out) {
    (void)key;
    forget_repeat();
    for (const Link& s : node.sources) unlink(s);
    node.sources.clear();
    node.cursor = 0;
    for (auto& c : node.cleanups) out.push_back(std::move(c));
    node.cleanups.clear();
}

// Unlike cleanup_sources, the links stay; cursor 0 makes each read of the new run confirm them
// again in order, and trim_sources later drops what was not read.
void Runtime::begin_run(ReactiveNode& node, CleanupsToRun& out) {
    forget_repeat();
    node.cursor = 0;
    // The cleanups get a heap vector only when there are some, so the usual run allocates nothing.
    if (!node.cleanups.empty()) [[unlikely]] {
        out = std::make_unique<std::vector<Cleanup>>(std::move(node.cleanups));
        node.cleanups.clear();
    }
}

// Drops every link the finished run did not confirm, that is, everything at or past cursor.
void Runtime::trim_sources(ReactiveNode& node) {
    forget_repeat();
    auto& sources = node.sources;
    // From the end, so that no entry of this list moves while it is unlinked.
    while (sources.size() > node.cursor) {
        unlink(sources.back());
        sources.pop_back();
    }
}

// Removes a dying node from each subscriber's sources. Entries are erased, not swapped, so the
// remaining sources keep their read order.
void Runtime::detach_subscribers(ReactiveNode& node) {
    forget_repeat();
    for (const Link& sub : node.subscribers) {
        ReactiveNode* s = nodes.get(sub.key);
        if (!s) continue;
        auto& src = s->sources;
        src.erase(src.begin() + sub.slot);
        // A confirmed entry that disappears shrinks the confirmed prefix by one, keeping it
        // contiguous.
        if (sub.slot < s->cursor) --s->cursor;
        // Entries after it moved down by one: their back references follow.
        for (std::size_t i = sub.slot; i < src.size(); ++i)
            if (ReactiveNode* other = nodes.get(src[i].key)) other->subscribers[src[i].slot].slot = static_cast<std::uint32_t>(i);
    }
    node.subscribers.clear();
}

void Runtime::note_disposed_write(const std::source_location& loc) {
    disposed_writes.insert(LocationId{loc.file_name(), loc.line(), loc.column()});
}

// Only the first change outside a batch and outside a drain gets the hook. While flush_scheduled
// stays set, later writes get nullptr.
FlushHook Runtime::flush_decision() {
    if (batch_depth != 0 || draining || flush_scheduled) return nullptr;
    flush_scheduled = true;  // set even without a hook: nothing flushes until a drain
    return flush_hook;
}

// Every cleanup runs even if earlier ones throw; the list is cleared, then the first exception is
// rethrown.
void run_all_contained(std::vector<Cleanup>& list) {
    std::exception_ptr first;
    for (auto& c : list) {
        // Each cleanup is moved out before it is called, so its slot in the list is empty while it
        // runs.
        Cleanup taken = std::move(c);
        try {
            if (taken) taken();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    list.clear();
    if (first) std::rethrow_exception(first);
}

void warn_location(const char* before, const std::source_location& loc, const char* after) {
    kiv::log::warn("kiv_reactive", "{}{}:{}:{}{}", before, loc.file_name(), loc.line(), loc.column(), after);
}

}  // namespace kiv::reactive::impl

namespace kiv::reactive {

using namespace impl;

// ---- owners ---------------------------------------------------------------------

OwnerKey current_owner() {
    // Read under with(), so it panics like any other access when the runtime is busy or destroyed.
    return with([](Runtime& rt) { return rt.current_owner; });
}

OwnerKey root_owner() {
    return with([](Runtime& rt) { return rt.root_owner; });
}

OwnerKey Owner::create() {
    return with([](Runtime& rt) { return rt.insert_owner(rt.current_owner); });
}

OwnerKey Owner::new_child_of(OwnerKey parent) {
    return with([&](Runtime& rt) { return rt.insert_owner(parent); });
}

// A new root has no parent, is attached to no tree, and has depth 0 like the thread's root owner.
OwnerKey Owner::new_root() {
    return with([](Runtime& rt) { return rt.owners.insert(OwnerEntry{{}, {}, {}, OwnerKey::null(), {}, 0}); });
}

// The new owner becomes a child of `owner` by running Owner::create with `owner` made current for
// the call.
OwnerKey Owner::new_under(OwnerKey owner) {
    return with_owner(owner, [] { return Owner::create(); });
}

bool Owner::is_alive(OwnerKey owner) {
    return with([&](Runtime& rt) { return rt.owners.contains(owner); });
}

void Owner::on_cleanup(OwnerKey owner, std::move_only_function<void()> cleanup) {
    // A stale owner: `cleanup` is destroyed unrun, after the runtime is released.
    with([&](Runtime& rt) {
        if (OwnerEntry* o = rt.owners.get(owner)) o->cleanups.push_back(std::move(cleanup));
    });
}

// Children are disposed first, recursively, and their exceptions are collected. The owner is then
// removed in one runtime step that moves its nodes' values, closures and contexts into a trash.
// The trash is emptied with the runtime free, node cleanups run before owner cleanups, and the
// first exception of all is rethrown at the end.
void Owner::dispose(OwnerKey key) {
    std::vector<OwnerKey> children;
    const bool live = with([&](Runtime& rt) {
        OwnerEntry* o = rt.owners.get(key);
        if (!o) return false;
        // A copy: each child's disposal removes that child from this list.
        children = o->children;
        return true;
    });
    if (!live) return;

    std::exception_ptr first;
    for (const OwnerKey& c : children) {
        try {
            dispose(c);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }

    Trash trash;
    std::vector<Cleanup> node_cleanups;
    std::vector<Cleanup> owner_cleanups;
    const bool removed = with([&](Runtime& rt) {
        if (!rt.owners.contains(key)) return false;  // a child's cleanup disposed it already
        rt.forget_repeat();
        OwnerEntry e = rt.owners.remove(key);
        // Only the values are kept; they go with the trash once the runtime is free.
        for (auto& ctx : e.contexts) trash.contexts.push_back(std::move(ctx.value));
        owner_cleanups = std::move(e.cleanups);
        // Detaching from the parent keeps a later dispose of the parent from visiting this key.
        if (OwnerEntry* p = rt.owners.get(e.parent)) swap_remove_first(p->children, key);
        for (const NodeKey& nk : e.nodes) {
            ReactiveNode* n = rt.nodes.get(nk);
            if (!n) continue;
            rt.cleanup_sources(nk, *n, node_cleanups);
            rt.detach_subscribers(*n);
            ReactiveNode gone = rt.nodes.remove(nk);
            if (gone.value) trash.cells.push_back(std::move(gone.value));
            if (gone.compute) trash.computes.push_back(std::move(gone.compute));
            if (gone.effect) {
                // While effects are running, a removed effect goes to late_effects instead of the
                // trash, so this call does not destroy it.
                if (rt.effect_runs > 0)
                    rt.late_effects.push_back(std::move(gone.effect));
                else
                    trash.effects.push_back(std::move(gone.effect));
            }
            for (auto& c : gone.cleanups) trash.cleanups.push_back(std::move(c));
        }
        return true;
    });
    // Values, closures and contexts go now that the runtime is free again.
    trash.clear();
    // When a child's cleanup already removed this owner, its cleanups belong to that earlier call
    // and none run here.
    if (removed) {
        try {
            run_all_contained(node_cleanups);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
        try {
            run_all_contained(owner_cleanups);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

namespace detail {

// An owner holds one value per type: providing again replaces it. The replaced value, or the whole
// value for a stale owner, is released after with() returns.
void provide_context_erased(OwnerKey owner, const void* type, std::shared_ptr<void> value) {
    std::shared_ptr<void> released;
    with([&](Runtime& rt) {
        OwnerEntry* o = rt.owners.get(owner);
        if (!o) {
            released = std::move(value);
            return;
        }
        for (auto& ctx : o->contexts) {
            if (ctx.type == type) {
                released = std::exchange(ctx.value, std::move(value));
                return;
            }
        }
        o->contexts.push_back(ContextEntry{type, std::move(value)});
    });
}

// Searches this owner, then each parent in turn, and stops at the first match or where the chain
// reaches a key no longer in the arena.
std::shared_ptr<void> use_context_erased(OwnerKey owner, const void* type) {
    return with([&](Runtime& rt) -> std::shared_ptr<void> {
        OwnerKey cur = owner;
        while (OwnerEntry* o = rt.owners.get(cur)) {
            for (auto& ctx : o->contexts)
                if (ctx.type == type) return ctx.value;
            cur = o->parent;
        }
        return nullptr;
    });
}

OwnerKey set_current_owner(OwnerKey owner) {
    return with([&](Runtime& rt) { return std::exchange(rt.current_owner, owner); });
}

void push_observer(NodeKey key) {
    with([&](Runtime& rt) { rt.observers.push_back(key); });
}

void pop_observer() noexcept {
    // Runs on unwind paths: never throws. The runtime is never held here (scopes end
    // outside runtime steps); a destroyed runtime has no stack left to pop.
    if (tls.state != SlotState::Alive || tls.borrowed) return;
    Runtime& rt = *tls.rt;
    if (!rt.observers.empty()) rt.observers.pop_back();
}

// ---- signals --------------------------------------------------------------------

NodeKey create_value_node(OwnerKey owner, CellRef cell, const std::source_location& loc) {
    // The node joins the given owner's list, so it is removed when that owner is disposed.
    return with([&](Runtime& rt) {
        NodeKey key = rt.insert_node(NodeKind::Signal, owner, loc);
        rt.nodes.get(key)->value = std::move(cell);
        return key;
    });
}

NodeKey create_value_node_current(CellRef cell, const std::source_location& loc) {
    return with([&](Runtime& rt) {
        NodeKey key = rt.insert_node(NodeKind::Signal, rt.current_owner, loc);
        rt.nodes.get(key)->value = std::move(cell);
        return key;
    });
}

// Returns a shared reference to the cell and subscribes the current observer. A disposed key gives
// an empty CellRef.
CellRef track_and_cell(NodeKey key) {
    Borrow b;
    Runtime& rt = b.rt();
    ReactiveNode* n = rt.nodes.get(key);
    if (!n) return CellRef{};
    rt.track_node(key, *n);
    return n->value;
}

// Returns a raw pointer into the cell, valid only while the node keeps that cell. A repeated read
// of a signal by the same observer in the same run is answered from rt.repeat without a tracking
// step.
const ValueCell* track_and_peek(NodeKey key) {
    Borrow b;
    Runtime& rt = b.rt();
    if (key == rt.repeat.key && !rt.observers.empty() && rt.observers.back() == rt.repeat.observer)
        return rt.repeat.cell;
    ReactiveNode* n = rt.nodes.get(key);
    if (!n) return nullptr;
    // Only signals are cached, since a memo's cell can be replaced by a recomputation.
    if (rt.track_node(key, *n) == Runtime::Tracked::Again && n->kind == NodeKind::Signal)
        rt.repeat = Runtime::RepeatRead{key, rt.observers.back(), n->value.get()};
    return n->value.get();
}

namespace {
constexpr const char* kWriteGuard =
    "kiv-reactive: wrote to a Signal while a with()/try_with() read of it is still in flight — the write would "
    "be lost. Finish the read closure first (copy the value out with get()) and write after it returns.";

// Any nonzero borrow, a read in flight or another write, stops the program. -1 marks the cell as
// held by the write step, and the destructor always resets it to 0.
struct WriteHold {
    ValueCell& cell;
    explicit WriteHold(ValueCell& c) : cell(c) {
        if (cell.borrow != 0) kiv::panic(kWriteGuard);
        cell.borrow = -1;
    }
    ~WriteHold() { cell.borrow = 0; }
};
}  // namespace

// The step reports whether the value changed; only a change stamps the clock, marks subscribers
// and asks for a flush. A write to a disposed node is noted by location, so repeats of one
// location collapse.
void write(NodeKey key, const std::source_location& loc, FunctionRef<bool(ValueCell&)> step) {
    FlushHook hook;
    {
        Borrow b;
        Runtime& rt = b.rt();
        ReactiveNode* n = rt.nodes.get(key);
        if (!n) {
            rt.note_disposed_write(loc);
            return;
        }
        if (!n->value) return;
        bool changed;
        {
            WriteHold hold(*n->value);
            changed = step(*n->value);
        }
        if (changed) {
            // The stamp takes the current clock, which then advances: with clock 7, changed_at
            // becomes 7 and clock 8.
            n->changed_at = rt.clock++;
            rt.mark_dirty(key, NodeState::Dirty);
            hook = rt.flush_decision();
        }
    }
    // The hook is called after the Borrow ends, so it can use the runtime itself.
    if (hook) (*hook)();
}

void read_during_write() {
    kiv::panic("kiv-reactive: read of a Signal while a write step holds it");
}

void disposed_read(const std::source_location& created_at) {
    kiv::panic("kiv-reactive: read of disposed Signal created at " + std::string(created_at.file_name()) + ":" +
               std::to_string(created_at.line()) + ":" + std::to_string(created_at.column()) +
               " (use try_with in closures that can outlive their scope)");
}

// Each call returns the same fixed location, that of this function, not the caller's.
const std::source_location& accessor_location() noexcept {
    static constexpr std::source_location loc = std::source_location::current();
    return loc;
}

const std::source_location& accessor_write_location() noexcept {
    static constexpr std::source_location loc = std::source_location::current();
    return loc;
}

void resource_cell_in_use() { kiv::panic("kiv-reactive: resource key cell already in use"); }

// ---- memos ----------------------------------------------------------------------

NodeKey create_memo_node(MemoCompute compute, const std::source_location& loc) {
    return with([&](Runtime& rt) {
        NodeKey key = rt.insert_node(NodeKind::Memo, rt.current_owner, loc);
        ReactiveNode* n = rt.nodes.get(key);
        n->compute = std::move(compute);
        // No computation happens here: the first read, through refresh_changed, runs it.
        n->state = NodeState::Dirty;  // computed on first need
        return key;
    });
}

namespace {

// Carries what a recomputation needs from the step that holds the runtime to the one that runs
// user code with it free.
struct Recompute {
    MemoCompute fn;
    CellRef old;
    CleanupsToRun cleanups;
    bool observer_pushed = false;
};

// With the runtime held: takes what a recomputation needs and unsubscribes the memo
// from its sources. The observer entry is pushed at once when no cleanup has to run
// first.
[[gnu::always_inline]] inline bool prepare_recompute(Runtime& rt, NodeKey key, ReactiveNode& n, Recompute& r) {
    if (!n.compute) return false;
    r.fn = n.compute;
    r.old = n.value;
    rt.begin_run(n, r.cleanups);
    // Pending cleanups must run before the memo becomes the current observer, so the push waits
    // for run_recompute.
    if (!r.cleanups) {
        rt.observers.push_back(key);
        r.observer_pushed = true;
    }
    return true;
}

// Runs a prepared recomputation; answers whether the memo's change stamp is then newer
// than `verified`.
bool run_recompute(NodeKey key, Recompute& r, std::uint64_t verified) {
    // The cleanups run with the runtime free; if one throws, the sources kept from the last run
    // are trimmed away.
    if (!r.observer_pushed) {
        try {
            for (auto& c : *r.cleanups)
                if (Cleanup taken = std::move(c)) taken();
        } catch (...) {
            // The recomputation never started: the memo keeps no source.
            if (tls.state == SlotState::Alive && !tls.borrowed)
                if (ReactiveNode* n = tls.rt->nodes.get(key)) tls.rt->trim_sources(*n);
            throw;
        }
        r.cleanups.reset();
        push_observer(key);
    }
    // The computation compares its result with the old value itself (with the runtime
    // free): an equal result comes back empty.
    CellRef value;
    // ObserverPop takes the memo off the observer stack however the computation ends.
    try {
        ObserverPop pop;
        value = r.fn->compute(r.old.get());
    } catch (...) {
        // A failed computation keeps no sources (its state stays as it was).
        std::vector<Cleanup> none;
        if (tls.state == SlotState::Alive && !tls.borrowed)
            with([&](Runtime& rt) {
                if (ReactiveNode* n = rt.nodes.get(key)) rt.cleanup_sources(key, *n, none);
            });
        throw;
    }
    CellRef replaced;
    {
        Borrow b;
        Runtime& rt = b.rt();
        ReactiveNode* n = rt.nodes.get(key);
        if (!n) return false;
        rt.trim_sources(*n);
        // Example with clock 10: an equal result sets verified_at to 10 and leaves changed_at and
        // the clock alone. A new result sets changed_at to 10 and the clock to 11.
        const std::uint64_t c = rt.clock;
        n->verified_at = c;
        n->state = NodeState::Clean;
        if (value) {  // otherwise equal: the change stamp and the clock stay
            // The cell is swapped only when the computation returned a different one; the old
            // reference is kept in `replaced` so it is released after the Borrow.
            if (value.get() != n->value.get()) replaced = std::exchange(n->value, std::move(value));
            n->changed_at = c;
            rt.clock = c + 1;
        }
        return n->changed_at > verified;
    }
    // `replaced` and the old reference go with the runtime free.
}

}  // namespace

// Brings a node up to date and answers whether its changed_at is newer than `verified`. Signals
// and Clean memos only compare, and Dirty memos recompute. A Check memo refreshes each source
// against its own verified_at and recomputes only if one changed. For example, with verified_at 5
// and its only source stamped 3, it becomes Clean without running.
bool refresh_changed(NodeKey key, std::uint64_t verified) {
    KeyList sources;
    std::uint64_t own_verified = 0;
    Recompute r;
    {
        Borrow b;
        Runtime& rt = b.rt();
        ReactiveNode* n = rt.nodes.get(key);
        if (!n) return false;  // a source that is gone is passed over
        // A memo without a computation is compared like a signal.
        if (n->kind != NodeKind::Memo || n->state == NodeState::Clean) return n->changed_at > verified;
        if (n->state == NodeState::Dirty) {
            if (!prepare_recompute(rt, key, *n, r)) return n->changed_at > verified;
        } else {
            sources.assign(n->sources);
            own_verified = n->verified_at;
        }
    }
    if (!r.fn) {
        // Check: every source is brought up to date; recompute only if one changed.
        bool changed = false;
        // |= rather than a short-circuit, so every source is brought up to date even after one
        // reports a change.
        for (const NodeKey& s : sources) changed |= refresh_changed(s, own_verified);
        Borrow b;
        Runtime& rt = b.rt();
        ReactiveNode* n = rt.nodes.get(key);
        if (!n) return false;
        // No source changed: the memo's value still holds and is marked Clean.
        if (!changed) {
            n->state = NodeState::Clean;
            return n->changed_at > verified;
        }
        if (!prepare_recompute(rt, key, *n, r)) return n->changed_at > verified;
    }
    return run_recompute(key, r, verified);
}

// Nothing is newer than the largest stamp, so the result is discarded and only the update matters.
void update_if_necessary(NodeKey key) { (void)refresh_changed(key, ~std::uint64_t{0}); }

// A Clean memo or a plain node is read in one runtime step. Otherwise the runtime is released
// before updating, since the computation runs user code.
CellRef memo_read(NodeKey key) {
    {
        Borrow b;
        Runtime& rt = b.rt();
        ReactiveNode* n = rt.nodes.get(key);
        if (!n) return CellRef{};
        if (n->kind != NodeKind::Memo || n->state == NodeState::Clean) {
            rt.track_node(key, *n);
            return n->value;
        }
    }
    // A recomputation that throws leaves this read unfinished; the exception reaches the caller.
    update_if_necessary(key);
    return track_and_cell(key);
}

const ValueCell* memo_peek(NodeKey key) {
    {
        Borrow b;
        Runtime& rt = b.rt();
        ReactiveNode* n = rt.nodes.get(key);
        if (!n) return nullptr;
        if (n->kind != NodeKind::Memo || n->state == NodeState::Clean) {
            rt.track_node(key, *n);
            return n->value.get();
        }
    }
    update_if_necessary(key);
    return track_and_peek(key);
}

}  // namespace detail

// ---- tracking and triggers --------------------------------------------------------

void track(NodeKey key) {
    with([&](Runtime& rt) { rt.track(key); });
}

Trigger Trigger::create(std::source_location loc) {
    // A trigger is a signal whose value is a 64-bit counter starting at 0.
    NodeKey key = detail::create_value_node_current(detail::make_cell<std::uint64_t>(std::uint64_t{0}), loc);
    return Trigger(key, loc);
}

// Every notify counts as a change, with no comparison. A cell that is not the counter type is left
// unmarked.
void Trigger::notify() const {
    static constexpr std::source_location notify_location = std::source_location::current();
    FlushHook hook;
    {
        Borrow b;
        Runtime& rt = b.rt();
        ReactiveNode* n = rt.nodes.get(key_);
        if (!n) {
            rt.note_disposed_write(notify_location);
            return;
        }
        if (!n->value) return;
        bool counter = false;
        {
            detail::WriteHold hold(*n->value);
            // Only the counter type is changed; any other cell is left untouched.
            if (n->value->type == detail::type_id<std::uint64_t>()) {
                ++static_cast<detail::TypedCell<std::uint64_t>&>(*n->value).value;
                counter = true;
            }
        }
        if (counter) {
            n->changed_at = rt.clock++;
            rt.mark_dirty(key_, NodeState::Dirty);
            hook = rt.flush_decision();
        }
    }
    if (hook) (*hook)();
}

void Trigger::track() const { reactive::track(key_); }

// ---- inspection -----------------------------------------------------------------

namespace debug {

std::optional<NodeInfo> node(NodeKey key) {
    return with([&](Runtime& rt) -> std::optional<NodeInfo> {
        ReactiveNode* n = rt.nodes.get(key);
        if (!n) return std::nullopt;
        // Links that a run in progress has not confirmed yet are not subscriptions.
        std::vector<NodeKey> sources;
        // Only the confirmed prefix is reported.
        for (std::uint32_t i = 0; i < n->cursor; ++i) sources.push_back(n->sources[i].key);
        std::vector<NodeKey> subscribers;
        for (const Link& l : n->subscribers) {
            const ReactiveNode* sub = rt.nodes.get(l.key);
            // A link is listed only if the subscriber's current run has confirmed it.
            if (sub && l.slot < sub->cursor) subscribers.push_back(l.key);
        }
        return NodeInfo{n->kind,       n->state,       n->owner,    n->depth,  n->created_seq,
                        n->changed_at, n->verified_at, n->priority, n->queued, std::move(sources),
                        std::move(subscribers), n->location};
    });
}

std::optional<OwnerInfo> owner(OwnerKey key) {
    return with([&](Runtime& rt) -> std::optional<OwnerInfo> {
        OwnerEntry* o = rt.owners.get(key);
        if (!o) return std::nullopt;
        return OwnerInfo{o->parent, o->depth, o->children, o->nodes, o->cleanups.size(), o->contexts.size()};
    });
}

TurnInfo turn() {
    return with([](Runtime& rt) {
        return TurnInfo{rt.clock,
                        rt.next_seq,
                        rt.batch_depth,
                        rt.draining,
                        rt.flush_scheduled,
                        rt.pending.size(),
                        rt.observers.size(),
                        rt.turn_end_once.size(),
                        rt.turn_end_hooks.size(),
                        rt.disposed_writes.size(),
                        rt.nodes.live(),
                        rt.owners.live()};
    });
}

bool is_live(NodeKey key) {
    return with([&](Runtime& rt) { return rt.nodes.contains(key); });
}

// For every live node from index 1 on, checks these rules. The cursor lies within the sources.
// Each source link has a subscriber entry that points back to it at the same position. No source
// appears twice. Each subscriber link is matched the same way in the subscriber's sources.
bool subscriptions_consistent() {
    return with([](Runtime& rt) {
        for (std::uint32_t i = 1; i < rt.nodes.slot_count(); ++i) {
            NodeKey key{i, 0};
            ReactiveNode* n = rt.nodes.get_by_index(i, key);
            if (!n) continue;
            if (n->cursor > n->sources.size()) return false;
            for (std::size_t j = 0; j < n->sources.size(); ++j) {
                const Link& l = n->sources[j];
                ReactiveNode* src = rt.nodes.get(l.key);
                if (!src || l.slot >= src->subscribers.size()) return false;
                const Link& back = src->subscribers[l.slot];
                if (back.key != key || back.slot != j) return false;
                // Pairwise comparison: quadratic in the number of a node's sources.
                for (std::size_t k = j + 1; k < n->sources.size(); ++k)
                    if (n->sources[k].key == l.key) return false;
            }
            for (std::size_t j = 0; j < n->subscribers.size(); ++j) {
                const Link& l = n->subscribers[j];
                ReactiveNode* sub = rt.nodes.get(l.key);
                if (!sub || l.slot >= sub->sources.size()) return false;
                const Link& back = sub->sources[l.slot];
                if (back.key != key || back.slot != j) return false;
            }
        }
        return true;
    });
}

}  // namespace debug

}  // namespace kiv::reactive

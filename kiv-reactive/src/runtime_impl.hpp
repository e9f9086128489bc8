#pragma once
// The per-thread runtime record and its arenas. Private to kiv-reactive.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <functional>
#include <memory>
#include <source_location>
#include <unordered_set>
#include <type_traits>
#include <utility>
#include <vector>

#include "kiv/base/panic.hpp"
#include "kiv/reactive/debug.hpp"
#include "kiv/reactive/detail/cell.hpp"
#include "kiv/reactive/hooks.hpp"
#include "kiv/reactive/keys.hpp"
#include "kiv/reactive/memo.hpp"

namespace kiv::reactive::impl {

using detail::CellRef;
using detail::MemoCompute;
using detail::ValueCell;
using NodeKind = debug::NodeKind;
using NodeState = debug::NodeState;
using Cleanup = std::move_only_function<void()>;
using EffectFn = std::shared_ptr<const std::function<void()>>;

inline constexpr std::uint32_t kMaxSlots = 0xFFFF'FFFFu;

[[noreturn]] void arena_full();

// Generational arena. Slot 0 is never handed out; freed slots are reused last-freed
// first; occupied slots have odd versions.
template <class Entry, class Key>
class Arena {
public:
    Arena() { slots_.push_back(Slot{0, 0, Entry{}}); }
    Arena(Arena&&) = delete;  // slots are reached by index only while the arena stays put

    Key insert(Entry entry) {
        if (free_head_ < slots_.size()) {
            const std::uint32_t index = free_head_;
            Slot& s = slots_[index];
            free_head_ = s.next;
            s.entry = std::move(entry);
            s.version += 1;
            ++live_;
            return Key{index, s.version};
        }
        if (slots_.size() >= kMaxSlots) arena_full();
        slots_.push_back(Slot{1, 0, std::move(entry)});
        count_ = static_cast<std::uint32_t>(slots_.size());
        free_head_ = count_;
        ++live_;
        return Key{static_cast<std::uint32_t>(slots_.size() - 1), 1};
    }

    Entry* get(Key key) noexcept {
        if (key.index >= count_) return nullptr;
        Slot& s = slots_[key.index];
        return s.version == key.version && (s.version & 1u) ? &s.entry : nullptr;
    }
    bool contains(Key key) const noexcept {
        return key.index < count_ && slots_[key.index].version == key.version &&
               (key.version & 1u);
    }

    // Live keys only.
    Entry remove(Key key) {
        Slot& s = slots_[key.index];
        Entry out = std::move(s.entry);
        s.entry = Entry{};
        s.next = free_head_;
        free_head_ = key.index;
        s.version += 1;
        --live_;
        return out;
    }

    // The entry that a live key names, without the version check: for keys held in
    // subscription links, which name live nodes only (disposal unlinks first).
    Entry& linked(Key key) noexcept { return slots_[key.index].entry; }

    // The live entry at `index`, if any, with its key.
    Entry* get_by_index(std::uint32_t index, Key& key) noexcept {
        if (index >= count_ || !(slots_[index].version & 1u)) return nullptr;
        key = Key{index, slots_[index].version};
        return &slots_[index].entry;
    }

    std::uint32_t live() const noexcept { return live_; }
    std::size_t slot_count() const noexcept { return slots_.size(); }

private:
    struct Slot {
        std::uint32_t version;
        std::uint32_t next;
        Entry entry;
    };
    std::vector<Slot> slots_;
    std::uint32_t count_ = 1;  // slots_.size(), kept as a word for the look-up's bounds check
    std::uint32_t free_head_ = 1;
    std::uint32_t live_ = 0;
};

// A growable list of plain values whose append stays inline on the hot paths (the
// observer stack, the propagation stack, the pending queue); only growth is a call.
template <class T>
class PodVec {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    PodVec() noexcept = default;
    PodVec(const PodVec&) = delete;
    PodVec& operator=(const PodVec&) = delete;
    PodVec(PodVec&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
    PodVec& operator=(PodVec&& o) noexcept {
        PodVec tmp(std::move(o));
        swap(tmp);
        return *this;
    }
    ~PodVec() { std::free(data_); }

    [[gnu::always_inline]] void push_back(T k) {
        if (size_ == cap_) [[unlikely]]
            grow();
        data_[size_++] = k;
    }
    void pop_back() noexcept { --size_; }
    T back() const noexcept { return data_[size_ - 1]; }
    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return cap_; }
    void clear() noexcept { size_ = 0; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }
    void swap(PodVec& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        std::swap(cap_, o.cap_);
    }

private:
    [[gnu::noinline]] void grow() {
        const std::size_t cap = cap_ ? cap_ * 2 : 16;
        auto* p = static_cast<T*>(std::realloc(data_, cap * sizeof(T)));
        if (!p) throw std::bad_alloc();
        data_ = p;
        cap_ = cap;
    }
    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

using KeyVec = PodVec<NodeKey>;

// One end of a subscription. The subscription X read Y is the entry {Y, i} in X's
// `sources` and {X, j} in Y's `subscribers`, each holding the position of the other
// (j in the first, i in the second), so that either can be removed without a search.
//
// A re-run keeps its links: the reads of the new run are matched in order against the
// sources of the last one (`cursor` counts the confirmed ones), a source read in
// another order is moved into place, a new one is linked at the cursor, and what the
// run did not read again is unlinked when it ends. Until then the unconfirmed links
// (positions at or past the cursor) count as absent: propagation passes over them
// and the inspection views leave them out, exactly as if the run had started from an
// empty list. Outside a run the cursor equals the number of sources.
// Sixteen bytes, so that positions and list lengths are shifts, not divisions.
struct alignas(16) Link {
    NodeKey key;
    std::uint32_t slot;
};

// Fields in the order the hot paths touch them: the version word of the arena slot,
// then marking (state, kind, queued, cursor, subscribers) and tracking (sources) share
// the first cache line.
struct ReactiveNode {
    NodeState state = NodeState::Clean;
    NodeKind kind = NodeKind::Signal;
    bool queued = false;
    std::uint8_t priority = 1;
    // Sources confirmed by the run in progress (see Link).
    std::uint32_t cursor = 0;
    std::vector<Link> subscribers;
    std::vector<Link> sources;
    std::uint64_t changed_at = 0;
    std::uint64_t verified_at = 0;
    CellRef value;
    MemoCompute compute;
    EffectFn effect;
    std::uint32_t depth = 0;
    // Run count of the current drain round (the round's run-count map, kept per node).
    std::uint32_t run_count = 0;
    std::uint64_t run_round = 0;
    std::uint64_t created_seq = 0;
    OwnerKey owner{};
    std::vector<Cleanup> cleanups;
    std::source_location location{};
};

// The node cleanups that a re-run takes, allocated only when there are some.
using CleanupsToRun = std::unique_ptr<std::vector<Cleanup>>;

struct ContextEntry {
    const void* type;
    std::shared_ptr<void> value;
};

struct OwnerEntry {
    std::vector<OwnerKey> children;
    std::vector<NodeKey> nodes;
    std::vector<Cleanup> cleanups;
    OwnerKey parent{};
    std::vector<ContextEntry> contexts;
    std::uint32_t depth = 0;
};

struct LocationId {
    const char* file;
    std::uint32_t line;
    std::uint32_t column;
    bool operator==(const LocationId&) const = default;
};
struct LocationIdHash {
    std::size_t operator()(const LocationId& l) const noexcept {
        return std::hash<const void*>{}(l.file) ^ (std::size_t{l.line} * 0x9E3779B97F4A7C15ull) ^ l.column;
    }
};

// A copy of a short key list without allocating (effects and memos read few nodes).
// The inline storage is left uninitialised: it is written before it is read.
class KeyList {
public:
    KeyList() noexcept {}
    KeyList(const KeyList&) = delete;
    KeyList& operator=(const KeyList&) = delete;
    void assign(const std::vector<Link>& v) {
        size_ = v.size();
        if (size_ <= kInline) {
            for (std::size_t i = 0; i < size_; ++i) small_[i] = v[i].key;
            data_ = small_;
        } else {
            big_.clear();
            for (const Link& l : v) big_.push_back(l.key);
            data_ = big_.data();
        }
    }
    const NodeKey* begin() const noexcept { return data_; }
    const NodeKey* end() const noexcept { return data_ + size_; }

private:
    static constexpr std::size_t kInline = 16;
    union {
        NodeKey small_[kInline];
    };
    std::vector<NodeKey> big_;
    const NodeKey* data_ = nullptr;
    std::size_t size_ = 0;
};

// What a runtime operation releases: destroyed only after the runtime is free again,
// so destructors of values, closures and contexts may use it.
struct Trash {
    std::vector<CellRef> cells;
    std::vector<MemoCompute> computes;
    std::vector<EffectFn> effects;
    std::vector<std::shared_ptr<void>> contexts;
    std::vector<Cleanup> cleanups;
    void clear() {
        cells.clear();
        computes.clear();
        effects.clear();
        contexts.clear();
        cleanups.clear();
    }
};

struct Runtime {
    Runtime();

    Arena<ReactiveNode, NodeKey> nodes;
    Arena<OwnerEntry, OwnerKey> owners;
    KeyVec observers;
    KeyVec pending;
    std::vector<std::shared_ptr<const std::function<void()>>> turn_end_hooks;
    std::vector<Cleanup> turn_end_once;
    OwnerKey root_owner{};
    OwnerKey current_owner{};
    std::unordered_set<LocationId, LocationIdHash> disposed_writes;
    std::uint64_t clock = 1;
    std::uint64_t next_seq = 0;
    FlushHook flush_hook;
    Spawner spawner;
    std::uint32_t batch_depth = 0;
    bool draining = false;
    bool flush_scheduled = false;

    std::uint64_t round_serial = 0;
    // A signal that a run read more than once: while the same observer reads it again in
    // the same run, the read needs no look-up. Forgotten whenever a run starts or
    // ends, sources are dropped or nodes are disposed.
    struct RepeatRead {
        NodeKey key;       // version 0: nothing remembered
        NodeKey observer;
        const ValueCell* cell;
    } repeat{};
    void forget_repeat() noexcept { repeat.key = NodeKey{}; }
    // Effect bodies run through a plain pointer to their closure; a closure released
    // while any body runs (its effect disposed from inside a run) is kept here until
    // the outermost run has ended.
    std::uint32_t effect_runs = 0;
    std::vector<EffectFn> late_effects;
    PodVec<ReactiveNode*> work;       // memos whose subscribers propagation still has to mark; reused
    KeyVec spare_batch;                // buffers of the drain, reused across drains

    NodeKey insert_node(NodeKind kind, OwnerKey owner, const std::source_location& loc);
    OwnerKey insert_owner(OwnerKey parent);
    void track(NodeKey key);
    // Records a read of `node` (live, named `key`) by the observer on top of the stack
    // and answers what the read was to that observer's run in progress.
    enum class Tracked : std::uint8_t { Not, First, Again };
    Tracked track_node(NodeKey key, ReactiveNode& node) {
        if (observers.empty()) return Tracked::Not;
        const NodeKey top = observers.back();
        if (top.version == 0 || top == key) return Tracked::Not;
        ReactiveNode* obs = nodes.get(top);
        if (!obs) return Tracked::Not;
        const std::uint32_t c = obs->cursor;
        const std::vector<Link>& sources = obs->sources;
        // The same source as at this point of the last run: the link stays.
        if (c < sources.size() && sources[c].key == key) {
            obs->cursor = c + 1;
            return Tracked::First;
        }
        // The node read last, or the one before it (reads that alternate), read again.
        if ((c > 0 && sources[c - 1].key == key) || (c > 1 && sources[c - 2].key == key)) return Tracked::Again;
        return track_moved(key, node, top, *obs);
    }
    // The rest of track_node: a read that the last run made elsewhere or not at all.
    Tracked track_moved(NodeKey key, ReactiveNode& node, NodeKey top, ReactiveNode& obs);
    void mark_dirty(NodeKey key, NodeState level);
    // Unsubscribes a live node from its sources and moves its cleanups into `out`.
    void cleanup_sources(NodeKey key, ReactiveNode& node, std::vector<Cleanup>& out);
    // Starts a run of a live node that keeps its links: nothing confirmed yet; its
    // cleanups, if it has any, move into `out`.
    void begin_run(ReactiveNode& node, CleanupsToRun& out);
    // Ends the run: the sources it did not read again are unlinked.
    void trim_sources(ReactiveNode& node);
    // Removes the subscriber entry that `link` (an entry of some node's sources) names.
    void unlink(const Link& link);
    // The back reference of sources[pos] after that entry moved to `pos`.
    void relink(const std::vector<Link>& sources, std::uint32_t pos);
    // Removes a disposed node from the sources of every live subscriber (order kept).
    void detach_subscribers(ReactiveNode& node);
    void note_disposed_write(const std::source_location& loc);
    // Flush decision after a change: the hook to call once the runtime is released.
    FlushHook flush_decision();
};

// ---- thread-local access --------------------------------------------------------

enum class SlotState : std::uint8_t { Absent, Alive, Destroyed };

struct Tls {
    Runtime* rt;
    SlotState state;
    bool borrowed;
};

extern constinit thread_local Tls tls;

// First access builds the runtime; access after the thread's runtime was destroyed
// stops the program.
Runtime& runtime_tls_init();
[[noreturn]] void reentrant_access();

class Borrow {
public:
    [[gnu::always_inline]] Borrow() {
        if (tls.state != SlotState::Alive) [[unlikely]]
            runtime_tls_init();
        if (tls.borrowed) [[unlikely]]
            reentrant_access();
        tls.borrowed = true;
    }
    [[gnu::always_inline]] ~Borrow() { tls.borrowed = false; }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    Runtime& rt() const noexcept { return *tls.rt; }
};

// Runs `f(Runtime&)` with exclusive access to this thread's runtime.
template <class F>
[[gnu::always_inline]] inline decltype(auto) with(F&& f) {
    Borrow b;
    return std::forward<F>(f)(b.rt());
}

template <class Vec, class T>
void swap_remove_first(Vec& v, const T& x) {
    auto it = std::find(v.begin(), v.end(), x);
    if (it == v.end()) return;
    if (it != v.end() - 1) *it = std::move(v.back());
    v.pop_back();
}

// Runs each callable once, in order; a failure does not stop the rest, and the first
// failure is rethrown after all have run.
void run_all_contained(std::vector<Cleanup>& list);

void warn_location(const char* before, const std::source_location& loc, const char* after);

}  // namespace kiv::reactive::impl

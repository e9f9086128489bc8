/*
 * Runs effects and the drain loop that re-runs them. Effect::create runs a new body once as its
 * own observer and stamps it. drain_effects then takes the pending queue in rounds: each batch is
 * sorted by priority, depth and creation sequence, and run_one either skips an effect, checks its
 * sources through refresh_changed, or re-runs it after its cleanups. Every round ends with the
 * deferred one-shot callbacks and the turn-end hooks, and at most kMaxRounds rounds run. The
 * runtime is held only inside with(...) and is released while user code runs.
 */
#include <algorithm>
#include <exception>

#include "kiv/base/boundary.hpp"
#include "kiv/base/log.hpp"
#include "kiv/reactive/effect.hpp"
#include "runtime_impl.hpp"

namespace kiv::reactive {

using namespace impl;

namespace {

// Runs per effect per round: the 101st attempt warns once and skips, and so do any later attempts
// in the same round.
constexpr std::uint32_t kRunCap = 100;
// After the eighth round's callbacks (r == 7), work still pending is left for the next drain.
constexpr std::uint32_t kMaxRounds = 8;

// Pops the observer stack when an effect body ends, also on unwind.
struct PopGuard {
    ~PopGuard() { detail::pop_observer(); }
};

using Body = const std::function<void()>*;

// Marks an effect body as running for its duration (see Runtime::late_effects); when
// the outermost run ends, closures released meanwhile go, with the runtime free.
class RunScope {
public:
    explicit RunScope(Runtime& rt) noexcept { ++rt.effect_runs; }
    // `late` is declared before the swap, so the released closures are destroyed when this
    // destructor returns, with no borrow of the runtime held.
    ~RunScope() {
        if (tls.state != SlotState::Alive || tls.borrowed) return;
        std::vector<EffectFn> late;
        Runtime& rt = *tls.rt;
        if (--rt.effect_runs == 0 && !rt.late_effects.empty()) late.swap(rt.late_effects);
    }
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;
};

// Ends an effect run, also on unwind: pops the observer stack, unlinks the sources the
// run did not read again and, after a run that completed, stamps the effect.
struct EndRun {
    NodeKey key;
    bool stamp = false;
    explicit EndRun(NodeKey k) noexcept : key(k) {}
    EndRun(const EndRun&) = delete;
    EndRun& operator=(const EndRun&) = delete;
    // Declared after RunScope, so it is destroyed first: sources are trimmed and the effect
    // stamped before any late closure is destroyed.
    ~EndRun() {
        if (tls.state != SlotState::Alive || tls.borrowed) return;
        Runtime& rt = *tls.rt;
        if (!rt.observers.empty()) rt.observers.pop_back();
        ReactiveNode* n = rt.nodes.get(key);
        if (n) rt.trim_sources(*n);
        // Only a body that returned sets `stamp`, so a throwing run keeps its previous
        // verified_at.
        if (stamp) {
            const std::uint64_t c = rt.clock++;
            if (n) n->verified_at = c;
        }
    }
};

// After a run that failed before its body started: its sources were never confirmed.
void drop_unconfirmed(NodeKey key) noexcept {
    if (tls.state != SlotState::Alive || tls.borrowed) return;
    if (ReactiveNode* n = tls.rt->nodes.get(key)) tls.rt->trim_sources(*n);
}

// The clock is post-incremented: an effect stamped at c has seen every change stamped before c.
void stamp(NodeKey key) {
    with([&](Runtime& rt) {
        const std::uint64_t c = rt.clock++;
        if (ReactiveNode* n = rt.nodes.get(key)) n->verified_at = c;
    });
}

// Returns to Clean, unqueued, every live effect of a batch abandoned after a failure.
void abandon(const KeyVec& batch, std::size_t from) noexcept {
    if (tls.state != SlotState::Alive || tls.borrowed) return;
    Runtime& rt = *tls.rt;
    for (std::size_t i = from; i < batch.size(); ++i) {
        if (ReactiveNode* n = rt.nodes.get(batch[i])) {
            n->state = NodeState::Clean;
            n->queued = false;
        }
    }
}

// Takes the closure, unsubscribes the effect from its sources and takes its cleanups;
// false when the effect cannot run (no closure).
bool prepare_run(Runtime& rt, NodeKey key, ReactiveNode& n, Body& fn, CleanupsToRun& cleanups) {
    if (!n.effect) return false;
    fn = n.effect.get();
    rt.begin_run(n, cleanups);
    n.state = NodeState::Clean;
    // With cleanups to run, the observer is pushed only after they finish in run_prepared, so
    // reads made by cleanups subscribe nothing.
    if (!cleanups) rt.observers.push_back(key);
    return true;
}

// `fn` points into the node's closure; RunScope holds back closures released during the run, so
// the pointer stays valid even if the body disposes its own effect.
void run_prepared(NodeKey key, Body fn, CleanupsToRun& cleanups) {
    if (cleanups) {
        // A failing cleanup leaves the loop; the ones after it are released unrun, and
        // the run that never started keeps no source.
        try {
            for (auto& c : *cleanups)
                if (Cleanup taken = std::move(c)) taken();
        } catch (...) {
            drop_unconfirmed(key);
            throw;
        }
        cleanups.reset();
        detail::push_observer(key);
    }
    {
        RunScope running(*tls.rt);
        EndRun end(key);
        (*fn)();
        end.stamp = true;
    }
}

enum class Step { Skip, Run, Check };

// Decides under the runtime what to do, then releases it before refreshing sources or running the
// body, since both run user code.
void run_one(NodeKey key, std::uint64_t round) {
    Body fn = nullptr;
    CleanupsToRun cleanups;
    KeyList sources;
    std::uint64_t verified = 0;
    bool warn = false;
    std::source_location where;

    const Step step = with([&](Runtime& rt) {
        ReactiveNode* n = rt.nodes.get(key);
        if (!n) return Step::Skip;
        if (n->run_round != round) {
            n->run_round = round;
            n->run_count = 0;
        }
        // Every dequeue in a round counts, including ones that end up skipped as Clean. Example:
        // run_count resets to 0 when run_round differs from `round`, so the count restarts each
        // round.
        const std::uint32_t count = ++n->run_count;
        if (count > kRunCap) {
            if (count == kRunCap + 1) {
                warn = true;
                where = n->location;
            }
            n->queued = false;
            n->state = NodeState::Clean;
            return Step::Skip;
        }
        // Cleared before the body runs, so a write made during the run can queue this effect
        // again.
        n->queued = false;
        switch (n->state) {
            case NodeState::Clean:
                return Step::Skip;
            case NodeState::Check:
                // Sources and the stamp are copied out because refresh_changed may recompute
                // memos, and that can change or dispose this node.
                sources.assign(n->sources);
                verified = n->verified_at;
                return Step::Check;
            case NodeState::Dirty:
                break;
        }
        return prepare_run(rt, key, *n, fn, cleanups) ? Step::Run : Step::Skip;
    });

    if (warn)
        warn_location("kiv-reactive: effect created at ", where,
                      " exceeded the re-run cap; skipping it for the rest of this drain (the next source write "
                      "re-arms it)");
    if (step == Step::Skip) return;

    if (step == Step::Check) {
        bool newer = false;
        // Stops at the first source that changed after `verified`; later sources stay unrefreshed.
        for (const NodeKey& s : sources)
            if ((newer = detail::refresh_changed(s, verified))) break;
        const bool run = with([&](Runtime& rt) {
            // Looked up again because the node may have been disposed while sources were
            // refreshed.
            ReactiveNode* n = rt.nodes.get(key);
            if (!n) return false;
            if (!newer) {
                n->state = NodeState::Clean;
                return false;
            }
            return prepare_run(rt, key, *n, fn, cleanups);
        });
        if (!run) return;
    }
    run_prepared(key, fn, cleanups);
}

// Ordering key: lower priority first, then shallower depth, then earlier creation.
struct SortKey {
    std::uint8_t priority;
    std::uint32_t depth;
    std::uint64_t seq;
    NodeKey key;
};

void sort_batch(Runtime& rt, KeyVec& batch, std::vector<SortKey>& keys) {
    keys.clear();
    keys.reserve(batch.size());
    for (const NodeKey& k : batch) {
        if (const ReactiveNode* n = rt.nodes.get(k))
            keys.push_back(SortKey{n->priority, n->depth, n->created_seq, k});
        else
            keys.push_back(SortKey{255, 0xFFFF'FFFFu, ~std::uint64_t{0}, k});
    }
    // Live keys never tie (creation sequences are unique) and stale ones are skipped
    // wherever they end up, so an unstable sort that needs no buffer gives the order of
    // a stable one.
    auto before = [](const SortKey& a, const SortKey& b) {
        if (a.priority != b.priority) return a.priority < b.priority;
        if (a.depth != b.depth) return a.depth < b.depth;
        return a.seq < b.seq;
    };
    // Propagation queues effects in, or exactly against, their run order most of the time.
    if (std::is_sorted(keys.begin(), keys.end(), before)) {
    } else if (std::is_sorted(keys.rbegin(), keys.rend(), before)) {
        std::reverse(keys.begin(), keys.end());
    } else {
        std::sort(keys.begin(), keys.end(), before);
    }
    for (std::size_t i = 0; i < keys.size(); ++i) batch[i] = keys[i].key;
}

}  // namespace

// A null body is replaced by a no-op. `fn` keeps the closure alive through the first run even if
// that run disposes the effect.
Effect Effect::create(Body body, std::uint8_t priority, std::source_location loc) {
    if (!body) body = std::make_shared<const std::function<void()>>([] {});
    EffectFn fn;
    const NodeKey key = with([&](Runtime& rt) {
        const NodeKey k = rt.insert_node(NodeKind::Effect, rt.current_owner, loc);
        ReactiveNode* n = rt.nodes.get(k);
        n->effect = body;
        n->priority = priority;
        fn = n->effect;
        // The new effect is its own observer for the first run, so its reads subscribe it;
        // PopGuard pops it afterwards.
        rt.observers.push_back(k);
        return k;
    });
    body.reset();
    {
        PopGuard pop;
        (*fn)();
    }
    fn.reset();
    // Reached only if the body returned; a throwing first run leaves the effect unstamped.
    stamp(key);
    return Effect(key);
}

void drain_effects() {
    // A nested call during a drain returns at once; the running drain picks up anything queued
    // meanwhile.
    const bool entered = with([](Runtime& rt) {
        if (rt.draining) return false;
        rt.draining = true;
        return true;
    });
    if (!entered) return;

    // The batch vector is borrowed from spare_batch and given back by GiveBack when its capacity
    // is larger, so repeated drains reuse one allocation.
    KeyVec batch = with([](Runtime& rt) { return std::move(rt.spare_batch); });
    static thread_local std::vector<SortKey> keys;
    struct GiveBack {
        KeyVec& batch;
        ~GiveBack() {
            if (tls.state == SlotState::Alive && !tls.borrowed && batch.capacity() > tls.rt->spare_batch.capacity()) {
                batch.clear();
                tls.rt->spare_batch = std::move(batch);
            }
        }
    } give_back{batch};
    for (std::uint32_t r = 0;; ++r) {
        // A new round serial restarts every effect's run count in run_one.
        const std::uint64_t round = with([](Runtime& rt) { return ++rt.round_serial; });
        // Effects queued while this batch runs are swapped in on the next pass, in the same round.
        for (;;) {
            with([&](Runtime& rt) {
                batch.clear();
                batch.swap(rt.pending);
                if (batch.size() > 1) sort_batch(rt, batch, keys);
            });
            if (batch.empty()) break;
            for (std::size_t i = 0; i < batch.size(); ++i) {
                try {
                    run_one(batch[i], round);
                } catch (...) {
                    abandon(batch, i + 1);
                    throw;
                }
            }
        }

        // End of round: both flags clear while the callbacks run.
        std::vector<Cleanup> once;
        std::vector<std::shared_ptr<const std::function<void()>>> hooks;
        // With both flags clear, defer_to_turn_end called from a callback answers true and the
        // caller does its work at once. The hooks are copied, so a hook registered now first runs
        // in the next round.
        with([&](Runtime& rt) {
            rt.draining = false;
            rt.flush_scheduled = false;
            once.swap(rt.turn_end_once);
            hooks = rt.turn_end_hooks;
        });
        for (auto& c : once)
            if (Cleanup taken = std::move(c)) taken();
        once.clear();
        for (auto& h : hooks)
            if (h && *h) (*h)();
        hooks.clear();

        enum class Next { Done, More, Limit };
        const Next next = with([&](Runtime& rt) {
            if (rt.pending.empty()) return Next::Done;
            // Set again before the runtime is released, so a drain started from elsewhere still
            // returns at once.
            rt.draining = true;
            if (r + 1 == kMaxRounds) {
                rt.draining = false;
                return Next::Limit;
            }
            return Next::More;
        });
        if (next == Next::Done) return;
        if (next == Next::Limit) {
            kiv::log::warn("kiv_reactive",
                           "kiv-reactive: turn-end callbacks still scheduling work after {} rounds; deferring the "
                           "rest to the next turn",
                           kMaxRounds);
            return;
        }
    }
}

void flush_now() {
    // Depth 0 lets writes made during this drain queue and flush instead of waiting for an
    // enclosing batch to end.
    const std::uint32_t previous = with([](Runtime& rt) { return std::exchange(rt.batch_depth, 0u); });
    struct Restore {
        std::uint32_t depth;
        ~Restore() {
            if (tls.state == SlotState::Alive && !tls.borrowed) tls.rt->batch_depth = depth;
        }
    } restore{previous};
    drain_effects();
}

void reset_turn_state() noexcept {
    // Called from failure boundaries: never throws. Nothing to reset on a thread whose
    // runtime is absent or gone, or while it is held.
    if (tls.state != SlotState::Alive || tls.borrowed) return;
    // The callbacks are destroyed after the borrow ends, and anything they throw is swallowed to
    // keep the noexcept promise.
    std::vector<Cleanup> dropped;
    {
        Borrow b;
        Runtime& rt = b.rt();
        rt.draining = false;
        rt.flush_scheduled = false;
        rt.batch_depth = 0;
        dropped.swap(rt.turn_end_once);
        for (const NodeKey& k : rt.pending) {
            if (ReactiveNode* n = rt.nodes.get(k)) {
                n->state = NodeState::Clean;
                n->queued = false;
            }
        }
        rt.pending.clear();
        rt.observers.clear();
        // The observer stack is cleared and the current owner reset to the root, whatever a
        // failing run had installed.
        rt.current_owner = rt.root_owner;
    }
    try {
        dropped.clear();
    } catch (...) {
    }
}

void install_reset_hook() noexcept { kiv::base::set_reset_hook(&reset_turn_state); }

bool defer_to_turn_end(std::move_only_function<void()> callback) {
    return with([&](Runtime& rt) {
        // Inside a batch or a drain the callback is stored for the end of the round; otherwise it
        // stays with the caller, who runs it now.
        if (rt.batch_depth != 0 || rt.draining) {
            rt.turn_end_once.push_back(std::move(callback));
            return false;
        }
        return true;
    });
}

void on_turn_end(std::shared_ptr<const std::function<void()>> hook) {
    with([&](Runtime& rt) { rt.turn_end_hooks.push_back(std::move(hook)); });
}

namespace detail {

void begin_batch() {
    with([](Runtime& rt) { ++rt.batch_depth; });
}

void end_batch() noexcept {
    if (tls.state != SlotState::Alive || tls.borrowed) return;
    Runtime& rt = *tls.rt;
    if (rt.batch_depth > 0) --rt.batch_depth;
}

// Example: in nested batches the inner end takes the depth from 2 to 1 and drains nothing; the
// outer end takes it to 0 and drains only if effects or callbacks are waiting.
void end_batch_and_drain() {
    const bool due = with([](Runtime& rt) {
        if (rt.batch_depth > 0) --rt.batch_depth;
        return rt.batch_depth == 0 && !rt.draining && (!rt.pending.empty() || !rt.turn_end_once.empty());
    });
    if (due) drain_effects();
}

}  // namespace detail

}  // namespace kiv::reactive

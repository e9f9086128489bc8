#pragma once
// The per-thread reactive runtime: owners (reactive scopes) with their context
// values, dependency tracking, batching and the turn state. The runtime itself is
// private to this package; everything reaches it through these functions, each of
// which holds it only for its own steps and never while caller-supplied code runs.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>

#include "kiv/reactive/detail/cell.hpp"
#include "kiv/reactive/keys.hpp"

namespace kiv::reactive {

// ---- owners ---------------------------------------------------------------------

namespace detail {
void provide_context_erased(OwnerKey owner, const void* type, std::shared_ptr<void> value);
std::shared_ptr<void> use_context_erased(OwnerKey owner, const void* type);
OwnerKey set_current_owner(OwnerKey owner);  // returns the previous one
void push_observer(NodeKey key);             // NodeKey{} pushes the untracked marker
void pop_observer() noexcept;
void begin_batch();
void end_batch() noexcept;
void end_batch_and_drain();

struct ObserverPop {
    ObserverPop() = default;
    ObserverPop(const ObserverPop&) = delete;
    ObserverPop& operator=(const ObserverPop&) = delete;
    ~ObserverPop() { pop_observer(); }
};
}  // namespace detail

class Owner {
public:
    Owner() = delete;

    // A child of the current owner.
    static OwnerKey create();
    static OwnerKey new_child_of(OwnerKey parent);
    // A detached owner: no parent, depth 0; lives until disposed or the runtime ends.
    static OwnerKey new_root();
    // A child of `owner` (created with `owner` as the current owner).
    static OwnerKey new_under(OwnerKey owner);
    static bool is_alive(OwnerKey owner);

    // Runs once when the owner is disposed. A stale owner destroys it unrun.
    static void on_cleanup(OwnerKey owner, std::move_only_function<void()> cleanup);

    // One value per type; a second value of the same type replaces (destroys) the first.
    template <class T>
    static void provide_context(OwnerKey owner, T value) {
        using V = std::remove_cvref_t<T>;
        detail::provide_context_erased(owner, detail::type_id<V>(), std::make_shared<V>(std::move(value)));
    }

    // A copy of the nearest T provided on `owner` or one of its ancestors.
    template <class T>
    static std::optional<T> use_context(OwnerKey owner) {
        std::shared_ptr<void> found = detail::use_context_erased(owner, detail::type_id<T>());
        if (!found) return std::nullopt;
        return std::optional<T>(*static_cast<const T*>(found.get()));
    }

    // Disposes the owner, its descendants and their nodes, then runs the cleanups
    // (node cleanups first, then the owner's own, in registration order). A stale key
    // does nothing. A failing cleanup does not stop the others; the first failure is
    // rethrown once all of them have run.
    static void dispose(OwnerKey owner);
};

OwnerKey current_owner();
OwnerKey root_owner();

// Runs `f` with `owner` as the current owner, restoring the previous one afterwards
// (also when `f` throws). A stale key is installed all the same.
template <class F>
decltype(auto) with_owner(OwnerKey owner, F&& f) {
    struct Restore {
        OwnerKey previous;
        ~Restore() { detail::set_current_owner(previous); }
    } restore{detail::set_current_owner(owner)};
    return std::forward<F>(f)();
}

// ---- tracking -------------------------------------------------------------------

// Runs `f` with reads untracked (nothing subscribes, whatever observer runs below).
template <class F>
decltype(auto) untrack(F&& f) {
    detail::push_observer(NodeKey{});
    detail::ObserverPop pop;
    return std::forward<F>(f)();
}

// Records a read of `key` by the running effect or memo (how triggers are read).
void track(NodeKey key);

// ---- turn state -----------------------------------------------------------------

// Runs `f` with the batch depth raised; when the outermost batch ends with effects
// queued or callbacks deferred, drains them at once. A throwing `f` lowers the depth
// and drains nothing.
template <class F>
decltype(auto) batch(F&& f) {
    detail::begin_batch();
    struct EndOnUnwind {
        bool done = false;
        ~EndOnUnwind() {
            if (!done) detail::end_batch();
        }
    } guard;
    if constexpr (std::is_void_v<std::invoke_result_t<F&&>>) {
        std::forward<F>(f)();
        guard.done = true;
        detail::end_batch_and_drain();
    } else {
        auto result = std::forward<F>(f)();
        guard.done = true;
        detail::end_batch_and_drain();
        return result;
    }
}

// The turn loop: runs the queued effects in rounds, with the turn-end callbacks after
// each round. Returns at once when called during a drain.
void drain_effects();
// drain_effects with the batch depth at 0 for its duration (restored afterwards).
void flush_now();
// Back to idle after a contained failure. A plain function, usable as the reset hook
// of the failure-containing boundary (kiv::base::set_reset_hook).
void reset_turn_state() noexcept;
// Registers reset_turn_state as kiv-base's reset hook (the backend calls this at start).
void install_reset_hook() noexcept;

// While a batch or a drain is under way: stores `callback` for the end of the current
// round and answers false. Otherwise stores nothing and answers true: the caller does
// the work itself now.
bool defer_to_turn_end(std::move_only_function<void()> callback);
// A hook run after every round of every drain, for the life of the runtime.
void on_turn_end(std::shared_ptr<const std::function<void()>> hook);

}  // namespace kiv::reactive

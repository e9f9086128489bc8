#pragma once
// The per-thread framework core state, as far as the piece tree uses it: the tree slot,
// the pending-event queue, the deferred-callback list, the event observer and the
// pump's bookkeeping. Built on first use; destroyed at thread exit, after which
// CoreState::current() answers null.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "kiv/core/event.hpp"
#include "kiv/core/node_id.hpp"
#include "kiv/core/services.hpp"
#include "kiv/core/tree_ops.hpp"

namespace kiv::core {

// The application core's parts of the record (lifecycle, tasks, dialogs, images, ...),
// defined privately by the core modules; each part keeps its own borrow guard.
struct AppParts;

struct QueuedEvent {
    std::uint64_t target = NodeId::kNoTarget;
    BackendEvent event;
};

using EventObserver = std::shared_ptr<const std::function<void(std::uint64_t, const BackendEvent&)>>;

class CoreState {
public:
    CoreState();
    ~CoreState();
    CoreState(const CoreState&) = delete;
    CoreState& operator=(const CoreState&) = delete;

    // The calling thread's state, built on first use; null once it was destroyed.
    static CoreState* current();
    // As current(), but stops the program after destruction.
    static CoreState& get();
    // 0 not built, 1 alive, 2 destroyed.
    static std::uint8_t thread_state() noexcept;

    std::vector<std::move_only_function<void()>> deferred;
    bool deferred_borrowed = false;
    std::unique_ptr<Tree> tree;
    bool tree_borrowed = false;
    std::deque<QueuedEvent> queue;
    EventObserver observer;
    std::uint32_t observer_readers = 0;
    std::uint64_t pump_generation = 0;
    NodeId focused{};
    std::uint8_t events_pending = 0;
    std::uint8_t pumping = 0;
    TreeServices services;
    std::unique_ptr<AppParts> app;
};

// The thread's next pair of hash keys; every new map takes one (first key + 1 each time).
std::pair<std::uint64_t, std::uint64_t> next_hash_keys();

}  // namespace kiv::core

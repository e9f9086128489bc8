#pragma once
// The hooks through which the backend lets the runtime post work to the main loop:
// the process-wide main and delayed posters (set once, callable from any thread), and
// the per-runtime flush hook and spawner. Also the task handle, the generation record
// of asynchronous loaders and the Sleep delay future.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "kiv/async/future.hpp"

namespace kiv::reactive {

// Cancels the task it was returned for when called (once); dropping it uncalled leaves
// the task running.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::move_only_function<void()> cancel) : cancel_(std::move(cancel)) {}
    TaskHandle(TaskHandle&&) noexcept = default;
    TaskHandle& operator=(TaskHandle&&) noexcept = default;

    void operator()() {
        if (auto c = std::exchange(cancel_, nullptr)) c();
    }
    void cancel() { (*this)(); }
    explicit operator bool() const noexcept { return static_cast<bool>(cancel_); }

private:
    std::move_only_function<void()> cancel_;
};

using MainTask = std::move_only_function<void()>;
using MainPoster = std::shared_ptr<const std::function<void(MainTask)>>;
using DelayedPoster = std::shared_ptr<const std::function<void(std::uint32_t, MainTask)>>;
using FlushHook = std::shared_ptr<const std::function<void()>>;
using Spawner = std::shared_ptr<const std::function<TaskHandle(kiv::async::BoxFuture<kiv::async::Unit>)>>;

// Process-wide, set once: a second installation keeps the first poster and releases
// the new one (answers false). An empty poster is refused.
bool install_main_poster(MainPoster poster);
bool install_delayed_poster(DelayedPoster poster);
bool has_main_poster() noexcept;
bool has_delayed_poster() noexcept;

// Per runtime (this thread's): replaces and releases an earlier one. The flush hook
// must arrange exactly one later call of drain_effects on this thread, never run it
// synchronously, and not fail.
void install_flush_hook(FlushHook hook);
void install_spawner(Spawner spawner);

// Any thread. Without a poster: "kiv-reactive: no main poster installed (backend not
// started)" / "kiv-reactive: no delayed poster installed (backend not started)".
void post_to_main(MainTask task);
void post_delayed(std::uint32_t ms, MainTask task);

// Hands the future to this runtime's spawner. Without one the future is released and
// the program stops with "kiv-reactive: no spawner installed (backend not started)".
TaskHandle spawn_local(kiv::async::BoxFuture<kiv::async::Unit> future);

// Generation counter plus a single-use slot holding the handle of the load in flight.
class GenerationRecord {
public:
    std::uint64_t generation() const noexcept { return generation_; }
    // Exclusive use of the slot; a slot already in use stops the program.
    std::optional<TaskHandle> take_handle();
    // Stores `handle`, releasing (not calling) one still in the slot.
    void store_handle(TaskHandle handle);
    bool has_handle() const noexcept { return slot_.has_value(); }

private:
    friend std::uint64_t bump_generation(GenerationRecord&);
    void enter();
    std::uint64_t generation_ = 0;
    std::optional<TaskHandle> slot_;
    bool in_use_ = false;
};

// Increments the generation and cancels (calls) the handle of the previous load.
std::uint64_t bump_generation(GenerationRecord& record);

// A delay future: its first pending poll posts one delayed task through the delayed
// poster; that task marks it done and wakes the waker of the latest poll.
class Sleep final : public kiv::async::Future<kiv::async::Unit> {
public:
    explicit Sleep(std::uint32_t ms);
    kiv::async::Poll<kiv::async::Unit> poll(kiv::async::Context& cx) override;

private:
    struct Slot {
        std::mutex mutex;
        std::optional<kiv::async::Waker> waker;
        std::atomic<bool> done{false};
    };
    std::shared_ptr<Slot> slot_;
    std::uint32_t ms_;
    bool posted_ = false;
};

}  // namespace kiv::reactive

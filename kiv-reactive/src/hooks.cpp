/*
 * Connects the reactive layer to a backend. A main-thread poster and a delayed poster are
 * published once into process-wide atomic cells. The flush hook and the spawner live in the
 * thread's runtime and can be replaced. post_to_main, post_delayed and spawn_local stop the
 * program when their hook is missing. GenerationRecord keeps at most one task handle, and Sleep
 * posts one delayed task that sets a shared done flag and wakes the last stored waker.
 */
#include <atomic>

#include "kiv/reactive/hooks.hpp"
#include "runtime_impl.hpp"

namespace kiv::reactive {

using namespace impl;

namespace {

// Set-once, process-wide cells. The published holders are never destroyed: other
// threads may call the posters at any time, up to process exit.
std::atomic<const MainPoster*> g_main_poster{nullptr};
std::atomic<const DelayedPoster*> g_delayed_poster{nullptr};

template <class P>
bool publish_once(std::atomic<const P*>& cell, P poster) {
    // A poster that is empty, or that holds an empty callable, is refused, so a published cell
    // holds something callable.
    if (!poster || !*poster) return false;
    if (cell.load(std::memory_order_acquire)) return false;
    auto* holder = new P(std::move(poster));
    const P* expected = nullptr;
    // Two installers can both pass the load above; the compare-exchange lets exactly one publish,
    // and the other frees its holder and gets false.
    if (!cell.compare_exchange_strong(expected, holder, std::memory_order_acq_rel)) {
        delete holder;  // the first poster stays
        return false;
    }
    return true;
}

constexpr const char* kNoMainPoster = "kiv-reactive: no main poster installed (backend not started)";
constexpr const char* kNoDelayedPoster = "kiv-reactive: no delayed poster installed (backend not started)";
constexpr const char* kNoSpawner = "kiv-reactive: no spawner installed (backend not started)";

}  // namespace

bool install_main_poster(MainPoster poster) { return publish_once(g_main_poster, std::move(poster)); }
bool install_delayed_poster(DelayedPoster poster) { return publish_once(g_delayed_poster, std::move(poster)); }

bool has_main_poster() noexcept { return g_main_poster.load(std::memory_order_acquire) != nullptr; }
bool has_delayed_poster() noexcept { return g_delayed_poster.load(std::memory_order_acquire) != nullptr; }

void install_flush_hook(FlushHook hook) {
    // Unlike the posters, the flush hook can be replaced; the previous one is moved into `old` and
    // destroyed only after with() has returned.
    FlushHook old;
    with([&](Runtime& rt) { old = std::exchange(rt.flush_hook, std::move(hook)); });
}

void install_spawner(Spawner spawner) {
    Spawner old;
    with([&](Runtime& rt) { old = std::exchange(rt.spawner, std::move(spawner)); });
}

void post_to_main(MainTask task) {
    const MainPoster* poster = g_main_poster.load(std::memory_order_acquire);
    if (!poster) kiv::panic(kNoMainPoster);
    (**poster)(std::move(task));
}

void post_delayed(std::uint32_t ms, MainTask task) {
    const DelayedPoster* poster = g_delayed_poster.load(std::memory_order_acquire);
    if (!poster) kiv::panic(kNoDelayedPoster);
    (**poster)(ms, std::move(task));
}

TaskHandle spawn_local(kiv::async::BoxFuture<kiv::async::Unit> future) {
    // The spawner is copied out so that it is called after with() has released the runtime.
    Spawner spawner = with([](Runtime& rt) { return rt.spawner; });
    if (!spawner || !*spawner) {
        future.reset();  // released before the program stops
        kiv::panic(kNoSpawner);
    }
    return (*spawner)(std::move(future));
}

void GenerationRecord::enter() {
    // Stops the program when a take or store starts from code that runs while another is in
    // progress on the same record.
    if (in_use_) kiv::panic("kiv-reactive: generation slot already in use");
}

std::optional<TaskHandle> GenerationRecord::take_handle() {
    enter();
    in_use_ = true;
    std::optional<TaskHandle> out = std::move(slot_);
    slot_.reset();
    in_use_ = false;
    return out;
}

void GenerationRecord::store_handle(TaskHandle handle) {
    enter();
    in_use_ = true;
    std::optional<TaskHandle> previous = std::exchange(slot_, std::optional<TaskHandle>(std::move(handle)));
    in_use_ = false;
    // `previous` is released (not called) here, outside the slot's use.
}

// The generation rises before the old handle is called, so the call already sees the new number,
// for example 3 becoming 4. Because take_handle has cleared in_use_ by then, the call may store a
// new handle in this record.
std::uint64_t bump_generation(GenerationRecord& record) {
    record.generation_ += 1;
    std::optional<TaskHandle> previous = record.take_handle();
    if (previous) (*previous)();
    return record.generation_;
}

Sleep::Sleep(std::uint32_t ms) : slot_(std::make_shared<Slot>()), ms_(ms) {}

kiv::async::Poll<kiv::async::Unit> Sleep::poll(kiv::async::Context& cx) {
    if (slot_->done.load(std::memory_order_acquire)) return kiv::async::Unit{};
    {
        std::lock_guard lock(slot_->mutex);
        slot_->waker = cx.waker;
    }
    // posted_ limits each Sleep to one delayed task, however often it is polled.
    if (!posted_) {
        posted_ = true;
        if (!has_delayed_poster()) kiv::panic(kNoDelayedPoster);
        // The task holds its own reference to the slot, so the slot outlives a Sleep that is
        // destroyed before the delay ends.
        post_delayed(ms_, [slot = slot_] {
            // done is set before the waker is taken and woken, so the woken poll finds it set.
            slot->done.store(true, std::memory_order_release);
            std::optional<kiv::async::Waker> waker;
            {
                std::lock_guard lock(slot->mutex);
                waker = std::move(slot->waker);
                slot->waker.reset();
            }
            if (waker) waker->wake();
        });
    }
    return std::nullopt;
}

}  // namespace kiv::reactive

/*
 * Provides a test main loop and toolkit. Tasks posted from any thread queue under a mutex and run
 * on whichever thread calls run_until_idle. install_mock_hooks points the reactive runtime's
 * posting, flushing and spawning at this loop and at present tasks. MockToolkit::run_application
 * builds the app on a recording tree, delivers launch and then drains the loop.
 */
#include "kiv/core/testing/mock_toolkit.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "kiv/base/boundary.hpp"
#include "kiv/core/lifecycle.hpp"
#include "kiv/core/present.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/reactive/hooks.hpp"
#include "kiv/reactive/runtime.hpp"

namespace kiv::core::testing {

struct MockLoop::State {
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::move_only_function<void()>> ready;
    // Keyed by deadline; the multimap keeps equal deadlines in posting order.
    std::multimap<std::chrono::steady_clock::time_point, std::move_only_function<void()>> delayed;
    bool quit = false;
};

MockLoop::MockLoop() : state_(new State()) {}

MockLoop& MockLoop::get() {
    // Leaked: posters may be called from other threads until the process ends.
    static MockLoop* loop = new MockLoop();
    return *loop;
}

void MockLoop::post(std::move_only_function<void()> task) {
    {
        std::lock_guard lock(state_->mutex);
        state_->ready.push_back(std::move(task));
    }
    // Notifying after unlocking lets a waiting run_until_idle wake when new work arrives.
    state_->cv.notify_all();
}

void MockLoop::post_delayed(std::uint32_t ms, std::move_only_function<void()> task) {
    {
        std::lock_guard lock(state_->mutex);
        state_->delayed.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), std::move(task));
    }
    state_->cv.notify_all();
}

// The flag is consumed by run_until_idle at its next check. A quit set while no loop runs ends the
// next call before any task.
void MockLoop::quit() {
    {
        std::lock_guard lock(state_->mutex);
        state_->quit = true;
    }
    state_->cv.notify_all();
}

std::size_t MockLoop::pending() const {
    std::lock_guard lock(state_->mutex);
    // Includes delayed tasks that are not yet due.
    return state_->ready.size() + state_->delayed.size();
}

// Returns how many tasks ran. Without wait_for_delayed it returns once the ready queue is empty,
// even if delayed tasks remain; with it, it sleeps until the earliest deadline or a post. Tasks
// run outside the lock, so they may post more.
std::size_t MockLoop::run_until_idle(bool wait_for_delayed) {
    std::size_t ran = 0;
    for (;;) {
        std::move_only_function<void()> task;
        {
            std::unique_lock lock(state_->mutex);
            for (;;) {
                if (state_->quit) {
                    state_->quit = false;
                    return ran;
                }
                auto now = std::chrono::steady_clock::now();
                // Due delayed tasks join the ready queue in deadline order.
                while (!state_->delayed.empty() && state_->delayed.begin()->first <= now) {
                    state_->ready.push_back(std::move(state_->delayed.begin()->second));
                    state_->delayed.erase(state_->delayed.begin());
                }
                if (!state_->ready.empty()) {
                    task = std::move(state_->ready.front());
                    state_->ready.pop_front();
                    break;
                }
                if (!wait_for_delayed || state_->delayed.empty()) return ran;
                state_->cv.wait_until(lock, state_->delayed.begin()->first);
            }
        }
        ++ran;
        kiv::base::contain([&] { task(); });
    }
}

void install_mock_hooks() {
    static std::once_flag once;
    // The posters are installed once per process; the other hooks are installed again on every
    // call.
    std::call_once(once, [] {
        reactive::install_main_poster(std::make_shared<const std::function<void(reactive::MainTask)>>(
            [](reactive::MainTask t) { MockLoop::get().post(std::move(t)); }));
        reactive::install_delayed_poster(std::make_shared<const std::function<void(std::uint32_t, reactive::MainTask)>>(
            [](std::uint32_t ms, reactive::MainTask t) { MockLoop::get().post_delayed(ms, std::move(t)); }));
    });
    reactive::install_reset_hook();
    reactive::install_flush_hook(std::make_shared<const std::function<void()>>(
        [] { MockLoop::get().post([] { reactive::drain_effects(); }); }));
    reactive::install_spawner(std::make_shared<const std::function<reactive::TaskHandle(kiv::async::BoxFuture<kiv::async::Unit>)>>(
        [](kiv::async::BoxFuture<kiv::async::Unit> f) {
            // Spawned futures become present tasks, and the returned handle's callback cancels
            // that task.
            const std::uint64_t id = present::spawn_task(std::move(f));
            return reactive::TaskHandle([id] { present::cancel_task(id); });
        }));
}

// The root is built under a fresh root owner into the recording tree's root, then laid out before
// the handover and the DidLaunch phase. after_launch runs before the loop is drained, delayed
// tasks included.
void MockToolkit::run_application(const AppConfig& config, BoxedPiece root) {
    tree = install_recording_tree(config.default_size.width, config.default_size.height);
    lib::install_core_services();
    lifecycle::check_registrations();
    if (root) {
        OwnerKey owner = reactive::Owner::new_root();
        NodeId window = tree.root;
        reactive::with_owner(owner, [&] { std::move(root).build(window); });
        tree::layout_now();
    }
    lib::post_launch_handover();
    lifecycle::deliver(LifecyclePhase::DidLaunch);
    if (after_launch) after_launch();
    MockLoop::get().run_until_idle(true);
}

}  // namespace kiv::core::testing

#pragma once
// The main-loop bridge: posted tasks and effect drains on the GLib main loop, the
// spawner over the core's local tasks, per-frame ticks, turn-end hooks, and the
// boundary every GTK and GLib callback of the backend runs in.
#include <cstdint>
#include <functional>
#include <string>

#include "kiv/base/boundary.hpp"

namespace kiv::gtk::toolkit {

using PostedTask = std::move_only_function<void()>;

// One-shot sources at G_PRIORITY_DEFAULT; any thread. Answer the GLib source id.
unsigned post_main(PostedTask task);
unsigned post_delayed(std::uint32_t ms, PostedTask task);
// One-shot idle source at G_PRIORITY_DEFAULT_IDLE for the backend's own deferred work.
unsigned post_idle(PostedTask task);

// Posters (process-wide, once), reset hook, and this thread's flush hook and spawner.
void install_hooks();
// The persistent turn-end hook that runs the layout pass after every drain.
void install_layout_hook();

// Runs `body` inside the failure boundary; on a contained failure answers `fallback`.
template <class R, class F>
R guarded(R fallback, F&& body) noexcept {
    R out = fallback;
    kiv::base::contain([&] { out = std::forward<F>(body)(); });
    return out;
}
template <class F>
void guarded(F&& body) noexcept {
    kiv::base::contain(std::forward<F>(body));
}

}  // namespace kiv::gtk::toolkit

/*
 * Runs the reactive runtime's work on the GLib main loop. Each posted task is boxed in a heap slot
 * that GLib owns: run_once_source runs it at most once, and drop_once_source frees the slot
 * whether the task ran or its source was removed first. install_hooks sends the runtime's main,
 * delayed and flush posts through these sources, wrapping each in core::tree::run_or_defer. It
 * also hands spawned futures to core::present and installs the tree frame scheduler.
 * install_layout_hook adds a layout pass at the end of each turn.
 */
#include "kiv/gtk/bridge.hpp"

#include <glib.h>

#include <memory>
#include <mutex>
#include <optional>

#include "kiv/core/frame.hpp"
#include "kiv/core/present.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/reactive/hooks.hpp"
#include "kiv/reactive/runtime.hpp"

namespace kiv::gtk::toolkit {

namespace {

// What GLib holds for one posted task: the task until it runs, and a borrow flag.
struct SourceSlot {
    // Set while the task runs, so a nested dispatch of the same slot panics instead of running the
    // task twice.
    bool borrowed = false;
    std::optional<PostedTask> task;
};

gboolean run_once_source(gpointer data) {
    auto* slot = static_cast<SourceSlot*>(data);
    if (slot->borrowed) kiv::panic("kiv-toolkit-gtk: posted task slot already borrowed");
    slot->borrowed = true;
    // The task is moved out and the slot emptied before the call, so the slot holds nothing while
    // the task runs.
    std::optional<PostedTask> task = std::move(slot->task);
    slot->task.reset();
    // An empty optional or an empty callable is skipped.
    if (task && *task) guarded([&] { (*task)(); });
    slot->borrowed = false;
    // Returning G_SOURCE_REMOVE makes every source one-shot; GLib then calls the destroy notify,
    // drop_once_source, which deletes the slot.
    return G_SOURCE_REMOVE;
}

// A task whose source was removed before it ran is dropped here, unrun.
void drop_once_source(gpointer data) { delete static_cast<SourceSlot*>(data); }

// The slot returned here is handed to GLib, which frees it through drop_once_source.
SourceSlot* slot_for(PostedTask task) {
    auto* slot = new SourceSlot();
    slot->task.emplace(std::move(task));
    return slot;
}

}  // namespace

// Returns the GLib source id; default priority runs ahead of idle-priority sources.
unsigned post_main(PostedTask task) {
    return g_idle_add_full(G_PRIORITY_DEFAULT, run_once_source, slot_for(std::move(task)), drop_once_source);
}

// One-shot timeout: the task runs once, about `ms` milliseconds from now.
unsigned post_delayed(std::uint32_t ms, PostedTask task) {
    return g_timeout_add_full(G_PRIORITY_DEFAULT, ms, run_once_source, slot_for(std::move(task)), drop_once_source);
}

// Idle priority: runs only when no higher-priority source is ready.
unsigned post_idle(PostedTask task) {
    return g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_once_source, slot_for(std::move(task)), drop_once_source);
}

void install_hooks() {
    reactive::install_reset_hook();
    // Posters are process-wide and set once; a second run keeps the first pair.
    reactive::install_main_poster(std::make_shared<const std::function<void(reactive::MainTask)>>(
        [](reactive::MainTask task) {
            // Runtime tasks never run directly from the source; each goes through
            // core::tree::run_or_defer.
            post_main([t = std::move(task)]() mutable { core::tree::run_or_defer(std::move(t)); });
        }));
    reactive::install_delayed_poster(std::make_shared<const std::function<void(std::uint32_t, reactive::MainTask)>>(
        [](std::uint32_t ms, reactive::MainTask task) {
            post_delayed(ms, [t = std::move(task)]() mutable { core::tree::run_or_defer(std::move(t)); });
        }));
    reactive::install_flush_hook(std::make_shared<const std::function<void()>>([] {
        // A flush request becomes a main-loop task that drains pending effects through
        // run_or_defer.
        post_main([] { core::tree::run_or_defer([] { reactive::drain_effects(); }); });
    }));
    reactive::install_spawner(
        std::make_shared<const std::function<reactive::TaskHandle(kiv::async::BoxFuture<kiv::async::Unit>)>>(
            [](kiv::async::BoxFuture<kiv::async::Unit> future) {
                const std::uint64_t id = core::present::spawn_task(std::move(future));
                return reactive::TaskHandle([id] {
                    // An id of 0 is treated as no task, so cancelling such a handle does nothing.
                    if (id != 0) core::present::cancel_task(id);
                });
            }));
    // Per-frame callbacks ride on the widgets' frame clocks.
    core::frame::install_scheduler(core::frame::tree_scheduler());
}

void install_layout_hook() {
    reactive::on_turn_end(std::make_shared<const std::function<void()>>([] {
        // Turns that end before the tree is installed skip layout.
        if (core::tree::is_installed()) core::tree::layout_if_needed();
    }));
}

}  // namespace kiv::gtk::toolkit

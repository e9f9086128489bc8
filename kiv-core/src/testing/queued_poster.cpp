/*
 * Replaces the reactive main poster with a queue that only stores tasks; tests later run them on
 * their own thread with run_queued_tasks.
 */
#include "kiv/core/testing/queued_poster.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "kiv/reactive/hooks.hpp"

namespace kiv::core::testing {

namespace {

struct Queue {
    std::mutex mutex;
    std::deque<reactive::MainTask> tasks;
};

Queue& queue() {
    static auto* q = new Queue();  // posted from any thread, until the process ends
    return *q;
}

}  // namespace

void install_queued_main_poster() {
    (void)reactive::install_main_poster(std::make_shared<const std::function<void(reactive::MainTask)>>(
        [](reactive::MainTask task) {
            std::lock_guard lock(queue().mutex);
            queue().tasks.push_back(std::move(task));
        }));
}

// Tasks posted by a running task run in the same call, since the queue is checked again after each
// task. The count excludes a task that throws.
std::size_t run_queued_tasks() {
    std::size_t n = 0;
    for (;;) {
        reactive::MainTask task;
        {
            std::lock_guard lock(queue().mutex);
            if (queue().tasks.empty()) return n;
            task = std::move(queue().tasks.front());
            queue().tasks.pop_front();
        }
        task();
        ++n;
    }
}

}  // namespace kiv::core::testing

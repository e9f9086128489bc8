/*
 * Runs local futures on the main loop. Each task sits in a map by id. While a task is being polled
 * its entry holds an empty value, so a nested poll of the same id only records it in repoll, and
 * the running poll polls again. Wakers post a poll of the id to the main loop. Once shutdown_tasks
 * runs, spawning and polling stop for good.
 */
#include <algorithm>

#include "kiv/core/present.hpp"
#include "kiv/reactive/hooks.hpp"
#include "lib/app_parts.hpp"

namespace kiv::core::present {

namespace {

// The waker of a task is its id: waking posts one poll of the task to the main loop.
kiv::async::Waker task_waker(std::uint64_t id) {
    return kiv::async::Waker::from_fn([id] { kiv::reactive::post_to_main([id] { poll_task(id); }); });
}

// Removes every occurrence of id, so several requests during one poll cause a single extra poll.
bool take_repoll(AppParts& p, std::uint64_t id) {
    return p.repoll.with([&](auto& list) {
        auto end = std::remove(list.begin(), list.end(), id);
        const bool found = end != list.end();
        list.erase(end, list.end());
        return found;
    });
}

}  // namespace

std::uint64_t spawn_task(LocalTask task) {
    AppParts* p = parts_unless_released();
    // After release or shutdown, the task is dropped and 0 is returned.
    if (p == nullptr || p->shutting_down) {
        task.reset();
        return 0;
    }
    const std::uint64_t id = p->next_task_id++;
    std::optional<LocalTask> replaced;
    p->tasks.with([&](auto& map) {
        auto it = map.find(id);
        if (it != map.end()) replaced = std::move(it->second);
        map[id] = std::move(task);
    });
    replaced.reset();
    // The first poll runs at once, before spawn_task returns.
    poll_task(id);
    return id;
}

void poll_task(std::uint64_t id) {
    AppParts* p = parts_unless_released();
    if (p == nullptr || p->shutting_down) return;
    enum class Found { None, Busy, Task };
    LocalTask task;
    Found found = p->tasks.with([&](auto& map) {
        auto it = map.find(id);
        if (it == map.end()) return Found::None;
        // An empty value means this id is being polled further up the stack.
        if (!it->second) return Found::Busy;
        task = std::move(*it->second);
        it->second.reset();
        return Found::Task;
    });
    if (found == Found::None) return;
    if (found == Found::Busy) {
        p->repoll.with([&](auto& list) { list.push_back(id); });
        return;
    }
    kiv::async::Context cx{task_waker(id)};
    for (;;) {
        std::optional<kiv::async::Unit> result;
        try {
            result = task->poll(cx);
        } catch (...) {
            // The failure goes to the caller; the task is gone, so its entry goes too
            // instead of staying "being polled" for ever.
            if (AppParts* q = parts_unless_released()) {
                q->tasks.with([&](auto& map) { map.erase(id); });
                take_repoll(*q, id);
            }
            throw;
        }
        // The state may have been released or shut down during the poll.
        p = parts_unless_released();
        if (result) {
            if (p != nullptr) {
                p->tasks.with([&](auto& map) { map.erase(id); });
                take_repoll(*p, id);
            }
            cx.waker = {};
            task.reset();
            return;
        }
        // A poll requested while this one ran is served here by looping.
        if (p != nullptr && take_repoll(*p, id)) continue;
        // If the task was cancelled meanwhile, its entry is gone and the task is not put back.
        if (p != nullptr) {
            p->tasks.with([&](auto& map) {
                auto it = map.find(id);
                if (it != map.end()) it->second = std::move(task);
            });
        }
        cx.waker = {};
        task.reset();  // released here when it was cancelled while it ran
        return;
    }
}

// Also works on a task being polled: its entry disappears, and the running poll then drops the
// task.
void cancel_task(std::uint64_t id) {
    AppParts* p = parts_unless_released();
    if (p == nullptr) return;
    std::optional<LocalTask> removed = p->tasks.with([&](auto& map) -> std::optional<LocalTask> {
        auto it = map.find(id);
        if (it == map.end()) return std::nullopt;
        std::optional<LocalTask> out = std::move(it->second);
        map.erase(it);
        return out;
    });
    removed.reset();
}

void shutdown_tasks() {
    AppParts* p = parts_unless_released();
    if (p == nullptr || p->shutting_down) return;
    // The flag is set before the tasks are released, so their destructors cannot spawn or poll;
    // swapping the map out releases them outside the borrow.
    p->shutting_down = true;
    std::unordered_map<std::uint64_t, std::optional<LocalTask>> old;
    p->tasks.with([&](auto& map) { old.swap(map); });
    p->repoll.with([](auto& list) { list.clear(); });
    old.clear();
}

bool has_task(std::uint64_t id) {
    return parts().tasks.with([&](auto& map) { return map.contains(id); });
}

// Counts tasks being polled as well.
std::size_t task_count() {
    return parts().tasks.with([](auto& map) { return map.size(); });
}

}  // namespace kiv::core::present

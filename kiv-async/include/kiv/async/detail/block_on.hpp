/*
 * Polls a future on the calling thread until it is ready, sleeping on a condition variable between
 * polls. The waker sets a flag under the mutex and then notifies, so a wake that lands between a
 * pending poll and the wait is not lost.
 */
#pragma once
#include <condition_variable>
#include <mutex>

namespace kiv::async {

namespace detail {
struct Parker {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
};
}  // namespace detail

template <class T>
T block_on(Future<T>& future) {
    // Shared ownership lets the waker, which the polled future may keep, outlive this call.
    auto parker = std::make_shared<detail::Parker>();
    Context cx{Waker::from_fn([parker] {
        {
            std::lock_guard lock(parker->mutex);
            parker->woken = true;
        }
        parker->cv.notify_one();
    })};
    for (;;) {
        if (auto v = future.poll(cx)) return std::move(*v);
        std::unique_lock lock(parker->mutex);
        parker->cv.wait(lock, [&] { return parker->woken; });
        // Clears the flag before the next poll so that only a wake arriving after this point ends
        // the next wait.
        parker->woken = false;
    }
}

}  // namespace kiv::async

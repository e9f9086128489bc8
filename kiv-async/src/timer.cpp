#include "kiv/async/timer.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kiv/base/boundary.hpp"
#include "kiv/base/log.hpp"

namespace kiv::async::timer {

namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
    // None: the deadline overflowed the clock, so the timer never comes due.
    std::optional<Clock::time_point> deadline;
    TimerId id;
};

struct Later {
    // Priority queue keeps the "largest" on top; we want the earliest deadline, then
    // the smallest id, so the comparison is inverted. "Never" sorts after everything.
    bool operator()(const Entry& a, const Entry& b) const {
        if (a.deadline != b.deadline) {
            if (!a.deadline) return true;
            if (!b.deadline) return false;
            return *a.deadline > *b.deadline;
        }
        return a.id > b.id;
    }
};

struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::priority_queue<Entry, std::vector<Entry>, Later> heap;
    std::unordered_map<TimerId, std::move_only_function<void()>> callbacks;
    TimerId counter = 0;
    bool started = false;
};

State& state() {
    // Never destroyed: the detached timer thread uses it until the process ends.
    static State* s = new State();
    return *s;
}

std::optional<Clock::time_point> deadline_after(Delay delay) {
    using namespace std::chrono;
    const auto now = Clock::now().time_since_epoch();
    const auto max = Clock::duration::max();
    // Compare in whole seconds first so that nothing below can overflow.
    const auto max_secs = duration_cast<seconds>(max - now).count();
    if (delay.secs > static_cast<std::uint64_t>(max_secs) - 1) return std::nullopt;
    auto d = duration_cast<Clock::duration>(seconds(delay.secs)) + duration_cast<Clock::duration>(nanoseconds(delay.nanos));
    return Clock::time_point(now + d);
}

void run_thread() {
    State& s = state();
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (s.heap.empty() || !s.heap.top().deadline) {
            s.cv.wait(lock);
            continue;
        }
        const auto deadline = *s.heap.top().deadline;
        if (deadline > Clock::now()) {
            s.cv.wait_until(lock, deadline);
            continue;
        }
        const TimerId id = s.heap.top().id;
        s.heap.pop();
        auto it = s.callbacks.find(id);
        if (it == s.callbacks.end()) continue;  // cancelled
        auto callback = std::move(it->second);
        s.callbacks.erase(it);
        lock.unlock();
        // A failing callback must not end the thread: later timers (HTTP time-outs)
        // depend on it.
        kiv::base::contain([&] { callback(); });
        {
            // Release what the callback captured outside the lock as well.
            auto done = std::move(callback);
        }
        lock.lock();
    }
}

void start_thread_locked(State& s) {
    try {
        std::thread t([] {
            pthread_setname_np(pthread_self(), "kiv-timers");
            try {
                run_thread();
            } catch (...) {
                kiv::log::error("kiv_async::timer", "timer thread ended: {}", kiv::base::current_exception_message());
            }
        });
        t.detach();
        s.started = true;
    } catch (const std::system_error&) {
        // Not started; the next schedule tries again and the timer stays queued.
    }
}

}  // namespace

TimerId schedule(Delay delay, std::move_only_function<void()> callback) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    const TimerId id = ++s.counter;
    auto deadline = deadline_after(delay);
    if (!deadline)
        kiv::log::warn("kiv_async::timer", "timer {} delay of {} s overflows the clock; it will never fire", id,
                       delay.secs);
    s.heap.push(Entry{deadline, id});
    s.callbacks.emplace(id, std::move(callback));
    if (!s.started) start_thread_locked(s);
    lock.unlock();
    s.cv.notify_one();
    return id;
}

void cancel(TimerId id) {
    State& s = state();
    std::move_only_function<void()> released;
    {
        std::lock_guard lock(s.mutex);
        auto it = s.callbacks.find(id);
        if (it == s.callbacks.end()) return;
        released = std::move(it->second);
        s.callbacks.erase(it);
    }
    // Destroyed outside the lock: a captured object's destructor may schedule timers.
}

}  // namespace kiv::async::timer

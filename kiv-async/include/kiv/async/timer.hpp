#pragma once
// The process-wide timer service: callbacks run once on the "kiv-timers" thread after
// their delay, unless cancelled first. Independent of the main loop and of the
// reactive runtime; any thread may schedule and cancel.
#include <cstdint>
#include <functional>

namespace kiv::async::timer {

using TimerId = std::uint64_t;

struct Delay {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // below 1'000'000'000

    static Delay from_millis(std::uint64_t ms) {
        return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
    }
};

// Ids start at 1 and are never reused. A delay whose deadline would overflow the
// clock never fires (logged as a warning); it can still be cancelled.
TimerId schedule(Delay delay, std::move_only_function<void()> callback);

// Releases the callback without calling it when it has not run yet. Unknown, fired or
// already cancelled ids do nothing. A callback already running is not interrupted.
void cancel(TimerId id);

}  // namespace kiv::async::timer

/*
 * Maps lifecycle phases to names and codes and keeps handlers registered per phase. It delivers
 * each phase by first running its side effects (frame suspension, the frame saver, task shutdown)
 * and then calling the handlers inside one reactive batch. Handlers are copied out of the shared
 * `parts()` map before they run, and each throwing handler is contained separately. `DidExit`
 * takes a once-only teardown path guarded by a leaked atomic flag, which may also log a one-line
 * summary of the run. Registrations for phases the backend never delivers draw one warning per
 * phase.
 */
#include "kiv/core/lifecycle.hpp"

#include <atomic>
#include <cstdlib>
#include <exception>

#include <fmt/core.h>

#include "kiv/base/log.hpp"
#include "kiv/core/lib.hpp"
#include "kiv/core/memory_profile.hpp"
#include "kiv/core/present.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/reactive/runtime.hpp"
#include "lib/app_parts.hpp"

namespace kiv::core {

std::string_view to_string(LifecyclePhase phase) noexcept {
    switch (phase) {
        case LifecyclePhase::WillLaunch: return "WillLaunch";
        case LifecyclePhase::DidLaunch: return "DidLaunch";
        case LifecyclePhase::DidBecomeActive: return "DidBecomeActive";
        case LifecyclePhase::WillResignActive: return "WillResignActive";
        case LifecyclePhase::WillEnterForeground: return "WillEnterForeground";
        case LifecyclePhase::DidEnterBackground: return "DidEnterBackground";
        case LifecyclePhase::DidReceiveMemoryWarning: return "DidReceiveMemoryWarning";
        case LifecyclePhase::WillTerminate: return "WillTerminate";
        case LifecyclePhase::DidExit: return "DidExit";
    }
    // Reached only for a value outside the listed enumerators.
    return "";
}

std::optional<LifecyclePhase> phase_from_code(std::uint32_t code) noexcept {
    // Codes 0 through 8 are cast straight to the enum, so this relies on those codes matching the
    // enumerators' values.
    if (code > 8) return std::nullopt;
    return static_cast<LifecyclePhase>(code);
}

}  // namespace kiv::core

namespace kiv::core::frame {

void set_suspended(bool suspended) { parts().frames_suspended = suspended; }
bool is_suspended() { return parts().frames_suspended; }

}  // namespace kiv::core::frame

namespace kiv::core::lifecycle {

namespace {

constexpr const char* kTarget = "kiv_core::lifecycle";

// Leaked so the process-exit hook can still read it during static destruction.
std::atomic<bool>& teardown_flag() {
    static auto* flag = new std::atomic<bool>(false);
    return *flag;
}

bool delivered_by_backend(LifecyclePhase phase) {
    const auto code = static_cast<std::uint32_t>(phase);
    // The tree is asked only when this thread's core state is live and a tree is installed. A tree
    // that is busy yields no answer and falls through to the default.
    if (CoreState::thread_state() == 1 && tree::is_installed()) {
        if (auto answer = tree::try_with_tree([&](Tree& t) { return t.delivers_phase(code); })) return *answer;
    }
    // Default when the tree cannot say: codes 4, 5 and 6 count as undelivered and every other code
    // as delivered.
    return code < 4 || code > 6;
}

void exit_teardown() {
    // `exchange` makes only the first caller run the teardown, whether it arrives through
    // `deliver(DidExit)` or the process-exit hook.
    if (teardown_flag().exchange(true)) return;
    // Only a live state: at process exit the thread's state may already be gone, and it
    // must never be built again then.
    if (CoreState::thread_state() == 1) {
        present::shutdown_tasks();
        dispatch(LifecyclePhase::DidExit);
    }
    // The exit summary is gathered only when Info logging is on for this target, since reading
    // memory figures costs work.
    if (!kiv::log::enabled(kiv::log::Level::Info, kTarget)) return;
    ExitFacts facts;
    lib::AppIdentity id = lib::app_identity();
    facts.name = id.name;
    facts.version = id.version;
    // The environment variable is consulted only when the app identity carries no version, and an
    // empty value is ignored.
    if (!facts.version) {
        const char* env = std::getenv("KIV_APP_VERSION");
        if (env != nullptr && *env != '\0') facts.version = std::string(env);
    }
    // Uptime is whole seconds since the recorded start, truncated, and it stays empty when no
    // start time was recorded.
    if (id.started) {
        auto elapsed = std::chrono::steady_clock::now() - *id.started;
        facts.uptime_seconds =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    }
    facts.resident_bytes = memory_profile::resident_bytes();
    facts.profile_summary = memory_profile::summary(facts.resident_bytes);
    kiv::log::info(kTarget, "{}", exit_line(facts));
}

}  // namespace

void on_lifecycle(LifecyclePhase phase, std::function<void()> handler) {
    auto shared = std::make_shared<const std::function<void()>>(std::move(handler));
    // Handlers for one phase run in registration order, and the same handler may be registered
    // more than once.
    parts().lifecycle_handlers.with([&](auto& map) { map[static_cast<std::uint8_t>(phase)].push_back(std::move(shared)); });
}

void set_frame_saver(std::function<void()> saver) { parts().frame_saver = std::move(saver); }

// `WillTerminate` calls the frame saver before task shutdown and before the handlers run.
// `DidExit` never reaches `dispatch` here, because `exit_teardown` does that itself while the core
// state is live.
void deliver(LifecyclePhase phase) {
    if (phase == LifecyclePhase::DidExit) {
        exit_teardown();
        return;
    }
    if (phase == LifecyclePhase::WillTerminate) {
        // Calling a copy keeps the saver alive even if it calls `set_frame_saver` and replaces the
        // stored one while running.
        std::function<void()> saver = parts().frame_saver;
        if (saver) saver();
        present::shutdown_tasks();
    }
    dispatch(phase);
}

void dispatch(LifecyclePhase phase) {
    // Frames are suspended on `DidEnterBackground` and resumed on `DidBecomeActive` or
    // `WillEnterForeground`, before any handler runs, so handlers see the new state.
    switch (phase) {
        case LifecyclePhase::DidBecomeActive:
        case LifecyclePhase::WillEnterForeground: frame::set_suspended(false); break;
        case LifecyclePhase::DidEnterBackground: frame::set_suspended(true); break;
        default: break;
    }
    // The handler list is copied under the borrow and called outside it, so a handler can register
    // more handlers without a nested borrow. Handlers it adds wait for the next delivery.
    std::vector<LifecycleHandler> handlers = parts().lifecycle_handlers.with([&](auto& map) {
        auto it = map.find(static_cast<std::uint8_t>(phase));
        return it == map.end() ? std::vector<LifecycleHandler>{} : it->second;
    });
    if (handlers.empty()) return;
    bool failed = false;
    // All handlers share one reactive batch. Each one's exception is caught separately, so the
    // rest still run, and the turn state is reset once afterwards if any of them failed.
    kiv::reactive::batch([&] {
        for (const LifecycleHandler& h : handlers) {
            try {
                (*h)();
            } catch (...) {
                failed = true;
                kiv::log::warn(kTarget, "an on_lifecycle({}) handler panicked and was contained — the app continues.",
                               to_string(phase));
            }
        }
    });
    if (failed) kiv::reactive::reset_turn_state();
}

void check_registrations() {
    // Only phases that still have at least one handler are collected, and the warnings are issued
    // after the map borrow is released.
    std::vector<std::uint8_t> phases = parts().lifecycle_handlers.with([](auto& map) {
        std::vector<std::uint8_t> out;
        for (auto& [code, list] : map)
            if (!list.empty()) out.push_back(code);
        return out;
    });
    for (std::uint8_t code : phases) warn_if_undelivered(static_cast<LifecyclePhase>(code));
}

void warn_if_undelivered(LifecyclePhase phase) {
    if (delivered_by_backend(phase)) return;
    // `insert(...).second` is true only the first time, so each undelivered phase is warned about
    // at most once.
    const bool inserted = parts().warned_phases.with([&](auto& set) { return set.insert(static_cast<std::uint8_t>(phase)).second; });
    if (!inserted) return;
    kiv::log::warn(kTarget,
                   "an `on_lifecycle({})` handler was registered, but this backend never delivers that phase, so it "
                   "will not run. Guard it with `kiv::lifecycle_supported(..)` or a `kiv::require_lifecycle!(..)` "
                   "compile-time check (docs/lifecycle.md).",
                   to_string(phase));
}

void teardown_at_exit() {
    try {
        deliver(LifecyclePhase::DidExit);
    } catch (...) {
        // Nothing may escape a process-exit hook.
    }
}

bool teardown_done() noexcept { return teardown_flag().load(); }

std::string uptime_text(std::uint64_t seconds) {
    // Hours do not wrap: for example 3725 seconds gives "01:02:05", and 90000 seconds gives
    // "25:00:00".
    return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, (seconds / 60) % 60, seconds % 60);
}

std::string exit_line(const ExitFacts& f) {
    // Each missing or empty fact gets a fallback phrase, and the build label is always the literal
    // "release".
    const std::string name = (f.name && !f.name->empty()) ? *f.name : std::string("the app");
    const std::string version = (f.version && !f.version->empty()) ? " v" + *f.version : std::string();
    const std::string uptime = f.uptime_seconds ? uptime_text(*f.uptime_seconds) : std::string("an unknown time");
    const std::string memory =
        f.resident_bytes ? memory_profile::megabytes(f.resident_bytes) + " MB" : std::string("unknown");
    std::string line =
        fmt::format("Clean exit for {}{} ({}) after {}. Memory usage: {}", name, version, "release", uptime, memory);
    // The memory profile summary is appended as a further sentence only when one was produced.
    if (f.profile_summary) line += ". " + *f.profile_summary;
    return line;
}

}  // namespace kiv::core::lifecycle

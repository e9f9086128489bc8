#pragma once
// Lifecycle phases: delivery to the framework's own reactions and to the registered
// handlers, the once-per-phase warning about phases the backend never delivers, and
// the exit teardown (run once per process) with its closing info line.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::core {

enum class LifecyclePhase : std::uint8_t {
    WillLaunch = 0,
    DidLaunch = 1,
    DidBecomeActive = 2,
    WillResignActive = 3,
    WillEnterForeground = 4,
    DidEnterBackground = 5,
    DidReceiveMemoryWarning = 6,
    WillTerminate = 7,
    DidExit = 8,
};

std::string_view to_string(LifecyclePhase phase) noexcept;
// None for codes above 8.
std::optional<LifecyclePhase> phase_from_code(std::uint32_t code) noexcept;

using LifecycleHandler = std::shared_ptr<const std::function<void()>>;

}  // namespace kiv::core

namespace kiv::core::lifecycle {

// Appends `handler` to the phase's list (registration order is delivery order).
void on_lifecycle(LifecyclePhase phase, std::function<void()> handler);

// DidExit runs the exit teardown; WillTerminate first saves the window frames and shuts
// the local tasks down; then dispatch.
void deliver(LifecyclePhase phase);
// Frame-tick suspension, then the phase's handlers inside one reactive batch, each
// contained; one turn-state reset after the batch when any of them failed.
void dispatch(LifecyclePhase phase);
void check_registrations();
void warn_if_undelivered(LifecyclePhase phase);
// The process-exit hook.
void teardown_at_exit();
// Whether the exit teardown has run in this process.
bool teardown_done() noexcept;

// The window code's "remember every open window's frame" step, run by WillTerminate
// before its handlers. Per thread; replaces an earlier one.
void set_frame_saver(std::function<void()> saver);

// What the exit line is built from.
struct ExitFacts {
    std::optional<std::string> name;            // none or empty: "the app"
    std::optional<std::string> version;         // none or empty: no version text
    std::optional<std::uint64_t> uptime_seconds;  // none: "an unknown time"
    std::optional<std::uint64_t> resident_bytes;  // none: "unknown"
    std::optional<std::string> profile_summary;
};
// "Clean exit for {name}{ v<version>} (release) after {hh:mm:ss}. Memory usage: {x.xx MB}"
// followed by ". " and the profile summary when there is one.
std::string exit_line(const ExitFacts& facts);
// hh:mm:ss with at least two digits each; hours are not wrapped at 24.
std::string uptime_text(std::uint64_t seconds);

}  // namespace kiv::core::lifecycle

namespace kiv::core::frame {

// Whether frame ticks are suspended (DidEnterBackground suspends, DidBecomeActive and
// WillEnterForeground resume).
void set_suspended(bool suspended);
bool is_suspended();

}  // namespace kiv::core::frame

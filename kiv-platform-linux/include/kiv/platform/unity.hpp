#pragma once
// Launcher badges: the count, progress and urgency that docks show on the
// application's launcher icon, broadcast as the "Update" signal of
// com.canonical.Unity.LauncherEntry. Main thread only: the state is per thread.
//
// The GTK backend's badge and progress operations read `launcher_state().props`,
// change what they own and hand the whole record to `set_launcher_badge`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/platform/dbus/connection.hpp"

namespace kiv::platform {

struct LauncherProps {
    std::optional<std::int64_t> count;
    std::optional<double> progress;
    std::optional<bool> urgent;
    bool operator==(const LauncherProps&) const = default;
};

// e.g. "LauncherProps { count: Some(3), progress: None, urgent: None }".
std::string debug_text(const LauncherProps& props);

}  // namespace kiv::platform

namespace kiv::platform::unity {

struct LauncherState {
    LauncherProps props;
    std::optional<dbus::Connection> connection;
};

// The calling thread's launcher state, created on first use.
LauncherState& launcher_state();

void set_launcher_badge(LauncherProps props);
dbus::Result<void> emit_launcher_update(const dbus::Connection& connection, std::string_view id,
                                        const LauncherProps& props);

// "KIV_APP_ID" when set, not empty and a valid application id, else the built-in id.
std::string app_id();
// The id used when "KIV_APP_ID" gives none.
void set_builtin_app_id(std::string id);
std::string builtin_app_id();

// The desktop id (a final ".desktop" dropped), the object path and the URI.
std::string desktop_id(std::string_view id);
std::string entry_path(std::string_view desktop_id);
std::uint64_t fnv1a(std::string_view bytes) noexcept;

}  // namespace kiv::platform::unity

namespace kiv::platform::shell {

// Opens (or reopens) the launcher connection and sends the update; logs the outcome.
void update_launcher_entry(std::string_view id, const LauncherProps& props);

}  // namespace kiv::platform::shell

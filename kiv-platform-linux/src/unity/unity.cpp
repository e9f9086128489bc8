// The launcher entry update and the per-thread launcher state.
#include <gio/gio.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "kiv/base/log.hpp"
#include "kiv/base/number_text.hpp"
#include "kiv/platform/unity.hpp"

namespace kiv::platform {

namespace {

// Gives "Some(" plus the formatted value plus ")" when present and "None" when empty, so a count
// of 3 prints as Some(3).
template <class T, class F>
std::string optional_text(const std::optional<T>& v, F format) {
    return v ? "Some(" + format(*v) + ")" : std::string("None");
}

}  // namespace

// Doubled braces are fmt escapes; no progress and urgent true print as progress: None, urgent:
// Some(true).
std::string debug_text(const LauncherProps& p) {
    return fmt::format("LauncherProps {{ count: {}, progress: {}, urgent: {} }}",
                       optional_text(p.count, [](std::int64_t c) { return std::to_string(c); }),
                       optional_text(p.progress, [](double d) { return kiv::base::format_double(d); }),
                       optional_text(p.urgent, [](bool b) { return std::string(b ? "true" : "false"); }));
}

}  // namespace kiv::platform

namespace kiv::platform::unity {

namespace {

constexpr std::string_view kTarget = "kiv_toolkit_gtk::shell::unity";

// Allocated once and never deleted, so the mutex and the id outlive static destruction;
// initialization of function-local statics is thread-safe.
std::mutex& builtin_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::string& builtin_id() {
    static auto* id = new std::string("dev.kiv.Application");
    return *id;
}

}  // namespace

// One state per thread, so each thread keeps its own cached connection and last props without
// locking.
LauncherState& launcher_state() {
    thread_local LauncherState state;
    return state;
}

// Writes and reads share the mutex; the getter returns a copy taken under it.
void set_builtin_app_id(std::string id) {
    std::lock_guard lock(builtin_mutex());
    builtin_id() = std::move(id);
}

std::string builtin_app_id() {
    std::lock_guard lock(builtin_mutex());
    return builtin_id();
}

std::string app_id() {
    // The application falls back to the built-in id for a value it cannot take as its
    // id; the launcher entry must name the id the application really has.
    const char* env = std::getenv("KIV_APP_ID");
    // Unset, empty, non-UTF-8 or GIO-rejected values all fall back to the built-in id.
    if (env && *env && g_utf8_validate(env, -1, nullptr) && g_application_id_is_valid(env)) return env;
    return builtin_app_id();
}

// Each byte is XORed in before the multiply and the 64-bit product wraps, so one desktop id always
// gives one number.
std::uint64_t fnv1a(std::string_view bytes) noexcept {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string desktop_id(std::string_view id) {
    constexpr std::string_view kSuffix = ".desktop";
    // One trailing ".desktop" is removed, so "dev.kiv.App.desktop" and "dev.kiv.App" both give
    // "dev.kiv.App".
    if (id.size() > 7 && id.ends_with(kSuffix)) id.remove_suffix(kSuffix.size());
    return std::string(id);
}

std::string entry_path(std::string_view desktop) {
    return fmt::format("/com/canonical/unity/launcherentry/{}", fnv1a(desktop));
}

dbus::Result<void> emit_launcher_update(const dbus::Connection& connection, std::string_view id,
                                        const LauncherProps& props) {
    std::string desktop = desktop_id(id);
    // Progress is clamped to 0..1 (1.7 sends 1, -0.2 sends 0); with no progress, 0 is sent and
    // progress-visible is false.
    double progress = 0;
    if (props.progress) {
        progress = *props.progress;
        // NaN passes through: both comparisons are false.
        if (!(progress >= 0) && !std::isnan(progress)) progress = 0;
        if (progress > 1) progress = 1;
    }
    dbus::Value args[] = {
        dbus::Value::str(fmt::format("application://{}.desktop", desktop)),
        dbus::Value::string_dict({
            {"count", dbus::Value(std::int64_t{props.count.value_or(0)})},
            {"count-visible", dbus::Value(props.count.has_value())},
            {"progress", dbus::Value(progress)},
            {"progress-visible", dbus::Value(props.progress.has_value())},
            {"urgent", dbus::Value(props.urgent.value_or(false))},
        }),
    };
    return connection.emit_signal(entry_path(desktop), "com.canonical.Unity.LauncherEntry", "Update", args);
}

// The state is updated before sending, so it holds the latest props even when nothing reaches the
// bus.
void set_launcher_badge(LauncherProps props) {
    launcher_state().props = props;
    shell::update_launcher_entry(app_id(), props);
}

}  // namespace kiv::platform::unity

namespace kiv::platform::shell {

void update_launcher_entry(std::string_view id, const LauncherProps& props) {
    auto& state = unity::launcher_state();
    // Opened lazily and reopened once closed; if the session bus is unreachable, the update is
    // dropped without logging.
    if (!state.connection || state.connection->is_closed()) {
        state.connection.reset();
        auto conn = dbus::Connection::session();
        if (!conn) return;
        state.connection = std::move(*conn);
    }
    // Failures are only logged, never reported to the caller.
    if (auto r = unity::emit_launcher_update(*state.connection, id, props); r)
        kiv::log::debug(unity::kTarget, "gtk: launcher entry {} {}", id, debug_text(props));
    else
        kiv::log::debug(unity::kTarget, "gtk: launcher entry {} not sent: {}", id, dbus::to_string(r.error()));
}

}  // namespace kiv::platform::shell

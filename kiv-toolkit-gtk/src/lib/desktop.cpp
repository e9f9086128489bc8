// Launcher badge, progress and status items of the GTK backend.
#include "lib/desktop.hpp"

#include <adwaita.h>

#include <any>
#include <limits>
#include <variant>

#include "kiv/gtk/backend.hpp"

namespace kiv::gtk::desktop {

std::optional<platform::LauncherProps> badge_props(const platform::LauncherProps& stored, const core::Badge& badge) {
    platform::LauncherProps next = stored;
    if (std::holds_alternative<std::monostate>(badge.value)) {
        next.count.reset();
    } else if (const auto* n = std::get_if<std::uint64_t>(&badge.value)) {
        // The launcher protocol carries a signed count: larger requests show its largest.
        constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (*n == 0)
            next.count.reset();
        else
            next.count = static_cast<std::int64_t>(*n > top ? top : *n);
    } else {
        return std::nullopt;
    }
    return next;
}

platform::LauncherProps progress_props(const platform::LauncherProps& stored, std::uint8_t state, double value) {
    platform::LauncherProps next = stored;
    if (state <= 1) {
        next.progress.reset();
        next.urgent.reset();
    } else if (state <= 3) {
        next.progress = value;
        next.urgent.reset();
    } else {
        next.progress = value;
        next.urgent = true;
    }
    return next;
}

std::optional<std::vector<platform::StatusItemSpec>> status_items(const core::StatusItemDescription& description) {
    if (const auto* list = std::any_cast<std::vector<platform::StatusItemSpec>>(&description.value)) return *list;
    return std::nullopt;
}

platform::TrayHooks tray_hooks() {
    platform::TrayHooks hooks;
    // The backend has no symbol table, symbol drawings, vector or image asset lookup
    // of its own yet: those hooks stay unset and the tray falls back to its defaults,
    // as it does for tinting (a plain repaint keeping alpha) and for the actions.
    hooks.dark_style = [] {
        AdwStyleManager* manager = adw_style_manager_get_default();
        return manager && adw_style_manager_get_dark(manager);
    };
    return hooks;
}

void install_tray_hooks() { platform::tray::set_hooks(tray_hooks()); }

bool status_item_available() { return platform::tray::is_available() == 0; }

}  // namespace kiv::gtk::desktop

namespace kiv::gtk {

void GtkBackend::set_badge(const Badge& badge) {
    auto next = desktop::badge_props(platform::unity::launcher_state().props, badge);
    if (next) platform::unity::set_launcher_badge(*next);
}

void GtkBackend::set_progress(std::uint8_t state, double fraction) {
    platform::unity::set_launcher_badge(
        desktop::progress_props(platform::unity::launcher_state().props, state, fraction));
}

void GtkBackend::set_status_item(const StatusItemDescription& item) {
    // A description of another type is a mismatched update: nothing changes.
    if (auto specs = desktop::status_items(item)) platform::shell::set_status_item(*specs);
}

}  // namespace kiv::gtk

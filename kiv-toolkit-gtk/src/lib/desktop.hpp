#pragma once
// The backend's launcher and tray services: how badge and progress requests become the
// launcher properties that docks show, how status item descriptions reach the tray
// controller, and what the tray asks of the toolkit. Main thread only.
#include <cstdint>
#include <optional>
#include <vector>

#include "kiv/core/native.hpp"
#include "kiv/platform/tray_controller.hpp"
#include "kiv/platform/unity.hpp"

namespace kiv::gtk::desktop {

// The launcher properties after a badge request, from the stored ones; none when the
// request is of a form the launcher cannot show (nothing is then published).
std::optional<platform::LauncherProps> badge_props(const platform::LauncherProps& stored, const core::Badge& badge);

// The launcher properties after a progress request: states 0 and 1 clear the progress,
// 2 and 3 show `value`, 4 and above show `value` and ask for attention.
platform::LauncherProps progress_props(const platform::LauncherProps& stored, std::uint8_t state, double value);

// The wanted status items a description carries; none when it carries something else.
std::optional<std::vector<platform::StatusItemSpec>> status_items(const core::StatusItemDescription& description);

// What the tray controller may ask of this toolkit.
platform::TrayHooks tray_hooks();
// Installs `tray_hooks()` for the calling (main) thread.
void install_tray_hooks();
// Whether a status item can be shown now: a session bus whose watcher has an owner.
bool status_item_available();

}  // namespace kiv::gtk::desktop

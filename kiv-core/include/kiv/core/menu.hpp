#pragma once
// Menu actions (numeric ids that native menus send back), the application menu with
// its standard items, the standard menu-bar frame, launcher shortcuts and the status
// item's hold rule. UI thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/core/native.hpp"

namespace kiv::core {

using ActionHandler = std::shared_ptr<const std::function<void()>>;

// Standard command roles of menu items.
namespace role {
inline constexpr std::uint8_t kCut = 0, kCopy = 1, kPaste = 2, kSelectAll = 3, kUndo = 4, kRedo = 5, kDelete = 6,
                              kAbout = 7, kPreferences = 9, kFullScreen = 12, kNewWindow = 13,
                              kCheckForUpdates = 14, kNone = 255;
}

// Code of a standard menu of the menu bar.
enum class StandardMenu : std::uint8_t { File = 0, Edit = 1, View = 2, Services = 3, Window = 4, Help = 5, None = 255 };

// The action ids of the standard windows and commands (0 when none is registered).
struct StandardActionIds {
    std::uint64_t preferences = 0;
    std::uint64_t about = 0;
    std::uint64_t check_for_updates = 0;
    std::uint64_t new_window = 0;
};

struct LauncherShortcut {
    std::string name;   // also the URL delivered when it is chosen
    std::string title;  // shown text (run-time list) or message key (registration table)
};

// An entry of the LAUNCHER_SHORTCUTS registration table: KIV_REGISTER(LauncherShortcutEntry, "name", "title_key").
struct LauncherShortcutEntry {
    const char* name;
    const char* title_key;
};

}  // namespace kiv::core

namespace kiv::core::menu {

// ---- action registry ----
// Ids come from the counter shared with toolbar handlers and stable toolbar ids;
// 0 is never handed out.
std::uint64_t next_action_id();
std::uint64_t register_action(ActionHandler handler);
std::uint64_t register_action(std::function<void()> handler);
// Also removed when the current reactive owner is disposed.
std::uint64_t register_owned_action(ActionHandler handler);
void unregister_action(std::uint64_t id);
void unregister_actions(const std::vector<std::uint64_t>& ids);
void move_action(std::uint64_t old_id, std::uint64_t new_id);
ActionHandler action_handler(std::uint64_t id);
void dispatch_action(std::uint64_t id);
// Sets the counter's next value (tests of the wrap past all ones).
void set_next_action_id(std::uint64_t next);

// ---- standard commands ----
// 0 cut, 1 copy, 2 paste, 3 select all.
std::uint64_t edit_action(std::uint8_t command);
// 0 undo, 1 redo.
std::uint64_t undo_action(std::uint8_t command);
void set_edit_command_hook(std::optional<std::function<void(std::uint8_t)>> hook);
void set_undo_command_hook(std::optional<std::function<void(std::uint8_t)>> hook);

// ---- application menu ----
void apply_app_menu(std::vector<MenuItem> menu);
void refresh_app_menu();
std::vector<MenuItem> app_menu_snapshot();

// Where the standard action ids come from (the window registry); unset: all 0.
void set_standard_actions_source(std::function<StandardActionIds()> source);
StandardActionIds standard_actions();
// How message keys become texts (the catalogs); unset: the key between "⟨" and "⟩".
void set_translator(std::function<std::string(std::string_view key)> translator);
std::string tr(std::string_view key);

// ---- standard menus ----
std::vector<MenuItem> native_menu_model(std::uint8_t layout, std::vector<MenuItem> items);
struct DeclaredMenu {
    StandardMenu code;
    MenuItem submenu;
};
std::optional<MenuItem> standard_menu(StandardMenu code, std::vector<DeclaredMenu>& declared,
                                      std::vector<MenuItem>& others, std::uint8_t layout);
std::optional<MenuItem> build_standard_menu(std::uint8_t layout, StandardMenu code);
bool titles_match(std::string_view a, std::string_view b);

// ---- launcher menu ----
void install_launcher_menu();
void set_dock_menu(std::vector<MenuItem> items);

}  // namespace kiv::core::menu

namespace kiv::core::shortcuts {

std::uint64_t action_id(std::string_view name);
std::vector<MenuItem> launcher_shortcuts();
void add_runtime_shortcut(LauncherShortcut shortcut);
// Where a chosen shortcut's name goes; unset: the incoming-URL queue.
void set_url_poster(std::function<void(std::string_view url)> poster);

}  // namespace kiv::core::shortcuts

namespace kiv::core::status {

// 0 automatic, 1 on, 2 off.
void set_status_mode(std::uint8_t mode);
void set_status_menu(std::vector<MenuItem> items);
// Whether the status item keeps the application running without windows.
bool keeps_running();
void sync_status_item();

}  // namespace kiv::core::status

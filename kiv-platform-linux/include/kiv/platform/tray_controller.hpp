#pragma once
// The toolkit side of the tray: keeps the shown status items in step with the wanted
// ones, turns item descriptions into tray properties and icon images, carries tray
// events from the D-Bus reader thread to the GLib main loop and turns them into
// application actions. Everything but `forward_event` runs on the GTK main thread.
//
// The GTK backend calls `shell::set_status_item` from its set-status-item operation
// and reports `tray::is_available` for the status-item capability. What this package
// cannot reach itself (icon theme, built-in symbol drawings, asset lookup, tinting, the
// light or dark style) it asks through `TrayHooks`, which the backend installs.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/core/native.hpp"
#include "kiv/platform/tray.hpp"

typedef struct _GdkPixbuf GdkPixbuf;

namespace kiv::platform {

// One wanted status item.
struct StatusItemSpec {
    struct NoIcon {
        bool operator==(const NoIcon&) const = default;
    };
    struct Symbol {
        std::uint8_t code = 0;
        bool operator==(const Symbol&) const = default;
    };
    struct Asset {
        std::string name;
        bool operator==(const Asset&) const = default;
    };
    // Compared only; the tray does not show it.
    struct Picture {
        std::shared_ptr<const std::vector<std::uint8_t>> bytes;
        double scale = 0;
        std::int32_t width = 0;
        std::int32_t height = 0;
    };

    std::string id;
    std::string title;
    std::string tooltip;
    std::vector<core::MenuItem> menu;
    std::variant<NoIcon, Symbol, Asset> icon;
    std::optional<Picture> picture;
    std::uint64_t activate_action = 0;
    bool tint = false;
};

// One shown item.
struct StatusItemEntry {
    TrayRegistration registration;
    StatusItemSpec spec;
    std::vector<MenuCommand> commands;
};

// What the tray needs from the toolkit. Unset members answer none / do nothing, except
// `tint_pixbuf` (a plain repaint of every pixel keeping alpha) and the three actions
// (the core's own dispatch, event queue and quit).
struct TrayHooks {
    std::function<std::optional<std::string>(std::uint8_t symbol)> themed_icon_name;
    std::function<std::optional<std::string>(std::uint8_t symbol)> symbol_svg;
    std::function<std::optional<std::string>(const std::string& asset)> find_vector_svg;
    std::function<std::optional<std::string>(const std::string& asset)> find_image_asset;
    std::function<void(GdkPixbuf*, std::uint8_t r, std::uint8_t g, std::uint8_t b)> tint_pixbuf;
    std::function<bool()> dark_style;
    std::function<void(std::uint64_t action)> dispatch_action;
    std::function<void(std::uint64_t action)> emit_menu_action;
    std::function<void()> quit;
    // Where a session connection comes from (unset: the session bus).
    std::function<dbus::Result<dbus::Connection>()> open_session;
};

}  // namespace kiv::platform

namespace kiv::platform::shell {

// Registers, updates and removes items so that exactly `specs` are shown.
void set_status_item(const std::vector<StatusItemSpec>& specs);

}  // namespace kiv::platform::shell

namespace kiv::platform::tray {

// Replaces the calling thread's hooks.
void set_hooks(TrayHooks hooks);
const TrayHooks& hooks();

// The calling thread's shown items, in order of registration.
const std::vector<StatusItemEntry>& entries();
// Drops every shown item of the calling thread (each is unregistered).
void clear_entries();

TrayItemProperties build_shared(const StatusItemSpec& spec);

struct ResolvedIcon {
    std::string icon_name;
    std::vector<IconPixmap> pixmaps;
};
ResolvedIcon resolve_icon(const StatusItemSpec& spec);

struct ImageSource {
    struct File {
        std::string path;
    };
    struct SvgText {
        std::string text;
    };
    std::variant<File, SvgText> value;
};
std::optional<IconPixmap> render_pixmap(const ImageSource& source, std::int32_t size, bool tint);

inline constexpr std::int32_t kIconSizes[] = {16, 22, 32, 48};

// Reader thread: hands the event to the main loop through a one-shot idle source.
void forward_event(const std::string& item_id, const TrayEvent& event);
// Main thread: carries out what the event asks for.
void deliver_event(const std::string& item_id, const TrayEvent& event);

struct TrayCommand {
    enum class Kind : std::uint8_t { Nothing, RunAction, MenuAction, Quit };
    Kind kind = Kind::Nothing;
    std::uint64_t action = 0;
    bool operator==(const TrayCommand&) const = default;
};
TrayCommand command_for_event(const std::string& item_id, const TrayEvent& event);

// 0 when a session bus can be reached and a watcher owns its name, else 2.
std::uint8_t is_available();

}  // namespace kiv::platform::tray

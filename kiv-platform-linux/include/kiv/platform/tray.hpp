#pragma once
// The tray item on the session bus: the object "/StatusNotifierItem" with its item
// properties, methods and signals, and the menu object "/MenuBar" (dbusmenu) that the
// item points to. Method calls run on the connection's reader thread; registration,
// the setters and teardown run on the caller's thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/core/native.hpp"
#include "kiv/platform/dbus/connection.hpp"
#include "kiv/platform/dbus/value.hpp"

namespace kiv::platform {

// One icon image: pixels row by row, each 0xAARRGGBB.
struct IconPixmap {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint32_t> pixels;

    // From tightly packed RGBA bytes; none when a size is negative, the size overflows
    // or the byte count is not exactly width * height * 4.
    static std::optional<IconPixmap> from_rgba(std::int32_t width, std::int32_t height,
                                               std::span<const std::uint8_t> bytes);
    // The "(iiay)" value, each pixel written A, R, G, B; none when the sizes do not
    // fit the pixel count.
    std::optional<dbus::Value> to_value() const;

    bool operator==(const IconPixmap&) const = default;
};

// What a host did to the item.
struct TrayEvent {
    struct Activate {
        std::int32_t x = 0, y = 0;
        bool operator==(const Activate&) const = default;
    };
    struct SecondaryActivate {
        std::int32_t x = 0, y = 0;
        bool operator==(const SecondaryActivate&) const = default;
    };
    struct ContextMenu {
        std::int32_t x = 0, y = 0;
        bool operator==(const ContextMenu&) const = default;
    };
    struct Scroll {
        std::int32_t delta = 0;
        bool horizontal = false;
        bool operator==(const Scroll&) const = default;
    };
    struct MenuItem {
        std::int32_t id = 0;
        bool operator==(const MenuItem&) const = default;
    };
    std::variant<Activate, SecondaryActivate, ContextMenu, Scroll, MenuItem> value;
    bool operator==(const TrayEvent&) const = default;
};

// e.g. "Scroll { delta: 1, horizontal: false }".
std::string debug_text(const TrayEvent& event);

struct TrayItemProperties {
    std::string id;
    std::string title;
    std::string tooltip;
    std::string icon_name;
    std::string icon_theme_path;
    std::vector<IconPixmap> icon_pixmaps;
    bool item_is_menu = false;
    std::uint8_t status = 0;    // 0 Active, 1 Passive, 2 NeedsAttention
    std::uint8_t category = 0;  // 0 ApplicationStatus, 1 Communications, 2 SystemServices, 3 Hardware
    bool operator==(const TrayItemProperties&) const = default;
};

// One entry of the tray menu, numbered with its dbusmenu id (never 0; 0 is the root).
struct MenuNode {
    std::string label;
    std::vector<MenuNode> children;
    std::int32_t id = 0;
    bool enabled = true;
    bool visible = true;
    bool separator = false;
    std::uint8_t toggle = 0;  // 0 no check mark, 1 shown on, 2 shown off

    static MenuNode separator_node(std::int32_t id);
    bool operator==(const MenuNode&) const = default;
};

// What a clickable menu entry does: kind 0 runs the action id, kind 1 quits.
struct MenuCommand {
    std::int32_t id = 0;
    std::uint8_t kind = 0;
    std::uint64_t action = 0;
    bool operator==(const MenuCommand&) const = default;
};

using TrayHandler = std::shared_ptr<const std::function<void(const TrayEvent&)>>;

// The record one registered item shares between its registration and the handlers of
// its two objects. The state lock is never held while the handler lock is taken or
// while anything is sent.
class TrayShared {
public:
    struct State {
        TrayItemProperties properties;
        std::vector<MenuNode> menu;
        std::uint32_t revision = 1;
    };

    TrayShared(TrayItemProperties properties, std::vector<MenuNode> menu, TrayHandler handler);

    State snapshot() const;
    template <class F>
    decltype(auto) with_state(F&& f) {
        std::lock_guard lock(state_mutex_);
        return std::forward<F>(f)(state_);
    }
    template <class F>
    decltype(auto) with_state(F&& f) const {
        std::lock_guard lock(state_mutex_);
        return std::forward<F>(f)(state_);
    }
    TrayHandler handler() const;

private:
    mutable std::mutex state_mutex_;
    State state_;
    mutable std::mutex handler_mutex_;
    TrayHandler handler_;
};

// The handle of one registered item; destroying it tears the item down.
class TrayRegistration {
public:
    TrayRegistration(dbus::Connection connection, std::shared_ptr<TrayShared> shared);
    TrayRegistration(TrayRegistration&& other) noexcept;
    TrayRegistration& operator=(TrayRegistration&& other) noexcept;
    TrayRegistration(const TrayRegistration&) = delete;
    TrayRegistration& operator=(const TrayRegistration&) = delete;
    ~TrayRegistration();

    std::optional<std::uint64_t> subscription;
    std::string service_name;
    std::string match_rule;
    dbus::Connection connection;
    std::shared_ptr<TrayShared> shared;
    bool owns_name = false;
    // Set once teardown has run (or the handle was moved from).
    bool released = false;
};

}  // namespace kiv::platform

namespace kiv::platform::tray {

inline constexpr std::string_view kItemPath = "/StatusNotifierItem";
inline constexpr std::string_view kMenuPath = "/MenuBar";
inline constexpr std::string_view kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr std::string_view kMenuInterface = "com.canonical.dbusmenu";
inline constexpr std::string_view kWatcherName = "org.kde.StatusNotifierWatcher";

// ---- sandbox signs ----
// Where the sandbox check looks. Both are replaceable so that either side can be
// exercised without a real sandbox.
struct SandboxSigns {
    std::function<bool(const std::string& path)> file_exists;
    std::function<bool(const std::string& name)> env_set;
};
// The real file system and environment.
SandboxSigns system_sandbox_signs();
// Replaces the signs used by `in_sandbox()` (none: the real ones). Process-wide.
void set_sandbox_signs(std::optional<SandboxSigns> signs);
// True when "/.flatpak-info" exists or "SNAP" is set (even empty).
bool in_sandbox(const SandboxSigns& signs);
bool in_sandbox();

// ---- item service ----
dbus::Result<TrayRegistration> register_item(const dbus::Connection& connection, TrayItemProperties properties,
                                             std::vector<MenuNode> menu, TrayHandler handler);
void unregister(TrayRegistration& registration);

dbus::Result<void> set_title(TrayRegistration& registration, std::string title);
dbus::Result<void> set_tooltip(TrayRegistration& registration, std::string tooltip);
dbus::Result<void> set_icon(TrayRegistration& registration, std::string icon_name, std::vector<IconPixmap> pixmaps);

dbus::MethodResult serve_item(const std::shared_ptr<TrayShared>& shared, const dbus::IncomingCall& call);
std::optional<dbus::Value> item_property(const TrayItemProperties& properties, std::string_view name);
void on_watcher_changed(const dbus::Connection& connection, const std::string& service_name,
                        const dbus::Message& signal);
bool watcher_present(const dbus::Connection& connection);
void emit_tray_event(const TrayShared& shared, const TrayEvent& event);

// The interface text of each object inside its introspection document.
std::string item_interface_xml();
std::string menu_interface_xml();

// ---- menu service ----
// Converts `items` into menu nodes; ids are taken from `counter` in pre-order (an item
// that is left out still uses one), commands for clickable entries are appended.
std::vector<MenuNode> menu_layout(const std::vector<core::MenuItem>& items, std::int32_t& counter,
                                  std::vector<MenuCommand>& commands);
dbus::Result<void> set_menu(TrayRegistration& registration, std::vector<MenuNode> nodes);
dbus::MethodResult serve_menu(const std::shared_ptr<TrayShared>& shared, const dbus::IncomingCall& call);
const MenuNode* find_node(const MenuNode& node, std::int32_t id);
const MenuNode* find_node(const std::vector<MenuNode>& nodes, std::int32_t id);
using PropertyList = std::vector<std::pair<std::string, dbus::Value>>;
PropertyList node_properties(const MenuNode& node);
PropertyList root_properties();
dbus::Value layout_value(std::int32_t id, const PropertyList& properties, const std::vector<MenuNode>& children,
                         std::int32_t depth, const std::vector<std::string>& names);
// Runs one menu event; false when the id names no entry.
bool menu_event(const TrayShared& shared, std::int32_t id, std::string_view event_id);
std::optional<dbus::Value> menu_property(std::string_view name);

}  // namespace kiv::platform::tray

// The status notifier item object, its registration with the watcher and its teardown.
#include <atomic>
#include <cstdlib>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kiv/platform/tray.hpp"

namespace kiv::platform {

using dbus::Value;

// Packs RGBA bytes into one 32-bit word per pixel, with alpha in the top byte. Example: bytes 0x10
// 0x20 0x30 0xFF become 0xFF102030. Negative sizes, a pixel count whose byte size would overflow
// size_t, and a byte count other than width * height * 4 are all rejected.
std::optional<IconPixmap> IconPixmap::from_rgba(std::int32_t width, std::int32_t height,
                                                std::span<const std::uint8_t> bytes) {
    if (width < 0 || height < 0) return std::nullopt;
    std::uint64_t count = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (count > std::numeric_limits<std::size_t>::max() / 4) return std::nullopt;
    if (bytes.size() != count * 4) return std::nullopt;
    IconPixmap pixmap{width, height, {}};
    pixmap.pixels.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = bytes.data() + i * 4;
        pixmap.pixels.push_back((std::uint32_t(p[3]) << 24) | (std::uint32_t(p[0]) << 16) |
                                (std::uint32_t(p[1]) << 8) | std::uint32_t(p[2]));
    }
    return pixmap;
}

// Writes each word back out high byte first (alpha, red, green, blue) and wraps the result as an
// (iiay) structure of width, height and bytes. It fails when the pixel count does not equal width
// * height.
std::optional<Value> IconPixmap::to_value() const {
    if (width < 0 || height < 0) return std::nullopt;
    if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) != pixels.size()) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(pixels.size() * 4);
    for (std::uint32_t px : pixels) {
        bytes.push_back(std::uint8_t(px >> 24));
        bytes.push_back(std::uint8_t(px >> 16));
        bytes.push_back(std::uint8_t(px >> 8));
        bytes.push_back(std::uint8_t(px));
    }
    return Value::structure({Value(width), Value(height), Value::bytes(bytes)});
}

// Produces a log-only description of an event. The doubled braces are fmt escapes for literal
// braces.
std::string debug_text(const TrayEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, TrayEvent::Activate>)
                return fmt::format("Activate {{ x: {}, y: {} }}", e.x, e.y);
            else if constexpr (std::is_same_v<T, TrayEvent::SecondaryActivate>)
                return fmt::format("SecondaryActivate {{ x: {}, y: {} }}", e.x, e.y);
            else if constexpr (std::is_same_v<T, TrayEvent::ContextMenu>)
                return fmt::format("ContextMenu {{ x: {}, y: {} }}", e.x, e.y);
            else if constexpr (std::is_same_v<T, TrayEvent::Scroll>)
                return fmt::format("Scroll {{ delta: {}, horizontal: {} }}", e.delta, e.horizontal);
            else
                return fmt::format("MenuItem {{ id: {} }}", e.id);
        },
        event.value);
}

TrayShared::TrayShared(TrayItemProperties properties, std::vector<MenuNode> menu, TrayHandler handler)
    : state_{std::move(properties), std::move(menu), 1}, handler_(std::move(handler)) {}

// Returns a copy taken under the lock, so callers can read properties without holding
// state_mutex_.
TrayShared::State TrayShared::snapshot() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

// Copies the handler under its own mutex. Callers can then invoke it without any lock held.
TrayHandler TrayShared::handler() const {
    std::lock_guard lock(handler_mutex_);
    return handler_;
}

TrayRegistration::TrayRegistration(dbus::Connection conn, std::shared_ptr<TrayShared> s)
    : connection(std::move(conn)), shared(std::move(s)) {}

// The connection and shared state are copied from o, and o is marked released. Because unregister
// returns early for a released registration, only this object tears the item down.
TrayRegistration::TrayRegistration(TrayRegistration&& o) noexcept
    : subscription(std::exchange(o.subscription, std::nullopt)),
      service_name(std::move(o.service_name)),
      match_rule(std::move(o.match_rule)),
      connection(o.connection),
      shared(o.shared),
      owns_name(o.owns_name),
      released(std::exchange(o.released, true)) {}

// Tears down whatever this registration held before taking over o's, so the old exported objects,
// match rule and name are not leaked.
TrayRegistration& TrayRegistration::operator=(TrayRegistration&& o) noexcept {
    if (this != &o) {
        tray::unregister(*this);
        subscription = std::exchange(o.subscription, std::nullopt);
        service_name = std::move(o.service_name);
        match_rule = std::move(o.match_rule);
        connection = o.connection;
        shared = o.shared;
        owns_name = o.owns_name;
        released = std::exchange(o.released, true);
    }
    return *this;
}

// Safe to run after an explicit unregister or on a moved-from object, because unregister checks
// and sets released.
TrayRegistration::~TrayRegistration() { tray::unregister(*this); }

}  // namespace kiv::platform

namespace kiv::platform::tray {

using dbus::MethodError;
using dbus::MethodResult;
using dbus::Value;

namespace {

constexpr std::string_view kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr std::string_view kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr std::string_view kIntrospectableInterface = "org.freedesktop.DBus.Introspectable";
constexpr std::string_view kBusName = "org.freedesktop.DBus";

// Allocated once and never deleted, so it remains usable even from other static destructors.
std::mutex& signs_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::optional<SandboxSigns>& installed_signs() {
    static auto* s = new std::optional<SandboxSigns>;
    return *s;
}

// Starts at 1 and gives each registration in the process a distinct well-known name suffix.
std::atomic<std::uint32_t>& name_counter() {
    static std::atomic<std::uint32_t> counter{1};
    return counter;
}

MethodError invalid_args(std::string text) { return MethodError{std::string(kInvalidArgs), std::move(text)}; }

// Any code other than 1 or 2, including the default 0, is served as Active.
std::string_view status_text(std::uint8_t code) {
    switch (code) {
        case 1: return "Passive";
        case 2: return "NeedsAttention";
        default: return "Active";
    }
}

// Any code other than 1 to 3, including the default 0, is served as ApplicationStatus.
std::string_view category_text(std::uint8_t code) {
    switch (code) {
        case 1: return "Communications";
        case 2: return "SystemServices";
        case 3: return "Hardware";
        default: return "ApplicationStatus";
    }
}

// Parallel to kPropertySignatures: entry i here has the type at index i there. GetAll and the
// introspection XML both walk this order, so adding a property means updating both arrays and
// item_property.
constexpr std::string_view kPropertyOrder[] = {
    "Category",          "Id",           "Title",         "Status",           "WindowId",
    "IconName",          "IconThemePath", "IconPixmap",   "OverlayIconName",  "OverlayIconPixmap",
    "AttentionIconName", "AttentionIconPixmap", "AttentionMovieName", "ToolTip", "ItemIsMenu", "Menu"};

constexpr std::string_view kPropertySignatures[] = {"s", "s", "s", "s", "i", "s", "s", "a(iiay)",
                                                    "s", "a(iiay)", "s", "a(iiay)", "s", "(sa(iiay)ss)", "b", "o"};

// Pixmaps that fail to_value are silently left out. An empty input still yields a correctly typed
// empty array.
Value pixmap_array(const std::vector<IconPixmap>& pixmaps) {
    std::vector<Value> items;
    for (const IconPixmap& p : pixmaps)
        if (auto v = p.to_value()) items.push_back(std::move(*v));
    return Value::array("(iiay)", std::move(items));
}

// Returns nullopt both for a missing argument and for one that is not a string.
std::optional<std::string_view> string_arg(const std::vector<Value>& args, std::size_t index) {
    if (index >= args.size()) return std::nullopt;
    if (const auto* s = args[index].get_if<dbus::String>()) return std::string_view(s->text);
    return std::nullopt;
}

// Implements org.freedesktop.DBus.Properties. An empty interface name or own_interface selects
// this object's properties, and GetAll on any other interface returns an empty dictionary. Get
// checks that both arguments are strings before reading them. Set is always refused and any other
// member is unknown.
MethodResult properties_call(const dbus::IncomingCall& call, std::string_view own_interface,
                             const std::function<std::vector<std::pair<std::string, Value>>()>& all,
                             const std::function<std::optional<Value>(std::string_view)>& one) {
    if (call.member == "GetAll") {
        auto iface = string_arg(call.args, 0);
        if (!iface) return std::unexpected(invalid_args("argument 0 must be a string"));
        if (iface->empty() || *iface == own_interface) return std::vector<Value>{Value::string_dict(all())};
        return std::vector<Value>{Value::string_dict({})};
    }
    if (call.member == "Get") {
        for (std::size_t i = 0; i < 2; ++i)
            if (!string_arg(call.args, i))
                return std::unexpected(invalid_args(fmt::format("argument {} must be a string", i)));
        std::string_view iface = *string_arg(call.args, 0);
        std::string_view name = *string_arg(call.args, 1);
        if (!iface.empty() && iface != own_interface) return std::unexpected(dbus::unknown_property_reply(name));
        auto value = one(name);
        if (!value) return std::unexpected(dbus::unknown_property_reply(name));
        return std::vector<Value>{Value::variant(std::move(*value))};
    }
    if (call.member == "Set")
        return std::unexpected(
            MethodError{"org.freedesktop.DBus.Error.PropertyReadOnly", "properties are read-only"});
    return std::unexpected(dbus::unknown_method_reply(call));
}

}  // namespace

// Shared with the menu object: the Properties dispatch is the same for both.
MethodResult serve_properties(const dbus::IncomingCall& call, std::string_view own_interface,
                              const std::function<std::vector<std::pair<std::string, Value>>()>& all,
                              const std::function<std::optional<Value>(std::string_view)>& one) {
    return properties_call(call, own_interface, all, one);
}

// The default probes: stat() for file existence and getenv() for environment variables.
SandboxSigns system_sandbox_signs() {
    return SandboxSigns{
        [](const std::string& path) {
            struct stat st;
            return ::stat(path.c_str(), &st) == 0;
        },
        [](const std::string& name) { return std::getenv(name.c_str()) != nullptr; },
    };
}

// Installs probes to use in place of the system ones. Passing nullopt restores the system probes.
void set_sandbox_signs(std::optional<SandboxSigns> signs) {
    std::lock_guard lock(signs_mutex());
    installed_signs() = std::move(signs);
}

// A sandbox is detected by the /.flatpak-info file or a set SNAP variable. A probe left empty
// counts as "not present".
bool in_sandbox(const SandboxSigns& signs) {
    return (signs.file_exists && signs.file_exists("/.flatpak-info")) || (signs.env_set && signs.env_set("SNAP"));
}

// The installed probes are copied under the lock and called after it is released, so a slow probe
// does not block set_sandbox_signs.
bool in_sandbox() {
    std::optional<SandboxSigns> signs;
    {
        std::lock_guard lock(signs_mutex());
        signs = installed_signs();
    }
    return in_sandbox(signs ? *signs : system_sandbox_signs());
}

// Every name in kPropertyOrder has a case here. The overlay and attention properties are always
// empty. The ToolTip structure carries the tooltip text, or the title when the tooltip is empty,
// in its third field. Unknown names give nullopt, which callers turn into an unknown-property
// error.
std::optional<Value> item_property(const TrayItemProperties& p, std::string_view name) {
    if (name == "Category") return Value::str(std::string(category_text(p.category)));
    if (name == "Id") return Value::str(p.id);
    if (name == "Title") return Value::str(p.title);
    if (name == "Status") return Value::str(std::string(status_text(p.status)));
    if (name == "WindowId") return Value(std::int32_t{0});
    if (name == "IconName") return Value::str(p.icon_name);
    if (name == "IconThemePath") return Value::str(p.icon_theme_path);
    if (name == "IconPixmap") return pixmap_array(p.icon_pixmaps);
    if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName")
        return Value::str("");
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return Value::array("(iiay)", {});
    if (name == "ToolTip")
        return Value::structure({Value::str(""), Value::array("(iiay)", {}),
                                 Value::str(p.tooltip.empty() ? p.title : p.tooltip), Value::str("")});
    if (name == "ItemIsMenu") return Value(p.item_is_menu);
    if (name == "Menu") return Value::object_path(std::string(kMenuPath));
    return std::nullopt;
}

// Property entries are generated from the two parallel arrays, so introspection always lists the
// same names and types that GetAll serves.
std::string item_interface_xml() {
    std::string xml = " <interface name=\"org.kde.StatusNotifierItem\">\n";
    for (std::size_t i = 0; i < std::size(kPropertyOrder); ++i)
        xml += fmt::format("  <property name=\"{}\" type=\"{}\" access=\"read\"/>\n", kPropertyOrder[i],
                           kPropertySignatures[i]);
    for (std::string_view m : {"ContextMenu", "Activate", "SecondaryActivate"})
        xml += fmt::format(
            "  <method name=\"{}\"><arg name=\"x\" type=\"i\" direction=\"in\"/><arg name=\"y\" type=\"i\" "
            "direction=\"in\"/></method>\n",
            m);
    xml +=
        "  <method name=\"Scroll\"><arg name=\"delta\" type=\"i\" direction=\"in\"/><arg name=\"orientation\" "
        "type=\"s\" direction=\"in\"/></method>\n";
    for (std::string_view s : {"NewTitle", "NewIcon", "NewAttentionIcon", "NewOverlayIcon", "NewToolTip"})
        xml += fmt::format("  <signal name=\"{}\"/>\n", s);
    xml += "  <signal name=\"NewStatus\"><arg name=\"status\" type=\"s\"/></signal>\n";
    xml += " </interface>\n";
    xml +=
        " <interface name=\"org.freedesktop.DBus.Properties\">\n"
        "  <method name=\"Get\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
        "<arg type=\"v\" direction=\"out\"/></method>\n"
        "  <method name=\"GetAll\"><arg type=\"s\" direction=\"in\"/><arg type=\"a{sv}\" direction=\"out\"/>"
        "</method>\n"
        " </interface>\n";
    return xml;
}

// An unset pointer or an empty function is ignored. The handler is called outside the handler
// lock.
void emit_tray_event(const TrayShared& shared, const TrayEvent& event) {
    TrayHandler handler = shared.handler();
    if (handler && *handler) (*handler)(event);
}

namespace {

// Activate, SecondaryActivate and ContextMenu each need exactly two int32 arguments. Scroll needs
// an int32 and a string. ProvideXdgActivationToken is accepted and ignored.
MethodResult item_method(const std::shared_ptr<TrayShared>& shared, const dbus::IncomingCall& call) {
    const auto& args = call.args;
    auto two_ints = [&]() -> std::optional<std::pair<std::int32_t, std::int32_t>> {
        if (args.size() != 2) return std::nullopt;
        auto* x = args[0].get_if<std::int32_t>();
        auto* y = args[1].get_if<std::int32_t>();
        if (!x || !y) return std::nullopt;
        return std::pair{*x, *y};
    };
    if (call.member == "Activate" || call.member == "SecondaryActivate" || call.member == "ContextMenu") {
        auto xy = two_ints();
        if (!xy) return std::unexpected(invalid_args("expected (ii)"));
        TrayEvent event{TrayEvent::Activate{xy->first, xy->second}};
        if (call.member == "SecondaryActivate")
            event.value = TrayEvent::SecondaryActivate{xy->first, xy->second};
        else if (call.member == "ContextMenu")
            event.value = TrayEvent::ContextMenu{xy->first, xy->second};
        emit_tray_event(*shared, event);
        return std::vector<Value>{};
    }
    if (call.member == "Scroll") {
        if (args.size() != 2) return std::unexpected(invalid_args("expected (is)"));
        auto* delta = args[0].get_if<std::int32_t>();
        auto* orientation = args[1].get_if<dbus::String>();
        if (!delta || !orientation) return std::unexpected(invalid_args("expected (is)"));
        std::string_view o = orientation->text;
        constexpr std::string_view kHorizontal = "horizontal";
        // Only the argument is lowercased, and only A to Z, before comparing with "horizontal".
        // "Horizontal" therefore gives true, and "vertical" or any other text gives false.
        bool horizontal = o.size() == kHorizontal.size() &&
                          std::equal(o.begin(), o.end(), kHorizontal.begin(), [](char a, char b) {
                              return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
                          });
        emit_tray_event(*shared, TrayEvent{TrayEvent::Scroll{*delta, horizontal}});
        return std::vector<Value>{};
    }
    if (call.member == "ProvideXdgActivationToken") return std::vector<Value>{};
    return std::unexpected(dbus::unknown_method_reply(call));
}

}  // namespace

// Introspect is answered with or without an interface name. A call with no interface is treated as
// an item method. Property reads go through a fresh snapshot each time, so they see the latest
// state without holding its lock.
MethodResult serve_item(const std::shared_ptr<TrayShared>& shared, const dbus::IncomingCall& call) {
    const std::optional<std::string>& iface = call.interface;
    if ((iface && *iface == kIntrospectableInterface && call.member == "Introspect") ||
        (!iface && call.member == "Introspect"))
        return std::vector<Value>{Value::str(dbus::introspection_xml(item_interface_xml(), {}))};
    if (!iface || *iface == kItemInterface) return item_method(shared, call);
    if (*iface == kPropertiesInterface) {
        return properties_call(
            call, kItemInterface,
            [&] {
                TrayItemProperties props = shared->snapshot().properties;
                std::vector<std::pair<std::string, Value>> all;
                for (std::string_view name : kPropertyOrder)
                    all.emplace_back(std::string(name), *item_property(props, name));
                return all;
            },
            [&](std::string_view name) {
                TrayItemProperties props = shared->snapshot().properties;
                return item_property(props, name);
            });
    }
    return std::unexpected(dbus::unknown_method_reply(call));
}

bool watcher_present(const dbus::Connection& connection) { return connection.name_has_owner(kWatcherName); }

// Expects the NameOwnerChanged body (name, old owner, new owner). When the watcher name gains a
// new non-empty owner, for example after the watcher restarts, the item registers itself again
// without waiting for a reply. The watcher disappearing is ignored.
void on_watcher_changed(const dbus::Connection& connection, const std::string& service_name,
                        const dbus::Message& signal) {
    const auto& body = signal.body;
    if (body.size() != 3) return;
    auto* name = body[0].get_if<dbus::String>();
    auto* new_owner = body[2].get_if<dbus::String>();
    if (!name || name->text != kWatcherName || !new_owner || new_owner->text.empty()) return;
    Value arg = Value::str(service_name);
    (void)connection.call_no_reply(kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                                   "RegisterStatusNotifierItem", std::span<const Value>(&arg, 1));
}

// Exports the item and menu objects. If the menu export fails, the item export is undone by hand.
// Outside a sandbox it claims a well-known name of the form pid-counter. It then watches for
// watcher restarts and registers with the watcher if one is present.
dbus::Result<TrayRegistration> register_item(const dbus::Connection& connection, TrayItemProperties properties,
                                             std::vector<MenuNode> menu, TrayHandler handler) {
    auto shared = std::make_shared<TrayShared>(std::move(properties), std::move(menu), std::move(handler));
    if (auto r = connection.export_object(
            kItemPath, [shared](const dbus::IncomingCall& call) { return serve_item(shared, call); });
        !r)
        return std::unexpected(r.error());
    if (auto r = connection.export_object(
            kMenuPath, [shared](const dbus::IncomingCall& call) { return serve_menu(shared, call); });
        !r) {
        connection.unexport(kItemPath);
        return std::unexpected(r.error());
    }
    // From here on the registration's teardown undoes whatever has been done.
    TrayRegistration reg(connection, shared);
    reg.service_name = connection.unique_name();
    if (!in_sandbox()) {
        std::uint32_t n = name_counter().fetch_add(1);
        std::string name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), n);
        // Flag 4 asks the bus not to queue the request. Answer 1 (now primary owner) and answer 4
        // (already owner) both mean the name is ours.
        auto answer = connection.request_name(name, 4);
        if (!answer) return std::unexpected(answer.error());
        if (*answer != 1 && *answer != 4)
            return std::unexpected(
                dbus::DbusError::protocol(fmt::format("could not own {} (RequestName answered {})", name, *answer)));
        reg.service_name = name;
        reg.owns_name = true;
    }
    // The bus only forwards signals that match an added rule. The local subscription below then
    // picks them out of the incoming traffic.
    std::string rule = fmt::format("type='signal',sender='{}',interface='{}',member='NameOwnerChanged',arg0='{}'",
                                   kBusName, kBusName, kWatcherName);
    if (auto r = connection.add_match(rule); !r) return std::unexpected(r.error());
    reg.match_rule = rule;
    // The rule checks the sender: only the bus itself can report that the watcher changed.
    reg.subscription = connection.subscribe(
        dbus::MatchRule{}.sender(std::string(kBusName)).interface(std::string(kBusName)).member("NameOwnerChanged"),
        [service = reg.service_name](const dbus::Connection& conn, const dbus::Message& signal) {
            on_watcher_changed(conn, service, signal);
        });
    // With no watcher yet, registration waits for on_watcher_changed. A failed call returns the
    // error, and the destructor of reg then undoes the exports, name and match rule.
    if (watcher_present(connection)) {
        Value arg = Value::str(reg.service_name);
        auto r = connection.call(kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
                                 std::span<const Value>(&arg, 1));
        if (!r) return std::unexpected(r.error());
    }
    return reg;
}

// Marks released first so that repeated calls, including the destructor after a move, do nothing.
// The RemoveMatch and ReleaseName calls send no reply and ignore failures.
void unregister(TrayRegistration& reg) {
    if (reg.released) return;
    reg.released = true;
    const dbus::Connection& conn = reg.connection;
    conn.unexport(kItemPath);
    conn.unexport(kMenuPath);
    if (auto id = std::exchange(reg.subscription, std::nullopt)) conn.unsubscribe(*id);
    if (!reg.match_rule.empty()) {
        Value arg = Value::str(reg.match_rule);
        (void)conn.call_no_reply(kBusName, "/org/freedesktop/DBus", kBusName, "RemoveMatch",
                                 std::span<const Value>(&arg, 1));
    }
    if (reg.owns_name) {
        Value arg = Value::str(reg.service_name);
        (void)conn.call_no_reply(kBusName, "/org/freedesktop/DBus", kBusName, "ReleaseName",
                                 std::span<const Value>(&arg, 1));
    }
}

namespace {

// The change signals carry no arguments. Panels re-read the property they name from the updated
// state.
dbus::Result<void> send_item_signal(const TrayRegistration& reg, std::string_view member) {
    return reg.connection.emit_signal(kItemPath, kItemInterface, member, {});
}

}  // namespace

// The state is updated before the signal is sent, so a panel that reacts at once reads the new
// title.
dbus::Result<void> set_title(TrayRegistration& reg, std::string title) {
    reg.shared->with_state([&](TrayShared::State& s) { s.properties.title = std::move(title); });
    return send_item_signal(reg, "NewTitle");
}

dbus::Result<void> set_tooltip(TrayRegistration& reg, std::string tooltip) {
    reg.shared->with_state([&](TrayShared::State& s) { s.properties.tooltip = std::move(tooltip); });
    return send_item_signal(reg, "NewToolTip");
}

dbus::Result<void> set_icon(TrayRegistration& reg, std::string icon_name, std::vector<IconPixmap> pixmaps) {
    reg.shared->with_state([&](TrayShared::State& s) {
        s.properties.icon_name = std::move(icon_name);
        s.properties.icon_pixmaps = std::move(pixmaps);
    });
    return send_item_signal(reg, "NewIcon");
}

}  // namespace kiv::platform::tray

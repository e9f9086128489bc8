/*
 * Exercises tray::register_item on its own, with one private dbus-daemon per test. A Connection
 * registers a StatusNotifierItem, while a Watcher and a GioPeer act as the host and the panel.
 * SignsGuard sets what the sandbox check sees for the test's scope. That decides whether the item
 * takes a well-known org.kde.StatusNotifierItem-<pid>- name or stays under its unique name. The
 * tests cover registration and release, watcher restarts and forged announcements, refusal, the
 * property and method surface, setters and their signals, introspection, and IconPixmap's pixel
 * conversion.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include "kiv/platform/tray.hpp"
#include "support.hpp"
#include "tray_support.hpp"

using namespace kiv::platform;
using namespace kiv::platform::dbus;
using kiv_test::GioPeer;
using kiv_test::PrivateBus;
using kiv_test::Watcher;
using tray::SandboxSigns;

namespace {

// Throws on failure, so a test stops at once rather than registering on a connection that never
// opened.
Connection open(const PrivateBus& bus) {
    auto c = Connection::connect(bus.address());
    if (!c) throw std::runtime_error(to_string(c.error()));
    return *c;
}

// Collects events passed to the item's handler. The mutex covers the handler running on a
// different thread from the test that reads them.
struct EventLog {
    std::mutex mutex;
    std::vector<TrayEvent> events;
    TrayHandler handler() {
        // The lambda captures this, so the EventLog must outlive the registration that holds the
        // handler.
        return std::make_shared<const std::function<void(const TrayEvent&)>>([this](const TrayEvent& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
        });
    }
    // Returns a copy, so callers compare sizes without holding the lock.
    std::vector<TrayEvent> get() {
        std::lock_guard lock(mutex);
        return events;
    }
};

TrayItemProperties sample_properties() {
    TrayItemProperties p;
    p.id = "weather";
    p.title = "Weather";
    p.tooltip = "Sunny, 21 degrees";
    p.icon_name = "weather-clear";
    // The one RGBA pixel 1, 2, 3, 4 becomes ARGB, which PropertiesAsAPanelReadsThem expects on the
    // wire as bytes 0x04 0x01 0x02 0x03.
    p.icon_pixmaps = {*IconPixmap::from_rgba(1, 1, std::vector<std::uint8_t>{1, 2, 3, 4})};
    p.item_is_menu = true;
    return p;
}

// Sandbox signs that report what the test says.
SandboxSigns signs(bool flatpak_file, bool snap_env) {
    // Each check answers true only for its one name and only when the test asked: the file check
    // for /.flatpak-info, the variable check for SNAP.
    return SandboxSigns{[flatpak_file](const std::string& p) { return flatpak_file && p == "/.flatpak-info"; },
                        [snap_env](const std::string& n) { return snap_env && n == "SNAP"; }};
}

struct SignsGuard {
    // Resets to nullopt on scope exit, so later tests see the default signs.
    explicit SignsGuard(std::optional<SandboxSigns> s) { tray::set_sandbox_signs(std::move(s)); }
    ~SignsGuard() { tray::set_sandbox_signs(std::nullopt); }
};

std::vector<std::string> owned_item_names(GioPeer& peer) {
    auto names = peer.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                           nullptr);
    std::vector<std::string> out;
    GVariantIter* iter;
    // &s borrows strings from the reply, so nothing is freed per name; only the iterator is freed
    // afterwards.
    g_variant_get(names.reply->get(), "(as)", &iter);
    const gchar* name;
    while (g_variant_iter_loop(iter, "&s", &name))
        if (std::string_view(name).starts_with("org.kde.StatusNotifierItem-")) out.push_back(name);
    g_variant_iter_free(iter);
    return out;
}

}  // namespace

TEST(TrayItem, RegistersWithTheWatcherUnderItsOwnNameAndReleasesItOnDrop) {
    PrivateBus bus(PrivateBus::Listen::Path);
    SignsGuard guard(signs(false, false));
    Watcher watcher(bus.address());
    GioPeer panel(bus.address());
    Connection conn = open(bus);
    {
        auto reg = tray::register_item(conn, sample_properties(), {}, nullptr);
        ASSERT_TRUE(reg) << to_string(reg.error());
        // Outside a sandbox, the item owns a well-known name built from the process id and a
        // further suffix.
        EXPECT_TRUE(reg->owns_name);
        std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-";
        EXPECT_TRUE(reg->service_name.starts_with(prefix)) << reg->service_name;
        ASSERT_TRUE(watcher.wait_for(1));
        auto seen = watcher.registrations();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].service, reg->service_name);
        EXPECT_EQ(seen[0].sender, conn.unique_name());
        EXPECT_EQ(owned_item_names(panel), std::vector<std::string>{reg->service_name});

        // The panel reaches the item through the name it was given.
        auto id = panel.call(reg->service_name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                             "('org.kde.StatusNotifierItem', 'Id')");
        EXPECT_EQ(id.text(), "(<'weather'>,)");
    }
    // The registration leaves scope at the closing brace. Releasing the name goes through the bus,
    // so ownership is polled.
    EXPECT_TRUE(kiv_test::eventually([&] { return owned_item_names(panel).empty(); }));
    auto gone = panel.call(conn.unique_name(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           "('', 'Id')");
    // Asking by unique name confirms the object was unexported, not just the name released.
    EXPECT_FALSE(gone.ok());
    EXPECT_EQ(gone.error_name, "org.freedesktop.DBus.Error.UnknownObject");
}

TEST(TrayItem, InsideASandboxTheItemKeepsItsUniqueName) {
    struct Case {
        const char* what;
        bool flatpak_file, snap_env;
    };
    // Either sign alone is enough. Each case uses a fresh bus and watcher so registrations do not
    // mix.
    for (const Case& c : {Case{"flatpak", true, false}, Case{"snap", false, true}}) {
        SCOPED_TRACE(c.what);
        PrivateBus bus(PrivateBus::Listen::Path);
        SignsGuard guard(signs(c.flatpak_file, c.snap_env));
        Watcher watcher(bus.address());
        GioPeer panel(bus.address());
        Connection conn = open(bus);
        auto reg = tray::register_item(conn, sample_properties(), {}, nullptr);
        ASSERT_TRUE(reg) << to_string(reg.error());
        EXPECT_FALSE(reg->owns_name);
        // In a sandbox the item registers its unique name with the watcher and claims no
        // well-known name.
        EXPECT_EQ(reg->service_name, conn.unique_name());
        ASSERT_TRUE(watcher.wait_for(1));
        EXPECT_EQ(watcher.registrations()[0].service, conn.unique_name());
        EXPECT_TRUE(owned_item_names(panel).empty());
    }
}

TEST(TrayItem, SandboxSignsAreTheFlatpakFileAndTheSnapVariable) {
    EXPECT_FALSE(tray::in_sandbox(signs(false, false)));
    EXPECT_TRUE(tray::in_sandbox(signs(true, false)));
    EXPECT_TRUE(tray::in_sandbox(signs(false, true)));

    // The real environment: SNAP counts even when it is empty.
    SandboxSigns real = tray::system_sandbox_signs();
    // Only the file check is replaced, so the environment check is the real one.
    real.file_exists = [](const std::string&) { return false; };
    ::unsetenv("SNAP");
    EXPECT_FALSE(tray::in_sandbox(real));
    ::setenv("SNAP", "", 1);
    // SNAP's presence counts, not its value: an empty string still means sandboxed.
    EXPECT_TRUE(tray::in_sandbox(real));
    ::unsetenv("SNAP");
}

TEST(TrayItem, AWatcherThatStartsLaterLearnsOfTheItem) {
    PrivateBus bus(PrivateBus::Listen::Path);
    SignsGuard guard(signs(false, false));
    Connection conn = open(bus);
    auto reg = tray::register_item(conn, sample_properties(), {}, nullptr);
    ASSERT_TRUE(reg) << to_string(reg.error());

    // The item registered before any watcher existed, and the new watcher must still be told.
    auto first = std::make_unique<Watcher>(bus.address());
    ASSERT_TRUE(first->wait_for(1));
    EXPECT_EQ(first->registrations()[0].service, reg->service_name);
    // The watcher going away (empty new owner) triggers nothing; a new one is told again.
    first->leave();
    Watcher second(bus.address());
    ASSERT_TRUE(second.wait_for(1));
    EXPECT_EQ(first->registrations().size(), 1u);
    // The pause gives a duplicate registration time to show up before the count is checked.
    g_usleep(200000);
    EXPECT_EQ(second.registrations().size(), 1u);
}

TEST(TrayItem, OnlyTheBusCanAnnounceAWatcher) {
    PrivateBus bus(PrivateBus::Listen::Path);
    SignsGuard guard(signs(false, false));
    Connection conn = open(bus);
    auto reg = tray::register_item(conn, sample_properties(), {}, nullptr);
    ASSERT_TRUE(reg);
    Watcher watcher(bus.address());
    ASSERT_TRUE(watcher.wait_for(1));

    // A peer that sends NameOwnerChanged straight at the item is not the bus: the item
    // must not register again because of it.
    GError* error = nullptr;
    // A separate client connection on the same bus, authenticated as an ordinary bus client.
    GDBusConnection* forger = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_TRUE(forger);
    // A unicast NameOwnerChanged addressed to the item, with the bus's path and interface, sent
    // from an ordinary client. Its arguments are the watcher name, an empty old owner and the
    // watcher's unique name as new owner.
    ASSERT_TRUE(g_dbus_connection_emit_signal(
        forger, conn.unique_name().c_str(), "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        g_variant_new("(sss)", "org.kde.StatusNotifierWatcher", "", watcher.unique_name().c_str()), &error));
    g_dbus_connection_flush_sync(forger, nullptr, nullptr);
    // The wait lets a wrongly accepted signal cause a second registration before the count is
    // taken.
    g_usleep(300000);
    EXPECT_EQ(watcher.registrations().size(), 1u);
    g_object_unref(forger);
}

TEST(TrayItem, AWatcherThatRefusesLeavesNothingBehind) {
    PrivateBus bus(PrivateBus::Listen::Path);
    SignsGuard guard(signs(false, false));
    GioPeer panel(bus.address());
    Connection refusing = open(bus);
    // Every call to this watcher object fails with the given error, including the item's
    // registration call.
    ASSERT_TRUE(refusing.export_object("/StatusNotifierWatcher", [](const IncomingCall&) -> MethodResult {
        return std::unexpected(MethodError{"org.example.Error.Full", "no room"});
    }));
    // Takes the watcher's well-known name on the refusing connection; the test expects reply 1.
    ASSERT_EQ(refusing.request_name("org.kde.StatusNotifierWatcher", 4).value_or(0), 1u);

    Connection conn = open(bus);
    auto reg = tray::register_item(conn, sample_properties(), {}, nullptr);
    // The remote error comes back unchanged, name included, with kind Remote.
    ASSERT_FALSE(reg);
    EXPECT_EQ(reg.error().kind(), DbusError::Kind::Remote);
    EXPECT_EQ(reg.error().name(), "org.example.Error.Full");
    // The name is given back and both objects are gone, so a new try can succeed.
    EXPECT_TRUE(kiv_test::eventually([&] { return owned_item_names(panel).empty(); }));
    EXPECT_EQ(panel.call(conn.unique_name(), "/MenuBar", "org.freedesktop.DBus.Properties", "Get", "('', 'Version')")
                  .error_name,
              "org.freedesktop.DBus.Error.UnknownObject");
    refusing.unexport("/StatusNotifierWatcher");
    // Swapping in an accepting handler shows that the failed attempt left the connection free for
    // a new register_item.
    ASSERT_TRUE(refusing.export_object("/StatusNotifierWatcher", [](const IncomingCall&) -> MethodResult {
        return std::vector<Value>{};
    }));
    auto again = tray::register_item(conn, sample_properties(), {}, nullptr);
    EXPECT_TRUE(again) << to_string(again.error());
}

TEST(TrayItem, RegisteringTwiceOnOneConnectionFailsAndKeepsTheFirst) {
    PrivateBus bus(PrivateBus::Listen::Path);
    SignsGuard guard(signs(false, false));
    GioPeer panel(bus.address());
    Connection conn = open(bus);
    auto first = tray::register_item(conn, sample_properties(), {}, nullptr);
    ASSERT_TRUE(first);
    auto props = sample_properties();
    props.id = "second";
    // The second id differs, yet the path clash alone refuses it.
    auto second = tray::register_item(conn, props, {}, nullptr);
    ASSERT_FALSE(second);
    EXPECT_EQ(to_string(second.error()), "D-Bus protocol error: /StatusNotifierItem is already exported");
    auto id = panel.call(conn.unique_name(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         "('', 'Id')");
    // The first item keeps serving its own properties, and its name is the only item name held.
    EXPECT_EQ(id.text(), "(<'weather'>,)");
    EXPECT_EQ(owned_item_names(panel), std::vector<std::string>{first->service_name});
}

TEST(TrayItem, PropertiesAsAPanelReadsThem) {
    PrivateBus bus(PrivateBus::Listen::Path);
    // Sandbox signs are on, so the item keeps its unique name and dest below is that name.
    SignsGuard guard(signs(true, false));
    GioPeer panel(bus.address());
    Connection conn = open(bus);
    auto props = sample_properties();
    // With the tooltip empty, the ToolTip struct carries the title instead.
    props.tooltip.clear();
    auto reg = tray::register_item(conn, props, {}, nullptr);
    ASSERT_TRUE(reg);
    const std::string dest = conn.unique_name();
    auto all = panel.call(dest, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                          "('org.kde.StatusNotifierItem',)");
    EXPECT_EQ(all.text(),
              "({'Category': <'ApplicationStatus'>, 'Id': <'weather'>, 'Title': <'Weather'>, 'Status': <'Active'>, "
              "'WindowId': <0>, 'IconName': <'weather-clear'>, 'IconThemePath': <''>, "
              "'IconPixmap': <[(1, 1, [byte 0x04, 0x01, 0x02, 0x03])]>, 'OverlayIconName': <''>, "
              "'OverlayIconPixmap': <@a(iiay) []>, 'AttentionIconName': <''>, "
              "'AttentionIconPixmap': <@a(iiay) []>, 'AttentionMovieName': <''>, "
              "'ToolTip': <('', @a(iiay) [], 'Weather', '')>, 'ItemIsMenu': <true>, "
              "'Menu': <objectpath '/MenuBar'>},)");

    struct Case {
        const char* member;
        const char* args;
        const char* expected;
    };
    // An empty interface name or the item's own is accepted, and another interface has no
    // properties. Property names match case-sensitively, arguments are type-checked by position,
    // and Set is refused as read-only.
    const Case cases[] = {
        {"Get", "('', 'IconName')", "(<'weather-clear'>,)"},
        {"Get", "('org.freedesktop.DBus.Peer', 'IconName')", "org.freedesktop.DBus.Error.UnknownProperty: no property IconName"},
        {"Get", "('', 'Foo')", "org.freedesktop.DBus.Error.UnknownProperty: no property Foo"},
        {"Get", "('', 'iconname')", "org.freedesktop.DBus.Error.UnknownProperty: no property iconname"},
        {"Get", "(1, 'Id')", "org.freedesktop.DBus.Error.InvalidArgs: argument 0 must be a string"},
        {"Get", "('', 2)", "org.freedesktop.DBus.Error.InvalidArgs: argument 1 must be a string"},
        {"GetAll", "('org.freedesktop.DBus.Peer',)", "(@a{sv} {},)"},
        {"GetAll", "(7,)", "org.freedesktop.DBus.Error.InvalidArgs: argument 0 must be a string"},
        {"Set", "('', 'Title', <'x'>)", "org.freedesktop.DBus.Error.PropertyReadOnly: properties are read-only"},
        {"Frob", "()", "org.freedesktop.DBus.Error.UnknownMethod: no method org.freedesktop.DBus.Properties.Frob on /StatusNotifierItem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.member) + c.args);
        EXPECT_EQ(panel.call(dest, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", c.member, c.args).text(),
                  c.expected);
    }
}

TEST(TrayItem, MethodsBecomeEventsAndBadArgumentsAreRefused) {
    PrivateBus bus(PrivateBus::Listen::Path);
    SignsGuard guard(signs(true, false));
    GioPeer panel(bus.address());
    Connection conn = open(bus);
    EventLog log;
    // The handler comes from EventLog, so each accepted method can be checked as one recorded
    // event.
    auto reg = tray::register_item(conn, sample_properties(), {}, log.handler());
    ASSERT_TRUE(reg);
    const std::string dest = conn.unique_name();
    struct Case {
        const char* interface;
        const char* member;
        const char* args;
        std::optional<TrayEvent> event;
        const char* reply;
    };
    using E = TrayEvent;
    // An empty interface matches the item's. Scroll's orientation matches horizontal in any letter
    // case, and anything else counts as vertical. ProvideXdgActivationToken is accepted without an
    // event. Wrong argument shapes and unknown members are refused without one.
    const Case cases[] = {
        {"org.kde.StatusNotifierItem", "Activate", "(3, 4)", E{E::Activate{3, 4}}, "()"},
        {"", "SecondaryActivate", "(-1, 2)", E{E::SecondaryActivate{-1, 2}}, "()"},
        {"org.kde.StatusNotifierItem", "ContextMenu", "(5, 6)", E{E::ContextMenu{5, 6}}, "()"},
        {"org.kde.StatusNotifierItem", "Scroll", "(2, 'HORIZONTAL')", E{E::Scroll{2, true}}, "()"},
        {"org.kde.StatusNotifierItem", "Scroll", "(-1, 'vertical')", E{E::Scroll{-1, false}}, "()"},
        {"org.kde.StatusNotifierItem", "Scroll", "(1, 'sideways')", E{E::Scroll{1, false}}, "()"},
        {"org.kde.StatusNotifierItem", "ProvideXdgActivationToken", "('token',)", std::nullopt, "()"},
        {"org.kde.StatusNotifierItem", "Activate", "(1, 2, 3)", std::nullopt,
         "org.freedesktop.DBus.Error.InvalidArgs: expected (ii)"},
        {"org.kde.StatusNotifierItem", "Activate", "(1, 'x')", std::nullopt,
         "org.freedesktop.DBus.Error.InvalidArgs: expected (ii)"},
        {"org.kde.StatusNotifierItem", "Scroll", "(1, 2)", std::nullopt,
         "org.freedesktop.DBus.Error.InvalidArgs: expected (is)"},
        {"org.kde.StatusNotifierItem", "Explode", "()", std::nullopt,
         "org.freedesktop.DBus.Error.UnknownMethod: no method org.kde.StatusNotifierItem.Explode on /StatusNotifierItem"},
        {"org.example.Other", "Activate", "(1, 2)", std::nullopt,
         "org.freedesktop.DBus.Error.UnknownMethod: no method org.example.Other.Activate on /StatusNotifierItem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.member) + c.args);
        // Counting before and after each call checks that an accepted call has logged its event by
        // the time its reply arrives, and that a refused one logs none.
        std::size_t before = log.get().size();
        EXPECT_EQ(panel.call(dest, "/StatusNotifierItem", c.interface, c.member, c.args).text(), c.reply);
        auto events = log.get();
        if (c.event) {
            ASSERT_EQ(events.size(), before + 1);
            EXPECT_EQ(events.back(), *c.event) << debug_text(events.back());
        } else {
            EXPECT_EQ(events.size(), before);
        }
    }
}

TEST(TrayItem, SettersStoreTheValueAndAnnounceIt) {
    PrivateBus bus(PrivateBus::Listen::Path);
    SignsGuard guard(signs(true, false));
    GioPeer panel(bus.address());
    // Watching starts before the item exists, so no signal from the setters can be missed.
    panel.watch_signals();
    Connection conn = open(bus);
    auto reg = tray::register_item(conn, sample_properties(), {}, nullptr);
    ASSERT_TRUE(reg);
    const std::string dest = conn.unique_name();
    ASSERT_TRUE(tray::set_title(*reg, "Rain"));
    ASSERT_TRUE(tray::set_tooltip(*reg, "Rain, 12 degrees"));
    ASSERT_TRUE(tray::set_icon(*reg, "weather-showers", {}));
    // The wait counts three signals on the item path; the loop filters again because seen may also
    // hold signals from other paths.
    auto seen = panel.signals_where([](const auto& s) { return s.path == "/StatusNotifierItem"; }, 3);
    std::vector<std::string> members;
    for (const auto& s : seen)
        if (s.path == "/StatusNotifierItem") {
            EXPECT_EQ(s.interface, "org.kde.StatusNotifierItem");
            EXPECT_EQ(s.sender, dest);
            members.push_back(s.member);
        }
    // Each setter sends its own signal, in call order.
    EXPECT_EQ(members, (std::vector<std::string>{"NewTitle", "NewToolTip", "NewIcon"}));
    auto get = [&](const char* name) {
        return panel.call(dest, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                          std::string("('', '") + name + "')")
            .text();
    };
    EXPECT_EQ(get("Title"), "(<'Rain'>,)");
    EXPECT_EQ(get("ToolTip"), "(<('', @a(iiay) [], 'Rain, 12 degrees', '')>,)");
    EXPECT_EQ(get("IconName"), "(<'weather-showers'>,)");
    // set_icon with no pixmaps replaces the sample pixmap with an empty list.
    EXPECT_EQ(get("IconPixmap"), "(<@a(iiay) []>,)");
}

TEST(TrayItem, IntrospectionDescribesTheItem) {
    PrivateBus bus(PrivateBus::Listen::Path);
    SignsGuard guard(signs(true, false));
    Connection conn = open(bus);
    auto reg = tray::register_item(conn, sample_properties(), {}, nullptr);
    ASSERT_TRUE(reg);
    // gdbus introspect runs as a separate client, so this checks the XML the item serves over the
    // bus.
    auto result = kiv_test::run_program({"gdbus", "introspect", "--address", bus.address(), "--dest",
                                         conn.unique_name(), "--object-path", "/StatusNotifierItem"});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    for (const char* needle :
         {"interface org.kde.StatusNotifierItem", "Activate(in  i x,", "Scroll(in  i delta,", "in  s orientation",
          "NewStatus(s status);", "readonly a(iiay) IconPixmap", "readonly (sa(iiay)ss) ToolTip",
          "readonly o Menu", "interface org.freedesktop.DBus.Properties", "interface org.freedesktop.DBus.Peer"})
        EXPECT_NE(result.out.find(needle), std::string::npos) << needle << "\n" << result.out;
    // item_interface_xml is checked for its exact layout: one element per line, with two-space
    // indent.
    EXPECT_NE(tray::item_interface_xml().find(
                  "  <method name=\"Activate\"><arg name=\"x\" type=\"i\" direction=\"in\"/><arg name=\"y\" "
                  "type=\"i\" direction=\"in\"/></method>\n"),
              std::string::npos);
}

TEST(IconPixmap, FromRgbaAndWireForm) {
    auto p = IconPixmap::from_rgba(2, 1, std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 255, 128});
    ASSERT_TRUE(p);
    // RGBA to ARGB: {255,0,0,255} gives 0xFFFF0000 and {0,0,255,128} gives 0x800000FF.
    EXPECT_EQ(p->pixels, (std::vector<std::uint32_t>{0xFFFF0000u, 0x800000FFu}));
    auto v = p->to_value();
    ASSERT_TRUE(v);
    const auto* fields = v->as_struct();
    ASSERT_TRUE(fields);
    ASSERT_EQ(fields->size(), 3u);
    const auto* bytes = (*fields)[2].as_array();
    ASSERT_TRUE(bytes);
    auto data = bytes->packed_data();
    // On the wire each pixel is four bytes, alpha first, most significant first.
    EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.end()),
              (std::vector<std::uint8_t>{0xFF, 0xFF, 0x00, 0x00, 0x80, 0x00, 0x00, 0xFF}));

    struct Refused {
        std::int32_t w, h;
        std::size_t bytes;
    };
    // Refused inputs are a negative width or height, and byte counts one off from 2 x 2 x 4 = 16.
    // Also refused is 0x7fffffff x 0x7fffffff, whose required byte count cannot be 4.
    for (const Refused& r : {Refused{-1, 1, 0}, Refused{1, -1, 0}, Refused{2, 2, 15}, Refused{2, 2, 17},
                             Refused{0x7fffffff, 0x7fffffff, 4}}) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h));
        EXPECT_FALSE(IconPixmap::from_rgba(r.w, r.h, std::vector<std::uint8_t>(r.bytes)));
    }
    // to_value also checks its own fields: 3 pixels for 2 x 2, or a negative width, gives no
    // value.
    EXPECT_FALSE((IconPixmap{2, 2, {1, 2, 3}}.to_value()));
    EXPECT_FALSE((IconPixmap{-1, 0, {}}.to_value()));
}

TEST(TrayEvent, DebugForm) {
    // debug_text is the form the controller logs, as "Activate { x: 1, y: 2 }" shows in its test.
    EXPECT_EQ(debug_text(TrayEvent{TrayEvent::Scroll{1, false}}), "Scroll { delta: 1, horizontal: false }");
    EXPECT_EQ(debug_text(TrayEvent{TrayEvent::Activate{3, -4}}), "Activate { x: 3, y: -4 }");
    EXPECT_EQ(debug_text(TrayEvent{TrayEvent::MenuItem{7}}), "MenuItem { id: 7 }");
}

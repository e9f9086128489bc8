/*
 * Drives the tray controller end to end. shell::set_status_item turns a list of StatusItemSpec
 * into tray entries, each on its own connection to a private dbus-daemon. A GioPeer plays the
 * panel: it reads properties, calls methods and collects signals. Before each test the fixture
 * points DBUS_SESSION_BUS_ADDRESS at that daemon, replaces the sandbox check and records the
 * menu-action and quit hooks. TearDown undoes all of this and drains the main context so no queued
 * work reaches the next test. Icon tests call tray::resolve_icon directly, with hooks that supply
 * names, SVG text or image files.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "kiv/base/log_capture.hpp"
#include "kiv/core/menu.hpp"
#include "kiv/platform/tray_controller.hpp"
#include "support.hpp"
#include "tray_support.hpp"

using namespace kiv::platform;
using namespace kiv::platform::dbus;
using kiv::core::MenuItem;
using kiv_test::GioPeer;
using kiv_test::PrivateBus;
using kiv_test::Watcher;

namespace {

constexpr const char* kSquareSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\">"
    "<path fill-rule=\"evenodd\" d=\"M0 0h24v24H0z\" fill=\"#3366cc\"/></svg>";

// role defaults to 255. spec gives Quit role 8 and action 0, and PanelEventsRunOnTheMainLoop
// expects clicking it to call the quit hook rather than emit an action.
MenuItem item(std::string label, std::uint64_t action, std::uint8_t role = 255) {
    MenuItem::Item i;
    i.label = std::move(label);
    i.action = action;
    i.role = role;
    return MenuItem{i};
}

// Two menu entries, which the panel addresses as dbusmenu ids 1 (Open, action 11) and 2 (Quit).
StatusItemSpec spec(std::string id) {
    StatusItemSpec s;
    s.id = id;
    s.title = "Title " + id;
    s.tooltip = "Tip " + id;
    s.menu = {item("Open", 11), item("Quit", 0, 8)};
    return s;
}

// Pumps the default main context until `pred` holds.
template <class F>
bool pump_until(F pred) {
    return kiv_test::eventually([&] {
        // Each attempt first drains every ready event without blocking, so queued idle work runs
        // before pred is checked.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return pred();
    });
}

struct Recorded {
    std::vector<std::uint64_t> menu_actions;
    int quits = 0;
};

struct ControllerFixture : ::testing::Test {
    // Declared before panel, so the daemon is running and its address known when panel connects;
    // members are built in declaration order.
    PrivateBus bus{PrivateBus::Listen::Path};
    // Optional so each test chooses whether and when a watcher appears.
    std::optional<Watcher> watcher;
    GioPeer panel{bus.address()};
    Recorded recorded;
    std::string saved_address;

    void SetUp() override {
        // Saved so TearDown can restore the variable; an empty saved value is treated as unset.
        if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_address = a;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        // Replaces the real sandbox check for the test's duration; TearDown puts back the default
        // with nullopt.
        tray::set_sandbox_signs(tray::SandboxSigns{[](const std::string&) { return false; }, {}});
        TrayHooks hooks;
        hooks.emit_menu_action = [this](std::uint64_t a) { recorded.menu_actions.push_back(a); };
        hooks.quit = [this] { ++recorded.quits; };
        tray::set_hooks(std::move(hooks));
    }
    void TearDown() override {
        // Entries are cleared before the hooks are reset and the environment restored. The final
        // drain runs any queued work now rather than during the next test.
        tray::clear_entries();
        tray::set_hooks({});
        tray::set_sandbox_signs(std::nullopt);
        if (saved_address.empty())
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        else
            ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_address.c_str(), 1);
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
    // Linear search of the current entries by spec id, null if none; service() requires the entry
    // to exist.
    const StatusItemEntry* entry(const std::string& id) {
        for (const auto& e : tray::entries())
            if (e.spec.id == id) return &e;
        return nullptr;
    }
    std::string service(const std::string& id) { return entry(id)->registration.service_name; }
    // Reads a StatusNotifierItem property through Properties.Get with an empty interface name and
    // returns the reply's text form.
    std::string item_get(const std::string& dest, const char* name) {
        return panel.call(dest, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                          std::string("('', '") + name + "')")
            .text();
    }
    static std::function<bool(const kiv_test::SeenSignal&)> from(std::string sender) {
        return [sender](const kiv_test::SeenSignal& s) { return s.sender == sender; };
    }
    // Signals from the item `id` since the panel started watching.
    std::vector<std::string> members_from(const std::vector<kiv_test::SeenSignal>& seen, const std::string& sender) {
        // Concatenates member and body text, so a signal with no arguments reads like
        // "NewToolTip()".
        std::vector<std::string> out;
        for (const auto& s : seen)
            if (s.sender == sender) out.push_back(s.member + s.body);
        return out;
    }
};

}  // namespace

TEST_F(ControllerFixture, ItemsAreRegisteredUpdatedOnlyWhereChangedAndRemoved) {
    watcher.emplace(bus.address());
    shell::set_status_item({spec("a"), spec("b")});
    ASSERT_EQ(tray::entries().size(), 2u);
    ASSERT_TRUE(watcher->wait_for(2));
    // Every item lives on a connection of its own.
    EXPECT_FALSE(entry("a")->registration.connection.same_connection(entry("b")->registration.connection));
    std::string a_unique = entry("a")->registration.connection.unique_name();
    std::string b_unique = entry("b")->registration.connection.unique_name();
    std::string b_service = service("b");

    panel.watch_signals();
    // Setting the identical list again must emit nothing, because the controller compares each new
    // spec with the stored one.
    shell::set_status_item({spec("a"), spec("b")});
    EXPECT_TRUE(panel.settle().empty());

    auto a = spec("a");
    a.tooltip = "Changed";
    shell::set_status_item({a, spec("b")});
    // A tooltip change alone sends only NewToolTip.
    EXPECT_EQ(members_from(panel.signals_where(from(a_unique), 1), a_unique), std::vector<std::string>{"NewToolTip()"});
    EXPECT_EQ(item_get(service("a"), "ToolTip"), "(<('', @a(iiay) [], 'Changed', '')>,)");

    a.menu.push_back(item("More", 12));
    shell::set_status_item({a, spec("b")});
    // Signals accumulate from watch_signals on, so NewToolTip is seen again. The added menu entry
    // brings LayoutUpdated with revision 2 and parent 0.
    EXPECT_EQ(members_from(panel.signals_where(from(a_unique), 2), a_unique),
              (std::vector<std::string>{"NewToolTip()", "LayoutUpdated(uint32 2, 0)"}));

    // Dropping b unregisters it alone.
    shell::set_status_item({a});
    ASSERT_EQ(tray::entries().size(), 1u);
    // The released name may linger briefly, so NameHasOwner is polled until b's service name has
    // no owner.
    EXPECT_TRUE(kiv_test::eventually([&] {
        return !panel.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           "('" + b_service + "',)")
                    .text()
                    .starts_with("(true");
    }));
    EXPECT_EQ(item_get(service("a"), "Id"), "(<'a'>,)");
    // a stays reachable, and b sent nothing since watching began.
    EXPECT_TRUE(members_from(panel.settle(), b_unique).empty());
}

TEST_F(ControllerFixture, PropertiesFollowTheDescription) {
    auto s = spec("plain");
    s.title.clear();
    shell::set_status_item({s});
    ASSERT_TRUE(entry("plain"));
    std::string dest = service("plain");
    // With the title cleared, Title falls back to the tooltip text.
    EXPECT_EQ(item_get(dest, "Title"), "(<'Tip plain'>,)");
    // No activate_action, so the item reports itself as a menu.
    EXPECT_EQ(item_get(dest, "ItemIsMenu"), "(<true>,)");
    EXPECT_EQ(item_get(dest, "Status"), "(<'Active'>,)");
    EXPECT_EQ(item_get(dest, "IconThemePath"), "(<''>,)");

    // Under an empty title a new tooltip is also the new title.
    std::string unique = entry("plain")->registration.connection.unique_name();
    panel.watch_signals();
    s.tooltip = "New tip";
    shell::set_status_item({s});
    // Because Title derives from the tooltip, one tooltip change announces both, title first.
    EXPECT_EQ(members_from(panel.signals_where(from(unique), 2), unique),
              (std::vector<std::string>{"NewTitle()", "NewToolTip()"}));
    EXPECT_EQ(item_get(dest, "Title"), "(<'New tip'>,)");

    // An activate action given later makes the item more than a menu.
    s.activate_action = 5;
    s.title = "Now titled";
    shell::set_status_item({s});
    EXPECT_EQ(item_get(dest, "Title"), "(<'Now titled'>,)");
    EXPECT_EQ(item_get(dest, "ItemIsMenu"), "(<false>,)");
    // Zero counts as no activate action, turning the item back into a menu.
    s.activate_action = 0;
    shell::set_status_item({s});
    EXPECT_EQ(item_get(dest, "ItemIsMenu"), "(<true>,)");
}

TEST_F(ControllerFixture, PanelEventsRunOnTheMainLoop) {
    bool activated = false;
    std::uint64_t action = kiv::core::menu::register_action([&] { activated = true; });
    auto s = spec("ev");
    s.activate_action = action;
    shell::set_status_item({s});
    std::string dest = service("ev");
    kiv::log::LogCapture logs;

    ASSERT_EQ(panel.call(dest, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", "(1, 2)").text(), "()");
    // The handler only queued the event: nothing ran on the reader thread.
    EXPECT_FALSE(activated);
    EXPECT_TRUE(pump_until([&] { return activated; }));
    // The queued event is also logged once, with its coordinates.
    EXPECT_EQ(logs.count_containing("gtk: status item ev event Activate { x: 1, y: 2 }"), 1u);

    // Entry 1 runs its action through the core's event queue; entry 2 quits.
    ASSERT_EQ(panel.call(dest, "/MenuBar", "com.canonical.dbusmenu", "Event", "(1, 'clicked', <''>, uint32 0)").text(),
              "()");
    // Menu actions go through the recorded emit_menu_action hook, so Open's action 11 is what
    // arrives.
    EXPECT_TRUE(pump_until([&] { return !recorded.menu_actions.empty(); }));
    EXPECT_EQ(recorded.menu_actions, std::vector<std::uint64_t>{11});
    ASSERT_EQ(panel.call(dest, "/MenuBar", "com.canonical.dbusmenu", "Event", "(2, 'clicked', <''>, uint32 0)").text(),
              "()");
    EXPECT_TRUE(pump_until([&] { return recorded.quits == 1; }));
}

TEST_F(ControllerFixture, ActivatingAMenuOnlyItemDoesNothing) {
    shell::set_status_item({spec("menu-only")});
    std::string dest = service("menu-only");
    kiv::log::LogCapture logs;
    struct Call {
        const char* member;
        const char* args;
    };
    for (const Call& c : {Call{"Activate", "(0, 0)"}, Call{"SecondaryActivate", "(0, 0)"},
                          Call{"ContextMenu", "(0, 0)"}, Call{"Scroll", "(1, 'vertical')"}})
        ASSERT_EQ(panel.call(dest, "/StatusNotifierItem", "org.kde.StatusNotifierItem", c.member, c.args).text(), "()");
    // command_for_event gives the same answer directly: Activate on a menu-only item yields an
    // empty TrayCommand.
    EXPECT_EQ(tray::command_for_event("menu-only", TrayEvent{TrayEvent::Activate{0, 0}}), tray::TrayCommand{});
    // Give the idle sources their turn.
    g_usleep(100000);
    // After the sleep, draining runs any idle sources the four calls queued, so the checks below
    // would see work that did run.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(logs.count_containing("gtk: status item"), 0u);
    EXPECT_EQ(recorded.quits, 0);
    EXPECT_TRUE(recorded.menu_actions.empty());
    // A click for an item that is not shown resolves to nothing.
    EXPECT_EQ(tray::command_for_event("nobody", TrayEvent{TrayEvent::MenuItem{1}}), tray::TrayCommand{});
}

TEST_F(ControllerFixture, WithoutASessionBusNothingIsShownAndTheNextCallRetries) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kiv-test-bus", 1);
    kiv::log::LogCapture logs;
    // The connect fails, so no entry is made and the failure is logged once with the item id.
    shell::set_status_item({spec("x")});
    EXPECT_TRUE(tray::entries().empty());
    EXPECT_EQ(logs.count_containing("gtk: no session bus for status item x: "), 1u);
    // The test expects 2 both without a bus and with a bus but no watcher, and 0 once a watcher
    // exists.
    EXPECT_EQ(tray::is_available(), 2);

    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    EXPECT_EQ(tray::is_available(), 2);  // a bus, but no watcher
    // The next call tries again and, with the bus reachable, creates the entry.
    shell::set_status_item({spec("x")});
    EXPECT_EQ(tray::entries().size(), 1u);
    watcher.emplace(bus.address());
    EXPECT_EQ(tray::is_available(), 0);
}

TEST_F(ControllerFixture, AFailedRegistrationIsLoggedAndLeavesNoEntry) {
    // The connection handed out already serves an item at the same path.
    watcher.emplace(bus.address());
    // Starts from the fixture's hooks, so only open_session differs.
    TrayHooks hooks = tray::hooks();
    auto shared_conn = Connection::connect(bus.address());
    ASSERT_TRUE(shared_conn);
    ASSERT_TRUE(shared_conn->export_object("/StatusNotifierItem", [](const IncomingCall&) -> MethodResult {
        return std::vector<Value>{};
    }));
    // Every session handed out is shared_conn, which already exports /StatusNotifierItem, so
    // registration is refused.
    hooks.open_session = [&]() -> Result<Connection> { return *shared_conn; };
    tray::set_hooks(hooks);
    kiv::log::LogCapture logs;
    shell::set_status_item({spec("busy")});
    EXPECT_TRUE(tray::entries().empty());
    EXPECT_EQ(logs.count_containing(
                  "gtk: status item busy not shown: D-Bus protocol error: /StatusNotifierItem is already exported"),
              1u);
}

namespace {

// Returns the pixel at index size/2, or 0 when empty. For 16 x 16 that is index 128 (row 8, column
// 0); for 16 x 8 it is index 64 (row 4, column 0).
std::uint32_t first_pixel(const IconPixmap& p) { return p.pixels.empty() ? 0 : p.pixels[p.pixels.size() / 2]; }

}  // namespace

TEST_F(ControllerFixture, IconsFromSymbolsAreTintedForTheStyle) {
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        TrayHooks hooks;
        hooks.themed_icon_name = [](std::uint8_t code) -> std::optional<std::string> {
            if (code == 3) return "weather-clear-symbolic";
            return std::nullopt;
        };
        // The SVG is a filled 24 x 24 square, so any sampled pixel shows the fill after tinting.
        hooks.symbol_svg = [](std::uint8_t) -> std::optional<std::string> { return kSquareSvg; };
        hooks.dark_style = [dark] { return dark; };
        tray::set_hooks(hooks);
        StatusItemSpec s = spec("sym");
        s.icon = StatusItemSpec::Symbol{3};
        tray::ResolvedIcon icon = tray::resolve_icon(s);
        EXPECT_EQ(icon.icon_name, "weather-clear-symbolic");
        ASSERT_EQ(icon.pixmaps.size(), 4u);
        std::vector<std::int32_t> sizes;
        for (const auto& p : icon.pixmaps) {
            sizes.push_back(p.width);
            EXPECT_EQ(p.width, p.height);
            EXPECT_EQ(p.pixels.size(), std::size_t(p.width) * std::size_t(p.height));
            // The tint replaces the SVG's fill, so the expected colour depends only on dark_style.
            EXPECT_EQ(first_pixel(p), dark ? 0xFFFFFFFFu : 0xFF1A1A1Au);
        }
        EXPECT_EQ(sizes, (std::vector<std::int32_t>{16, 22, 32, 48}));
    }
}

TEST_F(ControllerFixture, IconsFromAssets) {
    kiv_test::TempDir dir;
    // A 4 x 2 opaque image without alpha, in one colour.
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 2);
    gdk_pixbuf_fill(pb, 0x3366cc00);
    std::string png = dir.path() + "/logo.png";
    ASSERT_TRUE(gdk_pixbuf_save(pb, png.c_str(), "png", nullptr, nullptr));
    g_object_unref(pb);

    TrayHooks hooks;
    hooks.find_image_asset = [&](const std::string& name) -> std::optional<std::string> {
        if (name == "logo") return png;
        return std::nullopt;
    };
    tray::set_hooks(hooks);

    StatusItemSpec s = spec("asset");
    s.icon = StatusItemSpec::Asset{"logo"};
    tray::ResolvedIcon icon = tray::resolve_icon(s);
    EXPECT_EQ(icon.icon_name, "");
    ASSERT_EQ(icon.pixmaps.size(), 4u);
    // Aspect ratio kept: 16 wide means 8 high; colour untouched without tinting.
    EXPECT_EQ(icon.pixmaps[0].width, 16);
    EXPECT_EQ(icon.pixmaps[0].height, 8);
    EXPECT_EQ(first_pixel(icon.pixmaps[0]), 0xFF3366CCu);

    s.tint = true;
    // With tint set, the asset is recoloured like a symbol.
    EXPECT_EQ(first_pixel(tray::resolve_icon(s).pixmaps[0]), 0xFF1A1A1Au);

    // No file for the name: the environment's icon name stands in.
    s.icon = StatusItemSpec::Asset{"missing"};
    ::setenv("KIV_ICON_NAME", "org.example.Fallback", 1);
    // The variable is set only around this call; the repeat without it yields an empty icon name.
    icon = tray::resolve_icon(s);
    ::unsetenv("KIV_ICON_NAME");
    EXPECT_EQ(icon.icon_name, "org.example.Fallback");
    EXPECT_TRUE(icon.pixmaps.empty());
    EXPECT_EQ(tray::resolve_icon(s).icon_name, "");

    // A file that is no image gives no pixmaps.
    std::string bad = dir.path() + "/bad.png";
    FILE* f = std::fopen(bad.c_str(), "w");
    std::fputs("not an image", f);
    std::fclose(f);
    // render_pixmap fails for undecodable data instead of yielding a pixmap.
    EXPECT_FALSE(tray::render_pixmap(tray::ImageSource{tray::ImageSource::File{bad}}, 16, false));
}

TEST_F(ControllerFixture, ChangingTheIconSendsOnlyNewIcon) {
    TrayHooks hooks = tray::hooks();
    hooks.symbol_svg = [](std::uint8_t) -> std::optional<std::string> { return kSquareSvg; };
    tray::set_hooks(hooks);
    auto s = spec("icon");
    shell::set_status_item({s});
    std::string unique = entry("icon")->registration.connection.unique_name();
    // Before the change the item has no pixmaps.
    EXPECT_EQ(item_get(service("icon"), "IconPixmap"), "(<@a(iiay) []>,)");
    panel.watch_signals();
    s.icon = StatusItemSpec::Symbol{1};
    shell::set_status_item({s});
    EXPECT_EQ(members_from(panel.signals_where(from(unique), 1), unique), std::vector<std::string>{"NewIcon()"});
    // Pixels go on the wire as bytes A, R, G, B, so the tinted pixel starts 0xff 0x1a 0x1a 0x1a.
    EXPECT_NE(item_get(service("icon"), "IconPixmap").find("(16, 16, [byte 0xff, 0x1a, 0x1a, 0x1a"),
              std::string::npos);

    // A picture takes part in the comparison only: the stored description changes, no
    // signal is sent for it.
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2});
    s.picture = StatusItemSpec::Picture{bytes, 1.0, 2, 3};
    shell::set_status_item({s});
    ASSERT_TRUE(entry("icon")->spec.picture);
    EXPECT_EQ(members_from(panel.settle(), unique), std::vector<std::string>{"NewIcon()"});
}

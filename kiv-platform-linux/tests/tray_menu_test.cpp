/*
 * Tests the tray's dbusmenu export end to end. tray::menu_layout turns core MenuItems into
 * numbered MenuNodes plus MenuCommands, and tray::register_item serves those nodes at /MenuBar on
 * a private bus. A GIO peer standing in for the desktop panel calls the com.canonical.dbusmenu and
 * Properties methods and compares the printed GVariant replies. MenuFixture connects in SetUp, and
 * start registers a menu with a handler that logs each TrayEvent under a mutex. TearDown drops the
 * registration before clearing the sandbox signs. Replies are compared as typed GVariant text, so
 * any change in a property's type or order shows up as a failure.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "kiv/platform/tray.hpp"
#include "support.hpp"
#include "tray_support.hpp"

using namespace kiv::platform;
using namespace kiv::platform::dbus;
using kiv::core::MenuItem;
using kiv_test::GioPeer;
using kiv_test::PrivateBus;
using tray::SandboxSigns;

namespace {

// Builds a plain entry. The defaults are role 255, enabled, and check 2; the conversion test shows
// that check 2 yields toggle 0, and GetGroupProperties then gives no toggle-state for it.
MenuItem item(std::string label, std::uint64_t action, std::uint8_t role = 255, bool enabled = true,
              std::uint8_t check = 2) {
    MenuItem::Item i;
    i.label = std::move(label);
    i.action = action;
    i.role = role;
    i.enabled = enabled;
    i.check = check;
    return MenuItem{i};
}
MenuItem separator() { return MenuItem{MenuItem::Separator{}}; }
MenuItem submenu(std::string label, std::vector<MenuItem> items) {
    return MenuItem{MenuItem::Submenu{std::move(label), std::move(items), 255}};
}

// Open(7), separator, More[A_b(9)], Exit(quit role), Help(nothing).
std::vector<MenuItem> sample_items() {
    // Help has action 0 and no special role, so menu_layout gives it no node.
    return {item("Open", 7), separator(), submenu("More", {item("A_b", 9)}), item("Exit", 0, 8), item("Help", 0)};
}

// Members are destroyed in reverse order. reg follows conn, so the registration goes before the
// connection it was made on. bus comes first, so panel and conn can connect to its address.
struct MenuFixture : ::testing::Test {
    PrivateBus bus{PrivateBus::Listen::Path};
    GioPeer panel{bus.address()};
    std::optional<Connection> conn;
    std::optional<TrayRegistration> reg;
    std::mutex mutex;
    std::vector<TrayEvent> events;
    // What the handler read of the menu while it ran: a handler may look at the item.
    std::vector<std::size_t> menu_sizes;
    std::string dest;

    void SetUp() override {
        // Installs sandbox signs whose check answers true for any string. TearDown puts back
        // nullopt so the setting does not carry into later tests.
        tray::set_sandbox_signs(SandboxSigns{[](const std::string&) { return true; }, {}});
        // dest is the unique name that every panel call to /MenuBar is addressed to.
        conn = *Connection::connect(bus.address());
        dest = conn->unique_name();
    }
    void TearDown() override {
        // The registration is dropped first, while the connection and the sandbox signs it was
        // made under still exist.
        reg.reset();
        tray::set_sandbox_signs(std::nullopt);
    }
    void start(std::vector<MenuNode> nodes) {
        auto handler = std::make_shared<const std::function<void(const TrayEvent&)>>([this](const TrayEvent& e) {
            // The menu is read before the mutex is taken, so each recorded size is what the
            // registration held when the event arrived. If reg is not yet emplaced, the size reads
            // as 0.
            std::size_t size = reg ? reg->shared->snapshot().menu.size() : 0;
            std::lock_guard lock(mutex);
            events.push_back(e);
            menu_sizes.push_back(size);
        });
        auto r = tray::register_item(*conn, TrayItemProperties{}, std::move(nodes), handler);
        // ASSERT_TRUE here returns only from start, not from the test that called it.
        ASSERT_TRUE(r) << to_string(r.error());
        reg.emplace(std::move(*r));
    }
    std::vector<TrayEvent> seen() {
        // Copies under the lock, so callers can compare counts without racing the handler.
        std::lock_guard lock(mutex);
        return events;
    }
    std::string menu_call(const char* member, const std::string& args) {
        // args is GVariant text that the peer parses. The result is either the printed reply or
        // "error.name: message".
        return panel.call(dest, "/MenuBar", "com.canonical.dbusmenu", member, args).text();
    }
};

}  // namespace

TEST(TrayMenu, ConversionNumbersEntriesInPreOrder) {
    std::int32_t counter = 1;
    std::vector<MenuCommand> commands;
    // Ids are given in pre-order: Open 1, separator 2, More 3, its child A_b 4, Exit 5. The
    // counter still ends at 7 although Help gets no node. Only Open, A_b and Exit yield commands,
    // and the quit-role Exit is the one with 1 in the middle field.
    auto nodes = tray::menu_layout(sample_items(), counter, commands);
    EXPECT_EQ(counter, 7);
    EXPECT_EQ(commands, (std::vector<MenuCommand>{{1, 0, 7}, {4, 0, 9}, {5, 1, 0}}));
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes[0].label, "Open");
    EXPECT_EQ(nodes[0].id, 1);
    EXPECT_EQ(nodes[1], MenuNode::separator_node(2));
    EXPECT_EQ(nodes[2].label, "More");
    EXPECT_EQ(nodes[2].id, 3);
    ASSERT_EQ(nodes[2].children.size(), 1u);
    EXPECT_EQ(nodes[2].children[0].id, 4);
    EXPECT_EQ(nodes[3].label, "Exit");
    EXPECT_EQ(nodes[3].id, 5);

    // A quit entry without text is called "Quit"; the check state gives the toggle.
    counter = 1;
    commands.clear();
    // Check 1 maps to toggle 1, check 0 to toggle 2, and the default check 2 to toggle 0.
    auto more = tray::menu_layout({item("", 0, 8), item("On", 1, 255, true, 1), item("Off", 2, 255, true, 0),
                                   item("Plain", 3)},
                                  counter, commands);
    ASSERT_EQ(more.size(), 4u);
    EXPECT_EQ(more[0].label, "Quit");
    EXPECT_EQ(more[1].toggle, 1);
    EXPECT_EQ(more[2].toggle, 2);
    EXPECT_EQ(more[3].toggle, 0);
}

TEST_F(MenuFixture, LayoutAsAPanelReadsIt) {
    std::int32_t counter = 1;
    std::vector<MenuCommand> commands;
    // GetLayout takes (parentId, depth, property names). Depth 0 gives the parent alone, -1 the
    // whole tree, and 1 one level, where More appears without its child. A non-empty name list
    // trims every dict to those names, which leaves the separator's dict empty. Each reply carries
    // revision 1, and the underscore in A_b is doubled in the label sent out.
    start(tray::menu_layout(sample_items(), counter, commands));
    struct Case {
        const char* args;
        const char* expected;
    };
    const Case cases[] = {
        {"(0, 0, @as [])", "(uint32 1, (0, {'children-display': <'submenu'>}, @av []))"},
        {"(0, -1, @as [])",
         "(uint32 1, (0, {'children-display': <'submenu'>}, [<(1, {'label': <'Open'>, 'enabled': <true>, "
         "'visible': <true>}, @av [])>, <(2, {'type': <'separator'>, 'visible': <true>}, @av [])>, <(3, "
         "{'label': <'More'>, 'enabled': <true>, 'visible': <true>, 'children-display': <'submenu'>}, [<(4, "
         "{'label': <'A__b'>, 'enabled': <true>, 'visible': <true>}, @av [])>])>, <(5, {'label': <'Exit'>, "
         "'enabled': <true>, 'visible': <true>}, @av [])>]))"},
        {"(3, 1, ['label'])", "(uint32 1, (3, {'label': <'More'>}, [<(4, {'label': <'A__b'>}, @av [])>]))"},
        {"(0, 1, ['label'])",
         "(uint32 1, (0, @a{sv} {}, [<(1, {'label': <'Open'>}, @av [])>, <(2, @a{sv} {}, @av [])>, <(3, "
         "{'label': <'More'>}, @av [])>, <(5, {'label': <'Exit'>}, @av [])>]))"},
        {"(99, 0, @as [])", "org.freedesktop.DBus.Error.InvalidArgs: no menu entry 99"},
        {"(0, 0)", "org.freedesktop.DBus.Error.InvalidArgs: expected (iias)"},
        {"('x', 0, @as [])", "org.freedesktop.DBus.Error.InvalidArgs: expected (iias)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(menu_call("GetLayout", c.args), c.expected);
    }
}

TEST_F(MenuFixture, ClicksReachTheHandlerOnlyForEnabledEntries) {
    std::int32_t counter = 1;
    std::vector<MenuCommand> commands;
    // Ids come out as Open 1, separator 2, Disabled 3.
    auto nodes = tray::menu_layout({item("Open", 7), separator(), item("Disabled", 8, 255, false)}, counter, commands);
    start(std::move(nodes));
    struct Case {
        const char* args;
        const char* reply;
        std::optional<std::int32_t> clicked;
    };
    // Only a 'clicked' event on enabled entry 1 reaches the handler. Hovering, the separator, the
    // disabled entry and the root 0 all get an empty reply but are dropped. Unknown ids and wrong
    // signatures come back as errors.
    const Case cases[] = {
        {"(1, 'clicked', <''>, uint32 0)", "()", 1},
        {"(1, 'hovered', <''>, uint32 0)", "()", std::nullopt},
        {"(2, 'clicked', <''>, uint32 0)", "()", std::nullopt},
        {"(3, 'clicked', <''>, uint32 0)", "()", std::nullopt},
        {"(0, 'clicked', <''>, uint32 0)", "()", std::nullopt},
        {"(99, 'clicked', <''>, uint32 0)", "org.freedesktop.DBus.Error.InvalidArgs: no menu entry 99", std::nullopt},
        {"('1', 'clicked')", "org.freedesktop.DBus.Error.InvalidArgs: expected (isvu)", std::nullopt},
        {"(1,)", "org.freedesktop.DBus.Error.InvalidArgs: expected (isvu)", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::size_t before = seen().size();
        EXPECT_EQ(menu_call("Event", c.args), c.reply);
        auto after = seen();
        if (c.clicked) {
            ASSERT_EQ(after.size(), before + 1);
            EXPECT_EQ(after.back(), TrayEvent{TrayEvent::MenuItem{*c.clicked}});
        } else {
            EXPECT_EQ(after.size(), before);
        }
    }
    // EventGroup delivers the click on 1 and returns the ids it could not find. This raises the
    // handler total from 1 to 2.
    EXPECT_EQ(menu_call("EventGroup", "([(1, 'clicked', <0>, uint32 0), (42, 'clicked', <0>, uint32 0)],)"),
              "([42],)");
    EXPECT_EQ(seen().size(), 2u);
    std::lock_guard lock(mutex);
    // Both handler calls read the three-node menu, which shows the registration's snapshot can be
    // read from inside the handler.
    EXPECT_EQ(menu_sizes, (std::vector<std::size_t>{3, 3}));
}

TEST_F(MenuFixture, GroupAndPropertyMethods) {
    std::int32_t counter = 1;
    std::vector<MenuCommand> commands;
    // Ids come out as On 1, Off 2, Plain 3.
    start(tray::menu_layout({item("On", 1, 255, true, 1), item("Off", 2, 255, true, 0), item("Plain", 3)}, counter,
                            commands));
    struct Case {
        const char* member;
        const char* args;
        const char* expected;
    };
    // An empty id list means every entry except the root. The unknown id 77 is skipped silently,
    // while GetProperty and AboutToShowGroup report unknown ids. Plain has no toggle, so
    // toggle-state is absent from its dict and toggle-type is an unknown property.
    const Case cases[] = {
        {"GetGroupProperties", "(@ai [], ['toggle-state'])",
         "([(1, {'toggle-state': <1>}), (2, {'toggle-state': <0>}), (3, {})],)"},
        {"GetGroupProperties", "([0, 3, 77], @as [])",
         "([(0, {'children-display': <'submenu'>}), (3, {'label': <'Plain'>, 'enabled': <true>, 'visible': "
         "<true>})],)"},
        {"GetProperty", "(1, 'toggle-type')", "(<'checkmark'>,)"},
        {"GetProperty", "(3, 'toggle-type')", "org.freedesktop.DBus.Error.UnknownProperty: no property toggle-type"},
        {"GetProperty", "(0, 'children-display')", "(<'submenu'>,)"},
        {"GetProperty", "(9, 'label')", "org.freedesktop.DBus.Error.InvalidArgs: no menu entry 9"},
        {"GetProperty", "(1,)", "org.freedesktop.DBus.Error.InvalidArgs: expected (is)"},
        {"AboutToShow", "(1,)", "(false,)"},
        {"AboutToShowGroup", "([0, 1, 99],)", "(@ai [], [99])"},
        {"Shrug", "()", "org.freedesktop.DBus.Error.UnknownMethod: no method com.canonical.dbusmenu.Shrug on /MenuBar"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.member) + c.args);
        EXPECT_EQ(menu_call(c.member, c.args), c.expected);
    }
    auto props = [&](const char* member, const std::string& args) {
        return panel.call(dest, "/MenuBar", "org.freedesktop.DBus.Properties", member, args).text();
    };
    // An empty interface name returns the dbusmenu properties. The status-notifier interface name
    // gets an empty dict on this object.
    EXPECT_EQ(props("GetAll", "('',)"),
              "({'Version': <uint32 3>, 'TextDirection': <'ltr'>, 'Status': <'normal'>, 'IconThemePath': <@as "
              "[]>},)");
    EXPECT_EQ(props("GetAll", "('org.kde.StatusNotifierItem',)"), "(@a{sv} {},)");
    EXPECT_EQ(props("Get", "('com.canonical.dbusmenu', 'Version')"), "(<uint32 3>,)");
    EXPECT_EQ(props("Get", "('', 'Nope')"), "org.freedesktop.DBus.Error.UnknownProperty: no property Nope");
    EXPECT_EQ(props("Get", "('', 5)"), "org.freedesktop.DBus.Error.InvalidArgs: argument 1 must be a string");
    EXPECT_EQ(props("Set", "('', 'Version', <uint32 4>)"),
              "org.freedesktop.DBus.Error.PropertyReadOnly: properties are read-only");
}

TEST_F(MenuFixture, ReplacingTheMenuRaisesTheRevisionAndAnnouncesIt) {
    // An empty menu still registers, at revision 1. Watching starts before set_menu so that the
    // LayoutUpdated signal is recorded.
    start({});
    panel.watch_signals();
    std::int32_t counter = 1;
    std::vector<MenuCommand> commands;
    // The counter restarts at 1, so the new entry takes id 1 again.
    ASSERT_TRUE(tray::set_menu(*reg, tray::menu_layout({item("New", 4)}, counter, commands)));
    auto signals = panel.signals_where([](const auto& s) { return s.member == "LayoutUpdated"; }, 1);
    std::vector<std::string> layout_updates;
    // watch_signals records every signal on the bus, so the signals are also filtered by path and
    // interface.
    for (const auto& s : signals)
        if (s.member == "LayoutUpdated" && s.path == "/MenuBar" && s.interface == "com.canonical.dbusmenu")
            layout_updates.push_back(s.body);
    // The revision rises from 1 to 2, and the signal names parent 0, the root.
    EXPECT_EQ(layout_updates, std::vector<std::string>{"(uint32 2, 0)"});
    EXPECT_EQ(menu_call("GetLayout", "(0, 1, ['label'])"),
              "(uint32 2, (0, @a{sv} {}, [<(1, {'label': <'New'>}, @av [])>]))");
}

TEST_F(MenuFixture, IntrospectionDescribesTheMenu) {
    start({});
    // Runs the gdbus command-line tool against the private bus and searches its text output. The
    // spacing in the needles therefore follows that tool's printing.
    auto result = kiv_test::run_program(
        {"gdbus", "introspect", "--address", bus.address(), "--dest", dest, "--object-path", "/MenuBar"});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    for (const char* needle : {"interface com.canonical.dbusmenu", "GetLayout(in  i parentId,",
                               "out (ia{sv}av) layout", "LayoutUpdated(u revision,", "readonly u Version",
                               "readonly as IconThemePath", "AboutToShowGroup(in  ai ids,"})
        EXPECT_NE(result.out.find(needle), std::string::npos) << needle << "\n" << result.out;
}

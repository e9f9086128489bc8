// Launcher badge, progress and status items through the backend, against peers on a
// private bus of the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "gtk_fixture.hpp"
#include "kiv/base/log_capture.hpp"
#include "kiv/gtk/backend.hpp"
#include "kiv/platform/tray_controller.hpp"
#include "kiv/platform/unity.hpp"
#include "lib/desktop.hpp"
#include "support.hpp"
#include "tray_support.hpp"

namespace {

using kiv::core::Badge;
using kiv::core::MenuItem;
using kiv::core::StatusItemDescription;
using kiv::core::SupportLevel;
using kiv::gtk::GtkBackend;
using kiv::platform::LauncherProps;
using kiv::platform::StatusItemSpec;
using kiv_test::GioPeer;
using kiv_test::PrivateBus;
using kiv_test::Watcher;
namespace tray = kiv::platform::tray;
namespace unity = kiv::platform::unity;

// Sets an environment variable for the life of the guard, restoring the old value.
struct EnvGuard {
    // saved stays empty when the variable was unset, and the destructor then unsets it rather than
    // setting it to an empty value.
    std::string name;
    std::optional<std::string> saved;
    EnvGuard(std::string n, const std::string& value) : name(std::move(n)) {
        // The old value is copied before setenv, which may replace the storage getenv pointed at.
        if (const char* v = std::getenv(name.c_str())) saved = v;
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~EnvGuard() {
        if (saved)
            ::setenv(name.c_str(), saved->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

// Keeps only the launcher-entry Update signals out of the bus traffic the peer records.
bool is_update(const kiv_test::SeenSignal& s) {
    return s.interface == "com.canonical.Unity.LauncherEntry" && s.member == "Update";
}

// Wraps the specs in the description alternative that set_status_item acts on; the other
// alternatives leave the items alone.
StatusItemDescription described(std::vector<StatusItemSpec> specs) { return StatusItemDescription{std::move(specs)}; }

// Title and tooltip come from the id, so each item can be told apart over the bus; each item also
// gets one "Open" menu entry with action 11.
StatusItemSpec spec(std::string id) {
    StatusItemSpec s;
    s.id = id;
    s.title = "Title " + id;
    s.tooltip = "Tip " + id;
    MenuItem::Item open;
    open.label = "Open";
    open.action = 11;
    s.menu = {MenuItem{open}};
    return s;
}

// A private bus standing in for the session bus, with a clean launcher and tray state.
struct DesktopFixture : ::testing::Test {
    // Members are built in declaration order, so the bus exists before its address goes into the
    // environment, and the backend is built last, after both variables are set.
    PrivateBus bus{PrivateBus::Listen::Path};
    EnvGuard address{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
    // The app id gives both the launcher object path, through fnv1a, and the application URI in
    // each Update body.
    EnvGuard app{"KIV_APP_ID", "org.example.Badge"};
    GtkBackend backend{std::vector<kiv::gtk::RendererEntry>{}};

    void SetUp() override {
        // GTK on a private session bus would start an accessibility bus through it that
        // dies with this test, under the display's shared address: other GTK tests on the
        // display would then fail to reach it. These tests need no accessibility bus.
        ::setenv("GTK_A11Y", "none", 1);
        kiv::gtk::testing::ensure_gtk();
        // Resets the process-wide launcher properties, so the stored values each step checks do
        // not carry over from an earlier test.
        unity::launcher_state() = unity::LauncherState{};
        // The sandbox check answers false for every name.
        tray::set_sandbox_signs(tray::SandboxSigns{[](const std::string&) { return false; }, {}});
        kiv::gtk::desktop::install_tray_hooks();
    }
    // Undoes every global that SetUp or a test changes (entries, hooks, sandbox signs, launcher
    // state, status-item probe), so the next test starts clean.
    void TearDown() override {
        tray::clear_entries();
        tray::set_hooks({});
        tray::set_sandbox_signs(std::nullopt);
        unity::launcher_state() = unity::LauncherState{};
        GtkBackend::set_status_item_probe(nullptr);
    }
    // Asks the bus daemon through NameHasOwner; the reply's text starts with "(true" only while
    // the name has an owner.
    bool name_owned(GioPeer& peer, const std::string& name) {
        return peer
            .call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                  "('" + name + "',)")
            .text()
            .starts_with("(true");
    }
};

TEST_F(DesktopFixture, BadgeAndProgressReachTheLauncherEntry) {
    GioPeer dock(bus.address());
    dock.watch_signals();
    // The stored count expected when a badge of the largest uint64 is set.
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    struct Step {
        const char* what;
        std::function<void(GtkBackend&)> run;
        LauncherProps stored;
        const char* dict;  // none: nothing is sent
    };
    // Worked steps: states 4 and 7 set urgent, 2 and 3 show the value without it, and 0 and 1
    // clear both progress and urgent; a count of 0 stores nothing and sends count-visible false.
    const Step steps[] = {
        {"count 3", [](GtkBackend& b) { b.set_badge(Badge{std::uint64_t{3}}); }, {3, {}, {}},
         "{'count': <int64 3>, 'count-visible': <true>, 'progress': <0.0>, 'progress-visible': <false>, "
         "'urgent': <false>}"},
        {"a text badge changes nothing", [](GtkBackend& b) { b.set_badge(Badge{std::string("new")}); }, {3, {}, {}},
         nullptr},
        {"state 4 asks for attention", [](GtkBackend& b) { b.set_progress(4, 0.5); }, {3, 0.5, true},
         "{'count': <int64 3>, 'count-visible': <true>, 'progress': <0.5>, 'progress-visible': <true>, "
         "'urgent': <true>}"},
        {"state 2 drops the attention", [](GtkBackend& b) { b.set_progress(2, 0.75); }, {3, 0.75, {}},
         "{'count': <int64 3>, 'count-visible': <true>, 'progress': <0.75>, 'progress-visible': <true>, "
         "'urgent': <false>}"},
        {"state 3 shows the value", [](GtkBackend& b) { b.set_progress(3, 0.25); }, {3, 0.25, {}},
         "{'count': <int64 3>, 'count-visible': <true>, 'progress': <0.25>, 'progress-visible': <true>, "
         "'urgent': <false>}"},
        {"state 0 clears the progress and keeps the count", [](GtkBackend& b) { b.set_progress(0, 0.9); },
         {3, {}, {}},
         "{'count': <int64 3>, 'count-visible': <true>, 'progress': <0.0>, 'progress-visible': <false>, "
         "'urgent': <false>}"},
        {"state 7 counts as attention", [](GtkBackend& b) { b.set_progress(7, 1.0); }, {3, 1.0, true},
         "{'count': <int64 3>, 'count-visible': <true>, 'progress': <1.0>, 'progress-visible': <true>, "
         "'urgent': <true>}"},
        {"state 1 clears progress and attention", [](GtkBackend& b) { b.set_progress(1, 0.5); }, {3, {}, {}},
         "{'count': <int64 3>, 'count-visible': <true>, 'progress': <0.0>, 'progress-visible': <false>, "
         "'urgent': <false>}"},
        {"a count of 0 shows none", [](GtkBackend& b) { b.set_badge(Badge{std::uint64_t{0}}); }, {},
         "{'count': <int64 0>, 'count-visible': <false>, 'progress': <0.0>, 'progress-visible': <false>, "
         "'urgent': <false>}"},
        {"a count beyond the signed range shows the largest",
         [](GtkBackend& b) { b.set_badge(Badge{std::numeric_limits<std::uint64_t>::max()}); }, {top, {}, {}},
         "{'count': <int64 9223372036854775807>, 'count-visible': <true>, 'progress': <0.0>, "
         "'progress-visible': <false>, 'urgent': <false>}"},
        {"no badge clears the count", [](GtkBackend& b) { b.set_badge(Badge{}); }, {},
         "{'count': <int64 0>, 'count-visible': <false>, 'progress': <0.0>, 'progress-visible': <false>, "
         "'urgent': <false>}"},
    };
    // The object path ends in the decimal fnv1a hash of the app id.
    const std::string path = "/com/canonical/unity/launcherentry/" + std::to_string(unity::fnv1a("org.example.Badge"));
    // sent is cumulative, one for each step that sends, so it matches every Update seen from the
    // start.
    std::size_t sent = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.run(backend);
        EXPECT_EQ(unity::launcher_state().props, step.stored) << kiv::platform::debug_text(unity::launcher_state().props);
        if (step.dict) ++sent;
        auto seen = dock.signals_where(is_update, sent);
        // A step that sends nothing uses settle() instead, so the count below would catch a stray
        // Update.
        if (!step.dict) seen = dock.settle();
        std::vector<kiv_test::SeenSignal> updates;
        for (const auto& s : seen)
            if (is_update(s)) updates.push_back(s);
        ASSERT_EQ(updates.size(), sent);
        if (!step.dict) continue;
        EXPECT_EQ(updates.back().path, path);
        EXPECT_EQ(updates.back().body,
                  std::string("('application://org.example.Badge.desktop', ") + step.dict + ")");
    }
}

TEST_F(DesktopFixture, StatusItemsRegisterAndAreDroppedWhenNoLongerListed) {
    Watcher watcher(bus.address());
    GioPeer panel(bus.address());
    // Two specs register two items with the watcher, in list order and under the service names the
    // tray entries hold.
    backend.set_status_item(described({spec("a"), spec("b")}));
    ASSERT_TRUE(watcher.wait_for(2));
    ASSERT_EQ(tray::entries().size(), 2u);
    const std::string a_service = tray::entries()[0].registration.service_name;
    const std::string b_service = tray::entries()[1].registration.service_name;
    auto registered = watcher.registrations();
    ASSERT_EQ(registered.size(), 2u);
    EXPECT_EQ(registered[0].service, a_service);
    EXPECT_EQ(registered[1].service, b_service);
    // The panel reads the Title property through Properties.Get with an empty interface name.
    EXPECT_EQ(panel.call(a_service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         "('', 'Title')")
                  .text(),
              "(<'Title a'>,)");

    // A description of another type leaves the shown items alone.
    backend.set_status_item(StatusItemDescription{std::string("a")});
    // Neither a string description nor an empty one changes the shown items.
    backend.set_status_item(StatusItemDescription{});
    EXPECT_EQ(tray::entries().size(), 2u);

    backend.set_status_item(described({spec("a")}));
    ASSERT_EQ(tray::entries().size(), 1u);
    EXPECT_EQ(tray::entries()[0].spec.id, "a");
    // The entry goes at once, but the bus name is released later, so the check waits with
    // eventually.
    EXPECT_TRUE(kiv_test::eventually([&] { return !name_owned(panel, b_service); }));
    EXPECT_TRUE(name_owned(panel, a_service));

    // An empty list removes every item and, in the end, their bus names.
    backend.set_status_item(described({}));
    EXPECT_TRUE(tray::entries().empty());
    EXPECT_TRUE(kiv_test::eventually([&] { return !name_owned(panel, a_service); }));
}

TEST_F(DesktopFixture, WithoutASessionBusNoStatusItemIsCreated) {
    // Nests over the fixture's guard and points the session bus at a socket that does not exist;
    // it restores the fixture's address first.
    EnvGuard gone("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kiv-test-bus");
    kiv::log::LogCapture logs;
    backend.set_status_item(described({spec("x")}));
    EXPECT_TRUE(tray::entries().empty());
    EXPECT_EQ(logs.count_containing("gtk: no session bus for status item x"), 1u);
    EXPECT_EQ(backend.support(84), SupportLevel::Unsupported);
}

TEST_F(DesktopFixture, TheStatusItemCapabilityAsksTheBusByDefault) {
    // With no probe, support asks the bus whether a watcher is present.
    GtkBackend::set_status_item_probe(nullptr);
    EXPECT_EQ(backend.support(84), SupportLevel::Unsupported);  // a bus, but no watcher
    {
        Watcher watcher(bus.address());
        EXPECT_EQ(backend.support(84), SupportLevel::Native);
        watcher.leave();
        // Once the watcher leaves, the answer turns Unsupported only after the bus notices, hence
        // eventually.
        EXPECT_TRUE(kiv_test::eventually([&] { return backend.support(84) == SupportLevel::Unsupported; }));
    }
    // An installed probe takes over from the bus.
    GtkBackend::set_status_item_probe([] { return true; });
    EXPECT_EQ(backend.support(84), SupportLevel::Native);
}

TEST_F(DesktopFixture, TheTrayFollowsTheStyleManagersDarkness) {
    // The style manager is process-wide, so the saved scheme is restored at the end.
    AdwStyleManager* manager = adw_style_manager_get_default();
    const AdwColorScheme saved = adw_style_manager_get_color_scheme(manager);
    // The dark_style hook comes from install_tray_hooks in SetUp and follows the forced color
    // scheme.
    ASSERT_TRUE(tray::hooks().dark_style);
    adw_style_manager_set_color_scheme(manager, ADW_COLOR_SCHEME_FORCE_DARK);
    EXPECT_TRUE(tray::hooks().dark_style());
    adw_style_manager_set_color_scheme(manager, ADW_COLOR_SCHEME_FORCE_LIGHT);
    EXPECT_FALSE(tray::hooks().dark_style());
    adw_style_manager_set_color_scheme(manager, saved);
}

}  // namespace

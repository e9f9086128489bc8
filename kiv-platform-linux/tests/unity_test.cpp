/*
 * Tests the Unity launcher-entry badge code over private D-Bus buses, with a GioPeer playing the
 * dock and recording the signals it sees. One test checks how each LauncherProps field appears in
 * the Update signal body and which object path carries it. Others check the desktop-id and path
 * helpers, how the app id is chosen from the environment, and how the shared launcher state
 * replaces a session connection that has closed. EnvGuard keeps each test's environment changes
 * from reaching later tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "kiv/base/log_capture.hpp"
#include "kiv/platform/unity.hpp"
#include "support.hpp"
#include "tray_support.hpp"

using namespace kiv::platform;
using namespace kiv::platform::dbus;
using kiv_test::GioPeer;
using kiv_test::PrivateBus;

namespace {

// Records the variable at construction. On destruction it restores that value, or unsets the
// variable if it was absent, so a test can call setenv freely.
struct EnvGuard {
    std::string name;
    std::optional<std::string> saved;
    explicit EnvGuard(std::string n) : name(std::move(n)) {
        if (const char* v = std::getenv(name.c_str())) saved = v;
    }
    ~EnvGuard() {
        if (saved)
            ::setenv(name.c_str(), saved->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

bool is_update(const kiv_test::SeenSignal& s) {
    return s.interface == "com.canonical.Unity.LauncherEntry" && s.member == "Update";
}

// Applies the same test as is_update to a whole list, so the size checks count Update signals
// alone.
std::vector<kiv_test::SeenSignal> updates(const std::vector<kiv_test::SeenSignal>& all) {
    std::vector<kiv_test::SeenSignal> out;
    for (const auto& s : all)
        if (s.interface == "com.canonical.Unity.LauncherEntry" && s.member == "Update") out.push_back(s);
    return out;
}

}  // namespace

TEST(LauncherBadge, TheUpdateSignalCarriesEveryField) {
    PrivateBus bus(PrivateBus::Listen::Path);
    GioPeer dock(bus.address());
    dock.watch_signals();
    auto conn = Connection::connect(bus.address());
    ASSERT_TRUE(conn);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        LauncherProps props;
        const char* dict;
    };
    // A missing count is sent as 0 and hidden, while a present count is shown even when negative
    // (-2). Progress is clamped to 0..1, so 1.5 gives 1.0 and -0.25 gives 0.0, and it is shown
    // whenever set. NaN passes through unclamped, and a missing urgent is sent as false.
    const Case cases[] = {
        {{}, "{'count': <int64 0>, 'count-visible': <false>, 'progress': <0.0>, 'progress-visible': <false>, "
             "'urgent': <false>}"},
        {{3, 0.5, true}, "{'count': <int64 3>, 'count-visible': <true>, 'progress': <0.5>, 'progress-visible': "
                         "<true>, 'urgent': <true>}"},
        {{std::nullopt, 1.5, false}, "{'count': <int64 0>, 'count-visible': <false>, 'progress': <1.0>, "
                                     "'progress-visible': <true>, 'urgent': <false>}"},
        {{std::nullopt, -0.25, std::nullopt}, "{'count': <int64 0>, 'count-visible': <false>, 'progress': <0.0>, "
                                              "'progress-visible': <true>, 'urgent': <false>}"},
        {{-2, nan, std::nullopt}, "{'count': <int64 -2>, 'count-visible': <true>, 'progress': <nan>, "
                                  "'progress-visible': <true>, 'urgent': <false>}"},
    };
    for (const Case& c : cases) ASSERT_TRUE(unity::emit_launcher_update(*conn, "org.example.App", c.props));
    // Waits for one Update per emit; the loop below relies on seen[i] belonging to cases[i].
    auto seen = updates(dock.signals_where(is_update, std::size(cases)));
    ASSERT_EQ(seen.size(), std::size(cases));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(debug_text(cases[i].props));
        EXPECT_EQ(seen[i].body, std::string("('application://org.example.App.desktop', ") + cases[i].dict + ")");
        // The object path is the fixed prefix followed by the decimal fnv1a hash of the app id.
        EXPECT_EQ(seen[i].path, "/com/canonical/unity/launcherentry/" +
                                    std::to_string(unity::fnv1a("org.example.App")));
    }
}

TEST(LauncherBadge, DesktopIdPathAndUri) {
    struct Case {
        const char* id;
        const char* desktop;
    };
    // Only a whole trailing .desktop is stripped: ".desktop" leaves an empty id, but a bare
    // "desktop" is kept.
    for (const Case& c : {Case{"org.example.App.desktop", "org.example.App"}, Case{"org.example.App", "org.example.App"},
                          Case{".desktop", ""}, Case{"x.desktop", "x"}, Case{"desktop", "desktop"}}) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(unity::desktop_id(c.id), c.desktop);
    }
    // An empty id still gets a path of the same prefix-plus-hash form.
    EXPECT_EQ(unity::entry_path(""), "/com/canonical/unity/launcherentry/14695981039346656037");
    // FNV-1a of "a" (a published test vector).
    EXPECT_EQ(unity::fnv1a("a"), 0xaf63dc4c8601ec8cull);
}

TEST(LauncherBadge, AppIdComesFromTheEnvironmentWhenItHasOne) {
    EnvGuard guard("KIV_APP_ID");
    unity::set_builtin_app_id("org.example.Builtin");
    ::setenv("KIV_APP_ID", "", 1);
    // An empty variable counts as unset, so the built-in id is used.
    EXPECT_EQ(unity::app_id(), "org.example.Builtin");
    ::unsetenv("KIV_APP_ID");
    EXPECT_EQ(unity::app_id(), "org.example.Builtin");
    ::setenv("KIV_APP_ID", "org.example.FromEnv", 1);
    EXPECT_EQ(unity::app_id(), "org.example.FromEnv");
    // A value the application cannot take as its id: it runs under the built-in one.
    ::setenv("KIV_APP_ID", "not a valid id", 1);
    EXPECT_EQ(unity::app_id(), "org.example.Builtin");
}

TEST(LauncherBadge, ReconnectsWhenTheSessionConnectionClosed) {
    EnvGuard address("DBUS_SESSION_BUS_ADDRESS");
    EnvGuard app("KIV_APP_ID");
    ::setenv("KIV_APP_ID", "org.example.Badge", 1);
    kiv::log::LogCapture logs;

    // No session bus: nothing sent, nothing logged, the slot stays empty.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kiv-test-bus", 1);
    // The bus is unreachable, yet the props are still kept in the shared launcher state.
    unity::set_launcher_badge({7, std::nullopt, std::nullopt});
    EXPECT_FALSE(unity::launcher_state().connection);
    EXPECT_EQ(unity::launcher_state().props, (LauncherProps{7, std::nullopt, std::nullopt}));
    EXPECT_TRUE(logs.messages().empty());

    {
        // This bus is destroyed when the block ends, which closes the connection the launcher
        // state keeps.
        PrivateBus first(PrivateBus::Listen::Path);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", first.address().c_str(), 1);
        GioPeer dock(first.address());
        dock.watch_signals();
        unity::set_launcher_badge({1, std::nullopt, std::nullopt});
        EXPECT_EQ(updates(dock.signals_where(is_update, 1)).size(), 1u);
        // A sent update is logged once, with the app id and the debug text of the props.
        EXPECT_EQ(logs.count_containing("gtk: launcher entry org.example.Badge LauncherProps { count: Some(1), "
                                        "progress: None, urgent: None }"),
                  1u);
    }
    ASSERT_TRUE(unity::launcher_state().connection);
    // The close is noticed asynchronously, so the test polls until the kept connection reports it.
    EXPECT_TRUE(kiv_test::eventually([] { return unity::launcher_state().connection->is_closed(); }));

    PrivateBus second(PrivateBus::Listen::Path);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", second.address().c_str(), 1);
    GioPeer dock(second.address());
    dock.watch_signals();
    // The kept connection is closed, so this call connects to the new address and sends there.
    unity::set_launcher_badge({2, 0.25, true});
    auto seen = updates(dock.signals_where(is_update, 1));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].body.find("'count': <int64 2>"), std::string::npos) << seen[0].body;
    EXPECT_FALSE(unity::launcher_state().connection->is_closed());
    // Drops the shared connection so it does not outlive this test's bus.
    unity::launcher_state().connection.reset();
}

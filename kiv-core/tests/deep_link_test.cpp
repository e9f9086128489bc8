// Deep links depend on whether the process has a main poster, which is set once per
// process; these cases run in their own executable. The first case needs a process
// without a poster; the others install a queueing one and drain it by hand.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kiv/base/log_capture.hpp"
#include "kiv/base/registry.hpp"
#include "kiv/core/menu.hpp"
#include "kiv/core/nav.hpp"
#include "kiv/prefs/file.hpp"
#include "kiv/prefs/typed.hpp"
#include "kiv/reactive/hooks.hpp"
#include "kiv/reactive/runtime.hpp"
#include "kiv/core/testing/queued_poster.hpp"
#include "model_fixture.hpp"

namespace kiv::core::test {
namespace {

void ensure_poster() { testing::install_queued_main_poster(); }
std::size_t run_posted() { return testing::run_queued_tasks(); }

// A sidebar over fixed rows and a page stack that takes any page.
struct Shell {
    std::string selected;
    std::vector<std::string> pages;
    std::vector<std::string> opened;  // every non-root open, in order

    void mount() {
        RouteHandler sidebar;
        sidebar.open = [this](std::string_view s) {
            if (s.empty()) {
                selected.clear();
                return true;
            }
            if (s != "weather" && s != "cities") return false;
            opened.emplace_back(s);
            selected = std::string(s);
            return true;
        };
        sidebar.back = [] { return false; };
        sidebar.current = [this] { return selected; };
        sidebar.accept_pending = [](std::string_view) { return false; };
        sidebar.path = [this] { return selected.empty() ? std::vector<std::string>{} : std::vector<std::string>{selected}; };
        sidebar.priority = [] { return std::uint64_t{0}; };
        sidebar.is_active = [] { return true; };
        sidebar.depth = 0;
        nav::register_route_handler(std::move(sidebar));

        RouteHandler stack;
        stack.open = [this](std::string_view s) {
            if (!s.empty()) return false;
            pages.clear();
            return true;
        };
        stack.back = [this] {
            if (pages.empty()) return false;
            pages.pop_back();
            return true;
        };
        stack.current = [this] { return pages.empty() ? std::string() : pages.back(); };
        stack.accept_pending = [this](std::string_view s) {
            pages.emplace_back(s);
            return true;
        };
        stack.path = [this] { return pages; };
        stack.priority = [] { return std::uint64_t{0}; };
        stack.is_active = [] { return true; };
        stack.depth = 1;
        nav::register_route_handler(std::move(stack));
    }
};

// Must run first in a process without a main poster (ctest runs each case alone).
MODEL_TEST(DeepLinks, LinkBeforeTheBackendOpensOnceAtLaunch) {
    if (reactive::has_main_poster()) GTEST_SKIP() << "needs a process without a main poster";
    unsetenv("KIV_DEEPLINK");
    nav::set_pending_link("cities/paris/forecast");
    EXPECT_TRUE(nav::has_launch_deep_link());

    ensure_poster();  // the backend starts
    ModelTree& t = install_model_tree();
    Shell shell;
    shell.mount();
    nav::open_launch_link();
    EXPECT_EQ(shell.opened, std::vector<std::string>{"cities"});
    EXPECT_EQ(shell.pages, (std::vector<std::string>{"paris", "forecast"}));
    EXPECT_EQ(t.routes, std::vector<std::string>{"cities/paris/forecast"});
    EXPECT_FALSE(nav::has_launch_deep_link());
    EXPECT_EQ(run_posted(), 0u);  // nothing was posted for it before the poster existed
}

MODEL_TEST(DeepLinks, EnvironmentLinkWinsAndPendingIsDropped) {
    ensure_poster();
    run_posted();
    setenv("KIV_DEEPLINK", "weather/hourly", 1);
    ModelTree& t = install_model_tree();
    Shell shell;
    shell.mount();
    nav::set_pending_link("cities");  // as KIV_OPEN_URL's delivery would, before launch
    nav::open_launch_link();
    unsetenv("KIV_DEEPLINK");
    EXPECT_EQ(shell.opened, std::vector<std::string>{"weather"});
    EXPECT_EQ(shell.pages, std::vector<std::string>{"hourly"});
    EXPECT_EQ(run_posted(), 1u);  // the posted job finds nothing
    EXPECT_EQ(shell.opened, std::vector<std::string>{"weather"});

    // After launch the route is reported to the tree at the end of each turn that changed it.
    auto turn = [] { reactive::batch([] { (void)reactive::defer_to_turn_end([] {}); }); };
    turn();
    EXPECT_EQ(t.routes, (std::vector<std::string>{"weather/hourly"}));
    shell.pages.push_back("detail");
    turn();
    turn();
    EXPECT_EQ(t.routes, (std::vector<std::string>{"weather/hourly", "weather/hourly/detail"}));
}

MODEL_TEST(DeepLinks, LinksAfterLaunchOpenInPostedJobs) {
    ensure_poster();
    run_posted();
    unsetenv("KIV_DEEPLINK");
    install_model_tree();
    Shell shell;
    shell.mount();
    nav::open_launch_link();

    nav::set_pending_link("");  // ignored: nothing posted
    EXPECT_EQ(run_posted(), 0u);

    nav::set_pending_link("weather");
    nav::set_pending_link("cities/berlin");  // replaces the first before its job runs
    EXPECT_EQ(run_posted(), 2u);
    EXPECT_EQ(shell.opened, std::vector<std::string>{"cities"});
    EXPECT_EQ(shell.pages, std::vector<std::string>{"berlin"});

    log::LogCapture logs;
    nav::set_pending_link("cities/berlin");  // already current: nothing, no warning
    nav::set_pending_link("nowhere");
    run_posted();
    EXPECT_EQ(shell.opened, std::vector<std::string>{"cities"});
    EXPECT_EQ(logs.messages(log::Level::Warn), std::vector<std::string>{"requested route \"nowhere\" did not match"});
}

MODEL_TEST(DeepLinks, UnmatchedLaunchLinkWarnsAndEmptyOrInvalidEnvIsUnset) {
    ensure_poster();
    run_posted();
    install_model_tree();
    Shell shell;
    shell.mount();
    setenv("KIV_DEEPLINK", "", 1);
    EXPECT_FALSE(nav::has_launch_deep_link());
    setenv("KIV_DEEPLINK", "bad\xff", 1);
    EXPECT_FALSE(nav::has_launch_deep_link());
    setenv("KIV_DEEPLINK", "mars/base", 1);
    log::LogCapture logs;
    nav::open_launch_link();
    unsetenv("KIV_DEEPLINK");
    EXPECT_EQ(logs.messages(log::Level::Warn),
              std::vector<std::string>{"launch deep link \"mars/base\" did not match a route"});
}

// The preference-backed store behind the slot: saved states land under "kiv.nav." keys
// and are read back by a later run (a new thread with a fresh slot).
TEST(DeepLinks, PreferenceBackedStoreKeepsStateAcrossRuns) {
    const auto dir = std::filesystem::temp_directory_path() / ("kiv-nav-store-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    setenv("KIV_PREFS_DIR", dir.c_str(), 1);
    setenv("KIV_APP_ID", "dev.kiv.navtest", 1);
    auto run = [](const std::function<void()>& body) {
        on_fresh_thread([&] {
            prefs::preferences::set_nav_store_installer(
                [](std::shared_ptr<prefs::NavStateStore> s) { nav::install_state_store(nav::adapt_state_store(std::move(s))); });
            if (!nav::has_state_store()) prefs::preferences::install_nav_store();
            body();
        });
    };
    run([] { nav::save_state("sidebar", "cities/paris"); });
    EXPECT_EQ(prefs::file::get("kiv.nav.sidebar"), "cities/paris");
    run([] { EXPECT_EQ(nav::load_state("sidebar"), "cities/paris"); });
    std::filesystem::remove_all(dir);
    unsetenv("KIV_PREFS_DIR");
    unsetenv("KIV_APP_ID");
}

// The link-time table of launcher shortcuts; kept out of the main test executable so
// that one can show the launcher menu with no shortcut at all.
KIV_REGISTER(LauncherShortcutEntry, "new-city", "shortcut_new_city");

MODEL_TEST(DeepLinks, RegisteredLauncherShortcutsFollowRuntimeOnes) {
    ModelTree& t = install_model_tree();
    std::vector<std::string> urls;
    shortcuts::set_url_poster([&](std::string_view url) { urls.emplace_back(url); });
    menu::set_translator([](std::string_view key) { return "T:" + std::string(key); });
    shortcuts::add_runtime_shortcut({"a", "Alpha"});
    menu::install_launcher_menu();
    ASSERT_EQ(t.launcher_menus.size(), 1u);
    ASSERT_EQ(t.launcher_menus[0].size(), 2u);
    const auto& table_item = std::get<MenuItem::Item>(t.launcher_menus[0][1].value);
    EXPECT_EQ(table_item.label, "T:shortcut_new_city");
    EXPECT_EQ(table_item.element_id, "shortcut:new-city");
    menu::dispatch_action(table_item.action);
    EXPECT_EQ(urls, std::vector<std::string>{"new-city"});
}

}  // namespace
}  // namespace kiv::core::test

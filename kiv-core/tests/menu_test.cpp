/*
 * Exercises the menu, shortcut and status-item models against a recording ModelTree. It covers
 * action id allocation and dispatch, how the app menu gains standard Preferences, About and update
 * items, and how an equal menu only moves handlers. It also covers the standard menu bar frame for
 * each layout, the launcher menu and when the status item holds the application. Each MODEL_TEST
 * runs on a fresh thread, so the action counter, hooks and translator start anew in every test.
 * Menus are compared through shape(), which flattens them into one string.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/base/log_capture.hpp"
#include "kiv/base/registry.hpp"
#include "kiv/core/menu.hpp"
#include "kiv/core/toolbar.hpp"
#include "kiv/reactive/runtime.hpp"
#include "model_fixture.hpp"

namespace kiv::core::test {
namespace {

// Builds a plain item. A non-zero role makes shape() print "#role" instead of the label.
MenuItem item(std::string label, std::uint64_t action = 0, std::uint8_t r = role::kNone) {
    MenuItem::Item i;
    i.label = std::move(label);
    i.action = action;
    i.role = r;
    return MenuItem{std::move(i)};
}

// The StandardMenu code is stored as a byte in the submenu. apply_app_menu and native_menu_model
// can use it to recognise a standard menu whatever its title.
MenuItem submenu(std::string label, std::vector<MenuItem> items, StandardMenu code = StandardMenu::None) {
    return MenuItem{MenuItem::Submenu{std::move(label), std::move(items), static_cast<std::uint8_t>(code)}};
}

// Both accessors throw std::bad_variant_access if the value holds the other alternative, which
// fails the test instead of reading the wrong member.
const MenuItem::Item& as_item(const MenuItem& m) { return std::get<MenuItem::Item>(m.value); }
const MenuItem::Submenu& as_sub(const MenuItem& m) { return std::get<MenuItem::Submenu>(m.value); }

// A short description of a menu: labels, "-" for separators, roles as "#r", submenus in brackets.
std::string shape(const std::vector<MenuItem>& items) {
    std::string out;
    for (const MenuItem& m : items) {
        if (!out.empty()) out += " ";
        if (auto* i = std::get_if<MenuItem::Item>(&m.value)) {
            out += i->role != role::kNone ? "#" + std::to_string(i->role) : i->label;
        } else if (auto* s = std::get_if<MenuItem::Submenu>(&m.value)) {
            out += s->label + "[" + shape(s->items) + "]";
        } else {
            // Any alternative other than Item or Submenu prints as a separator.
            out += "-";
        }
    }
    return out;
}

// The counter is per thread, so the first id is 1. After the counter is set to the maximum, that
// value is handed out once. The next registration wraps past zero to 1 and overwrites the first
// handler, so dispatching 1 runs the third lambda.
MODEL_TEST(MenuActions, IdsStartAtOneAndSkipZeroOnWrap) {
    std::vector<int> ran;
    EXPECT_EQ(menu::register_action([&] { ran.push_back(1); }), 1u);
    // Menu actions, toolbar handlers and stable toolbar ids share the counter.
    EXPECT_EQ(toolbar::register_handler([](const ToolbarEvent&) {}), 2u);
    EXPECT_EQ(toolbar::stable_action_id(NodeId{1, 0}, "x"), 3u);
    menu::set_next_action_id(~std::uint64_t{0});
    EXPECT_EQ(menu::register_action([&] { ran.push_back(2); }), ~std::uint64_t{0});
    EXPECT_EQ(menu::register_action([&] { ran.push_back(3); }), 1u);  // replaces the handler under 1
    menu::dispatch_action(1);
    menu::dispatch_action(~std::uint64_t{0});
    EXPECT_EQ(ran, (std::vector<int>{3, 2}));
}

MODEL_TEST(MenuActions, DispatchRunsMovesAndWarns) {
    std::vector<std::string> ran;
    const auto a = menu::register_action([&] { ran.push_back("a"); });
    const auto b = menu::register_action([&] { ran.push_back("b"); });
    // move_action(from, to) puts b's handler under a and leaves b empty. Dispatching b afterwards
    // finds nothing and logs exactly one warning.
    menu::move_action(b, a);  // a's handler is replaced by b's
    menu::dispatch_action(a);
    EXPECT_EQ(ran, std::vector<std::string>{"b"});
    EXPECT_EQ(menu::action_handler(b), nullptr);

    // LogCapture collects the log output from here on, so only the warning for the empty id is
    // counted.
    log::LogCapture logs;
    menu::dispatch_action(b);
    ASSERT_EQ(logs.messages(log::Level::Warn).size(), 1u);
    EXPECT_TRUE(logs.messages(log::Level::Warn)[0].starts_with("menu action " + std::to_string(b) + " has no handler"));

    // A handler may unregister itself and register another while it runs.
    std::uint64_t self = 0;
    // self is captured by reference and assigned before dispatch, so the handler unregisters its
    // own id. The registration made inside it must not disturb the handler that is running.
    self = menu::register_action([&] {
        menu::unregister_action(self);
        menu::register_action([] {});
        ran.push_back("self");
    });
    menu::dispatch_action(self);
    EXPECT_EQ(ran.back(), "self");
    EXPECT_EQ(menu::action_handler(self), nullptr);
}

MODEL_TEST(MenuActions, OwnedActionsGoWithTheirOwner) {
    // register_owned_action ties the handler to the current reactive owner, so disposing the root
    // owner removes the handler too.
    const auto owner = reactive::Owner::new_root();
    const auto id = reactive::with_owner(owner, [] { return menu::register_owned_action(std::make_shared<const std::function<void()>>([] {})); });
    EXPECT_NE(menu::action_handler(id), nullptr);
    reactive::Owner::dispose(owner);
    EXPECT_EQ(menu::action_handler(id), nullptr);
}

MODEL_TEST(MenuActions, StandardCommandsRegisterOnceAndReachTheirHooks) {
    // Repeated calls with the same code return the same id. undo_action(1) yields an id different
    // from edit_action(1), and dispatch passes each code to its own hook.
    const auto copy = menu::edit_action(1);
    EXPECT_EQ(menu::edit_action(1), copy);
    const auto redo = menu::undo_action(1);
    EXPECT_NE(redo, copy);
    menu::dispatch_action(copy);  // no hook: nothing happens
    std::vector<std::string> seen;
    // Hooks installed after the ids were made are still reached, so dispatch looks them up when it
    // runs.
    menu::set_edit_command_hook([&](std::uint8_t c) { seen.push_back("edit" + std::to_string(c)); });
    menu::set_undo_command_hook([&](std::uint8_t c) { seen.push_back("undo" + std::to_string(c)); });
    menu::dispatch_action(copy);
    menu::dispatch_action(redo);
    menu::dispatch_action(menu::edit_action(3));
    EXPECT_EQ(seen, (std::vector<std::string>{"edit1", "undo1", "edit3"}));
}

MODEL_TEST(AppMenu, PreferencesAboutAndUpdatesAreAdded) {
    ModelTree& t = install_model_tree();
    // The translator turns kiv_help into "Help", which lets the user's "Help" submenu be found by
    // title.
    menu::set_translator([](std::string_view key) { return key == "kiv_help" ? std::string("Help") : std::string(key); });
    // A zero id leaves its item out, so no update item appears here.
    StandardActionIds ids{.preferences = 901, .about = 902, .check_for_updates = 0};
    menu::set_standard_actions_source([&] { return ids; });

    // Preferences is appended to the first submenu after a separator, with shortcut "," and
    // modifier value 1. About is appended to the submenu matched as Help.
    menu::apply_app_menu({submenu("File", {item("Open", 5)}), submenu("Help", {item("Docs", 6)})});
    ASSERT_EQ(t.menu_bars.size(), 1u);
    EXPECT_EQ(shape(t.menu_bars[0]), "File[Open - #9] Help[Docs #7]");
    const auto& pref = as_item(as_sub(t.menu_bars[0][0]).items[2]);
    EXPECT_EQ(pref.action, 901u);
    EXPECT_EQ(pref.shortcut, ",");
    EXPECT_EQ(pref.modifiers, 1);
    EXPECT_EQ(as_item(as_sub(t.menu_bars[0][1]).items[1]).action, 902u);

    // Without submenus the Preferences item goes to the top level; without a Help menu
    // the About item is dropped; an existing role-9 item only gets the id.
    menu::apply_app_menu({item("Quit", 7)});
    EXPECT_EQ(shape(t.menu_bars.back()), "Quit #9");
    menu::apply_app_menu({submenu("App", {item("", 0, role::kPreferences)})});
    EXPECT_EQ(shape(t.menu_bars.back()), "App[#9]");
    EXPECT_EQ(as_item(as_sub(t.menu_bars.back()[0]).items[0]).action, 901u);

    // With an update id set, a submenu declared as Help by its code gets a separator, Preferences
    // (because it is the only submenu), About and the update item, although its title is Tools.
    ids.check_for_updates = 903;
    menu::apply_app_menu({submenu("Tools", {}, StandardMenu::Help)});
    EXPECT_EQ(shape(t.menu_bars.back()), "Tools[- #9 #7 #14]");
}

MODEL_TEST(AppMenu, EqualMenuMovesHandlersWithoutTouchingTheTree) {
    ModelTree& t = install_model_tree();
    std::vector<std::string> ran;
    // Each call registers two fresh handlers under new ids, but the menu has the same titles and
    // structure every time.
    auto build = [&](std::string tag) {
        const auto open = menu::register_action([&ran, tag] { ran.push_back("open" + tag); });
        const auto save = menu::register_action([&ran, tag] { ran.push_back("save" + tag); });
        return std::vector<MenuItem>{submenu("File", {item("Open", open), submenu("More", {item("Save", save)})})};
    };
    menu::apply_app_menu(build("1"));
    ASSERT_EQ(t.menu_bars.size(), 1u);
    const auto native = t.menu_bars[0];
    const auto native_open = as_item(as_sub(native[0]).items[0]).action;
    const auto native_save = as_item(as_sub(as_sub(native[0]).items[1]).items[0]).action;

    menu::apply_app_menu(build("2"));  // same menu, fresh handlers
    EXPECT_EQ(t.menu_bars.size(), 1u);
    EXPECT_EQ(menu::app_menu_snapshot(), native);  // the stored menu keeps the native ids
    // The native ids from the first install now run the second build's handlers, because
    // apply_app_menu moved the handlers onto them instead of installing the menu again.
    menu::dispatch_action(native_open);
    menu::dispatch_action(native_save);
    EXPECT_EQ(ran, (std::vector<std::string>{"open2", "save2"}));

    // A changed title installs the menu and drops the handlers of vanished ids.
    auto changed = build("3");
    // Popping the More submenu makes the menus differ. The Save id from the first install
    // vanishes, while the new Open id stays registered.
    std::get<MenuItem::Submenu>(changed[0].value).items.pop_back();
    const auto kept = as_item(as_sub(changed[0]).items[0]).action;
    menu::apply_app_menu(std::move(changed));
    ASSERT_EQ(t.menu_bars.size(), 2u);
    EXPECT_EQ(menu::action_handler(native_save), nullptr);
    EXPECT_NE(menu::action_handler(kept), nullptr);
}

MODEL_TEST(AppMenu, RefreshAddsStandardItemsLater) {
    ModelTree& t = install_model_tree();
    menu::refresh_app_menu();  // nothing applied yet
    EXPECT_TRUE(t.menu_bars.empty());
    menu::apply_app_menu({submenu("File", {item("Open", 3)})});
    // refresh_app_menu reapplies the last applied menu with the current standard ids. A source set
    // after apply therefore still adds Preferences, and the refresh sends a second bar.
    menu::set_standard_actions_source([] { return StandardActionIds{.preferences = 44}; });
    menu::refresh_app_menu();
    ASSERT_EQ(t.menu_bars.size(), 2u);
    EXPECT_EQ(shape(t.menu_bars.back()), "File[Open - #9]");
}

// native_menu_model puts the standard Edit and View first and Help last, with user menus in
// between. A user submenu whose title matches a standard one takes its slot, as "&Edit " does. A
// submenu declared as Edit by code wins over a title match, and the Edit-titled one stays among
// the user menus. Window-coded submenus go after Help. Layout 0 leaves Help empty, and layout 2
// keeps a top-level item between View and Help.
MODEL_TEST(StandardMenus, MenuBarFrame) {
    menu::set_translator([](std::string_view key) {
        if (key == "kiv_edit") return std::string("Edit");
        if (key == "kiv_view") return std::string("View");
        if (key == "kiv_help") return std::string("Help");
        return std::string(key);
    });
    menu::set_standard_actions_source([] { return StandardActionIds{}; });
    struct Case {
        std::uint8_t layout;
        std::vector<MenuItem> items;
        std::string bar;
    } cases[] = {
        {1, {submenu("Tools", {item("Go")})}, "Edit[#4 #5 - #0 #1 #2 #6 #3] View[#12] Tools[Go] Help[#7]"},
        {1, {submenu("Tools", {}), submenu("&Edit ", {item("Mine")})}, "&Edit [Mine] View[#12] Tools[] Help[#7]"},
        {1, {submenu("Win", {}, StandardMenu::Window)}, "Edit[#4 #5 - #0 #1 #2 #6 #3] View[#12] Help[#7] Win[]"},
        {1, {submenu("Edit", {item("Custom")}), submenu("Declared", {item("D")}, StandardMenu::Edit)},
         "Declared[D] View[#12] Edit[Custom] Help[#7]"},
        {0, {}, "Edit[#4 #5 - #0 #1 #2 #6 #3] View[#12] Help[]"},
        {2, {item("x")}, "Edit[#4 #5 - #0 #1 #2 #6 #3] View[#12] x Help[#7]"},
    };
    for (const Case& c : cases) EXPECT_EQ(shape(menu::native_menu_model(c.layout, c.items)), c.bar);

    // A zero About id drops About, so this Help menu holds only the update item, with action 8, at
    // index 1. File has no standard menu and yields nothing.
    menu::set_standard_actions_source([] { return StandardActionIds{.about = 0, .check_for_updates = 8}; });
    auto help = menu::build_standard_menu(3, StandardMenu::Help);
    ASSERT_TRUE(help);
    EXPECT_EQ(shape({*help}), "Help[#7 #14]");
    EXPECT_EQ(as_item(as_sub(*help).items[1]).action, 8u);
    EXPECT_FALSE(menu::build_standard_menu(1, StandardMenu::File));
    // titles_match ignores case, ampersands and surrounding whitespace, but the words must still
    // be the same.
    EXPECT_TRUE(menu::titles_match("  &Fi&le\t", "file"));
    EXPECT_FALSE(menu::titles_match("Files", "File"));
}

MODEL_TEST(Shortcuts, LauncherMenuAndActions) {
    ModelTree& t = install_model_tree();
    std::vector<std::string> urls;
    // Shortcut action ids are stable for each URL, and dispatching one posts its URL through the
    // installed poster.
    shortcuts::set_url_poster([&](std::string_view url) { urls.emplace_back(url); });
    const auto id = shortcuts::action_id("open?x=1");
    EXPECT_EQ(shortcuts::action_id("open?x=1"), id);
    menu::dispatch_action(id);
    EXPECT_EQ(urls, std::vector<std::string>{"open?x=1"});

    shortcuts::add_runtime_shortcut({"a", "Alpha"});
    shortcuts::add_runtime_shortcut({"b", "Beta"});
    // The launcher menu lists runtime shortcuts first, each with element id "shortcut:" plus its
    // key and the URL's action id. A separator and the dock menu follow them.
    menu::set_dock_menu({item("Dock")});
    menu::install_launcher_menu();
    ASSERT_EQ(t.launcher_menus.size(), 1u);
    EXPECT_EQ(shape(t.launcher_menus[0]), "Alpha Beta - Dock");
    EXPECT_EQ(as_item(t.launcher_menus[0][0]).element_id, "shortcut:a");
    EXPECT_EQ(as_item(t.launcher_menus[0][1]).action, shortcuts::action_id("b"));
}

MODEL_TEST(Shortcuts, EmptyLauncherMenuIsSentOnlyToClearOne) {
    ModelTree& t = install_model_tree();
    // An empty launcher menu is not sent when none was sent before. After a non-empty one, the
    // first empty install clears it, and the repeated empty install sends nothing more, leaving
    // two recorded menus.
    menu::install_launcher_menu();
    EXPECT_TRUE(t.launcher_menus.empty());
    menu::set_dock_menu({item("Dock")});
    menu::install_launcher_menu();
    menu::set_dock_menu({});
    menu::install_launcher_menu();
    menu::install_launcher_menu();
    ASSERT_EQ(t.launcher_menus.size(), 2u);
    EXPECT_TRUE(t.launcher_menus[1].empty());
}

MODEL_TEST(StatusItem, HoldRule) {
    ModelTree& t = install_model_tree();
    // A non-empty status menu keeps the app running under the starting mode. Mode 2 stops that,
    // and mode 1 keeps running even with an empty menu. The syncs made while not keeping running
    // record nothing, and the sync after mode 1 records one hold of true.
    status::sync_status_item();  // automatic with an empty menu
    EXPECT_FALSE(status::keeps_running());
    status::set_status_menu({item("Show")});
    EXPECT_TRUE(status::keeps_running());
    status::set_status_mode(2);
    EXPECT_FALSE(status::keeps_running());
    status::sync_status_item();
    EXPECT_TRUE(t.holds.empty());
    status::set_status_menu({});
    status::set_status_mode(1);
    status::sync_status_item();
    EXPECT_EQ(t.holds, std::vector<bool>{true});
}

}  // namespace
}  // namespace kiv::core::test

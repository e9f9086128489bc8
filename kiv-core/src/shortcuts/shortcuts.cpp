/*
 * Builds launcher and dock menus from shortcuts. Each shortcut name gets one menu action, cached
 * in models(), that posts the name as an incoming URL when chosen. install_launcher_menu joins the
 * shortcut items with the dock menu and hands them to the tree.
 */
#include <string>
#include <vector>

#include "kiv/base/registry.hpp"
#include "kiv/core/menu.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/core/urls.hpp"
#include "nav/model_state.hpp"

namespace kiv::core {

using detail::models;

namespace shortcuts {

namespace {
MenuItem shortcut_item(std::string_view name, std::string title) {
    MenuItem::Item item;
    item.label = std::move(title);
    item.element_id = "shortcut:" + std::string(name);
    item.action = action_id(name);
    return MenuItem{std::move(item)};
}
}  // namespace

std::uint64_t action_id(std::string_view name) {
    auto& m = models();
    // A linear lookup by name; only a name not seen before registers a new action.
    auto found = m.shortcut_actions.with([&](auto& list) -> std::optional<std::uint64_t> {
        for (const auto& [n, id] : list)
            if (n == name) return id;
        return std::nullopt;
    });
    if (found) return *found;
    const std::uint64_t id = menu::register_action([copy = std::string(name)] {
        // The poster is read when the action runs, so set_url_poster also affects actions created
        // earlier.
        auto poster = models().url_poster;
        if (poster) {
            poster(copy);
        } else {
            urls::post_incoming_url(copy);
        }
    });
    m.shortcut_actions.with([&](auto& list) { list.emplace_back(std::string(name), id); });
    return id;
}

std::vector<MenuItem> launcher_shortcuts() {
    std::vector<MenuItem> items;
    std::vector<LauncherShortcut> runtime = models().runtime_launcher_shortcuts.with([](auto& l) { return l; });
    for (const auto& s : runtime) items.push_back(shortcut_item(s.name, s.title));
    // Runtime shortcuts come first, then registry entries with translated titles.
    for (const LauncherShortcutEntry& e : kiv::Registry<LauncherShortcutEntry>::entries())
        items.push_back(shortcut_item(e.name, menu::tr(e.title_key)));
    return items;
}

void add_runtime_shortcut(LauncherShortcut shortcut) {
    models().runtime_launcher_shortcuts.with([&](auto& l) { l.push_back(std::move(shortcut)); });
}

void set_url_poster(std::function<void(std::string_view)> poster) { models().url_poster = std::move(poster); }

}  // namespace shortcuts

namespace menu {

void set_dock_menu(std::vector<MenuItem> items) {
    models().dock_menu.with([&](auto& d) { d = std::move(items); });
}

void install_launcher_menu() {
    auto& m = models();
    std::vector<MenuItem> items = shortcuts::launcher_shortcuts();
    std::vector<MenuItem> dock = m.dock_menu.with([](auto& d) { return d; });
    // A separator is added only between two non-empty groups.
    if (!items.empty() && !dock.empty()) items.push_back(MenuItem{MenuItem::Separator{}});
    for (auto& d : dock) items.push_back(std::move(d));
    // An empty menu is sent only to clear one installed earlier, e.g. after the dock menu has been
    // emptied.
    if (items.empty() && !m.launcher_menu_installed) return;
    m.launcher_menu_installed = !items.empty();
    tree::set_launcher_menu(std::move(items));
}

}  // namespace menu

}  // namespace kiv::core

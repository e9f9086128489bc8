/*
 * Orders a menu bar for the native side and supplies default contents for standard menus.
 * native_menu_model splits the input into submenus tagged with a standard code and untagged ones.
 * It then fills File, Edit and View, the layout's trailing menus, the untagged rest and finally
 * any tagged menus left unused. For each slot, standard_menu takes a tagged submenu first, then an
 * untagged one whose title matches the translated standard title, then a built default. Both lists
 * are consumed as menus are taken.
 */
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "kiv/core/menu.hpp"

namespace kiv::core::menu {

namespace {

// Translation keys for the standard titles. Other codes have none, which also turns off title
// matching for them.
const char* title_key(StandardMenu code) {
    switch (code) {
        case StandardMenu::File: return "kiv_file";
        case StandardMenu::Edit: return "kiv_edit";
        case StandardMenu::View: return "kiv_view";
        case StandardMenu::Window: return "kiv_window";
        case StandardMenu::Help: return "kiv_help";
        default: return nullptr;
    }
}

MenuItem role_item(std::uint8_t r, std::uint64_t action = 0) {
    MenuItem::Item item;
    item.role = r;
    item.action = action;
    return MenuItem{std::move(item)};
}

// Trailing menus: layout 0 gets Window then Help, layout 2 gets Services then Help, and any other
// layout gets only Help.
std::vector<StandardMenu> trailing(std::uint8_t layout) {
    switch (layout) {
        case 0: return {StandardMenu::Window, StandardMenu::Help};
        case 2: return {StandardMenu::Services, StandardMenu::Help};
        default: return {StandardMenu::Help};
    }
}

// Drops every '&', trims whitespace at both ends and lowercases; for example, " &File " becomes
// "file".
std::string normalized(std::string_view text) {
    std::string s;
    for (char c : text)
        if (c != '&') s.push_back(c);
    auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.pop_back();
    std::size_t start = 0;
    while (start < s.size() && blank(static_cast<unsigned char>(s[start]))) ++start;
    s.erase(0, start);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

bool titles_match(std::string_view a, std::string_view b) { return normalized(a) == normalized(b); }

// Only Edit, View and Help have defaults. Every other code, including File, Window and Services,
// yields nothing, so such a slot stays empty unless a menu is found for it.
std::optional<MenuItem> build_standard_menu(std::uint8_t layout, StandardMenu code) {
    MenuItem::Submenu sub;
    switch (code) {
        case StandardMenu::Edit:
            sub.items = {role_item(role::kUndo),  role_item(role::kRedo),  MenuItem{MenuItem::Separator{}},
                         role_item(role::kCut),   role_item(role::kCopy),  role_item(role::kPaste),
                         role_item(role::kDelete), role_item(role::kSelectAll)};
            break;
        case StandardMenu::View: sub.items = {role_item(role::kFullScreen)}; break;
        case StandardMenu::Help: {
            // Layout 0 gets an empty Help menu. Other layouts get About with the standard about
            // id, which may be 0, and Check for Updates only when its id is set.
            if (layout != 0) {
                const StandardActionIds ids = standard_actions();
                sub.items.push_back(role_item(role::kAbout, ids.about));
                if (ids.check_for_updates != 0) sub.items.push_back(role_item(role::kCheckForUpdates, ids.check_for_updates));
            }
            break;
        }
        default: return std::nullopt;
    }
    // title_key is non-null here, because only Edit, View and Help reach this line.
    sub.label = tr(title_key(code));
    return MenuItem{std::move(sub)};
}

std::optional<MenuItem> standard_menu(StandardMenu code, std::vector<DeclaredMenu>& declared,
                                      std::vector<MenuItem>& others, std::uint8_t layout) {
    // Only the first tagged menu with this code is taken and removed from declared; any further
    // ones stay and end up at the end of the bar.
    auto d = std::find_if(declared.begin(), declared.end(), [&](const DeclaredMenu& m) { return m.code == code; });
    if (d != declared.end()) {
        MenuItem out = std::move(d->submenu);
        declared.erase(d);
        return out;
    }
    // Services is never matched by title. It is either declared or built, and the build yields
    // nothing.
    if (code == StandardMenu::Services) return build_standard_menu(layout, code);
    if (const char* key = title_key(code)) {
        const std::string title = tr(key);
        // Uses titles_match, so a user menu titled "&Edit" matches a translated title "edit".
        auto o = std::find_if(others.begin(), others.end(), [&](const MenuItem& m) {
            auto* s = std::get_if<MenuItem::Submenu>(&m.value);
            return s && titles_match(s->label, title);
        });
        if (o != others.end()) {
            MenuItem out = std::move(*o);
            others.erase(o);
            return out;
        }
    }
    return build_standard_menu(layout, code);
}

std::vector<MenuItem> native_menu_model(std::uint8_t layout, std::vector<MenuItem> items) {
    std::vector<DeclaredMenu> declared;
    std::vector<MenuItem> others;
    for (MenuItem& m : items) {
        auto* s = std::get_if<MenuItem::Submenu>(&m.value);
        // Any non-zero tag counts as declared, even a code no slot asks for; such menus keep their
        // input order at the end.
        if (s && s->standard != static_cast<std::uint8_t>(StandardMenu::None)) {
            const auto code = static_cast<StandardMenu>(s->standard);
            declared.push_back(DeclaredMenu{code, std::move(m)});
        } else {
            others.push_back(std::move(m));
        }
    }
    std::vector<MenuItem> bar;
    for (StandardMenu c : {StandardMenu::File, StandardMenu::Edit, StandardMenu::View})
        if (auto m = standard_menu(c, declared, others, layout)) bar.push_back(std::move(*m));
    std::vector<MenuItem> tail;
    for (StandardMenu c : trailing(layout))
        if (auto m = standard_menu(c, declared, others, layout)) tail.push_back(std::move(*m));
    for (auto& m : others) bar.push_back(std::move(m));
    for (auto& m : tail) bar.push_back(std::move(m));
    for (auto& d : declared) bar.push_back(std::move(d.submenu));
    return bar;
}

}  // namespace kiv::core::menu

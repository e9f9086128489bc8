/*
 * Keeps a per-thread registry that maps numeric action ids to shared handlers, and builds the app
 * menu on top of it. Ids come from take_action_id. register_action stores a handler,
 * dispatch_action runs it after toolbar::resolve_action, and move_action re-keys it. Edit and undo
 * actions are registered lazily, once each, and forward to hooks that can be swapped later.
 * apply_app_menu fills in standard items, then takes one of two paths. If the menu changed apart
 * from its ids, it replaces the native menu bar and drops stale ids; if only the ids differ, it
 * moves the new handlers onto the ids the native menu already holds.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "kiv/base/log.hpp"
#include "kiv/core/menu.hpp"
#include "kiv/core/toolbar.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/reactive/runtime.hpp"
#include "nav/model_state.hpp"

namespace kiv::core::menu {

using detail::models;
using ActionMap = std::map<std::uint64_t, ActionHandler>;

namespace {

constexpr const char* kTarget = "kiv_core::menu";

// Visits every item (depth first), handing it out mutable.
template <class F>
void each_item(std::vector<MenuItem>& items, F&& f) {
    for (MenuItem& m : items) {
        // Separators and other non-item entries get no call; submenus are entered recursively, so
        // f sees items in document order.
        if (auto* i = std::get_if<MenuItem::Item>(&m.value)) {
            f(*i);
        } else if (auto* s = std::get_if<MenuItem::Submenu>(&m.value)) {
            each_item(s->items, f);
        }
    }
}

// Takes the vector by value and zeroes every action, so two menus can be compared with their ids
// ignored while the caller's menu keeps its ids.
std::vector<MenuItem> without_actions(std::vector<MenuItem> items) {
    each_item(items, [](MenuItem::Item& i) { i.action = 0; });
    return items;
}

// Returns the first item with role r in depth-first order, or null when no item has it.
MenuItem::Item* find_role(std::vector<MenuItem>& items, std::uint8_t r) {
    MenuItem::Item* found = nullptr;
    each_item(items, [&](MenuItem::Item& i) {
        if (!found && i.role == r) found = &i;
    });
    return found;
}

MenuItem plain_item(std::uint8_t r, std::uint64_t action) {
    MenuItem::Item item;
    item.action = action;
    item.role = r;
    return MenuItem{std::move(item)};
}

// Moves the handlers of a menu equal to the stored one onto the stored ids.
void move_equal(std::vector<MenuItem>& fresh, const std::vector<MenuItem>& stored) {
    // Walks both lists by position up to the shorter length and skips pairs of different kinds.
    // Example: a fresh item with action 42 against a stored item with 7 moves the handler under 42
    // to 7 and rewrites the fresh item to 7. The native menu, which still holds 7, then dispatches
    // to the new handler.
    const std::size_t n = std::min(fresh.size(), stored.size());
    for (std::size_t k = 0; k < n; ++k) {
        auto* fi = std::get_if<MenuItem::Item>(&fresh[k].value);
        auto* si = std::get_if<MenuItem::Item>(&stored[k].value);
        if (fi && si) {
            if (fi->action != si->action) {
                // When either id is 0 nothing is re-keyed, but the fresh item still copies the
                // stored id, so both lists end up with the same ids.
                if (fi->action != 0 && si->action != 0) move_action(fi->action, si->action);
                fi->action = si->action;
            }
            continue;
        }
        auto* fs = std::get_if<MenuItem::Submenu>(&fresh[k].value);
        auto* ss = std::get_if<MenuItem::Submenu>(&stored[k].value);
        if (fs && ss) move_equal(fs->items, ss->items);
    }
}

}  // namespace

// Consumes an id: the counter advances, so the same id is not handed out again until the counter
// wraps.
std::uint64_t next_action_id() { return detail::take_action_id(models()); }

void set_next_action_id(std::uint64_t next) { models().next_action_id = next; }

std::uint64_t register_action(ActionHandler handler) {
    auto& m = models();
    const std::uint64_t id = detail::take_action_id(m);
    // map[id] replaces whatever was under that id. The old handler is returned into previous, so
    // it is destroyed only after with() has released the borrow on menu_actions.
    ActionHandler previous = m.menu_actions.with([&](ActionMap& map) { return std::exchange(map[id], std::move(handler)); });
    return id;
}

std::uint64_t register_action(std::function<void()> handler) {
    // Wraps a plain callable in the shared const form that the map stores.
    return register_action(std::make_shared<const std::function<void()>>(std::move(handler)));
}

std::uint64_t register_owned_action(ActionHandler handler) {
    const std::uint64_t id = register_action(std::move(handler));
    // Ties the id to the current reactive owner: the owner's cleanup unregisters it. With no
    // current owner, the action stays until unregister_action is called.
    const auto owner = reactive::current_owner();
    if (!(owner == reactive::OwnerKey::null())) reactive::Owner::on_cleanup(owner, [id] { unregister_action(id); });
    return id;
}

void unregister_action(std::uint64_t id) {
    // A missing id is ignored. The handler is moved out into removed, so its destruction runs
    // after the borrow ends, not inside the guarded map.
    ActionHandler removed = models().menu_actions.with([&](ActionMap& map) -> ActionHandler {
        auto it = map.find(id);
        if (it == map.end()) return nullptr;
        ActionHandler h = std::move(it->second);
        map.erase(it);
        return h;
    });
}

void unregister_actions(const std::vector<std::uint64_t>& ids) {
    for (std::uint64_t id : ids) unregister_action(id);
}

void move_action(std::uint64_t old_id, std::uint64_t new_id) {
    ActionHandler displaced;
    ActionHandler moved;
    // Replaces anything already at new_id; a missing old_id changes nothing. displaced and moved
    // live outside the lambda, so no handler is released while menu_actions is borrowed.
    models().menu_actions.with([&](ActionMap& map) {
        auto it = map.find(old_id);
        if (it == map.end()) return;
        moved = std::move(it->second);
        map.erase(it);
        displaced = std::exchange(map[new_id], moved);
    });
}

ActionHandler action_handler(std::uint64_t id) {
    // Returns a copy of the shared pointer, or null, so the caller can invoke it after the borrow
    // is released.
    return models().menu_actions.with([&](ActionMap& map) -> ActionHandler {
        auto it = map.find(id);
        return it == map.end() ? nullptr : it->second;
    });
}

void dispatch_action(std::uint64_t id) {
    // Both the lookup and the warning use the id returned by toolbar::resolve_action, not the one
    // passed in.
    const std::uint64_t resolved = toolbar::resolve_action(id);
    // The handler runs with no borrow held, so it may itself register, move or unregister actions.
    if (ActionHandler h = action_handler(resolved)) {
        (*h)();
        return;
    }
    log::warn(kTarget,
              "menu action {} has no handler — the build that registered it was disposed and whatever is still wired "
              "to it (an app menu, a context menu, a nav-bar action) was not updated. The native side needs the NEW id.",
              resolved);
}

namespace {
using CommandHook = std::shared_ptr<const std::function<void(std::uint8_t)>>;

// Registers the action for one command on first request and caches its id in slot; later calls
// return that id. The handler reads the hook when it runs, so a hook set or cleared later takes
// effect without re-registering.
std::uint64_t command_action(std::uint64_t& slot, std::uint8_t command, bool undo) {
    if (slot != 0) return slot;
    slot = register_action([command, undo] {
        auto& m = models();
        auto& cell = undo ? m.undo_command_hook : m.edit_command_hook;
        // The hook is copied out of the guard before the call, so it may replace the hook while
        // running.
        CommandHook hook = cell.with([](CommandHook& h) { return h; });
        if (hook) (*hook)(command);
    });
    return slot;
}

void set_hook(detail::Guarded<CommandHook>& cell, std::optional<std::function<void(std::uint8_t)>> hook) {
    // An empty optional clears the hook. The old hook is returned into previous and destroyed
    // after the borrow is released.
    CommandHook next = hook ? std::make_shared<const std::function<void(std::uint8_t)>>(std::move(*hook)) : nullptr;
    CommandHook previous = cell.with([&](CommandHook& h) { return std::exchange(h, std::move(next)); });
}
}  // namespace

std::uint64_t edit_action(std::uint8_t command) {
    // Only commands 0 to 3 index edit_action_ids. Any other value yields 0, which the menu code
    // treats as no action.
    if (command > 3) return 0;
    return command_action(models().edit_action_ids[command], command, false);
}

std::uint64_t undo_action(std::uint8_t command) {
    // Only commands 0 and 1 have undo slots; anything else yields 0.
    if (command > 1) return 0;
    return command_action(models().undo_action_ids[command], command, true);
}

void set_edit_command_hook(std::optional<std::function<void(std::uint8_t)>> hook) {
    set_hook(models().edit_command_hook, std::move(hook));
}
void set_undo_command_hook(std::optional<std::function<void(std::uint8_t)>> hook) {
    set_hook(models().undo_command_hook, std::move(hook));
}

void set_standard_actions_source(std::function<StandardActionIds()> source) {
    models().standard_actions = std::move(source);
}

StandardActionIds standard_actions() {
    // Calls a copy of the source, so the source may replace itself while it runs. Without a source
    // every id is 0.
    auto source = models().standard_actions;
    return source ? source() : StandardActionIds{};
}

void set_translator(std::function<std::string(std::string_view)> translator) {
    models().translator = std::move(translator);
}

std::string tr(std::string_view key) {
    auto translator = models().translator;
    if (translator) return translator(key);
    // Without a translator the key comes back bracketed; for example, kiv_help becomes ⟨kiv_help⟩.
    return "⟨" + std::string(key) + "⟩";
}

void apply_app_menu(std::vector<MenuItem> menu) {
    auto& m = models();
    // Standard ids are read once here, and every step below uses this snapshot.
    const StandardActionIds std_ids = standard_actions();
    // 1. Preferences
    if (std_ids.preferences != 0) {
        // An existing Preferences item keeps any non-zero action; only an empty one gets the
        // standard id.
        if (MenuItem::Item* pref = find_role(menu, role::kPreferences)) {
            if (pref->action == 0) pref->action = std_ids.preferences;
        } else {
            // A missing Preferences item is built with shortcut "," and modifiers 1. It is
            // appended, after a separator, to the first top-level submenu; with no submenu it goes
            // on the top level itself.
            MenuItem item = plain_item(role::kPreferences, std_ids.preferences);
            auto& i = std::get<MenuItem::Item>(item.value);
            i.shortcut = ",";
            i.modifiers = 1;
            auto sub = std::find_if(menu.begin(), menu.end(),
                                    [](const MenuItem& x) { return std::holds_alternative<MenuItem::Submenu>(x.value); });
            if (sub != menu.end()) {
                auto& items = std::get<MenuItem::Submenu>(sub->value).items;
                items.push_back(MenuItem{MenuItem::Separator{}});
                items.push_back(std::move(item));
            } else {
                menu.push_back(std::move(item));
            }
        }
    }
    // 2. About and Check for Updates
    if (std_ids.about != 0 || std_ids.check_for_updates != 0) {
        bool has_about = false, has_updates = false;
        // One pass fills empty About and Check for Updates items and records which of the two
        // roles exist at all.
        each_item(menu, [&](MenuItem::Item& i) {
            if (i.role == role::kAbout) {
                has_about = true;
                if (i.action == 0) i.action = std_ids.about;
            } else if (i.role == role::kCheckForUpdates) {
                has_updates = true;
                if (i.action == 0) i.action = std_ids.check_for_updates;
            }
        });
        std::vector<MenuItem> built;
        if (std_ids.about != 0 && !has_about) built.push_back(plain_item(role::kAbout, std_ids.about));
        if (std_ids.check_for_updates != 0 && !has_updates)
            built.push_back(plain_item(role::kCheckForUpdates, std_ids.check_for_updates));
        // Missing items go to the first top-level submenu tagged Help or titled with the
        // translated kiv_help. If there is none, they are not added, and break stops after the
        // first match.
        if (!built.empty()) {
            const std::string help = tr("kiv_help");
            for (MenuItem& x : menu) {
                auto* s = std::get_if<MenuItem::Submenu>(&x.value);
                if (s && (s->standard == static_cast<std::uint8_t>(StandardMenu::Help) || s->label == help)) {
                    for (auto& b : built) s->items.push_back(std::move(b));
                    break;
                }
            }
        }
    }
    // 3. Compare without action ids.
    std::vector<MenuItem> stored = m.app_menu.with([](std::vector<MenuItem>& a) { return a; });
    // Any difference other than action ids requires a new native menu bar.
    if (without_actions(menu) != without_actions(stored)) {
        std::vector<std::uint64_t> ids;
        each_item(menu, [&](MenuItem::Item& i) {
            if (i.action != 0) ids.push_back(i.action);
        });
        // keep holds the ids that must survive: those in the new menu, the standard ids, and the
        // edit and undo ids. Calling undo_action and edit_action here registers those actions if
        // they do not exist yet.
        std::vector<std::uint64_t> keep = ids;
        for (std::uint64_t s : {std_ids.preferences, std_ids.about, std_ids.check_for_updates, std_ids.new_window})
            keep.push_back(s);
        for (std::uint8_t c = 0; c < 2; ++c) keep.push_back(undo_action(c));
        for (std::uint8_t c = 0; c < 4; ++c) keep.push_back(edit_action(c));
        std::vector<std::uint64_t> previous = m.app_menu_actions.with([](std::vector<std::uint64_t>& a) { return a; });
        std::vector<std::uint64_t> stale;
        // Only ids recorded for the previous menu and absent from keep are unregistered here.
        for (std::uint64_t id : previous)
            if (std::find(keep.begin(), keep.end(), id) == keep.end()) stale.push_back(id);
        unregister_actions(stale);
        m.app_menu_actions.with([&](std::vector<std::uint64_t>& a) { a = std::move(ids); });
        // A copy is stored before the menu itself is moved into set_menu_bar.
        m.app_menu.with([&](std::vector<MenuItem>& a) { a = menu; });
        tree::with_tree([&](Tree& t) { t.set_menu_bar(std::move(menu)); });
        return;
    }
    // 5. Equal: the native menu keeps its ids; the new handlers move onto them.
    move_equal(menu, stored);
    // The tree is not called and app_menu_actions stays as it was; the stored menu now carries the
    // stored ids.
    m.app_menu.with([&](std::vector<MenuItem>& a) { a = std::move(menu); });
}

void refresh_app_menu() {
    // Re-applies the stored menu, so the current standard ids and translations are merged in; with
    // no stored menu it does nothing.
    std::vector<MenuItem> copy = models().app_menu.with([](std::vector<MenuItem>& a) { return a; });
    if (!copy.empty()) apply_app_menu(std::move(copy));
}

std::vector<MenuItem> app_menu_snapshot() {
    return models().app_menu.with([](std::vector<MenuItem>& a) { return a; });
}

}  // namespace kiv::core::menu

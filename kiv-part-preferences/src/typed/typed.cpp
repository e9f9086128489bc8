/*
 * Keeps per-thread preference state: an optional replacement Store, a cache of type-erased signals
 * keyed by preference key, a signal that lists the keys whose last write was refused, and the
 * navigation state store with its installer. Reads and writes go to the installed Store if there
 * is one, and to the file module otherwise. After a write, after_write logs any refusal and adds
 * the key to the changes list, or takes it off again. A cache entry counts only when both its key
 * and its value type match. The navigation store always uses the file, under "kiv.nav." keys.
 */
#include "kiv/prefs/typed.hpp"

#include <algorithm>
#include <unordered_map>

#include "kiv/base/borrow_cell.hpp"
#include "kiv/base/log.hpp"
#include "kiv/prefs/file.hpp"

namespace kiv::prefs {

namespace {

// One cached entry: the value type it was created for, and the signal that cached() hands back
// only when the requested type is the same one.
struct CacheEntry {
    std::type_index type;
    std::any signal;
};

struct PrefsState {
    // Null until set_store installs a replacement; while it is null, reads and writes fall back to
    // the file module.
    kiv::BorrowCell<std::shared_ptr<Store>> store{"kiv-part-preferences: store slot already borrowed", std::in_place};
    kiv::BorrowCell<std::unordered_map<std::string, CacheEntry>> cache{
        "kiv-part-preferences: preference cache already borrowed", std::in_place};
    // Created on the first call to changes_trigger; holds each key whose most recent write was
    // refused, with no duplicates.
    std::optional<kiv::reactive::Signal<std::vector<std::string>>> changes;
    std::shared_ptr<NavStateStore> nav_store;
    preferences::NavStoreInstaller nav_installer;
};

PrefsState& state() {
    // thread_local gives each thread its own store slot, cache, changes list and nav store, so
    // state set on one thread is never seen on another.
    thread_local PrefsState s;
    return s;
}

}  // namespace

namespace typed {

void set_store(std::shared_ptr<Store> s) {
    state().store.with([&](std::shared_ptr<Store>& slot) { slot = std::move(s); });
}

std::shared_ptr<Store> store() {
    // Copies the shared pointer out of the cell, so callers use the store after the borrow has
    // ended.
    return state().store.with([](std::shared_ptr<Store>& slot) { return slot; });
}

bool write_text(std::string_view key, std::string_view text) {
    if (auto s = store()) return s->set(key, text);
    return file::set(key, text);
}

// Store::remove reports nothing, so success is judged by reading the key back: it must be absent
// afterwards.
void remove(std::string_view key) {
    bool written;
    if (auto s = store()) {
        s->remove(key);
        written = !s->get(key).has_value();
    } else {
        file::remove(key);
        // A store that cannot be read hides whether the key is still there: count the
        // removal as refused rather than report a success that may not be one.
        file::Loaded after = file::load_checked();
        written = after.error != file::LoadError::Unreadable && !after.store.contains(key);
    }
    after_write(key, written);
}

// The signal is created under a new root owner rather than the caller's, and every later call
// returns that same signal.
kiv::reactive::Signal<std::vector<std::string>> changes_trigger() {
    auto& s = state();
    if (!s.changes) {
        auto owner = kiv::reactive::Owner::new_root();
        s.changes = kiv::reactive::with_owner(
            owner, [] { return kiv::reactive::Signal<std::vector<std::string>>::create({}); });
    }
    return *s.changes;
}

// Each refused write logs a warning, even when the key is already listed, but adds the key only
// once. A successful write takes the key off the list only if it is listed, so a success on an
// unlisted key leaves the signal untouched.
void after_write(std::string_view key, bool written) {
    auto trigger = changes_trigger();
    std::vector<std::string> list = trigger.get_untracked();
    const bool listed = std::find(list.begin(), list.end(), key) != list.end();
    if (!written) {
        kiv::log::warn("kiv_part_preferences::typed",
                       "kiv-part-preferences: the store refused to write `{}`; the value will not survive a relaunch",
                       key);
        if (!listed) trigger.update([&](std::vector<std::string>& l) { l.emplace_back(key); });
    } else if (listed) {
        trigger.update([&](std::vector<std::string>& l) { std::erase(l, std::string(key)); });
    }
}

namespace detail {

std::optional<std::any> cached(std::string_view key, std::type_index type) {
    return state().cache.with([&](auto& map) -> std::optional<std::any> {
        auto it = map.find(std::string(key));
        // A missing key and a key cached under another type both count as misses.
        if (it == map.end() || it->second.type != type) return std::nullopt;
        return it->second.signal;
    });
}

void cache(std::string_view key, std::type_index type, std::any signal) {
    // insert_or_assign replaces an entry cached under another type for the same key.
    state().cache.with([&](auto& map) { map.insert_or_assign(std::string(key), CacheEntry{type, std::move(signal)}); });
}

std::optional<std::string> stored_text(std::string_view key) {
    if (auto s = store()) return s->get(key);
    return file::get(key);
}

// True only when the variable is set and non-empty; a variable set to "" is no override.
bool env_override(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v && *v;
}

}  // namespace detail
}  // namespace typed

std::optional<std::string> PrefsNavStore::load(std::string_view key) {
    return file::get("kiv.nav." + std::string(key));
}

void PrefsNavStore::save(std::string_view key, std::string_view state) {
    (void)file::set("kiv.nav." + std::string(key), state);
}

namespace preferences {

void set_nav_store_installer(NavStoreInstaller installer) { state().nav_installer = std::move(installer); }

// Each call makes a new PrefsNavStore that replaces the held one, and passes it to the installer
// if one has been set.
void install_nav_store() {
    auto store = std::make_shared<PrefsNavStore>();
    state().nav_store = store;
    if (state().nav_installer) state().nav_installer(store);
}

// Null until install_nav_store has run on this thread.
std::shared_ptr<NavStateStore> nav_store() { return state().nav_store; }

}  // namespace preferences
}  // namespace kiv::prefs

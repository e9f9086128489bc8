/*
 * Keeps one optional NavStateStore in models() and forwards load and save to it; without a store,
 * load gives nullopt and save does nothing.
 */
#include "kiv/core/nav.hpp"
#include "nav/model_state.hpp"

namespace kiv::core::nav {

using detail::models;

void install_state_store(std::shared_ptr<NavStateStore> store) {
    std::shared_ptr<NavStateStore> previous =
        models().store.with([&](std::shared_ptr<NavStateStore>& slot) { return std::exchange(slot, std::move(store)); });
    previous.reset();  // released outside the borrow
}

bool has_state_store() {
    return models().store.with([](std::shared_ptr<NavStateStore>& slot) { return static_cast<bool>(slot); });
}

std::optional<std::string> load_state(std::string_view key) {
    // The store is copied out of the borrow, so load and save run without the borrow held, and the
    // store stays alive if it is replaced meanwhile.
    auto store = models().store.with([](std::shared_ptr<NavStateStore>& slot) { return slot; });
    if (!store) return std::nullopt;
    return store->load(key);
}

void save_state(std::string_view key, std::string_view value) {
    auto store = models().store.with([](std::shared_ptr<NavStateStore>& slot) { return slot; });
    if (store) store->save(key, value);
}

}  // namespace kiv::core::nav

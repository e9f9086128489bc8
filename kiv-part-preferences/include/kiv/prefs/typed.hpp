#pragma once
// Typed preferences: a preference key bound to a signal that starts with the stored
// value (or the default) and writes every later change back to the store, removing
// the key when the value equals the default.
#include <any>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "kiv/reactive/effect.hpp"
#include "kiv/reactive/runtime.hpp"
#include "kiv/reactive/signal.hpp"

namespace kiv::prefs {

enum class Appearance : std::uint8_t { Light, Dark, System };
enum class TemperatureUnit : std::uint8_t { Celsius, Fahrenheit };

// Stored text of a value type and its parsing (none: not a value of the type).
template <class T>
struct PrefCodec;

template <>
struct PrefCodec<std::string> {
    static std::string write(const std::string& v) { return v; }
    static std::optional<std::string> read(std::string_view text) { return std::string(text); }
};

template <>
struct PrefCodec<TemperatureUnit> {
    static std::string write(TemperatureUnit v) { return v == TemperatureUnit::Fahrenheit ? "f" : "c"; }
    static std::optional<TemperatureUnit> read(std::string_view text) {
        if (text == "c") return TemperatureUnit::Celsius;
        if (text == "f") return TemperatureUnit::Fahrenheit;
        return std::nullopt;
    }
};

template <>
struct PrefCodec<Appearance> {
    static std::string write(Appearance v) {
        switch (v) {
            case Appearance::Light: return "light";
            case Appearance::Dark: return "dark";
            case Appearance::System: break;
        }
        return "system";
    }
    static std::optional<Appearance> read(std::string_view text) {
        if (text == "light") return Appearance::Light;
        if (text == "dark") return Appearance::Dark;
        if (text == "system") return Appearance::System;
        return std::nullopt;
    }
};

// One preference: its key, its default and the environment variable whose presence
// (set and not empty) makes it start at the default whatever is stored.
template <class T>
struct PrefDecl {
    std::string_view key;
    T (*default_value)();
    std::string_view env = {};
};

namespace decls {
inline const PrefDecl<Appearance> appearance{"kiv.appearance", [] { return Appearance::System; }, "KIV_THEME"};
inline const PrefDecl<std::string> locale{"kiv.locale", [] { return std::string(); }, "KIV_LOCALE"};
}  // namespace decls

// A replacement backend for the typed preferences (none is installed by default: the
// preference store file serves).
class Store {
public:
    virtual ~Store() = default;
    virtual std::optional<std::string> get(std::string_view key) = 0;
    virtual bool set(std::string_view key, std::string_view value) = 0;
    virtual void remove(std::string_view key) = 0;
};

namespace typed {

void set_store(std::shared_ptr<Store> store);
std::shared_ptr<Store> store();

// Stores a serialised value through the installed store or the file; true when written.
bool write_text(std::string_view key, std::string_view text);
template <class T>
bool write(std::string_view key, const T& value) {
    return write_text(key, PrefCodec<T>::write(value));
}
// Removes the key and reports through after_write whether it is gone.
void remove(std::string_view key);
// Logs a refused write and keeps the list of keys whose latest write was refused.
void after_write(std::string_view key, bool written);
// That list, as a signal (created on first use, never disposed).
kiv::reactive::Signal<std::vector<std::string>> changes_trigger();

namespace detail {
std::optional<std::any> cached(std::string_view key, std::type_index type);
void cache(std::string_view key, std::type_index type, std::any signal);
std::optional<std::string> stored_text(std::string_view key);
bool env_override(std::string_view name);
}  // namespace detail

// The signal of a preference; every call for one key and type returns the same one.
template <class T>
kiv::reactive::Signal<T> bind(const PrefDecl<T>& decl) {
    using kiv::reactive::Signal;
    if (auto hit = detail::cached(decl.key, typeid(Signal<T>))) return std::any_cast<Signal<T>>(*hit);
    T initial = decl.default_value();
    if (decl.env.empty() || !detail::env_override(decl.env)) {
        if (auto text = detail::stored_text(decl.key))
            if (auto parsed = PrefCodec<T>::read(*text)) initial = std::move(*parsed);
    }
    const auto root = kiv::reactive::root_owner();
    Signal<T> signal = kiv::reactive::with_owner(root, [&] { return Signal<T>::create(std::move(initial)); });
    detail::cache(decl.key, typeid(Signal<T>), signal);
    auto previous = std::make_shared<std::optional<T>>();
    kiv::reactive::Effect::new_in_owner(
        root,
        [key = std::string(decl.key), signal, fallback = decl.default_value(), previous] {
            T value = signal.get();
            const bool first = !previous->has_value();
            *previous = value;
            if (first) return;  // the starting value is never written
            kiv::reactive::untrack([&] {
                if (value == fallback) {
                    remove(key);
                } else {
                    after_write(key, write(key, value));
                }
            });
        },
        0);
    return signal;
}

}  // namespace typed

// Navigation state kept in the preference store under "kiv.nav." keys.
class NavStateStore {
public:
    virtual ~NavStateStore() = default;
    virtual std::optional<std::string> load(std::string_view key) = 0;
    virtual void save(std::string_view key, std::string_view state) = 0;
};

class PrefsNavStore final : public NavStateStore {
public:
    std::optional<std::string> load(std::string_view key) override;
    void save(std::string_view key, std::string_view state) override;
};

namespace preferences {
// Where the navigation-state store goes: the application core installs its
// `nav::install_state_store` here. Without one the store is kept in `nav_store()`.
using NavStoreInstaller = std::function<void(std::shared_ptr<NavStateStore>)>;
void set_nav_store_installer(NavStoreInstaller installer);
// Creates the preference-backed navigation-state store and installs it.
void install_nav_store();
std::shared_ptr<NavStateStore> nav_store();
}  // namespace preferences

}  // namespace kiv::prefs

#pragma once
// Effects: closures run once at creation and again, by the turn loop, whenever
// something they read has changed. Lower priority bytes run first (0: watch and bind
// effects, 1: change and structural effects); then outer owners before inner ones,
// then older effects before newer ones.
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <type_traits>

#include "kiv/reactive/keys.hpp"
#include "kiv/reactive/runtime.hpp"

namespace kiv::reactive {

class Effect {
public:
    using Body = std::shared_ptr<const std::function<void()>>;

    // Creates the effect node under the current owner and runs the body once.
    static Effect create(Body body, std::uint8_t priority,
                         std::source_location loc = std::source_location::current());

    template <class F>
        requires(std::invocable<F&> && !std::same_as<std::remove_cvref_t<F>, Body>)
    static Effect create(F body, std::uint8_t priority = 0,
                         std::source_location loc = std::source_location::current()) {
        return create(std::make_shared<const std::function<void()>>(std::move(body)), priority, loc);
    }

    // The same with `owner` as the current owner for the creation (restored afterwards,
    // also when creation fails).
    static Effect new_in_owner(OwnerKey owner, Body body, std::uint8_t priority,
                               std::source_location loc = std::source_location::current()) {
        return with_owner(owner, [&] { return create(std::move(body), priority, loc); });
    }

    template <class F>
        requires(std::invocable<F&> && !std::same_as<std::remove_cvref_t<F>, Body>)
    static Effect new_in_owner(OwnerKey owner, F body, std::uint8_t priority = 1,
                               std::source_location loc = std::source_location::current()) {
        return new_in_owner(owner, std::make_shared<const std::function<void()>>(std::move(body)), priority, loc);
    }

    NodeKey key() const noexcept { return key_; }
    bool operator==(const Effect& o) const noexcept { return key_ == o.key_; }

private:
    explicit Effect(NodeKey key) : key_(key) {}
    NodeKey key_;
};

}  // namespace kiv::reactive

#pragma once
// A piece property that is either fixed or computed by a shared closure. A computed
// source is read untracked when its piece is built and tracked by the effect that
// keeps the node in step with it.
#include <functional>
#include <memory>
#include <variant>

#include "kiv/reactive/runtime.hpp"

namespace kiv::pieces {

template <class T>
class Source {
public:
    using Closure = std::shared_ptr<const std::function<T()>>;

    Source(T value) : value_(std::move(value)) {}
    explicit Source(Closure closure) : value_(std::move(closure)) {}
    static Source computed(std::function<T()> f) {
        return Source(std::make_shared<const std::function<T()>>(std::move(f)));
    }

    bool is_computed() const noexcept { return std::holds_alternative<Closure>(value_); }
    // Tracked: an effect that reads a computed source follows what the closure reads.
    T get() const {
        if (auto* c = std::get_if<Closure>(&value_)) return (**c)();
        return std::get<T>(value_);
    }
    T get_untracked() const {
        return reactive::untrack([&] { return get(); });
    }

private:
    std::variant<T, Closure> value_;
};

// A fixed or computed flag (enabled states, menu and toolbar flags).
using LiveFlag = Source<bool>;

}  // namespace kiv::pieces

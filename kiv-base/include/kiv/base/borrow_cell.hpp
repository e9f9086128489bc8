#pragma once
// Per-thread state behind a single-thread borrow guard. A re-entrant `with` (the
// state used while it is already in use) panics with the owner's message instead of
// silently aliasing mutable state.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "kiv/base/panic.hpp"

namespace kiv {

template <class T>
class BorrowCell {
public:
    explicit BorrowCell(std::string reentry_message) : reentry_message_(std::move(reentry_message)) {}

    template <class... Args>
    BorrowCell(std::string reentry_message, std::in_place_t, Args&&... args)
        : reentry_message_(std::move(reentry_message)), value_(std::in_place, std::forward<Args>(args)...) {}

    BorrowCell(const BorrowCell&) = delete;
    BorrowCell& operator=(const BorrowCell&) = delete;

    bool borrowed() const noexcept { return borrowed_; }
    bool has_value() const noexcept { return value_.has_value(); }

    template <class... Args>
    T& emplace(Args&&... args) {
        if (borrowed_) kiv::panic(reentry_message_);
        return value_.emplace(std::forward<Args>(args)...);
    }

    // Takes the value out (for destruction outside the guard); the cell becomes empty.
    std::optional<T> take() {
        if (borrowed_) kiv::panic(reentry_message_);
        std::optional<T> out = std::move(value_);
        value_.reset();
        return out;
    }

    template <class F>
    decltype(auto) with(F&& f) {
        if (borrowed_) kiv::panic(reentry_message_);
        if (!value_) kiv::panic(reentry_message_ + " (state not present)");
        Guard g{borrowed_};
        return std::forward<F>(f)(*value_);
    }

private:
    struct Guard {
        bool& flag;
        explicit Guard(bool& f) : flag(f) { flag = true; }
        ~Guard() { flag = false; }
    };

    std::string reentry_message_;
    std::optional<T> value_;
    bool borrowed_ = false;
};

}  // namespace kiv

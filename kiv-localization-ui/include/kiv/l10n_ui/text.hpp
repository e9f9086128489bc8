#pragma once
// A text a piece shows: plain, or a shared closure producing it each time it is read
// (a read inside an effect subscribes to whatever the closure reads).
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace kiv::l10n_ui {

class Text {
public:
    using Source = std::shared_ptr<const std::function<std::string()>>;

    Text() = default;
    Text(std::string text) : value_(std::move(text)) {}  // NOLINT: implicit like a string
    Text(const char* text) : value_(std::string(text)) {}  // NOLINT
    explicit Text(Source source) : value_(std::move(source)) {}

    bool is_dynamic() const { return std::holds_alternative<Source>(value_); }

    // The current text; a closure's reads are tracked by the running effect.
    std::string get() const;
    // The current text without subscribing.
    std::string get_untracked() const;
    Text clone() const { return *this; }

private:
    std::variant<std::string, Source> value_;
};

}  // namespace kiv::l10n_ui

#pragma once
// Text: a plain string, or a computed one (a shared closure read with tracking, so
// an effect that reads it follows its changes). Copies of a computed text share the
// closure.
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace kiv::core {

class Text {
public:
    using Source = std::shared_ptr<const std::function<std::string()>>;

    Text() = default;
    Text(std::string plain) : value_(std::move(plain)) {}
    Text(const char* plain) : value_(std::string(plain)) {}
    explicit Text(Source computed) : value_(std::move(computed)) {}
    static Text computed(std::function<std::string()> f) {
        return Text(std::make_shared<const std::function<std::string()>>(std::move(f)));
    }

    bool is_computed() const noexcept { return std::holds_alternative<Source>(value_); }
    // The current text; reading a computed text subscribes the running effect.
    std::string get() const {
        if (auto* s = std::get_if<Source>(&value_)) return (*s) ? (**s)() : std::string{};
        return std::get<std::string>(value_);
    }

private:
    std::variant<std::string, Source> value_;
};

}  // namespace kiv::core

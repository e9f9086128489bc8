#pragma once
// Locale-independent number text. GTK calls setlocale, and the interface ships in
// locales with a decimal comma, so every number read from or written to a file, the
// environment, CSS, JSON or the wire goes through these helpers (std::to_chars /
// std::from_chars underneath), never strtod, printf("%g") or iostreams.
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kiv::base {

// Shortest text that reads back to the same value, without exponent: 1 -> "1",
// 0.1 -> "0.1", 1e20 -> "100000000000000000000", -0.0 -> "-0"; "NaN", "inf", "-inf".
std::string format_double(double value);
// Shortest round-trip text with an exponent where that is shorter (1e+20).
std::string format_double_general(double value);

struct ParseOptions {
    bool allow_plus = false;  // accept one leading '+'
};

// Whole-text parse; anything left over, empty text or a value out of range gives none.
// Accepts "inf", "infinity" and "nan" in any case.
std::optional<double> parse_double(std::string_view text, ParseOptions options = {});

template <std::integral I>
std::optional<I> parse_int(std::string_view text, ParseOptions options = {}, int base = 10) {
    if (options.allow_plus && !text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    I value{};
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

template <std::integral I>
std::string format_int(I value) {
    char buf[64];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    return std::string(buf, ptr);
}

// Float to integer without undefined behaviour: NaN -> 0, values beyond the type's
// range (infinities included) -> its limits, otherwise truncated toward zero.
template <std::integral I>
I saturating_cast(double value) noexcept {
    if (std::isnan(value)) return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
    // max() + 1 is a power of two, so it is exact as a double.
    constexpr double hi_excl = static_cast<double>(std::numeric_limits<I>::max() / 2 + 1) * 2.0;
    if (value <= lo) return std::numeric_limits<I>::min();
    if (value >= hi_excl) return std::numeric_limits<I>::max();
    return static_cast<I>(value);
}

}  // namespace kiv::base

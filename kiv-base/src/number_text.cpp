#include "kiv/base/number_text.hpp"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <locale.h>

namespace kiv::base {

namespace {

std::string non_finite(double value) {
    if (std::isnan(value)) return "NaN";
    return value < 0 ? "-inf" : "inf";
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::string format_double(double value) {
    if (!std::isfinite(value)) return non_finite(value);
    char buf[512];  // fixed notation of DBL_MAX needs 309 digits
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    (void)ec;
    return std::string(buf, ptr);
}

std::string format_double_general(double value) {
    if (!std::isfinite(value)) return non_finite(value);
    char buf[64];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    return std::string(buf, ptr);
}

std::optional<double> parse_double(std::string_view text, ParseOptions options) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        if (text.front() == '+' && !options.allow_plus) return std::nullopt;
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // from_chars would take a second sign; the sign was handled above.
    if (text.front() == '+' || text.front() == '-') return std::nullopt;
    if (iequals(text, "inf") || iequals(text, "infinity")) {
        double inf = std::numeric_limits<double>::infinity();
        return negative ? -inf : inf;
    }
    if (iequals(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
    double value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (ptr != text.data() + text.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity and underflow as zero (or a subnormal), as a
        // decimal reader should; the C locale's strtod knows which of the two it is.
        static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
        std::string copy(text);
        value = strtod_l(copy.c_str(), nullptr, c_locale);
    } else if (ec != std::errc{}) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

}  // namespace kiv::base

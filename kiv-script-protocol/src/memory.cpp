/*
 * Turns memory sizes written as text, such as "1.5GB" or "512MiB", into exact byte counts. The
 * number is read as a decimal and scaled by a case-insensitive decimal or binary unit. All
 * arithmetic is in 128-bit integers with overflow checks, so no floating-point rounding enters.
 * `Input::deserialize` accepts either a bare unsigned JSON integer or such a string.
 */
#include "kiv/script_protocol/memory.hpp"

#include <array>
#include <utility>

#include "kiv/json/read.hpp"
#include "kiv/script_protocol/text.hpp"

namespace kiv::script_protocol::memory {

namespace {

using u128 = unsigned __int128;

// An empty unit or "b" means bytes. Matching lowercases only ASCII letters, so "GiB" and "gib" are
// equal.
std::optional<std::uint64_t> unit_bytes(std::string_view unit) {
    static constexpr std::array<std::pair<std::string_view, std::uint64_t>, 14> units{{
        {"", 1},
        {"b", 1},
        {"k", 1000},
        {"kb", 1000},
        {"m", 1000000},
        {"mb", 1000000},
        {"g", 1000000000},
        {"gb", 1000000000},
        {"t", 1000000000000},
        {"tb", 1000000000000},
        {"kib", 1024},
        {"mib", 1048576},
        {"gib", 1073741824},
        {"tib", 1099511627776},
    }};
    std::string lower(unit);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& [name, bytes] : units)
        if (name == lower) return bytes;
    return std::nullopt;
}

bool mul_checked(u128 a, u128 b, u128& out) {
    // Dividing the maximum by a tests for overflow before multiplying. When a is zero the product
    // is zero and can never overflow.
    if (a != 0 && b > ~u128{0} / a) return false;
    out = a * b;
    return true;
}

bool add_checked(u128 a, u128 b, u128& out) {
    if (b > ~u128{0} - a) return false;
    out = a + b;
    return true;
}

bool digits_only(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// Example: "1.5 GB" splits into "1.5" and unit 1000000000. Then whole 1, fraction 5 and scale 10
// give total 15, which times the unit is 15000000000; divided by 10 that is 1500000000. Plain
// "1.5" has unit 1, so total 15 is not divisible by 10 and the value is refused.
std::optional<std::uint64_t> parse_size(std::string_view text) {
    text = trim_whitespace(text);
    std::size_t n = 0;
    while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
    std::string_view number = text.substr(0, n);
    auto bytes = unit_bytes(trim_whitespace(text.substr(n)));
    if (!bytes) return std::nullopt;
    std::string_view whole = number, fraction;
    bool has_point = false;
    if (auto dot = number.find('.'); dot != std::string_view::npos) {
        has_point = true;
        whole = number.substr(0, dot);
        fraction = number.substr(dot + 1);
    }
    // Forms like ".5" and "5." are rejected because each side of a point must have digits.
    if (whole.empty() || !digits_only(whole)) return std::nullopt;
    if (has_point && (fraction.empty() || !digits_only(fraction))) return std::nullopt;
    // 10^38 still fits in 128 bits but 10^39 does not, so longer fractions are refused before the
    // scale is built.
    if (fraction.size() > 38) return std::nullopt;
    u128 scale = 1;
    for (std::size_t i = 0; i < fraction.size(); ++i)
        if (!mul_checked(scale, 10, scale)) return std::nullopt;
    u128 w = 0;
    for (char c : whole)
        if (!mul_checked(w, 10, w) || !add_checked(w, static_cast<u128>(c - '0'), w)) return std::nullopt;
    u128 f = 0;
    for (char c : fraction)
        if (!mul_checked(f, 10, f) || !add_checked(f, static_cast<u128>(c - '0'), f)) return std::nullopt;
    u128 total;
    if (!mul_checked(w, scale, total) || !add_checked(total, f, total)) return std::nullopt;
    if (!mul_checked(total, *bytes, total)) return std::nullopt;
    // A fraction that does not land on a whole byte is rejected rather than rounded.
    if (total % scale != 0) return std::nullopt;
    u128 result = total / scale;
    // The 128-bit result can exceed 64 bits, for example "20000000000tb", and is refused here.
    if (result > UINT64_MAX) return std::nullopt;
    return static_cast<std::uint64_t>(result);
}

json::Result<Input> Input::deserialize(const json::Value& value) {
    // An unsigned JSON integer is taken as a byte count without a unit.
    if (value.kind == json::Kind::UInt) return Input{value.uint};
    if (value.kind == json::Kind::String) {
        if (auto bytes = parse_size(value.text)) return Input{*bytes};
        return std::unexpected(json::Error{
            "memory size must be a non-negative whole byte count within u64, e.g. 500MB, 1G, or 512MiB", std::nullopt});
    }
    return std::unexpected(json::Error{"data did not match any variant of untagged enum Input", std::nullopt});
}

}  // namespace kiv::script_protocol::memory

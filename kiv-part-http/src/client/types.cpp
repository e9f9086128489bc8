/*
 * Small helpers for the HTTP client types: a saturating Duration-to-milliseconds conversion,
 * method names looked up by enum index, ASCII case-insensitive comparison (used for header
 * lookup), and text forms of HttpError and its kinds.
 */
#include <array>
#include <limits>

#include <fmt/core.h>

#include "kiv/http/types.hpp"

namespace kiv::http {

namespace {
// Indexed by the numeric value of Method, so this order has to match the enum's order; method_name
// checks the index against these 15 entries.
constexpr std::array<std::string_view, 15> method_names = {
    "GET",      "POST",  "PUT",  "DELETE", "PATCH", "HEAD",   "OPTIONS", "PROPFIND",
    "PROPPATCH", "MKCOL", "COPY", "MOVE",   "LOCK",  "UNLOCK", "REPORT",
};

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

// Whole milliseconds of nanos are added to secs*1000, and the sum is clamped to the int64 maximum
// instead of overflowing. For secs=2 and nanos=1'500'000 the result is 2001; the sub-millisecond
// rest is dropped.
std::int64_t Duration::millis_saturating() const noexcept {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t extra = nanos / 1'000'000;
    // The check is rearranged so that it cannot overflow itself: secs*1000+extra <= max holds
    // exactly when secs <= (max-extra)/1000.
    if (secs > (max - extra) / 1000) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(secs * 1000 + extra);
}

std::string_view method_name(Method method) noexcept {
    const auto i = static_cast<std::size_t>(method);
    // A value outside the table gives an empty view rather than a read past the end.
    return i < method_names.size() ? method_names[i] : std::string_view{};
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The first header whose name matches ignoring ASCII case wins. The view points into this
// response's stored value and is valid only while the response lives.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (ascii_iequals(n, name)) return std::string_view(v);
    return std::nullopt;
}

std::string_view to_string(HttpError::Kind kind) noexcept {
    switch (kind) {
        case HttpError::Kind::BadUrl: return "BadUrl";
        case HttpError::Kind::Timeout: return "Timeout";
        case HttpError::Kind::Resolve: return "Resolve";
        case HttpError::Kind::Connect: return "Connect";
        case HttpError::Kind::Tls: return "Tls";
        case HttpError::Kind::Other: return "Other";
        case HttpError::Kind::Cancelled: return "Cancelled";
        case HttpError::Kind::Unsupported: return "Unsupported";
        case HttpError::Kind::TooManyRedirects: return "TooManyRedirects";
        case HttpError::Kind::Status: return "Status";
        case HttpError::Kind::TooLarge: return "TooLarge";
    }
    return "Other";
}

// Only BadUrl, Tls and Other carry the text; Status and TooLarge format the number instead.
std::string to_string(const HttpError& error) {
    switch (error.kind) {
        case HttpError::Kind::BadUrl: return "bad url: " + error.text;
        case HttpError::Kind::Timeout: return "request timed out";
        case HttpError::Kind::Resolve: return "host name resolution failed";
        case HttpError::Kind::Connect: return "connection failed";
        case HttpError::Kind::Tls: return "TLS failure: " + error.text;
        case HttpError::Kind::Other: return error.text;
        case HttpError::Kind::Cancelled: return "request cancelled";
        case HttpError::Kind::Unsupported: return "not supported on this platform";
        case HttpError::Kind::TooManyRedirects: return "too many redirects";
        case HttpError::Kind::Status: return fmt::format("unexpected status {}", error.number);
        case HttpError::Kind::TooLarge: return fmt::format("response exceeds {} bytes", error.number);
    }
    return error.text;
}

}  // namespace kiv::http

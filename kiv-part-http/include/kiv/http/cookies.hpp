#pragma once
// The cookie jar of a client: cookies set by servers (RFC 6265, non-browser rules)
// and sent back on later requests. A jar may be bound to a file, to which its
// persistent cookies are written after every change.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::http {

// A point in time as seconds and nanoseconds since 1970-01-01 UTC.
struct CookieTime {
    std::int64_t secs = 0;
    std::uint32_t nanos = 0;

    static CookieTime now();
    auto operator<=>(const CookieTime&) const = default;
};

// An HTTP date (IMF-fixdate, RFC 850 or asctime form), or none.
std::optional<CookieTime> parse_http_date(std::string_view text);

struct Cookie {
    std::string name;
    std::string value;
    std::string domain;  // lower case
    std::string path;
    std::optional<CookieTime> expiry;  // absent: lives as long as the jar
    bool secure = false;
    bool http_only = false;
    bool host_only = true;
    std::uint64_t creation = 0;

    bool operator==(const Cookie&) const = default;
};

// The cookie a Set-Cookie value sets for a response from `url` at `now`, or none when
// the value is malformed, too large, or not allowed for that URL. Its creation number
// is left 0.
std::optional<Cookie> parse_set_cookie(std::string_view value, std::string_view url, CookieTime now);

// True when the Public Suffix List names `domain` (lower case, no leading dot) as a
// public suffix, private suffixes included; a name unknown to the list counts as one
// when it is a single label.
bool is_public_suffix(std::string_view domain);

class CookieJar {
public:
    // Bounds a server cannot push the jar beyond.
    static constexpr std::size_t max_cookie_bytes = 4096;  // name, value and attributes
    static constexpr std::size_t max_per_domain = 50;
    static constexpr std::size_t max_total = 3000;

    // An in-memory jar.
    CookieJar() = default;
    // A jar bound to `file`: its persistent cookies are read from it now (a missing or
    // unreadable file gives an empty jar) and written to it after every change.
    explicit CookieJar(std::filesystem::path file);
    virtual ~CookieJar() = default;
    CookieJar(const CookieJar&) = delete;
    CookieJar& operator=(const CookieJar&) = delete;

    // The Cookie header value for a request to `url`, or none when no cookie applies.
    virtual std::optional<std::string> header_for(std::string_view url);
    // Stores the Set-Cookie values of one response head answered at `url`; true when
    // at least one value produced a cookie (stored or discarded as expired).
    virtual bool store(const std::vector<std::string>& set_cookie_values, std::string_view url);
    // Writes the persistent cookies to the jar's file, when it has one (mode 0600:
    // cookies are session secrets). Failures leave the jar in memory as it is.
    virtual void write_file();

    // The same operations at a given time.
    std::optional<std::string> header_for_at(std::string_view url, CookieTime now);
    bool store_at(const std::vector<std::string>& set_cookie_values, std::string_view url, CookieTime now);

    // The stored cookies in insertion order.
    std::vector<Cookie> cookies() const;
    const std::optional<std::filesystem::path>& file() const { return file_; }

private:
    void enforce_limits_locked();
    std::optional<std::filesystem::path> file_;
    mutable std::mutex mutex_;
    std::vector<Cookie> cookies_;
    std::uint64_t next_sequence_ = 0;  // guarded by mutex_
};

}  // namespace kiv::http

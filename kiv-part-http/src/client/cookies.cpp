/*
 * Parses Set-Cookie header values and HTTP dates, keeps the cookies in a jar, and builds Cookie
 * request headers from that jar. store_at parses each value with parse_set_cookie, replaces any
 * stored cookie with the same name, domain and path, and trims the jar to its limits.
 * header_for_at selects the cookies whose domain, path and secure flag match a URL and orders
 * them. A locked vector that stays sorted by creation number is shared by every jar method. The
 * constructor loads a tab-separated file, and write_file rewrites that file after each store that
 * produced a cookie.
 */
#include "kiv/http/cookies.hpp"

#include <fcntl.h>
#include <glib.h>
#include <libpsl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>

#include "kiv/base/number_text.hpp"

namespace kiv::http {

namespace {

// Only spaces and tabs are stripped; an all-blank input gives an empty view.
std::string_view trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(g_ascii_tolower(c));
    return out;
}

struct UrlParts {
    std::string scheme;
    std::string host;  // ASCII, lower case; IPv6 without brackets
    std::string path;
};

// Returns the lower-cased scheme, the host in ASCII form and the raw path, or nullopt when GLib
// cannot parse the text.
std::optional<UrlParts> url_parts(std::string_view text) {
    std::string owned(text);
    // An embedded NUL would silently cut the C string short, so such input is rejected outright.
    if (owned.find('\0') != std::string::npos) return std::nullopt;
    GUri* uri = g_uri_parse(owned.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE),
                            nullptr);
    if (!uri) return std::nullopt;
    UrlParts out;
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    out.scheme = scheme ? lower(scheme) : std::string();
    if (host && *host) {
        char* unescaped = g_uri_unescape_string(host, nullptr);
        if (unescaped) {
            // IP literals are only lower-cased; other names go through IDNA conversion, and if
            // that fails the host stays empty, which callers treat as unusable.
            if (g_hostname_is_ip_address(unescaped)) {
                out.host = lower(unescaped);
            } else if (char* ascii = g_hostname_to_ascii(unescaped)) {
                out.host = lower(ascii);
                g_free(ascii);
            }
            g_free(unescaped);
        }
    }
    const char* path = g_uri_get_path(uri);
    out.path = path ? path : "";
    g_uri_unref(uri);
    return out;
}

bool is_ip(const std::string& host) { return g_hostname_is_ip_address(host.c_str()); }

bool secure_scheme(std::string_view scheme) { return scheme == "https" || scheme == "wss"; }

// Drops the last segment, e.g. "/a/b/c" gives "/a/b"; "/a", "" and paths with no slash all give
// "/".
std::string default_path(std::string_view path) {
    const auto last = path.rfind('/');
    if (last == std::string_view::npos || last == 0) return "/";
    return std::string(path.substr(0, last));
}

// Max-Age: an optional sign and one or more digits, within 64 bits.
std::optional<std::int64_t> parse_max_age(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying so the accumulated value never wraps, e.g. twenty nines are
        // rejected here.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative && value > max) return std::nullopt;
    if (negative && value > max + 1) return std::nullopt;
    // The magnitude 9223372036854775808 exists only as a negative number, so it maps straight to
    // the minimum instead of being negated.
    if (negative) return value == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
    return static_cast<std::int64_t>(value);
}

// ---- HTTP dates ---------------------------------------------------------------------

constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> short_days = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> long_days = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};

std::optional<unsigned> month_of(std::string_view m) {
    for (std::size_t i = 0; i < months.size(); ++i)
        if (m == months[i]) return static_cast<unsigned>(i + 1);
    return std::nullopt;
}

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& names) {
    return std::find(names.begin(), names.end(), s) != names.end();
}

// Inputs are at most four digits wherever this is called, so the unsigned accumulator cannot
// overflow.
std::optional<unsigned> digits(std::string_view s, std::size_t min, std::size_t max) {
    if (s.size() < min || s.size() > max) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
}

// "HH:MM:SS"
std::optional<std::array<unsigned, 3>> time_of(std::string_view s) {
    if (s.size() != 8 || s[2] != ':' || s[5] != ':') return std::nullopt;
    auto h = digits(s.substr(0, 2), 2, 2), m = digits(s.substr(3, 2), 2, 2), sec = digits(s.substr(6, 2), 2, 2);
    // A seconds value of 60 is accepted and simply adds a full minute in make_time.
    if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
    return std::array<unsigned, 3>{*h, *m, *sec};
}

std::optional<CookieTime> make_time(int year, unsigned month, unsigned day, const std::array<unsigned, 3>& t) {
    using namespace std::chrono;
    const year_month_day ymd{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
    // ok() rejects dates such as Feb 30, so every parser below refuses impossible days.
    if (!ymd.ok()) return std::nullopt;
    const auto days = sys_days(ymd).time_since_epoch().count();
    // Seconds since the Unix epoch with zero nanoseconds, e.g. 1994-11-06 08:49:37 is 9075 days,
    // giving 784111777.
    return CookieTime{static_cast<std::int64_t>(days) * 86400 + t[0] * 3600 + t[1] * 60 + t[2], 0};
}

// Splits on runs of spaces, so the padded day in "Nov  6" becomes a single token.
std::vector<std::string_view> split_blanks(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < s.size() && s[i] != ' ') ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

}  // namespace

CookieTime CookieTime::now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A clock set before the epoch yields a default-constructed time rather than a negative one.
    if (ns < 0) return {};
    return {ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

std::optional<CookieTime> parse_http_date(std::string_view text) {
    const auto t = split_blanks(trim(text));
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (t.size() == 6 && t[0].size() == 4 && t[0].back() == ',' && one_of(t[0].substr(0, 3), short_days) &&
        t[5] == "GMT") {
        // This format needs a two-digit day and a four-digit year; the weekday is checked only by
        // name and not against the date.
        auto day = digits(t[1], 2, 2);
        auto month = month_of(t[2]);
        auto year = digits(t[3], 4, 4);
        auto time = time_of(t[4]);
        if (day && month && year && time) return make_time(static_cast<int>(*year), *month, *day, *time);
        return std::nullopt;
    }
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    if (t.size() == 4 && t[0].size() > 1 && t[0].back() == ',' && one_of(t[0].substr(0, t[0].size() - 1), long_days) &&
        t[3] == "GMT" && t[1].size() == 9 && t[1][2] == '-' && t[1][6] == '-') {
        auto day = digits(t[1].substr(0, 2), 2, 2);
        auto month = month_of(t[1].substr(3, 3));
        auto yy = digits(t[1].substr(7, 2), 2, 2);
        auto time = time_of(t[2]);
        if (!day || !month || !yy || !time) return std::nullopt;
        // Two-digit years pivot at 70: "94" gives 1994 and "05" gives 2005.
        const int year = *yy < 70 ? 2000 + static_cast<int>(*yy) : 1900 + static_cast<int>(*yy);
        return make_time(year, *month, *day, *time);
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (t.size() == 5 && one_of(t[0], short_days)) {
        auto month = month_of(t[1]);
        auto day = digits(t[2], 1, 2);
        auto time = time_of(t[3]);
        auto year = digits(t[4], 4, 4);
        if (month && day && time && year) return make_time(static_cast<int>(*year), *month, *day, *time);
    }
    return std::nullopt;
}

bool is_public_suffix(std::string_view domain) {
    // The suffix list is loaded once, on first use; the newest list psl_latest finds is preferred,
    // with the built-in list as fallback.
    static const psl_ctx_t* psl = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest ? latest : psl_builtin();
    }();
    const std::string d(domain);
    // An empty domain counts as a suffix, so it can never be claimed by a Domain attribute.
    if (d.empty()) return true;
    // With no list at all, any single-label name is treated as a suffix.
    if (!psl) return d.find('.') == std::string::npos;
    return psl_is_public_suffix2(psl, d.c_str(), PSL_TYPE_ANY) != 0;
}

std::optional<Cookie> parse_set_cookie(std::string_view value, std::string_view url, CookieTime now) {
    // A server may not make one cookie larger than the jar allows.
    if (value.size() > CookieJar::max_cookie_bytes) return std::nullopt;
    // Only text before the first semicolon is the name=value pair; a pair with no '=' rejects the
    // whole header.
    const auto semicolon = value.find(';');
    const std::string_view pair = value.substr(0, semicolon);
    const std::string_view attributes = semicolon == std::string_view::npos ? std::string_view{} : value.substr(semicolon + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    Cookie c;
    c.name = std::string(trim(pair.substr(0, eq)));
    c.value = std::string(trim(pair.substr(eq + 1)));
    const auto parts = url_parts(url);
    if (c.name.empty() || !parts || parts->host.empty()) return std::nullopt;
    // Defaults: a host-only cookie for the request host, with the directory of the request path as
    // its path.
    c.domain = parts->host;
    c.host_only = true;
    c.path = default_path(parts->path);

    std::optional<std::string> domain_candidate;
    // The outer optional records that the attribute appeared; the inner one is empty when its
    // value failed to parse.
    std::optional<std::optional<CookieTime>> expires;         // outer: attribute seen
    std::optional<std::optional<std::int64_t>> max_age;       // outer: attribute seen
    std::string_view rest = attributes;
    while (true) {
        const auto next = rest.find(';');
        const std::string_view item = rest.substr(0, next);
        const auto peq = item.find('=');
        // Attribute names match case-insensitively, unknown attributes are ignored, and later
        // duplicates overwrite earlier ones.
        const std::string name = lower(trim(item.substr(0, peq)));
        const std::string_view val = peq == std::string_view::npos ? std::string_view{} : trim(item.substr(peq + 1));
        if (name == "path") {
            if (!val.empty() && val.front() == '/') c.path = std::string(val);
        } else if (name == "domain") {
            std::string_view d = val;
            while (!d.empty() && d.front() == '.') d.remove_prefix(1);
            if (!d.empty()) domain_candidate = lower(d);
        } else if (name == "expires") {
            auto date = parse_http_date(val);
            // Retrying with dashes turned into spaces lets "Sun, 06-Nov-1994 08:49:37 GMT" match
            // the IMF-fixdate form.
            if (!date) {
                std::string dashless(val);
                std::replace(dashless.begin(), dashless.end(), '-', ' ');
                date = parse_http_date(dashless);
            }
            // An unparsable Expires still counts as seen and leaves the cookie without an expiry.
            expires = date;
        } else if (name == "max-age") {
            max_age = parse_max_age(val);
        } else if (name == "secure") {
            c.secure = true;
        } else if (name == "httponly") {
            c.http_only = true;
        }
        if (next == std::string_view::npos) break;
        rest.remove_prefix(next + 1);
    }

    // A Domain equal to the host is always allowed; any other must not be a public suffix, the
    // host must not be an IP, and the host must end with "." plus it.
    if (domain_candidate && *domain_candidate != parts->host) {
        const std::string& host = parts->host;
        const std::string& cand = *domain_candidate;
        if (is_public_suffix(cand) || is_ip(host)) return std::nullopt;
        // E.g. host "a.example.com" (13 chars) and domain "example.com" (11 chars): the host is
        // longer, ends with the domain, and host[1] is '.', so it passes.
        if (host.size() <= cand.size() + 1 || !host.ends_with(cand) || host[host.size() - cand.size() - 1] != '.')
            return std::nullopt;
    }
    if (domain_candidate) {
        c.domain = *domain_candidate;
        c.host_only = false;
    }

    // A valid Max-Age takes precedence over Expires; an invalid one falls through to Expires.
    if (max_age && *max_age) {
        const std::int64_t seconds = **max_age;
        if (seconds <= 0) {
            // Zero or negative Max-Age gives an expiry at the epoch, which store_at treats as
            // already past, deleting any matching cookie.
            c.expiry = CookieTime{0, 0};
        } else if (now.secs <= std::numeric_limits<std::int64_t>::max() - seconds) {
            c.expiry = CookieTime{now.secs + seconds, now.nanos};
        }
    } else if (expires) {
        c.expiry = *expires;
    }
    // A Secure cookie is accepted only from an https or wss URL.
    if (c.secure && !secure_scheme(parts->scheme)) return std::nullopt;
    return c;
}

// ---- the jar ------------------------------------------------------------------------

CookieJar::CookieJar(std::filesystem::path file) : file_(std::move(file)) {
    // A missing or unreadable file just leaves the jar empty.
    std::ifstream in(*file_, std::ios::binary);
    if (!in) return;
    const CookieTime now = CookieTime::now();
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string_view> f;
        std::string_view rest = line;
        for (std::size_t tab; (tab = rest.find('\t')) != std::string_view::npos;) {
            f.push_back(rest.substr(0, tab));
            rest.remove_prefix(tab + 1);
        }
        f.push_back(rest);
        // Each line needs exactly six tab-separated fields: name, value, domain, path, expiry
        // seconds, and flag letters.
        if (f.size() != 6 || f[0].empty()) continue;
        auto secs = kiv::base::parse_int<std::int64_t>(f[4]);
        if (!secs || *secs < 0) continue;
        Cookie c;
        c.name = std::string(f[0]);
        c.value = std::string(f[1]);
        c.domain = lower(f[2]);
        c.path = std::string(f[3]);
        c.expiry = CookieTime{*secs, 0};
        // The flag field is searched for letters, so their order does not matter: s is secure, h
        // is http-only, o is host-only.
        c.secure = f[5].find('s') != std::string_view::npos;
        c.http_only = f[5].find('h') != std::string_view::npos;
        c.host_only = f[5].find('o') != std::string_view::npos;
        // Cookies already expired at load time are skipped.
        if (!(*c.expiry > now)) continue;
        // A later line replaces an earlier one with the same name, domain and path; creation
        // numbers rise with line order, keeping the list sorted.
        std::erase_if(cookies_, [&](const Cookie& o) { return o.name == c.name && o.domain == c.domain && o.path == c.path; });
        c.creation = next_sequence_++;
        cookies_.push_back(std::move(c));
    }
    enforce_limits_locked();
}

std::optional<std::string> CookieJar::header_for(std::string_view url) { return header_for_at(url, CookieTime::now()); }

bool CookieJar::store(const std::vector<std::string>& values, std::string_view url) {
    return store_at(values, url, CookieTime::now());
}

std::optional<std::string> CookieJar::header_for_at(std::string_view url, CookieTime now) {
    const auto parts = url_parts(url);
    // A URL with no usable host never gets cookies.
    if (!parts || parts->host.empty()) return std::nullopt;
    const bool secure = secure_scheme(parts->scheme);
    const std::string& host = parts->host;
    const bool host_is_ip = is_ip(host);
    const std::string path = parts->path.empty() ? "/" : parts->path;
    std::vector<Cookie> selected;
    {
        std::lock_guard lock(mutex_);
        for (const Cookie& c : cookies_) {
            // Cookies without an expiry never expire here.
            if (c.expiry && !(*c.expiry > now)) continue;
            if (c.secure && !secure) continue;
            if (c.host_only) {
                if (host != c.domain) continue;
            } else if (host != c.domain) {
                if (host_is_ip || host.size() <= c.domain.size() || !host.ends_with(c.domain) ||
                    host[host.size() - c.domain.size() - 1] != '.')
                    continue;
            }
            // E.g. cookie path "/docs" matches "/docs" and "/docs/a" but not "/docsx"; a cookie
            // path ending in '/' matches anything under it.
            const bool path_match = path == c.path || (path.starts_with(c.path) &&
                                                        (c.path.ends_with('/') || path[c.path.size()] == '/'));
            if (!path_match) continue;
            // Matches are copied so that sorting and joining run after the lock is released.
            selected.push_back(c);
        }
    }
    if (selected.empty()) return std::nullopt;
    // Longer paths come first, and among equal lengths older cookies come first.
    std::stable_sort(selected.begin(), selected.end(), [](const Cookie& a, const Cookie& b) {
        if (a.path.size() != b.path.size()) return a.path.size() > b.path.size();
        return a.creation < b.creation;
    });
    std::string out;
    for (const Cookie& c : selected) {
        if (!out.empty()) out += "; ";
        out += c.name;
        out += '=';
        out += c.value;
    }
    return out;
}

bool CookieJar::store_at(const std::vector<std::string>& values, std::string_view url, CookieTime now) {
    // Becomes true when any value parses, even if the resulting cookie was expired and only
    // deleted an old one.
    bool produced = false;
    {
        std::lock_guard lock(mutex_);
        for (const std::string& value : values) {
            auto cookie = parse_set_cookie(value, url, now);
            if (!cookie) continue;
            produced = true;
            auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& o) {
                return o.name == cookie->name && o.domain == cookie->domain && o.path == cookie->path;
            });
            if (same != cookies_.end()) {
                // A replacement keeps the old creation number, so it keeps its position in
                // ordering and limit trimming.
                cookie->creation = same->creation;
                cookies_.erase(same);
            } else {
                cookie->creation = next_sequence_++;
            }
            // An already-expired cookie is not inserted; together with the erase above, this is
            // how a server deletes a cookie.
            if (cookie->expiry && !(*cookie->expiry > now)) continue;
            // Keep the replaced cookie's place among equals: insertion order follows
            // the creation number, which the replacement inherits.
            auto at = std::upper_bound(cookies_.begin(), cookies_.end(), cookie->creation,
                                       [](std::uint64_t n, const Cookie& o) { return n < o.creation; });
            cookies_.insert(at, std::move(*cookie));
        }
        // Also drops stored cookies that expired since the last call.
        std::erase_if(cookies_, [&](const Cookie& c) { return c.expiry && !(*c.expiry > now); });
        enforce_limits_locked();
    }
    // Called after the lock scope ends because write_file takes mutex_ itself.
    if (produced) write_file();
    return produced;
}

// The caller must hold mutex_ or have sole access to the jar, as the constructor does.
void CookieJar::enforce_limits_locked() {
    // The list is ordered by creation, so the first cookies found are the oldest.
    std::vector<std::pair<std::string, std::size_t>> counts;
    // Domains are counted in a small vector with a linear search; the reference stays valid for
    // each single use.
    auto count_of = [&](const std::string& domain) -> std::size_t& {
        for (auto& [d, n] : counts)
            if (d == domain) return n;
        return counts.emplace_back(domain, 0).second;
    };
    for (const Cookie& c : cookies_) count_of(c.domain) += 1;
    // Walking from the front removes the oldest cookies of a domain until its count reaches
    // max_per_domain.
    for (auto it = cookies_.begin(); it != cookies_.end();) {
        std::size_t& n = count_of(it->domain);
        if (n > max_per_domain) {
            n -= 1;
            it = cookies_.erase(it);
        } else {
            ++it;
        }
    }
    // If the total is still too high, the oldest cookies overall are dropped.
    if (cookies_.size() > max_total) cookies_.erase(cookies_.begin(), cookies_.begin() + (cookies_.size() - max_total));
}

std::vector<Cookie> CookieJar::cookies() const {
    std::lock_guard lock(mutex_);
    return cookies_;
}

// Only cookies with an expiry are written; session cookies live only in memory, and with no file
// configured nothing is saved.
void CookieJar::write_file() {
    if (!file_) return;
    std::string text;
    {
        std::lock_guard lock(mutex_);
        for (const Cookie& c : cookies_) {
            if (!c.expiry || c.expiry->secs < 0) continue;
            auto clean = [](const std::string& s) { return s.find_first_of("\t\n\r") == std::string::npos; };
            // A tab or line break in any field would break the line format on reload, so such
            // cookies are not saved.
            if (!clean(c.name) || !clean(c.value) || !clean(c.domain) || !clean(c.path)) continue;
            text += c.name + '\t' + c.value + '\t' + c.domain + '\t' + c.path + '\t' +
                    kiv::base::format_int(c.expiry->secs) + '\t';
            if (c.secure) text += 's';
            if (c.http_only) text += 'h';
            if (c.host_only) text += 'o';
            text += '\n';
        }
    }
    std::error_code ec;
    if (file_->has_parent_path()) std::filesystem::create_directories(file_->parent_path(), ec);
    std::filesystem::path partial = *file_;
    // The text goes to a sibling ".partial" file first; renaming over the real file means a reader
    // sees either the old or the new contents in full.
    partial.replace_extension("partial");
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // An older partial file may have been created with wider permissions.
    ::fchmod(fd, 0600);
    bool ok = true;
    // Short writes continue from where they stopped, and EINTR retries the call.
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    // The data must reach disk before the rename; any failure removes the partial file and leaves
    // the old file unchanged.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(partial.c_str(), file_->c_str()) != 0) ::unlink(partial.c_str());
}

}  // namespace kiv::http

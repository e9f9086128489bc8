/*
 * Builds and reads the text of HTTP authentication. It splits WWW-Authenticate and
 * Proxy-Authenticate values into challenges with lowercased parameter names, picks one by scheme
 * priority, derives an origin key for caching credentials, and formats Basic and Digest
 * Authorization values. Parsing runs parse_challenges, then parse_challenge_value, then
 * parse_param, and digest_authorization reads the result back through Challenge::param, so
 * parameter names must be looked up in lowercase. Every value written into a Digest header first
 * passes quote_param or plain_token; if one fails, the whole header is absent rather than
 * malformed.
 */
#include "kiv/http/auth.hpp"

#include <glib.h>
#include <sys/random.h>

#include <cerrno>

#include <fmt/core.h>

namespace kiv::http {

namespace {

// Strips spaces, tabs, CR and LF from both ends. An all-blank input returns an empty view before e
// - b + 1 could be computed from npos.
std::string_view trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Lowercases ASCII only, through GLib, so bytes above 127 pass through unchanged whatever the
// locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(g_ascii_tolower(c));
    return out;
}

// Splits one name=value item: the name is trimmed and lowercased, and a quoted value loses its
// quotes and backslash escapes, so realm="a\"b" gives a"b. Text with no '=' or with an empty name
// is stored whole under the name token68.
std::pair<std::string, std::string> parse_param(std::string_view text) {
    const auto eq = text.find('=');
    if (eq != std::string_view::npos && !trim(text.substr(0, eq)).empty()) {
        std::string name = lower(trim(text.substr(0, eq)));
        std::string_view value = trim(text.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
            std::string unquoted;
            for (std::size_t i = 0; i < value.size(); ++i) {
                // A backslash makes the next character literal; a backslash that is the last
                // character inside the quotes is dropped.
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                else if (value[i] == '\\') continue;
                unquoted += value[i];
            }
            return {std::move(name), std::move(unquoted)};
        }
        return {std::move(name), std::string(value)};
    }
    return {"token68", std::string(text)};
}

// Matches the five known schemes case-insensitively; any other scheme keeps its original spelling
// in the Other kind.
AuthScheme scheme_of(std::string_view token) {
    const std::string l = lower(token);
    if (l == "basic") return {AuthScheme::Kind::Basic, {}};
    if (l == "bearer") return {AuthScheme::Kind::Bearer, {}};
    if (l == "digest") return {AuthScheme::Kind::Digest, {}};
    if (l == "ntlm") return {AuthScheme::Kind::Ntlm, {}};
    if (l == "negotiate") return {AuthScheme::Kind::Negotiate, {}};
    return {AuthScheme::Kind::Other, std::string(token)};
}

// A value placed between double quotes: quote and backslash escaped. CR, LF and NUL
// would end the header line, so such values are refused.
std::optional<std::string> quote_param(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') return std::nullopt;
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Accepts only non-empty runs of ASCII letters, digits, '-', '_' and '.', the only characters
// allowed for the Digest algorithm name, which is written unquoted.
bool plain_token(std::string_view value) {
    if (value.empty()) return false;
    for (char c : value)
        if (!(g_ascii_isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
    return true;
}

// Produces sixteen lowercase hex digits from eight getrandom bytes. A call interrupted by a signal
// is retried, and short reads continue filling the buffer until eight bytes are in or a call
// returns nothing or fails.
std::string random_cnonce() {
    std::uint8_t bytes[8] = {};
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

}  // namespace

// Ranks schemes for choose_challenge: Digest 3, Basic 2, Bearer 1, everything else 0.
int AuthScheme::priority() const noexcept {
    switch (kind) {
        case Kind::Digest: return 3;
        case Kind::Basic: return 2;
        case Kind::Bearer: return 1;
        default: return 0;
    }
}

// Returns the first parameter with exactly this name, compared case-sensitively. parse_param
// lowercases names, so callers must pass lowercase names.
std::optional<std::string_view> Challenge::param(std::string_view name) const {
    for (const auto& [n, v] : params)
        if (n == name) return std::string_view(v);
    return std::nullopt;
}

// Splits the value on commas outside double quotes (inside quotes a backslash skips the next
// character), then reads each piece. A piece whose first word contains '=' is another parameter of
// the last challenge; any other piece starts a new challenge, and the rest of its text is that
// challenge's first parameter. Digest realm="a, b", nonce="n", Basic realm="x" yields
// Digest{realm, nonce} and Basic{realm}. Results are appended to out, so several header lines
// collect into one list.
void parse_challenge_value(std::string_view value, std::vector<Challenge>& out) {
    std::vector<std::string_view> items;
    bool inside = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (inside && c == '\\') {
            ++i;
        } else if (c == '"') {
            inside = !inside;
        } else if (c == ',' && !inside) {
            items.push_back(value.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start <= value.size()) items.push_back(value.substr(std::min(start, value.size())));
    for (std::string_view item : items) {
        item = trim(item);
        if (item.empty()) continue;
        const auto ws = item.find_first_of(" \t");
        const std::string_view token = item.substr(0, ws);
        if (token.find('=') != std::string_view::npos) {
            // A parameter that comes before any scheme has no challenge to join and is dropped.
            if (!out.empty()) out.back().params.push_back(parse_param(item));
            continue;
        }
        Challenge c;
        c.scheme = scheme_of(token);
        if (ws != std::string_view::npos) {
            const std::string_view rest = trim(item.substr(ws));
            if (!rest.empty()) c.params.push_back(parse_param(rest));
        }
        out.push_back(std::move(c));
    }
}

// Gathers challenges from every header of the chosen name, matched case-insensitively, in header
// order.
std::vector<Challenge> parse_challenges(const Headers& headers, bool proxy) {
    std::vector<Challenge> out;
    const std::string_view name = proxy ? "proxy-authenticate" : "www-authenticate";
    for (const auto& [n, v] : headers)
        if (ascii_iequals(n, name)) parse_challenge_value(v, out);
    return out;
}

// Keeps the highest priority, and because the test is >= the later challenge wins a tie. When the
// transport handles auth itself, only Bearer and unknown schemes are left for the client, so
// [Digest, Bearer] gives Bearer. Otherwise [Basic, Digest, Basic] gives Digest.
std::optional<Challenge> choose_challenge(const std::vector<Challenge>& challenges, bool transport_handles_auth) {
    std::optional<Challenge> best;
    for (const Challenge& c : challenges) {
        if (transport_handles_auth && c.scheme.kind != AuthScheme::Kind::Bearer &&
            c.scheme.kind != AuthScheme::Kind::Other)
            continue;
        if (!best || c.scheme.priority() >= best->scheme.priority()) best = c;
    }
    return best;
}

std::optional<std::string> origin_key(std::string_view url) {
    std::string owned(url);
    // An embedded NUL would cut the string short at c_str(), so such a URL is refused rather than
    // parsed in part.
    if (owned.find('\0') != std::string::npos) return std::nullopt;
    GUri* uri = g_uri_parse(owned.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE),
                            nullptr);
    if (!uri) return std::nullopt;
    const std::string scheme = g_uri_get_scheme(uri) ? lower(g_uri_get_scheme(uri)) : "";
    const char* host = g_uri_get_host(uri);
    std::optional<std::string> out;
    if (host && *host) {
        std::string h = lower(host);
        if (h.find(':') != std::string::npos) h = "[" + h + "]";
        const int port = g_uri_get_port(uri);
        // Any other scheme gets -1, so every explicit positive port is kept.
        const int def = (scheme == "http" || scheme == "ws") ? 80 : (scheme == "https" || scheme == "wss") ? 443 : -1;
        out = scheme + "://" + h;
        if (port > 0 && port != def) *out += ":" + std::to_string(port);
    }
    g_uri_unref(uri);
    return out;
}

namespace base64 {
// Standard base64 with '=' padding: each three bytes become four characters and a one- or two-byte
// tail is padded, so "Ma" encodes as TWE= and "M" as TQ==.
std::string encode_standard(std::span<const std::uint8_t> bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = bytes[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}
}  // namespace base64

// Hashes text with the named Digest algorithm, matched case-insensitively. Only MD5 and SHA-256
// are known; any other name gives nothing.
std::optional<std::string> digest_algorithm(std::string_view name, std::string_view text) {
    const std::string upper = [&] {
        std::string u(name);
        for (char& c : u) c = static_cast<char>(g_ascii_toupper(c));
        return u;
    }();
    GChecksumType type;
    if (upper == "MD5") type = G_CHECKSUM_MD5;
    else if (upper == "SHA-256") type = G_CHECKSUM_SHA256;
    else return std::nullopt;
    GChecksum* sum = g_checksum_new(type);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
    std::string out = g_checksum_get_string(sum);  // lowercase hex
    g_checksum_free(sum);
    return out;
}

// Base64 of user:password after the Basic scheme; user a with password b gives Basic YTpi.
std::string basic_authorization(std::string_view user, std::string_view password) {
    std::string pair;
    pair.reserve(user.size() + 1 + password.size());
    pair.append(user).append(":").append(password);
    return "Basic " + base64::encode_standard(pair);
}

// HA1 hashes user:realm:password and HA2 hashes method:uri. With qop=auth the response hashes
// HA1:nonce:nc:cnonce:auth:HA2, otherwise HA1:nonce:HA2. A missing realm or nonce, an unknown
// algorithm, or any value that cannot be quoted makes the result absent.
std::optional<std::string> digest_authorization(const Challenge& challenge, const DigestInput& input) {
    const auto realm = challenge.param("realm");
    const auto nonce = challenge.param("nonce");
    if (!realm || !nonce) return std::nullopt;
    const std::string algorithm(challenge.param("algorithm").value_or("MD5"));
    // The algorithm goes unquoted into the header: only a plain token may.
    if (!plain_token(algorithm)) return std::nullopt;
    auto H = [&](std::string_view text) { return digest_algorithm(algorithm, text); };
    const auto ha1 = H(fmt::format("{}:{}:{}", input.user, *realm, input.password));
    const auto ha2 = H(fmt::format("{}:{}", input.method, input.uri));
    if (!ha1 || !ha2) return std::nullopt;

    // qop may list several options separated by commas. Only an exact auth entry selects the qop
    // form, so a list holding only auth-int falls back to the form without qop.
    bool qop_auth = false;
    if (const auto qop = challenge.param("qop")) {
        std::string_view rest = *qop;
        while (true) {
            const auto comma = rest.find(',');
            if (trim(rest.substr(0, comma)) == "auth") qop_auth = true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    // Every header built here sends nonce count 00000001. A cnonce supplied in the input replaces
    // the random one, so the same input then always gives the same header.
    const std::string nc = "00000001";
    const std::string cnonce = input.cnonce.value_or(std::string());
    std::optional<std::string> response;
    std::string client_nonce;
    if (qop_auth) {
        client_nonce = input.cnonce ? cnonce : random_cnonce();
        response = H(fmt::format("{}:{}:{}:{}:auth:{}", *ha1, *nonce, nc, client_nonce, *ha2));
    } else {
        response = H(fmt::format("{}:{}:{}", *ha1, *nonce, *ha2));
    }
    if (!response) return std::nullopt;

    const auto q_user = quote_param(input.user), q_realm = quote_param(*realm), q_nonce = quote_param(*nonce), q_uri = quote_param(input.uri);
    if (!q_user || !q_realm || !q_nonce || !q_uri) return std::nullopt;
    std::string out = fmt::format("Digest username={}, realm={}, nonce={}, uri={}, algorithm={}, response=\"{}\"",
                                  *q_user, *q_realm, *q_nonce, *q_uri, algorithm, *response);
    if (qop_auth) {
        const auto q_cnonce = quote_param(client_nonce);
        if (!q_cnonce) return std::nullopt;
        out += fmt::format(", qop=auth, nc={}, cnonce={}", nc, *q_cnonce);
    }
    // opaque is echoed back, quoted, whenever the challenge carried one.
    if (const auto opaque = challenge.param("opaque")) {
        const auto q_opaque = quote_param(*opaque);
        if (!q_opaque) return std::nullopt;
        out += ", opaque=" + *q_opaque;
    }
    return out;
}

}  // namespace kiv::http

/*
 * Converts between route strings and Route values. parse splits the path on '/' and the query on
 * '&' and '=', then percent-decodes each piece and repairs invalid UTF-8. to_string joins segments
 * and pairs again, percent-encoding only the delimiter characters. The deep-link code also uses
 * to_valid_utf8 to check launch links.
 */
#include <cstddef>
#include <string>
#include <string_view>

#include "kiv/core/nav.hpp"
#include "nav/model_state.hpp"

namespace kiv::core {

namespace {

int hex_value(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool in(unsigned char c, unsigned char lo, unsigned char hi) noexcept { return c >= lo && c <= hi; }

}  // namespace

// Bytes read as UTF-8; each maximal invalid subpart becomes one U+FFFD.
std::string detail::to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        if (b0 < 0x80) {
            out.push_back(static_cast<char>(b0));
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        // The narrowed second-byte ranges reject overlong forms after E0 and F0, surrogates after
        // ED and code points above U+10FFFF after F4.
        if (in(b0, 0xC2, 0xDF)) {
            need = 1;
        } else if (b0 == 0xE0) {
            need = 2, lo = 0xA0;
        } else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) {
            need = 2;
        } else if (b0 == 0xED) {
            need = 2, hi = 0x9F;
        } else if (b0 == 0xF0) {
            need = 3, lo = 0x90;
        } else if (in(b0, 0xF1, 0xF3)) {
            need = 3;
        } else if (b0 == 0xF4) {
            need = 3, hi = 0x8F;
        } else {
            // C0, C1, F5 to FF and lone continuation bytes start no sequence; each becomes one
            // replacement.
            out.append(kReplacement);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (std::size_t k = 0; k < need; ++k, ++j) {
            if (j >= n) {
                ok = false;
                break;
            }
            const auto c = static_cast<unsigned char>(bytes[j]);
            const bool fits = k == 0 ? in(c, lo, hi) : in(c, 0x80, 0xBF);
            if (!fits) {
                ok = false;
                break;
            }
        }
        if (ok) {
            out.append(bytes.substr(i, need + 1));
        } else {
            out.append(kReplacement);
        }
        // On failure j stops at the offending byte, which is then read as a new start. Example: E2
        // 82 41 gives one replacement for E2 82, then 'A'; a sequence cut off at the end gives one
        // replacement.
        i = j;
    }
    return out;
}

namespace {

void split_nonempty(std::string_view text, char sep, auto&& each) {
    std::size_t start = 0;
    // Empty pieces are skipped; for example, "/a//b/" yields a and b. Testing start <= size lets
    // the piece that runs to the end be read.
    while (start <= text.size()) {
        std::size_t end = text.find(sep, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) each(text.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace

std::string Route::decode_component(std::string_view bytes) {
    std::string raw;
    raw.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // A '%' needs two hex digits after it. Otherwise, as in "%zz" or a trailing "%4", it is
        // kept literally.
        if (bytes[i] == '%' && i + 2 < bytes.size()) {
            const int h = hex_value(static_cast<unsigned char>(bytes[i + 1]));
            const int l = hex_value(static_cast<unsigned char>(bytes[i + 2]));
            if (h >= 0 && l >= 0) {
                raw.push_back(static_cast<char>(h * 16 + l));
                i += 2;
                continue;
            }
        }
        raw.push_back(bytes[i]);
    }
    // Decoded bytes may form invalid UTF-8, so this final pass repairs them.
    return detail::to_valid_utf8(raw);
}

std::string Route::encode_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Only the five delimiters are escaped, and decode_component reverses them; "a/b" becomes
        // "a%2Fb", while spaces pass through.
        switch (c) {
            case '%': out += "%25"; break;
            case '&': out += "%26"; break;
            case '/': out += "%2F"; break;
            case '=': out += "%3D"; break;
            case '?': out += "%3F"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

Route Route::parse(std::string_view text) {
    Route route;
    const std::size_t q = text.find('?');
    // Everything before the first '?' is path; with no '?', substr takes the whole text.
    const std::string_view path = text.substr(0, q);
    split_nonempty(path, '/', [&](std::string_view seg) { route.segments.push_back(decode_component(seg)); });
    if (q != std::string_view::npos) {
        split_nonempty(text.substr(q + 1), '&', [&](std::string_view param) {
            // Splits at the first '=', so "a=b=c" gives key a and value b=c; a parameter without
            // '=' gets an empty value.
            const std::size_t eq = param.find('=');
            if (eq == std::string_view::npos) {
                route.query.emplace_back(decode_component(param), std::string());
            } else {
                route.query.emplace_back(decode_component(param.substr(0, eq)), decode_component(param.substr(eq + 1)));
            }
        });
    }
    return route;
}

std::string Route::to_string(const std::vector<std::string>& segments,
                             const std::vector<std::pair<std::string, std::string>>& query) {
    std::string out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        // Segments are joined without a leading '/'.
        if (i > 0) out.push_back('/');
        out += encode_component(segments[i]);
    }
    if (!query.empty()) {
        out.push_back('?');
        for (std::size_t i = 0; i < query.size(); ++i) {
            if (i > 0) out.push_back('&');
            out += encode_component(query[i].first);
            // '=' is written even for empty values, so a parsed "?x" comes back as "?x=".
            out.push_back('=');
            out += encode_component(query[i].second);
        }
    }
    return out;
}

}  // namespace kiv::core

/*
 * Serializes nlohmann::json values to compact JSON text, appending it to a caller's string.
 * write_compact recurses through arrays and objects and sends every string and key through
 * write_string. write_string refuses any text that is_utf8 rejects, so one bad string makes the
 * whole call return false. Floats go through float_text so that they read back as floats, and
 * non-finite floats become null.
 */
#include "kiv/json/writer.hpp"

#include <charconv>
#include <cmath>

#include "kiv/base/number_text.hpp"

namespace kiv::json {

// Walks the bytes one sequence at a time. The lead byte sets the length n and the allowed range of
// the first continuation byte. That range is narrowed for E0, ED, F0 and F4, so overlong forms,
// encoded surrogates and code points above U+10FFFF fail. Stray continuation bytes, C0, C1, and F5
// and above fail at the lead byte.
bool is_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) n = 2;
        else if (c == 0xE0) n = 3, lo = 0xA0;
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) n = 3;
        else if (c == 0xED) n = 3, hi = 0x9F;
        else if (c == 0xF0) n = 4, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) n = 4;
        else if (c == 0xF4) n = 4, hi = 0x8F;
        else return false;
        // Checked before s[i + 1] is read, so a sequence cut off by the end of the text fails
        // instead of reading past it.
        if (i + n > s.size()) return false;
        unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
        if (c1 < lo || c1 > hi) return false;
        for (std::size_t k = 2; k < n; ++k) {
            unsigned char ck = static_cast<unsigned char>(s[i + k]);
            if (ck < 0x80 || ck > 0xBF) return false;
        }
        i += n;
    }
    return true;
}

bool write_string(std::string& out, std::string_view s) {
    // Validated up front, so nothing is appended to out when the text is rejected.
    if (!is_utf8(s)) return false;
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
    return true;
}

std::string float_text(double value) {
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    std::string s(buf, p);
    // Shortest round-trip text has no point for whole values, so 2.0 comes out as "2" and becomes
    // "2.0". Text with an exponent, such as "1e+300", is kept as it is.
    if (s.find_first_of(".en") == std::string::npos) s += ".0";
    return s;
}

bool write_compact(std::string& out, const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
    case T::null:
    case T::discarded:
    // binary and discarded have no JSON text and are written as null.
    case T::binary: out += "null"; return true;
    case T::boolean: out += value.get<bool>() ? "true" : "false"; return true;
    case T::number_unsigned: out += base::format_int(value.get<std::uint64_t>()); return true;
    case T::number_integer: out += base::format_int(value.get<std::int64_t>()); return true;
    case T::number_float: {
        double d = value.get<double>();
        out += std::isfinite(d) ? float_text(d) : "null";
        return true;
    }
    case T::string: return write_string(out, value.get_ref<const std::string&>());
    case T::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& item : value) {
            if (!first) out.push_back(',');
            first = false;
            // On a failure, out keeps whatever was appended before it.
            if (!write_compact(out, item)) return false;
        }
        out.push_back(']');
        return true;
    }
    case T::object: {
        out.push_back('{');
        bool first = true;
        // Members come in the container's iteration order, which the tests show sorted by key.
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out.push_back(',');
            first = false;
            if (!write_string(out, it.key())) return false;
            out.push_back(':');
            if (!write_compact(out, it.value())) return false;
        }
        out.push_back('}');
        return true;
    }
    }
    return false;
}

}  // namespace kiv::json

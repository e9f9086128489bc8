/*
 * Decodes one UTF-8 sequence at a time with `decode_utf8`, which `is_utf8` and `make_valid_utf8`
 * call at each position; `append_utf8` is the matching encoder. A sequence is rejected when its
 * first byte is not a lead byte, it is cut short, a later byte is not 10xxxxxx, or the result is
 * overlong, a surrogate or above U+10FFFF.
 */
#include "kiv/base/utf8.hpp"

namespace kiv::base {

std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) noexcept {
    if (i >= s.size()) return 0;
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) {
        out = c;
        return 1;
    }
    std::size_t len;
    char32_t cp;
    // Smallest code point that needs this many bytes; anything below it is overlong. For example,
    // C0 AF decodes to 0x2F, which is below 0x80.
    char32_t min;
    if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Written as a subtraction so that i + len cannot overflow; i < size is already known here.
    if (len > s.size() - i) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char cc = b(i + k);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return len;
}

bool is_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {  // plain ASCII fast path
            ++i;
            continue;
        }
        char32_t cp;
        const std::size_t n = decode_utf8(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string make_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        const std::size_t n = decode_utf8(s, i, cp);
        if (n == 0) {
            append_utf8(out, U'\uFFFD');
            // Only one byte is skipped, so decoding picks up again at the very next byte. For
            // example, a lone C3 at the end becomes one U+FFFD.
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace kiv::base

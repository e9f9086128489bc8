/*
 * Trims Unicode white space from both ends of a UTF-8 view without copying. At the front it
 * decodes one code point at a time; at the back it steps back to the lead byte of the last code
 * point. Each end stops at the first code point that is not white space or whose bytes do not
 * decode, so malformed bytes at an edge are kept, along with everything between them.
 */
#include "kiv/script_protocol/text.hpp"

#include <cstdint>

namespace kiv::script_protocol {

namespace {

// The set is tab through carriage return, space, NEL, no-break space, U+1680, U+2000 to U+200A,
// the line and paragraph separators, U+202F, U+205F and U+3000. Zero-width characters such as
// U+200B and U+FEFF are not in it.
bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Decodes the code point starting at s[i]; 0 length when the bytes are not UTF-8.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    // The length comes from the high bits of the lead byte: 0xC3 >> 5 is 6, so 2 bytes. A
    // continuation byte (0x80 to 0xBF) or a byte of 0xF8 and above gives 0, as does a sequence
    // that would run past the end.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    return n;
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
    // Leading characters.
    for (;;) {
        std::uint32_t cp = 0;
        if (text.empty()) return text;
        std::size_t n = decode(text, 0, cp);
        if (n == 0 || !is_white_space(cp)) break;
        text.remove_prefix(n);
    }
    // Trailing characters: step back to the start of the last code point.
    for (;;) {
        if (text.empty()) return text;
        // Steps back over at most three continuation bytes. For "x\xc3\xa9", start moves from 2 to
        // 1, decode yields 2 bytes, and 1 + 2 == 3 reaches the end.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::uint32_t cp = 0;
        std::size_t n = decode(text, start, cp);
        // The sequence must end exactly at the end of the view, so a stray continuation byte or a
        // truncated sequence at the end is not trimmed.
        if (n == 0 || start + n != text.size() || !is_white_space(cp)) break;
        text.remove_suffix(n);
    }
    return text;
}

}  // namespace kiv::script_protocol

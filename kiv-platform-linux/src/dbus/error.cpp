#include "kiv/platform/dbus/error.hpp"

#include <cstring>

#include <fmt/core.h>

#include "dbus/text.hpp"

namespace kiv::platform::dbus {

namespace detail {

std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) noexcept {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        out = c;
        return 1;
    }
    std::size_t len;
    char32_t cp;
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
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char cc = b(i + k);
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
        // Fast path over plain ASCII.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        std::size_t n = decode_utf8(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

}  // namespace detail

namespace {

void escape_code_point(std::string& out, char32_t cp, char quote) {
    switch (cp) {
        case U'\t': out += "\\t"; return;
        case U'\r': out += "\\r"; return;
        case U'\n': out += "\\n"; return;
        case U'\\': out += "\\\\"; return;
        case U'\0': out += "\\0"; return;
        default: break;
    }
    if (cp == static_cast<char32_t>(quote)) {
        out += '\\';
        out += quote;
        return;
    }
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        return;
    }
    // Re-encode as UTF-8.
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

}  // namespace

std::string quote_string(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp;
        std::size_t n = detail::decode_utf8(text, i, cp);
        if (n == 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        escape_code_point(out, cp, '"');
        i += n;
    }
    out += '"';
    return out;
}

std::string quote_char(std::string_view text) {
    std::string out = "'";
    if (!text.empty()) {
        char32_t cp;
        std::size_t n = detail::decode_utf8(text, 0, cp);
        if (n == 0)
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
        else
            escape_code_point(out, cp, '\'');
    }
    out += '\'';
    return out;
}

IoError IoError::os(int errnum) {
    char buf[256];
    // GNU strerror_r returns the text (possibly not in buf).
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return IoError{Kind::Os, errnum, text};
}

IoError IoError::invalid_data(std::string message) { return IoError{Kind::InvalidData, 0, std::move(message)}; }

IoError IoError::unexpected_eof() { return IoError{Kind::UnexpectedEof, 0, "unexpected end of stream"}; }

DbusError DbusError::socket(IoError io) {
    DbusError e(Kind::Socket, io.message);
    e.io_ = std::move(io);
    return e;
}

DbusError DbusError::remote(std::string name, std::string message) {
    DbusError e(Kind::Remote, std::move(message));
    e.name_ = std::move(name);
    return e;
}

std::string to_string(const DbusError& e) {
    using K = DbusError::Kind;
    switch (e.kind()) {
        case K::Unavailable: return "D-Bus is not available on this platform";
        case K::NoSessionBus: return "no session bus: " + e.text();
        case K::Socket: return "D-Bus socket error: " + e.text();
        case K::Auth: return "D-Bus authentication failed: " + e.text();
        case K::Protocol: return "D-Bus protocol error: " + e.text();
        case K::Closed: return "D-Bus connection closed";
        case K::Timeout: return "D-Bus call timed out";
        case K::ReaderThread: return "blocking D-Bus call made from the connection's reader thread";
        case K::Remote: return e.text().empty() ? e.name() : e.name() + ": " + e.text();
    }
    return {};
}

}  // namespace kiv::platform::dbus

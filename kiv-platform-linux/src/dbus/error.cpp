/*
 * Formats text and errors for messages. quote_string and quote_char render text in quotes,
 * escaping control characters, the quote character and bytes that are not valid UTF-8. The IoError
 * and DbusError factories and to_string build the error values used by the D-Bus code. Both
 * quoting functions decode one UTF-8 sequence at a time and share escape_code_point, which chooses
 * a named escape, a hexadecimal escape or the literal character.
 */
#include "kiv/platform/dbus/error.hpp"

#include <cstring>

#include <fmt/core.h>

#include "dbus/text.hpp"

namespace kiv::platform::dbus {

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
    kiv::base::append_utf8(out, cp);
}

}  // namespace

std::string quote_string(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp;
        std::size_t n = detail::decode_utf8(text, i, cp);
        // A result of 0 means the byte at i starts no valid sequence. That byte is shown as \xHH
        // (0xFF gives \xff), and decoding resumes at the next byte.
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

// Quotes only the first code point of text and ignores anything after it; empty text gives two
// bare quotes.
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
    // The IoError's message becomes the error text, and the IoError itself is kept as well.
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
        // A remote error with empty text shows only its name.
        case K::Remote: return e.text().empty() ? e.name() : e.name() + ": " + e.text();
    }
    // Reached only for a value outside the listed kinds.
    return {};
}

}  // namespace kiv::platform::dbus

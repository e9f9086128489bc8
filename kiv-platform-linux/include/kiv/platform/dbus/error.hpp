#pragma once
// The error of every D-Bus operation, and the I/O error that the socket layer reports.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kiv::platform::dbus {

// An operating-system I/O failure as the socket layer sees it.
struct IoError {
    enum class Kind : std::uint8_t {
        Os,             // an errno from a system call
        InvalidData,    // a frame refused before its body was read
        UnexpectedEof,  // the peer closed the stream in the middle of something
    };
    Kind kind = Kind::Os;
    int code = 0;  // errno for Os, else 0
    std::string message;

    static IoError os(int errnum);
    static IoError invalid_data(std::string message);
    static IoError unexpected_eof();

    bool operator==(const IoError&) const = default;
};

class DbusError {
public:
    enum class Kind : std::uint8_t {
        Unavailable,
        NoSessionBus,
        Socket,
        Auth,
        Protocol,
        Closed,
        Timeout,
        ReaderThread,
        Remote,
    };

    static DbusError unavailable() { return DbusError(Kind::Unavailable); }
    static DbusError no_session_bus(std::string text) { return DbusError(Kind::NoSessionBus, std::move(text)); }
    static DbusError socket(IoError io);
    static DbusError auth(std::string text) { return DbusError(Kind::Auth, std::move(text)); }
    static DbusError protocol(std::string text) { return DbusError(Kind::Protocol, std::move(text)); }
    static DbusError closed() { return DbusError(Kind::Closed); }
    static DbusError timeout() { return DbusError(Kind::Timeout); }
    static DbusError reader_thread() { return DbusError(Kind::ReaderThread); }
    static DbusError remote(std::string name, std::string message);

    Kind kind() const noexcept { return kind_; }
    // The payload text: NoSessionBus, Auth, Protocol; the message of Remote; the I/O
    // error's text for Socket.
    const std::string& text() const noexcept { return text_; }
    // The error name of Remote (empty otherwise).
    const std::string& name() const noexcept { return name_; }
    // The I/O error of Socket.
    const IoError& io() const noexcept { return io_; }

    bool operator==(const DbusError&) const = default;

private:
    explicit DbusError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    std::string name_;
    IoError io_;
};

// The display text, e.g. "D-Bus protocol error: empty signature".
std::string to_string(const DbusError& error);

template <class T>
using Result = std::expected<T, DbusError>;

// Quoted forms used in error texts: "..." with quote, backslash and
// control characters escaped, and '.' for one character.
std::string quote_string(std::string_view text);
std::string quote_char(std::string_view text_starting_with_char);

}  // namespace kiv::platform::dbus

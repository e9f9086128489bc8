// Connection set-up: bus address, socket, SASL EXTERNAL, Hello.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/core.h>

#include "dbus/record.hpp"
#include "dbus/text.hpp"
#include "kiv/platform/dbus/connection.hpp"

namespace kiv::platform::dbus {

namespace {

// Returns the value of one hex digit in either case, or -1 for any other character.
int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns %XX (two hex digits, either case) into that byte and keeps any other character, including
// a '%' without two hex digits after it, as it is. For example, "a%2fb" becomes "a/b" and "a%zz"
// stays "a%zz".
std::string unescape_address_value(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '%' && i + 2 < v.size()) {
            int hi = hex_digit(v[i + 1]);
            int lo = hex_digit(v[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += v[i];
    }
    return out;
}

// Closes a descriptor unless released.
class FdGuard {
public:
    explicit FdGuard(int fd = -1) noexcept : fd_(fd) {}
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    ~FdGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor now rather than at scope end. connect uses this to drop the Hello
    // descriptor as soon as Hello is done.
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Connects a stream socket to a filesystem path or, when abstract is set, to an abstract name.
// Names longer than sun_path minus one byte, or holding a NUL, fail before any socket is made.
Result<int> connect_unix(std::string_view name, bool abstract) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::size_t limit = sizeof(addr.sun_path) - 1;  // room for the leading NUL or the terminator
    if (name.size() > limit) return std::unexpected(DbusError::socket(IoError::os(ENAMETOOLONG)));
    if (name.find('\0') != std::string_view::npos) return std::unexpected(DbusError::socket(IoError::os(EINVAL)));
    socklen_t len;
    // The leading zero byte of an abstract name comes from the zero-initialised addr. The length
    // counts only that byte and the name, with no terminator: "x" gives offsetof + 2, while the
    // path "/tmp/s" gives offsetof + 7 because its terminator is counted.
    if (abstract) {
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    } else {
        std::memcpy(addr.sun_path, name.data(), name.size());
        len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    }
    FdGuard fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(DbusError::socket(IoError::os(errno)));
    // An interrupted connect is retried. Any other failure returns, and the guard closes the
    // socket.
    while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        if (errno == EINTR) continue;
        return std::unexpected(DbusError::socket(IoError::os(errno)));
    }
    // Ownership of the descriptor passes to the caller only on success.
    return fd.release();
}

Result<void> write_text(int fd, std::string_view text) {
    return detail::write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Bounds each blocking recv on the socket. Zero seconds removes the bound. A timed-out recv fails
// with errno set, which callers report as a Socket error.
Result<void> set_receive_timeout(int fd, long seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        return std::unexpected(DbusError::socket(IoError::os(errno)));
    return {};
}

// Makes a close-on-exec copy numbered 3 or higher, so the copy never lands on standard input,
// output or error.
Result<int> duplicate(int fd) {
    int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (d < 0) return std::unexpected(DbusError::socket(IoError::os(errno)));
    return d;
}

}  // namespace

namespace detail {

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Loops because send may take only part of the buffer. MSG_NOSIGNAL makes a peer that has
        // gone away fail with EPIPE instead of raising SIGPIPE.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(DbusError::socket(IoError::os(errno)));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace detail

// Returns the unescaped value of the first pair whose key equals key, in a comma-separated
// key=value list. In "path=/tmp/a,guid=x", key "guid" gives "x". A pair without '=' is skipped,
// and an empty list gives nullopt.
std::optional<std::string> address_value(std::string_view pairs, std::string_view key) {
    while (true) {
        std::size_t comma = pairs.find(',');
        std::string_view pair = pairs.substr(0, comma);
        std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == key)
            return unescape_address_value(pair.substr(eq + 1));
        if (comma == std::string_view::npos) return std::nullopt;
        pairs.remove_prefix(comma + 1);
    }
}

std::string escape_address_value(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                     c == '-' || c == '.' || c == '/' || c == '\\' || c == '_';
        if (plain)
            out += ch;
        else
            out += fmt::format("%{:02x}", c);
    }
    return out;
}

// Walks the ';'-separated entries and tries each "unix:" entry, preferring path over abstract; the
// first entry that connects wins. The error returned is the last connect failure, or the
// no-session-bus error when no entry had a usable unix target.
Result<int> connect_address(std::string_view address) {
    DbusError pending =
        DbusError::no_session_bus(fmt::format("no unix transport in {}", quote_string(address)));
    std::string_view rest = address;
    while (true) {
        std::size_t semi = rest.find(';');
        std::string_view entry = rest.substr(0, semi);
        std::size_t colon = entry.find(':');
        if (!entry.empty() && colon != std::string_view::npos && entry.substr(0, colon) == "unix") {
            std::string_view pairs = entry.substr(colon + 1);
            std::optional<std::string> target = address_value(pairs, "path");
            bool abstract = false;
            if (!target) {
                target = address_value(pairs, "abstract");
                abstract = true;
            }
            if (target) {
                auto fd = connect_unix(*target, abstract);
                if (fd) return fd;
                pending = fd.error();
            }
        }
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    return std::unexpected(pending);
}

// Reads one byte at a time so that nothing after the CRLF is taken from the socket. Binary message
// frames follow on the same socket once BEGIN is sent. The returned line has its CRLF removed and
// must be UTF-8.
Result<std::string> read_auth_line(int fd) {
    std::string line;
    for (;;) {
        if (line.size() >= 2 && line.ends_with("\r\n")) {
            line.resize(line.size() - 2);
            if (!detail::is_utf8(line)) return std::unexpected(DbusError::auth("reply is not text"));
            return line;
        }
        // Allows lines of up to 1025 bytes, CRLF included. A longer line fails instead of growing
        // without end.
        if (line.size() >= 1025) return std::unexpected(DbusError::auth("overlong reply line"));
        char c;
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(DbusError::socket(IoError::os(errno)));
        }
        // End of stream during the handshake becomes a Closed error.
        if (n == 0) return std::unexpected(DbusError::closed());
        line += c;
    }
}

// A non-empty DBUS_SESSION_BUS_ADDRESS wins. Otherwise $XDG_RUNTIME_DIR/bus is used: "/run/u"
// becomes "unix:path=/run/u/bus", escaped so that characters such as ',' or ';' in the directory
// cannot split the address.
Result<Connection> Connection::session() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) {
        if (!detail::is_utf8(address))
            return std::unexpected(DbusError::no_session_bus("DBUS_SESSION_BUS_ADDRESS is not UTF-8"));
        return connect(address);
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) {
        std::string path = runtime;
        if (!path.ends_with('/')) path += '/';
        path += "bus";
        if (!detail::is_utf8(path)) return std::unexpected(DbusError::no_session_bus("XDG_RUNTIME_DIR is not UTF-8"));
        return connect("unix:path=" + escape_address_value(path));
    }
    return std::unexpected(DbusError::no_session_bus("neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set"));
}

// Sends Hello with serial 1 on the writer and reads frames from a separate descriptor of the same
// socket until the reply to serial 1 arrives. Messages with other reply serials are skipped. The
// first body argument, when it is a string, is the unique name.
Result<std::string> Connection::hello(int writer_fd, int reader_fd) {
    Message m = Message::method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "Hello", {});
    m.serial = 1;
    auto bytes = m.encode();
    if (!bytes) return std::unexpected(bytes.error());
    if (auto ok = detail::write_all(writer_fd, *bytes); !ok) return std::unexpected(ok.error());
    for (;;) {
        auto frame = read_frame(reader_fd);
        if (!frame) return std::unexpected(DbusError::socket(frame.error()));
        auto reply = Message::decode(*frame);
        if (!reply) return std::unexpected(reply.error());
        if (reply->reply_serial != std::optional<std::uint32_t>(1)) continue;
        // An Error reply becomes a remote error carrying the error name, or an empty name when
        // none is given.
        if (reply->message_type == MessageType::Error)
            return std::unexpected(DbusError::remote(reply->error_name.value_or(""), ""));
        if (!reply->body.empty())
            if (auto* s = reply->body[0].get_if<String>()) return s->text;
        return std::unexpected(DbusError::protocol("Hello returned no name"));
    }
}

Result<Connection> Connection::connect(std::string_view address) {
    auto connected = connect_address(address);
    if (!connected) return std::unexpected(connected.error());
    FdGuard sock(*connected);
    // The handshake reads get a 10-second bound, so a silent server cannot block set-up forever.
    if (auto ok = set_receive_timeout(sock.get(), 10); !ok) return std::unexpected(ok.error());

    std::optional<unsigned> uid;
    struct stat st{};
    // The uid is taken from the owner of /proc/self. If stat fails, AUTH EXTERNAL is sent without
    // an identity.
    if (::stat("/proc/self", &st) == 0) uid = st.st_uid;

    // The single NUL byte must come before any authentication command.
    if (auto ok = write_text(sock.get(), std::string_view("\0", 1)); !ok) return std::unexpected(ok.error());
    std::string auth = "AUTH EXTERNAL";
    if (uid) {
        auth += ' ';
        // The identity is the decimal uid written as hex of its ASCII digits: uid 1000 becomes
        // "31303030".
        for (char c : std::to_string(*uid)) auth += fmt::format("{:02x}", static_cast<unsigned char>(c));
    }
    auth += "\r\n";
    if (auto ok = write_text(sock.get(), auth); !ok) return std::unexpected(ok.error());

    auto line = read_auth_line(sock.get());
    if (!line) return std::unexpected(line.error());
    // A DATA challenge is answered with an empty DATA line, and the next line is read in its
    // place.
    if (*line == "DATA" || line->starts_with("DATA ")) {
        if (auto ok = write_text(sock.get(), "DATA\r\n"); !ok) return std::unexpected(ok.error());
        line = read_auth_line(sock.get());
        if (!line) return std::unexpected(line.error());
    }
    if (*line == "OK" || line->starts_with("OK ")) {
        if (auto ok = write_text(sock.get(), "BEGIN\r\n"); !ok) return std::unexpected(ok.error());
    } else {
        (void)write_text(sock.get(), "CANCEL\r\n");
        return std::unexpected(DbusError::auth(*line));
    }

    // Three copies of the one socket are made: one for the reader thread, one kept as shutdown_fd
    // in the record, and one used only to read the Hello reply. Each copy is closed by its guard
    // if a later step fails.
    auto reader = duplicate(sock.get());
    if (!reader) return std::unexpected(reader.error());
    FdGuard reader_fd(*reader);
    auto shutdown = duplicate(sock.get());
    if (!shutdown) return std::unexpected(shutdown.error());
    FdGuard shutdown_fd(*shutdown);
    auto hello_dup = duplicate(sock.get());
    if (!hello_dup) return std::unexpected(hello_dup.error());
    FdGuard hello_fd(*hello_dup);

    auto name = hello(sock.get(), hello_fd.get());
    // The Hello descriptor is closed right away, on success or failure.
    hello_fd.reset();
    if (!name) return std::unexpected(name.error());
    // The receive timeout belongs to the socket, not to one descriptor. Clearing it here lets the
    // reader thread block on its copy without a limit.
    if (auto ok = set_receive_timeout(sock.get(), 0); !ok) return std::unexpected(ok.error());

    // The record takes ownership of the writer and shutdown descriptors, so the guards give them
    // up.
    auto record = std::make_shared<detail::ConnectionRecord>(std::move(*name), sock.release(), shutdown_fd.release());
    if (auto ok = detail::start_reader(record, reader_fd.get()); !ok) return std::unexpected(ok.error());
    // The reader descriptor is released only after start_reader succeeds. If it fails, the guard
    // still closes the descriptor.
    reader_fd.release();
    return Connection(std::move(record));
}

}  // namespace kiv::platform::dbus

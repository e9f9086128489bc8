/*
 * Tests D-Bus connection set-up: escaping and parsing addresses, connecting through unix
 * transports, finding the session bus from environment variables, the EXTERNAL authentication
 * exchange, and the Hello call that yields the unique name. EnvGuard records each variable's first
 * value before a test changes it and restores all of them on destruction. ScriptedListener runs a
 * per-case script as the bus side of a socket, so tests can send malformed or refusing replies.
 * PrivateBus provides bus addresses on a path or an abstract socket. expected_auth_line builds the
 * AUTH line the client should send for the current user.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <fstream>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include "kiv/platform/dbus/connection.hpp"
#include "support.hpp"

using namespace kiv::platform::dbus;
using kiv_test::PrivateBus;
using kiv_test::ScriptedListener;

namespace {

// Sets or clears environment variables for one test and puts them back afterwards.
class EnvGuard {
public:
    // The old value is recorded before the change. A null value unsets the variable instead of
    // setting it to empty.
    void set(const char* name, const char* value) {
        remember(name);
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Variables that were absent before the test are unset again instead of being left empty.
    ~EnvGuard() {
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    // Only the first change of a name is recorded, so several set calls in one test still restore
    // the value from before the test.
    void remember(const char* name) {
        for (auto& s : saved_)
            if (s.first == name) return;
        const char* v = std::getenv(name);
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string expected_auth_line() {
    // The owner of /proc/self is this process's uid, so there is no need to call getuid.
    struct stat st{};
    EXPECT_EQ(::stat("/proc/self", &st), 0);
    std::string hex;
    // Each character of the uid's decimal text becomes two lowercase hex digits, for example 1000
    // gives "31303030".
    for (char c : std::to_string(st.st_uid)) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
    return "AUTH EXTERNAL " + hex + "\r\n";
}

}  // namespace

TEST(DbusAddress, EscapingAndValues) {
    EXPECT_EQ(escape_address_value("/run/user/1000/bus"), "/run/user/1000/bus");
    EXPECT_EQ(escape_address_value("/tmp/my dir/bus"), "/tmp/my%20dir/bus");
    // Comma, equals, semicolon and percent are escaped, and so is each byte of a non-ASCII
    // character: é becomes its two UTF-8 bytes, %c3%a9.
    EXPECT_EQ(escape_address_value("a*-._\\z,=;%é"), "a*-._\\z%2c%3d%3b%25%c3%a9");

    struct Case {
        std::string pairs;
        std::string key;
        std::optional<std::string> expect;
    };
    // The cases show how address_value treats its input. Malformed escapes are kept as they are,
    // and hex digits in either case are decoded. Only the first '=' splits a pair, and an entry
    // without one is skipped. A missing key gives nullopt.
    const std::vector<Case> cases = {
        {"path=/tmp/a%20b,guid=1234", "path", "/tmp/a b"},
        {"path=/tmp/a%20b,guid=1234", "guid", "1234"},
        {"abstract=kiv%2Dx", "abstract", "kiv-x"},
        {"path=%zz%4", "path", "%zz%4"},
        {"path=%4A%4a", "path", "JJ"},
        {"path=a=b", "path", "a=b"},
        {"noequals,path=x", "path", "x"},
        {"tmpdir=/tmp", "path", std::nullopt},
        {"", "path", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(address_value(c.pairs, c.key), c.expect) << c.pairs;
}

TEST(DbusAddress, ConnectAddressEntries) {
    PrivateBus bus(PrivateBus::Listen::Path);
    // Drops the transport prefix up to the first ':' and takes the path value from the key/value
    // pairs.
    std::string path = *address_value(bus.address().substr(bus.address().find(':') + 1), "path");

    // Another transport first, then the unix path.
    auto fd = connect_address("tcp:host=127.0.0.1,port=1;;nocolon;unix:path=" + escape_address_value(path));
    ASSERT_TRUE(fd) << to_string(fd.error());
    // The returned descriptor is close-on-exec.
    EXPECT_GE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 1);
    ::close(*fd);

    // A unix entry with only tmpdir gives nothing to connect to.
    auto none = connect_address("unix:tmpdir=/tmp");
    ASSERT_FALSE(none);
    EXPECT_EQ(to_string(none.error()), "no session bus: no unix transport in \"unix:tmpdir=/tmp\"");

    // Both refuse: the error is the second entry's.
    kiv_test::TempDir dir;
    std::string plain_file = dir.path() + "/file";
    std::ofstream(plain_file) << "x";
    // Connecting to a plain file is refused with ECONNREFUSED, which is the code checked below.
    auto refused = connect_address("unix:path=" + dir.path() + "/missing;unix:path=" + plain_file);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), DbusError::Kind::Socket);
    EXPECT_EQ(refused.error().io().code, ECONNREFUSED);
    EXPECT_TRUE(to_string(refused.error()).starts_with("D-Bus socket error: ")) << to_string(refused.error());
}

TEST(DbusAddress, SessionBusLookup) {
    EnvGuard env;
    env.set("DBUS_SESSION_BUS_ADDRESS", nullptr);
    env.set("XDG_RUNTIME_DIR", nullptr);
    auto none = Connection::session();
    ASSERT_FALSE(none);
    EXPECT_EQ(to_string(none.error()), "no session bus: neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set");

    // A byte that is not valid UTF-8 is refused before any connect attempt.
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/\xff");
    auto bad = Connection::session();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "DBUS_SESSION_BUS_ADDRESS is not UTF-8");

    // An empty address counts as unset, which moves the lookup on to XDG_RUNTIME_DIR.
    env.set("DBUS_SESSION_BUS_ADDRESS", "");
    env.set("XDG_RUNTIME_DIR", "/tmp/\xfe");
    EXPECT_EQ(Connection::session().error().text(), "XDG_RUNTIME_DIR is not UTF-8");

    // An empty address falls back to the runtime directory, whose space is escaped and
    // unescaped again on the way to the socket.
    kiv_test::TempDir dir;
    std::string runtime = dir.path() + "/run time";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    // --print-address=1 writes the address to fd 1, which the child points at the pipe, so the
    // line read below arrives only once the daemon is ready.
    std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--print-address=1",
                                     "--address=unix:path=" + escape_address_value(runtime + "/bus")};
    // The daemon prints its address once it accepts connections; the socket file alone
    // exists a moment earlier, while connecting is still refused.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // In the child, _exit(127) runs only if execvp fails, so the forked copy never goes back into
    // the test runner.
    if (pid == 0) {
        ::close(ready[0]);
        ::dup2(ready[1], 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp("dbus-daemon", argv.data());
        ::_exit(127);
    }
    ::close(ready[1]);
    std::string printed;
    // Reads one byte at a time until a newline, waiting up to ten seconds for each byte. A
    // timeout, an error or the end of the stream stops the loop with whatever was read.
    for (char c = 0; printed.find('\n') == std::string::npos;) {
        pollfd p{ready[0], POLLIN, 0};
        if (::poll(&p, 1, 10'000) <= 0 || ::read(ready[0], &c, 1) != 1) break;
        printed += c;
    }
    ::close(ready[0]);
    EXPECT_NE(printed.find("unix:path="), std::string::npos) << printed;
    env.set("XDG_RUNTIME_DIR", runtime.c_str());
    // The daemon is stopped and reaped before the assertion, so a failed connect still leaves no
    // process behind.
    auto conn = Connection::session();
    ::kill(pid, SIGTERM);
    int status;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(conn) << to_string(conn.error());
    EXPECT_TRUE(conn->unique_name().starts_with(":"));
}

TEST(DbusAuth, FailuresOfTheExchange) {
    struct Case {
        std::string name;
        // The script runs after the client's AUTH line has been read.
        std::function<void(int)> bus;  // runs after the client's AUTH line was read
        std::string expect;            // display text of the error
        std::string client_after;      // what the client must send next ("" = nothing checked)
    };
    const std::vector<Case> cases = {
        {"rejected", [](int fd) { kiv_test::write_text(fd, "REJECTED EXTERNAL\r\n"); },
         "D-Bus authentication failed: REJECTED EXTERNAL", "CANCEL\r\n"},
        {"error", [](int fd) { kiv_test::write_text(fd, "ERROR\r\n"); }, "D-Bus authentication failed: ERROR",
         "CANCEL\r\n"},
        {"overlong", [](int fd) { kiv_test::write_text(fd, std::string(1100, 'A') + "\r\n"); },
         "D-Bus authentication failed: overlong reply line", ""},
        {"not text", [](int fd) { kiv_test::write_text(fd, "OK \xff\xfe\r\n"); },
         "D-Bus authentication failed: reply is not text", ""},
        {"end of stream", [](int) {}, "D-Bus connection closed", ""},
        {"data then reject",
         [](int fd) {
             kiv_test::write_text(fd, "DATA\r\n");
             if (kiv_test::read_until(fd, "\r\n") == "DATA\r\n") kiv_test::write_text(fd, "REJECTED\r\n");
         },
         "D-Bus authentication failed: REJECTED", "CANCEL\r\n"},
    };
    for (const auto& c : cases) {
        // Counts taken before the case, compared afterwards to show that a failed set-up closes
        // its descriptors and stops its reader thread.
        int fds_before = kiv_test::open_fd_count();
        int threads_before = kiv_test::reader_thread_count();
        std::string auth_line, after;
        {
            ScriptedListener listener([&](int fd) {
                // Starting at 1 makes the check fail unless the client's first byte really is
                // zero.
                char nul = 1;
                ASSERT_EQ(::read(fd, &nul, 1), 1);
                EXPECT_EQ(nul, 0);
                auth_line = kiv_test::read_until(fd, "\r\n");
                c.bus(fd);
                // Reads only when the client is expected to answer, since the overlong, non-text
                // and end-of-stream cases get no further line.
                if (!c.client_after.empty()) after = kiv_test::read_until(fd, "\r\n");
            });
            auto conn = Connection::connect(listener.address());
            // join ensures the script has finished writing auth_line and after before they are
            // compared.
            listener.join();
            ASSERT_FALSE(conn) << c.name;
            EXPECT_EQ(to_string(conn.error()), c.expect) << c.name;
        }
        EXPECT_EQ(auth_line, expected_auth_line()) << c.name;
        EXPECT_EQ(after, c.client_after) << c.name;
        // A failed set-up leaves nothing behind.
        EXPECT_EQ(kiv_test::open_fd_count(), fds_before) << c.name;
        EXPECT_EQ(kiv_test::reader_thread_count(), threads_before) << c.name;
    }
}

TEST(DbusAuth, UserIdIsSentAsHexDigitsOfItsDecimalText) {
    // 1000 -> "31303030": the check against our own uid above uses the same rule;
    // this pins the rule itself.
    std::string hex;
    for (char c : std::string("1000")) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
    EXPECT_EQ(hex, "31303030");
}

TEST(DbusHello, AnswersAndRefusals) {
    struct Case {
        std::string name;
        std::function<void(int, const Message&)> bus;  // answers the Hello call
        std::string expect;                             // unique name, or the error's display text
    };
    // Gives every scripted reply serial 1 before sending its encoding.
    auto reply_to = [](const Message&, Message reply, int fd) {
        reply.serial = 1;
        kiv_test::write_bytes(fd, *reply.encode());
    };
    const std::vector<Case> cases = {
        {"signal first",
         [&](int fd, const Message& hello) {
             Message sig = Message::signal("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameAcquired",
                                           {Value::str(":1.99")});
             sig.serial = 5;
             kiv_test::write_bytes(fd, *sig.encode());
             Message other = Message::method_return(hello, {Value::str("wrong")});
             other.reply_serial = 77;
             reply_to(hello, other, fd);
             reply_to(hello, Message::method_return(hello, {Value::str(":1.99")}), fd);
         },
         ":1.99"},
        {"refused",
         [&](int fd, const Message& hello) {
             // For an error reply, the error name alone becomes the display text.
             reply_to(hello, Message::error_reply(hello, "org.freedesktop.DBus.Error.AccessDenied", "go away"), fd);
         },
         "org.freedesktop.DBus.Error.AccessDenied"},
        {"no name",
         [&](int fd, const Message& hello) {
             // A return whose body is a uint32 instead of a string counts as no name.
             reply_to(hello, Message::method_return(hello, {Value(std::uint32_t{1})}), fd);
         },
         "D-Bus protocol error: Hello returned no name"},
        {"too long",
         [&](int fd, const Message&) {
             // read_frame refuses this header as too long, and the client reports that as a socket
             // error.
             kiv_test::write_bytes(fd, kiv_test::hex_bytes("6c 02 01 01 01000008 02000000 00000000"));
         },
         "D-Bus socket error: message too long"},
    };
    for (const auto& c : cases) {
        std::string begin;
        bool hello_ok = false;
        // Accepts any authentication with OK and a guid, records the client's next line, then
        // reads one frame and checks that it is a well-formed Hello with serial 1.
        ScriptedListener listener([&](int fd) {
            kiv_test::read_until(fd, "\r\n");
            kiv_test::write_text(fd, "OK 0123456789abcdef\r\n");
            begin = kiv_test::read_until(fd, "\r\n");
            auto frame = read_frame(fd);
            if (!frame) return;
            auto hello = Message::decode(*frame);
            if (!hello) return;
            hello_ok = hello->serial == 1 && hello->member == "Hello" && hello->destination == "org.freedesktop.DBus" &&
                       hello->path == "/org/freedesktop/DBus" && hello->interface == "org.freedesktop.DBus";
            c.bus(fd, *hello);
            // Hold the stream open until the client is done with it.
            kiv_test::read_until(fd, "\n\n\n\n");
        });
        auto conn = Connection::connect(listener.address());
        // Turns either outcome into one string, so the cases can expect a unique name or an error
        // text.
        std::string got = conn ? conn->unique_name() : to_string(conn.error());
        // Without closing the connection, the script's final read would never return and join
        // would block.
        conn = std::unexpected(DbusError::closed());  // hangs up, which ends the script
        listener.join();
        EXPECT_EQ(got, c.expect) << c.name;
        EXPECT_EQ(begin, "BEGIN\r\n") << c.name;
        EXPECT_TRUE(hello_ok) << c.name;
    }
}

TEST(DbusConnect, BothSocketKindsReachARealBus) {
    // Runs once for each kind of listening socket, to cover both address forms.
    for (auto kind : {PrivateBus::Listen::Path, PrivateBus::Listen::Abstract}) {
        PrivateBus bus(kind);
        EXPECT_NE(bus.address().find(kind == PrivateBus::Listen::Path ? "unix:path=" : "unix:abstract="),
                  std::string::npos)
            << bus.address();
        auto conn = Connection::connect(bus.address());
        ASSERT_TRUE(conn) << bus.address() << ": " << to_string(conn.error());
        EXPECT_TRUE(conn->unique_name().starts_with(":1.")) << conn->unique_name();
        EXPECT_FALSE(conn->is_closed());

        EnvGuard env;
        env.set("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
        // The session lookup opens a second connection to the same bus, which gets its own unique
        // name.
        auto session = Connection::session();
        ASSERT_TRUE(session) << to_string(session.error());
        EXPECT_NE(session->unique_name(), conn->unique_name());
    }
}

TEST(DbusAuth, SilentBusTimesOutInsteadOfHanging) {
    std::atomic<bool> client_gone = false;
    ScriptedListener listener([&](int fd) {
        // Reads the AUTH line, then sends nothing back.
        kiv_test::read_until(fd, "\r\n");
        // Say nothing; wait for the client to give up and hang up.
        kiv_test::read_until(fd, "never");
        client_gone = true;
    });
    auto conn = Connection::connect(listener.address());
    listener.join();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind(), DbusError::Kind::Socket);
    // EAGAIN or EWOULDBLOCK is what a blocking socket read reports when its receive timeout
    // expires, so the client gave up rather than failing for another reason.
    EXPECT_TRUE(conn.error().io().code == EAGAIN || conn.error().io().code == EWOULDBLOCK);
    // The listener sees the end of stream only after the client has closed its end.
    EXPECT_TRUE(client_gone);
}

/*
 * Test scaffolding for the D-Bus code. TempDir makes a fresh /tmp directory and removes it on
 * destruction. PrivateBus runs dbus-daemon listening inside one such directory and reads back the
 * address it prints. ScriptedListener accepts one client on a socket in another and hands it to a
 * script on a worker thread. The byte helpers below let such scripts play the bus side. Each owner
 * declares its TempDir first, so the directory exists before any socket path and is removed only
 * after the daemon or listener is gone.
 */
#include "support.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <glib.h>

namespace kiv_test {

TempDir::TempDir() {
    std::string tmpl = "/tmp/kiv-dbus-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

PrivateBus::PrivateBus(Listen listen) {
    // For the abstract form, substr(5) drops "/tmp/", so /tmp/kiv-dbus-test-ab12cd becomes
    // unix:abstract=kiv-dbus-test-ab12cd-bus.
    std::string listen_address;
    if (listen == Listen::Path)
        listen_address = "unix:path=" + dir_.path() + "/bus";
    else
        listen_address = "unix:abstract=" + dir_.path().substr(5) + "-bus";
    std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--print-address=1",
                                     "--address=" + listen_address};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    GPid pid;
    int out_fd = -1;
    // DO_NOT_REAP_CHILD leaves the daemon for the destructor's waitpid to collect. Its stdout
    // comes back as out_fd, where --print-address=1 writes the address.
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr,
                                  GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
                                  &pid, nullptr, &out_fd, nullptr, &error)) {
        std::string msg = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot start dbus-daemon: " + msg);
    }
    pid_ = pid;
    address_ = read_until(out_fd, "\n");
    ::close(out_fd);
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
    if (address_.empty()) throw std::runtime_error("dbus-daemon printed no address");
}

PrivateBus::~PrivateBus() {
    // The daemon is stopped and reaped here, before dir_ is destroyed and its socket directory
    // removed.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
    }
}

ProgramResult run_program(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    ProgramResult result;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status,
                      &error)) {
        result.err = error->message;
        g_error_free(error);
        return result;
    }
    result.out = out ? out : "";
    result.err = err ? err : "";
    g_free(out);
    g_free(err);
    // A failed spawn (err then holds GLib's message) and a child ended by a signal both leave
    // exit_status at -1.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ScriptedListener::ScriptedListener(std::function<void(int)> script) {
    path_ = dir_.path() + "/sock";
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0)
        throw std::runtime_error("cannot listen on " + path_);
    // A failed accept, including the one the destructor forces with shutdown, ends the thread
    // without running the script. Script exceptions are swallowed so they cannot terminate the
    // process.
    thread_ = std::thread([this, script = std::move(script)] {
        int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        try {
            script(client);
        } catch (...) {
        }
        ::close(client);
    });
}

void ScriptedListener::join() {
    if (thread_.joinable()) thread_.join();
}

ScriptedListener::~ScriptedListener() {
    if (thread_.joinable()) {
        // Unblocks an accept that never got a client.
        ::shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
    }
    ::close(listen_fd_);
}

// Reads one byte per call, so nothing past the terminator is consumed and a later read_frame
// starts at the next message. EOF or a non-EINTR error returns what was read, possibly without the
// terminator.
std::string read_until(int fd, std::string_view terminator) {
    std::string got;
    char c;
    while (!got.ends_with(terminator)) {
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += c;
    }
    return got;
}

void write_text(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE. Any error ends the loop quietly,
        // leaving the rest unsent.
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void write_bytes(int fd, const std::vector<std::uint8_t>& bytes) {
    write_text(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

int reader_thread_count() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // comm holds at most 15 characters of a thread name, so the match is against that cut
        // form.
        if (name == "kiv-platform-li") ++count;
    }
    return count;
}

std::vector<std::uint8_t> hex_bytes(std::string_view hex) {
    std::vector<std::uint8_t> out;
    std::string digits;
    for (char c : hex)
        if (c != ' ' && c != '\n') digits += c;
    // Spaces and newlines are removed first, then digits are read in pairs: "0a 1b" gives {0x0a,
    // 0x1b}. An odd last digit is dropped.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace kiv_test

#include "kiv/platform/dbus/message.hpp"

namespace kiv_test {

// Consumes the client's auth line, answers OK with a fixed GUID and waits for BEGIN. It then
// answers the first frame with a method return carrying name as its only argument. An unreadable
// frame ends it silently.
void serve_auth_and_hello(int fd, const std::string& name) {
    using namespace kiv::platform::dbus;
    read_until(fd, "\r\n");
    write_text(fd, "OK 0123456789abcdef\r\n");
    read_until(fd, "BEGIN\r\n");
    auto frame = read_frame(fd);
    if (!frame) return;
    auto hello = Message::decode(*frame);
    if (!hello) return;
    Message reply = Message::method_return(*hello, {Value::str(name)});
    reply.serial = 1;
    reply.sender = "org.freedesktop.DBus";
    write_bytes(fd, *reply.encode());
}

int open_fd_count() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

}  // namespace kiv_test

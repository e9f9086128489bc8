#pragma once
// Helpers shared by the D-Bus tests: a private bus daemon, outside programs, a scripted
// Unix listener and message bytes.
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace kiv_test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A dbus-daemon of our own, listening on a unix path or an abstract name.
class PrivateBus {
public:
    enum class Listen { Path, Abstract };
    explicit PrivateBus(Listen listen);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    const std::string& address() const { return address_; }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::string address_;
};

struct ProgramResult {
    int exit_status = -1;
    std::string out;
    std::string err;
};
// Runs a program from an argument vector (no shell) and collects its output.
ProgramResult run_program(const std::vector<std::string>& argv);

// Accepts one client on a fresh unix socket and runs `script` with the client's
// descriptor on its own thread; the descriptor is closed after the script.
class ScriptedListener {
public:
    explicit ScriptedListener(std::function<void(int client)> script);
    ~ScriptedListener();
    std::string address() const { return "unix:path=" + path_; }
    const std::string& path() const { return path_; }
    // Waits for the script to finish.
    void join();

private:
    TempDir dir_;
    std::string path_;
    int listen_fd_ = -1;
    std::thread thread_;
};

// Reads bytes until `terminator` has been seen (or the stream ends).
std::string read_until(int fd, std::string_view terminator);
void write_text(int fd, std::string_view text);
void write_bytes(int fd, const std::vector<std::uint8_t>& bytes);

// Number of threads of this process named like the connection reader thread.
int reader_thread_count();

// Bytes from a hex text (spaces ignored).
std::vector<std::uint8_t> hex_bytes(std::string_view hex);

}  // namespace kiv_test

namespace kiv_test {

// The bus side of authentication (answers OK) and Hello (answers `name`), for
// scripted listeners that then play the bus.
void serve_auth_and_hello(int fd, const std::string& name);

// Number of open descriptors of this process.
int open_fd_count();

}  // namespace kiv_test

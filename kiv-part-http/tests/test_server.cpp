/*
 * Runs the Python HTTPS peer script as a child process the first time test_server() is called, and
 * keeps it for the rest of the test binary. The peer's first output line gives two ports and a CA
 * file. SSL_CERT_FILE is set to that file so TLS verification trusts it. A global gtest
 * environment stops the peer at teardown: it closes its stdin, sends SIGTERM and waits for it to
 * exit. A repeating byte pattern and SHA-256 helpers let tests check large transfers without
 * storing them.
 */
#include "test_server.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <fmt/core.h>

namespace kiv::http::test_peer {

namespace {

// Set by start() and cleared by StopPeer, so the peer is started at most once and stopped once.
TestServer* running = nullptr;
int stdin_fd = -1;

TestServer* start() {
    auto* s = new TestServer();
    std::string script = std::string(KIV_TEST_FIXTURES) + "/https_peer.py";
    const char* argv[] = {"python3", script.c_str(), nullptr};
    GPid pid = 0;
    int out_fd = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                  &pid, &stdin_fd, &out_fd, nullptr, &error)) {
        std::string message = error ? error->message : "spawn failed";
        g_clear_error(&error);
        throw std::runtime_error("could not start the HTTPS peer: " + message);
    }
    s->pid = pid;
    FILE* out = fdopen(out_fd, "r");
    char line[4096] = {};
    // Only the first line is read, and this blocks until the peer prints it.
    if (!out || !fgets(line, sizeof line, out)) throw std::runtime_error("the HTTPS peer did not start");
    char ca[4000] = {};
    // %3999s stops at 3999 characters to leave room for the terminator in ca. It also stops at
    // whitespace, so the CA path cannot contain spaces.
    if (std::sscanf(line, "ready %d %d %3999s", &s->port, &s->other_port, ca) != 3)
        throw std::runtime_error(std::string("unexpected line from the HTTPS peer: ") + line);
    fclose(out);
    s->ca_file = ca;
    // The last argument 1 overwrites any SSL_CERT_FILE already set in the environment.
    setenv("SSL_CERT_FILE", s->ca_file.c_str(), 1);
    return s;
}

class StopPeer : public ::testing::Environment {
public:
    void TearDown() override {
        // Does nothing if no test ever asked for the server.
        if (!running) return;
        if (stdin_fd >= 0) close(stdin_fd);
        kill(running->pid, SIGTERM);
        waitpid(running->pid, nullptr, 0);
        delete running;
        running = nullptr;
    }
};

// Registered during static initialisation. gtest takes ownership of the environment object.
[[maybe_unused]] auto* const registered = ::testing::AddGlobalTestEnvironment(new StopPeer());

}  // namespace

// The path is appended as given, so callers pass it with its leading "/".
std::string TestServer::url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", port, path); }

std::string TestServer::other_url(std::string_view path) const {
    return fmt::format("https://127.0.0.1:{}{}", other_port, path);
}

const TestServer& test_server() {
    if (!running) running = start();
    return *running;
}

// Index 0 gives 7 and index 1 gives 38. The pattern repeats every 65536 bytes, which lets
// pattern_sha256 hash one block over and over.
std::uint8_t pattern_byte(std::uint64_t index) {
    return static_cast<std::uint8_t>(((index % 65536) * 31 + 7) % 251);
}

std::string sha256_hex(const std::uint8_t* data, std::size_t size) {
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, data, static_cast<gssize>(size));
    std::string out = g_checksum_get_string(sum);
    g_checksum_free(sum);
    return out;
}

std::string pattern_sha256(std::uint64_t size) {
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    std::uint8_t block[65536];
    for (std::size_t i = 0; i < sizeof block; ++i) block[i] = pattern_byte(i);
    for (std::uint64_t done = 0; done < size;) {
        // The last block may be partial. A size of 0 hashes nothing and returns the digest of
        // empty input.
        const auto n = std::min<std::uint64_t>(sizeof block, size - done);
        g_checksum_update(sum, block, static_cast<gssize>(n));
        done += n;
    }
    std::string out = g_checksum_get_string(sum);
    g_checksum_free(sum);
    return out;
}

}  // namespace kiv::http::test_peer

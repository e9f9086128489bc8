#pragma once
// The local HTTPS peer (tests/fixtures/https_peer.py), started once per test process
// on first use; its throw-away CA becomes the trust store through SSL_CERT_FILE.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "kiv/http/types.hpp"

namespace kiv::http {
// Readable failures in test output.
inline void PrintTo(const HttpError& error, std::ostream* out) {
    *out << to_string(error.kind) << "(" << to_string(error) << ")";
}
}  // namespace kiv::http

namespace kiv::http::test_peer {

struct TestServer {
    int pid = -1;
    int port = 0;
    int other_port = 0;  // a second origin
    std::string ca_file;

    std::string url(std::string_view path) const;
    std::string other_url(std::string_view path) const;
};

const TestServer& test_server();

// The peer's body pattern: byte i is ((i mod 65536) * 31 + 7) mod 251.
std::uint8_t pattern_byte(std::uint64_t index);
std::string sha256_hex(const std::uint8_t* data, std::size_t size);
std::string pattern_sha256(std::uint64_t size);

}  // namespace kiv::http::test_peer

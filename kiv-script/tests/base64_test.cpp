/*
 * Tests the base64 codec three ways: against the RFC 4648 example strings, against a table of
 * malformed inputs that must decode leniently rather than fail, and against the base64 program
 * found on PATH. For that last check, the encoder must reproduce the program's output and the
 * decoder must turn it back into the same bytes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kiv/script/base64.hpp"

// Passed to posix_spawnp so the child inherits this process's environment, including the PATH used
// to find base64.
extern char** environ;

using namespace kiv::script;

namespace {

// The range constructor copies every byte, embedded zeros included, so decoded output can be
// compared with string literals and with std::string values that hold zero bytes.
std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

TEST(Base64, Rfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    // Each pair is checked in both directions, so the vectors test that encode adds "=" padding
    // and that decode strips it.
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64::encode(std::string_view(plain)), encoded);
        EXPECT_EQ(text(base64::decode(encoded)), plain);
    }
}

TEST(Base64, LenientDecoding) {
    struct Case {
        const char* input;
        std::string bytes;
    };
    const Case cases[] = {
        {"Zm9v\nYmFy", "foobar"},
        {"Zm9v\r\nYmFy\r\n", "foobar"},
        {"Zm9vYmF", "foo"},            // incomplete last group dropped
        {"Zg=a", std::string("f\x00", 2)},  // one "=" anywhere: two bytes
        {"=Zg=", std::string("\x01", 1)},
        {"Zm=v", std::string("\x66\x60", 2)},
        {"Z===", std::string("d", 1)},  // two or more: one byte
        {"Zm 9", std::string("\x66\x60\x3d", 3)},  // a space counts as 0 and shifts nothing
        {"-_-_", std::string("\x00\x00\x00", 3)},  // URL-safe letters are not recognised
        {"Zg==Zm8=", "ffo"},               // a padded group does not end decoding
    };
    for (const auto& c : cases) EXPECT_EQ(text(base64::decode(c.input)), c.bytes) << c.input;
}

TEST(Base64, AgreesWithCoreutils) {
    std::vector<std::uint8_t> bytes;
    // Deterministic bytes that spread over many values; for example, i = 2 gives 269 ^ 0, which is
    // truncated to 13.
    for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<std::uint8_t>((i * 131 + 7) ^ (i >> 3)));
    // Lengths 0 to 3 cover every padding case, 57 is 19 full groups with no padding, and 1000
    // leaves one byte over.
    for (std::size_t len : {0u, 1u, 2u, 3u, 57u, 1000u}) {
        // The process id in the name keeps parallel runs of the test from sharing files.
        auto dir = std::filesystem::temp_directory_path() / ("kiv-b64-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        auto in = (dir / "in").string(), out = (dir / "out").string();
        std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(len));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptor 1 is the child's standard output, so the encoding lands in the out file.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // "-w 0" turns off wrapping, so the whole encoding sits on one line and can be compared
        // with encode's result directly.
        const char* argv[] = {"base64", "-w", "0", in.c_str(), nullptr};
        pid_t pid;
        ASSERT_EQ(posix_spawnp(&pid, "base64", &actions, nullptr, const_cast<char* const*>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        // The child has to finish before the out file is read, or the file could be incomplete.
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::stringstream ss;
        ss << std::ifstream(out).rdbuf();
        std::filesystem::remove_all(dir);
        std::span<const std::uint8_t> part(bytes.data(), len);
        EXPECT_EQ(base64::encode(part), ss.str()) << len;
        EXPECT_EQ(base64::decode(ss.str()), std::vector<std::uint8_t>(part.begin(), part.end())) << len;
    }
}

/*
 * Checks the core logger: how a KIV_LOG value maps to a maximum level, how one line is laid out
 * and coloured, and what the installed logger writes to standard error. The last test points
 * descriptor 2 at a temporary file around each body, so it can compare the exact bytes the logger
 * wrote.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core_fixture.hpp"
#include "kiv/base/log.hpp"
#include "kiv/core/lib.hpp"

namespace kiv::core::test {
namespace {

using kiv::log::Level;

TEST(Logger, KivLogValuesSetTheMaximumLevel) {
    struct Case {
        const char* value;
        Level level;
    };
    const Case cases[] = {
        {nullptr, Level::Info}, {"off", Level::Off},     {"error", Level::Error}, {"WARN", Level::Warn},
        {"info", Level::Info},  {"DEBUG", Level::Debug}, {"Debug", Level::Debug}, {"trace", Level::Trace},
        {"verbose", Level::Info}, {"", Level::Info},     {"debug ", Level::Info},
    };
    // Matching ignores case but not whitespace. So "debug " with a trailing space and an unknown
    // word such as "verbose" fall back to Info, as do an unset or empty value.
    for (const Case& c : cases) EXPECT_EQ(lib::parse_log_level(c.value), c.level) << (c.value ? c.value : "(unset)");
}

// The level word is padded to five columns. "INFO" gets one extra space before the separating
// space, and "ERROR" gets none.
TEST(Logger, LineLayoutPadsTheLevelWordToFive) {
    EXPECT_EQ(lib::format_log_line(Level::Info, "kiv_core::lifecycle", "hello", false),
              "INFO  kiv_core::lifecycle: hello");
    EXPECT_EQ(lib::format_log_line(Level::Error, "kiv_reactive", "bad", false), "ERROR kiv_reactive: bad");
    EXPECT_EQ(lib::format_log_line(Level::Warn, "t", "m", false), "WARN  t: m");
}

TEST(Logger, OnlyTheLevelWordIsColoured) {
    std::string line = lib::format_log_line(Level::Warn, "t", "m", true);
    // yellow foreground, the padded word, reset, then the plain rest
    EXPECT_EQ(line, "\x1b[33mWARN \x1b[0m t: m");
    EXPECT_EQ(lib::format_log_line(Level::Error, "t", "m", true), "\x1b[31mERROR\x1b[0m t: m");
}

// Writes through the installed logger with standard error sent to a file.
std::string stderr_of(const std::function<void()>& body) {
    char path[] = "/tmp/kiv-log-XXXXXX";
    int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    // Flushing before the redirect keeps earlier buffered output out of the file. Flushing after
    // it stops the body's output from reaching the restored descriptor.
    std::fflush(stderr);
    int saved = ::dup(2);
    ::dup2(fd, 2);
    body();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(fd);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    ::unlink(path);
    return ss.str();
}

TEST(Logger, InstalledLoggerWritesPlainLinesToAFileAndHonoursTheLevel) {
    {
        // KIV_LOG is read when init_logger runs, so the scope can close before logging starts.
        // With the level at info, the debug line is filtered out.
        ScopedEnv env("KIV_LOG", "info");
        lib::init_logger();
    }
    std::string out = stderr_of([] {
        kiv::log::info("kiv_core::lifecycle", "Clean exit for {}", "x");
        kiv::log::debug("kiv_core", "not shown");
        kiv::log::error("kiv_core", "shown {}", 2);
    });
    EXPECT_EQ(out, "INFO  kiv_core::lifecycle: Clean exit for x\nERROR kiv_core: shown 2\n");

    {
        ScopedEnv env("KIV_LOG", "off");
        lib::init_logger();
    }
    EXPECT_EQ(stderr_of([] { kiv::log::error("kiv_core", "nothing"); }), "");
    {
        // An unset KIV_LOG means Info, so debug is dropped and warn is kept.
        ScopedEnv env("KIV_LOG", nullptr);
        lib::init_logger();
    }
    EXPECT_EQ(stderr_of([] {
                  kiv::log::debug("kiv_core", "no");
                  kiv::log::warn("kiv_core", "yes");
              }),
              "WARN  kiv_core: yes\n");
}

}  // namespace
}  // namespace kiv::core::test

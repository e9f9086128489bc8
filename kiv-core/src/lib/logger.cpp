/*
 * Writes log records to standard error, one line each, with the level optionally coloured. The
 * threshold comes from KIV_LOG, read case-insensitively with Info as the fallback. init_logger
 * installs a single never-destroyed CoreLogger once but resets the threshold on every call.
 * Whether to colour is decided again for each line.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/color.h>
#include <fmt/core.h>

#include "kiv/core/lib.hpp"

namespace kiv::core::lib {

namespace {

using kiv::log::Level;

fmt::terminal_color colour_of(Level level) {
    switch (level) {
        case Level::Error: return fmt::terminal_color::red;
        case Level::Warn: return fmt::terminal_color::yellow;
        case Level::Info: return fmt::terminal_color::green;
        case Level::Debug: return fmt::terminal_color::blue;
        // Trace and any other level are cyan.
        default: return fmt::terminal_color::cyan;
    }
}

// Colour only for a terminal that takes colour codes.
bool stderr_takes_colour() {
    // Checked for each line. NO_COLOR set to any value, even empty, turns colour off, as does an
    // unset, empty or "dumb" TERM.
    if (::isatty(STDERR_FILENO) != 1) return false;
    if (std::getenv("NO_COLOR") != nullptr) return false;
    const char* term = std::getenv("TERM");
    return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

class CoreLogger final : public kiv::log::Logger {
public:
    bool enabled(Level level, std::string_view) const override {
        // Off is never logged; other levels pass when at or below the global maximum.
        return level != Level::Off && level <= kiv::log::max_level();
    }
    void log(const kiv::log::Record& r) override {
        if (!enabled(r.level, r.target)) return;
        std::string line = format_log_line(r.level, r.target, r.message, stderr_takes_colour());
        line.push_back('\n');
        // One write per line so lines from different threads never interleave.
        const char* p = line.data();
        std::size_t left = line.size();
        // write may send only part of the line, so the rest goes in further calls; an error or
        // zero-byte write drops the remainder.
        while (left > 0) {
            ssize_t n = ::write(STDERR_FILENO, p, left);
            if (n <= 0) return;  // write errors are dropped
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
};

// Only a is folded to lower case, so b must already be lower case, as every name in the table is:
// "WARN" matches "warn".
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// Unknown, empty or missing values fall back to Info.
Level parse_log_level(const char* value) noexcept {
    if (value == nullptr) return Level::Info;
    std::string_view v(value);
    static constexpr std::pair<std::string_view, Level> names[] = {
        {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
        {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
    };
    for (auto [name, level] : names)
        if (iequals(v, name)) return level;
    return Level::Info;
}

std::string format_log_line(Level level, std::string_view target, std::string_view message, bool colour) {
    // The level name is padded to five columns so messages line up, and colour wraps only that
    // field.
    std::string head = fmt::format("{:<5}", kiv::log::to_string(level));
    std::string rest = fmt::format(" {}: {}", target, message);
    if (!colour) return head + rest;
    return fmt::format(fmt::fg(colour_of(level)), "{}", head) + rest;
}

void init_logger() {
    static std::once_flag once;
    const Level level = parse_log_level(std::getenv("KIV_LOG"));
    // The logger is set only once; a later call only changes the maximum level, using its own
    // reading of KIV_LOG.
    std::call_once(once, [level] {
        // Never destroyed: threads may log while the process exits.
        static auto* logger = new std::shared_ptr<CoreLogger>(std::make_shared<CoreLogger>());
        kiv::log::set_logger(*logger, level);
    });
    kiv::log::set_max_level(level);
}

}  // namespace kiv::core::lib

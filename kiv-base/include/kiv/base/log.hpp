#pragma once
// Log facade: records with a level and a target (a module path such as
// "kiv_reactive" or "kiv_core::tree"). The application core installs the real logger;
// until then warnings and errors go to standard error as plain lines.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace kiv::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view to_string(Level level) noexcept;

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
};

class Logger {
public:
    virtual ~Logger() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void log(const Record& record) = 0;
};

// Installs `logger` as the process logger (any thread may log through it) and sets
// the maximum level. A null logger restores the built-in standard-error one.
void set_logger(std::shared_ptr<Logger> logger, Level max_level);
std::shared_ptr<Logger> logger();
void set_max_level(Level level) noexcept;
Level max_level() noexcept;

bool enabled(Level level, std::string_view target) noexcept;
void write(Level level, std::string_view target, std::string_view message) noexcept;

template <class... A>
void emit(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
    if (!enabled(level, target)) return;
    write(level, target, fmt::format(f, std::forward<A>(args)...));
}

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    emit(Level::Error, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    emit(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    emit(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    emit(Level::Debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    emit(Level::Trace, target, f, std::forward<A>(args)...);
}

}  // namespace kiv::log

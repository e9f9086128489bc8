/*
 * Keeps the process logger and maximum level in one state object that is never freed. `enabled`
 * and `write` first check the atomic level without a lock, then copy the logger's shared pointer
 * under the mutex. They call it after the lock is released, so a logger replaced during the call
 * stays alive until the call ends. LogCapture swaps in a Sink that stores records under its own
 * mutex, and it restores the saved logger and level when destroyed.
 */
#include "kiv/base/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "kiv/base/log_capture.hpp"

namespace kiv::log {

namespace {

class StderrLogger final : public Logger {
public:
    bool enabled(Level, std::string_view) const override { return true; }
    void log(const Record& r) override {
        std::string line = fmt::format("[{} {}] {}\n", to_string(r.level), r.target, r.message);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
};

struct State {
    std::mutex mutex;
    std::shared_ptr<Logger> logger = std::make_shared<StderrLogger>();
    // Starts at Warn, so until a logger is installed only errors and warnings pass.
    std::atomic<Level> max_level{Level::Warn};
};

State& state() {
    // Never destroyed: threads may log while the process exits.
    static State* s = new State();
    return *s;
}

}  // namespace

std::string_view to_string(Level level) noexcept {
    switch (level) {
        case Level::Off: return "OFF";
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "OFF";
}

void set_logger(std::shared_ptr<Logger> logger, Level max_level) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // A null argument falls back to a fresh standard-error logger, so `logger()` keeps returning a
    // usable pointer.
    s.logger = logger ? std::move(logger) : std::make_shared<StderrLogger>();
    s.max_level.store(max_level, std::memory_order_relaxed);
}

std::shared_ptr<Logger> logger() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.logger;
}

void set_max_level(Level level) noexcept { state().max_level.store(level, std::memory_order_relaxed); }

Level max_level() noexcept { return state().max_level.load(std::memory_order_relaxed); }

bool enabled(Level level, std::string_view target) noexcept {
    // Levels run from Error=1 to Trace=5, so `level > max` drops the more verbose ones. For
    // example, with max Info (3) a Debug (4) record is dropped. Off is never a record level.
    if (level == Level::Off || level > max_level()) return false;
    try {
        auto l = logger();
        return l && l->enabled(level, target);
    } catch (...) {
        return false;
    }
}

void write(Level level, std::string_view target, std::string_view message) noexcept {
    if (level == Level::Off || level > max_level()) return;
    try {
        auto l = logger();
        // The logger is asked again because `write` is public and may be called without `enabled`,
        // and the logger may change between the two calls.
        if (l && l->enabled(level, target)) l->log(Record{level, target, message});
    } catch (...) {
        // Logging never fails its caller.
    }
}

class LogCapture::Sink final : public Logger {
public:
    bool enabled(Level, std::string_view) const override { return true; }
    void log(const Record& r) override {
        std::lock_guard lock(mutex);
        records.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
    mutable std::mutex mutex;
    std::vector<CapturedRecord> records;
};

LogCapture::LogCapture(Level level)
    : sink_(std::make_shared<Sink>()), previous_(logger()), previous_level_(max_level()) {
    set_logger(sink_, level);
}

LogCapture::~LogCapture() { set_logger(previous_, previous_level_); }

// Returns a copy taken under the sink's lock, so the helpers below iterate over a snapshot while
// other threads keep logging.
std::vector<CapturedRecord> LogCapture::records() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->records;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (auto& r : records()) out.push_back(r.message);
    return out;
}

std::vector<std::string> LogCapture::messages(Level level) const {
    std::vector<std::string> out;
    for (auto& r : records())
        if (r.level == level) out.push_back(r.message);
    return out;
}

std::size_t LogCapture::count_containing(std::string_view needle) const {
    std::size_t n = 0;
    for (auto& r : records())
        if (r.message.find(needle) != std::string::npos) ++n;
    return n;
}

void LogCapture::clear() {
    std::lock_guard lock(sink_->mutex);
    sink_->records.clear();
}

}  // namespace kiv::log

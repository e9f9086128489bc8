#pragma once
// Records every log line while alive (all levels), then puts the previous logger back.
// Meant for tests that check what the framework logged.
#include <mutex>
#include <string>
#include <vector>

#include "kiv/base/log.hpp"

namespace kiv::log {

struct CapturedRecord {
    Level level;
    std::string target;
    std::string message;
};

class LogCapture {
public:
    explicit LogCapture(Level max_level = Level::Trace);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedRecord> records() const;
    // Messages (optionally only those at `level`) in the order they were logged.
    std::vector<std::string> messages() const;
    std::vector<std::string> messages(Level level) const;
    // How many messages contain `needle`.
    std::size_t count_containing(std::string_view needle) const;
    void clear();

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<Logger> previous_;
    Level previous_level_;
};

}  // namespace kiv::log

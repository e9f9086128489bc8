#pragma once
// Autodrive: a run drives its own interface from KIV_AUTODRIVE, a ";"-separated script
// of element commands and screenshot files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::core::autodrive {

struct Command {
    std::string first;
    std::optional<std::string> second;
    std::optional<std::string> rest;
    bool operator==(const Command&) const = default;
};

// Non-empty commands in order, each split at ":" into at most three fields.
std::vector<Command> parse(std::string_view script);
// The "select" reading: optional sign then digits; empty 0; anything else -1.
std::int64_t parse_select(std::string_view text) noexcept;
// Decimal floating point, 0 when it does not read.
double parse_number(std::string_view text) noexcept;
// Runs every command on the main thread, in order.
void run(std::string_view script);

}  // namespace kiv::core::autodrive

#pragma once
// Resident-memory readings, the optional once-a-second memory profile, and the
// process's identity (name, version, start time) for the exit line.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::core::memory_profile {

// Resident bytes of this process from "/proc/self/statm"; none when it cannot be read.
std::optional<std::uint64_t> resident_bytes();
// The resident page count (second field) of a statm text: digits with an optional
// leading "+"; none for a missing field, any other character or a 64-bit overflow.
std::optional<std::uint64_t> parse_resident_pages(std::string_view statm);
// Starts the sampler when KIV_MEMORY_PROFILE is exactly "1" (once per process).
void start();
// Records the final reading, stops the sampler and answers the summary; none when
// profiling never started.
std::optional<std::string> summary(std::optional<std::uint64_t> final_reading);
// Bytes / 1,000,000 with exactly two decimals, or "unknown".
std::string megabytes(std::optional<std::uint64_t> bytes);

}  // namespace kiv::core::memory_profile

namespace kiv::core::lib {

struct AppIdentity {
    std::optional<std::string> name;
    std::optional<std::string> version;
    std::optional<std::chrono::steady_clock::time_point> started;
};

// Starts memory profiling when asked, then records name, version and now.
void set_app_identity(std::string name, std::optional<std::string> version);
// A copy of the recorded identity (all unset before set_app_identity).
AppIdentity app_identity();

}  // namespace kiv::core::lib

#pragma once
// Memory sizes of the automation protocol: a byte count given as a JSON whole number
// or as a text such as "500MB", "1G" or "512MiB".
#include <cstdint>
#include <optional>
#include <string_view>

#include "kiv/json/value.hpp"

namespace kiv::script_protocol::memory {

// A memory size in bytes (the limit of a memory_usage step).
struct Input {
    std::uint64_t bytes = 0;
    bool operator==(const Input&) const = default;
    // A JSON whole number within u64, or a size text; anything else is refused.
    static json::Result<Input> deserialize(const json::Value& value);
};

// Reads a size text: surrounding white space dropped, a decimal number (digits with an
// optional fraction) and an optional unit (b, k/kb, m/mb, g/gb, t/tb, kib, mib, gib,
// tib; any case) that must come to a whole number of bytes within u64.
std::optional<std::uint64_t> parse_size(std::string_view text);

}  // namespace kiv::script_protocol::memory

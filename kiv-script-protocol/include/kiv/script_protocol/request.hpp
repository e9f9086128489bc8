#pragma once
// One request line of the automation connection: the token and one step, as an
// object {"token": ..., "step": ...} (members in any order, unknown members skipped)
// or as the array [token, step].
#include <expected>
#include <string>
#include <string_view>

#include "kiv/script_protocol/step.hpp"

namespace kiv::script_protocol {

struct Request {
    std::string token;
    Step step;

    // Reads the text of one line, already trimmed by the caller (trim_whitespace).
    // Every failure message ends with " at line {} column {}" (columns count bytes).
    static std::expected<Request, std::string> deserialize(std::string_view line);

    bool operator==(const Request&) const = default;
};

}  // namespace kiv::script_protocol

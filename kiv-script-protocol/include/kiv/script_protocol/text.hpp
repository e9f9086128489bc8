#pragma once
#include <string_view>

namespace kiv::script_protocol {

// Drops characters with the Unicode White_Space property from both ends (spaces, tabs,
// line ends, no-break and ideographic spaces, ...). Text that is not UTF-8 at an end is
// left as it is.
std::string_view trim_whitespace(std::string_view text);

}  // namespace kiv::script_protocol

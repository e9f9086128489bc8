#pragma once
// Compact JSON text of held values: no spaces or line breaks, object members in their
// (sorted) order. Strings: '"' and '\' escaped, \b \t \n \f \r, other bytes below 0x20
// as \u00xx (lower-case hex), everything else (0x7F and non-ASCII included) as UTF-8.
// Floats in the shortest text that reads back the same, whole ones with ".0";
// non-finite floats as null.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kiv::json {

// Appends the quoted string. False (nothing useful appended) when `s` is not UTF-8.
bool write_string(std::string& out, std::string_view s);
// Appends the value. False when a string in it is not UTF-8.
bool write_compact(std::string& out, const nlohmann::json& value);
// Shortest round-trip float text; "2.0" for whole values, exponent form "1e+300" kept.
std::string float_text(double value);
// True when `s` is well-formed UTF-8.
bool is_utf8(std::string_view s);

}  // namespace kiv::json

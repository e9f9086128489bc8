#pragma once
// Base64 of screenshots in replies (standard alphabet, "=" padding). The decoder never
// fails: damaged text gives wrong bytes, which the PNG reader then reports.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::script::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Line feeds and carriage returns are dropped; every other character counts, in
// groups of four (a last incomplete group is ignored). Characters outside the
// alphabet, "=" included, count as 0; a group with one "=" gives two bytes, with two
// or more one byte.
std::vector<std::uint8_t> decode(std::string_view text);

}  // namespace kiv::script::base64

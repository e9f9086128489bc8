#pragma once
// Small text helpers shared by the D-Bus sources.
#include <cstdint>
#include <string_view>

namespace kiv::platform::dbus::detail {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text) noexcept;

// Decodes one code point at `text[i]`; returns its length, or 0 when the bytes there
// are not UTF-8.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& out) noexcept;

}  // namespace kiv::platform::dbus::detail

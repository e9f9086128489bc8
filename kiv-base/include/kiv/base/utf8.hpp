#pragma once
// UTF-8 checks and encoding shared by every reader of outside text (files, the
// environment, the wire). Overlong forms, surrogates and code points past U+10FFFF
// are invalid.
#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::base {

// Decodes the sequence starting at byte `i` of `s` into `out`; returns its length in
// bytes, or 0 when it is not valid UTF-8 (truncated, overlong, surrogate, too large).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) noexcept;

bool is_utf8(std::string_view s) noexcept;

// Appends the UTF-8 form of `cp` (which must be a Unicode scalar value).
void append_utf8(std::string& out, char32_t cp);

// `s` with every invalid sequence replaced by U+FFFD.
std::string make_valid_utf8(std::string_view s);

}  // namespace kiv::base

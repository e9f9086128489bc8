/*
 * Converts bytes to and from base64 text using the standard alphabet. The encoder packs each three
 * input bytes into a 24-bit number and emits four 6-bit letters, padding a final group of one or
 * two bytes with "=". The decoder reverses this with a 256-entry table built at compile time, so
 * any character maps to a value without searching the alphabet.
 */
#include "kiv/script/base64.hpp"

#include <array>

namespace kiv::script::base64 {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each character code to its position in the alphabet. Characters not in the alphabet, "="
// among them, stay 0 in the zero-initialised array, so the decoder cannot tell them apart from
// "A".
constexpr std::array<std::uint8_t, 256> make_values() {
    std::array<std::uint8_t, 256> v{};
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    return v;
}
constexpr auto kValues = make_values();

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Each started group of three bytes becomes four characters, so this reservation is exact.
    out.reserve(4 * ((bytes.size() + 2) / 3));
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(kAlphabet[n >> 18]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back(kAlphabet[n & 63]);
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
        out.push_back(kAlphabet[n >> 18]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        // One leftover byte gives two letters and "==", two give three letters and "=". For
        // example, the single byte 77 gives n = 77 << 16, letters 19 and 16, and so "TQ==".
        out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string encode(std::string_view bytes) {
    return encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<std::uint8_t> decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    char group[4];
    std::size_t filled = 0;
    for (char c : text) {
        if (c == '\n' || c == '\r') continue;
        group[filled++] = c;
        if (filled < 4) continue;
        filled = 0;
        std::uint32_t n = 0;
        int pads = 0;
        for (char g : group) {
            // Four 6-bit values fill the low 24 bits of n. For example, "QQ==" gives n = 0x410000
            // with two pads, so only the byte 0x41 is kept.
            n = (n << 6) | kValues[static_cast<unsigned char>(g)];
            pads += g == '=';
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pads <= 1) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pads == 0) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

}  // namespace kiv::script::base64

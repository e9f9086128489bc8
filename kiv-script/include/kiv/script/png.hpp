#pragma once
// A small PNG reader for pixel checks: non-interlaced greyscale, greyscale with alpha,
// truecolour and truecolour with alpha images of bit depth 8 or 16, decoded to 8-bit
// RGBA (16-bit samples keep their high byte). It has its own inflate and does not
// check CRCs or the Adler-32 trailer. Failures are short texts ("not a PNG",
// "interlaced PNG", "PNG color type 3", "short image data", ...).
//
// Sizes are computed with checked 64-bit arithmetic, and images whose decoded data
// would pass a fixed ceiling are refused with "short image data", so a small file can
// never make the reader allocate more than that.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kiv::script::png {

struct RgbaImage {
    std::vector<std::uint8_t> pixels;  // R, G, B, A per pixel, rows top to bottom
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Largest RGBA buffer and largest inflated image data the reader accepts.
inline constexpr std::uint64_t kMaxRgbaBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kMaxImageDataBytes = std::uint64_t{512} << 20;

std::expected<RgbaImage, std::string> decode(std::span<const std::uint8_t> file);

// The pixel at column x, row y, or none outside the image.
std::optional<std::array<std::uint8_t, 4>> pixel_at(const RgbaImage& image, std::uint32_t x, std::uint32_t y);

// Inflates raw deflate data (a zlib stream without its two header bytes). Decoding
// stops early once `max_output` bytes were produced; the rest is not decoded.
std::expected<std::vector<std::uint8_t>, std::string> inflate(std::span<const std::uint8_t> data,
                                                              std::size_t max_output = kMaxImageDataBytes);

// A canonical Huffman code: how many codes each length 1..15 has, and the symbols with
// a non-zero length ordered by length then value (as long as the length list, the
// rest 0).
struct HuffmanTable {
    std::array<std::uint16_t, 16> counts{};
    std::vector<std::uint16_t> symbols;
};
HuffmanTable huffman_table(std::span<const std::uint8_t> lengths);

// Deflate's bit order: least significant bit of each byte first.
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}
    // The next bit; none when the input is used up.
    std::optional<unsigned> bit();

private:
    friend class Inflater;
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    std::uint64_t buffer_ = 0;
    unsigned count_ = 0;
};

// One symbol of `table`, read code bit by code bit ("bad Huffman code", "bad Huffman
// symbol", "deflate data ran out").
std::expected<std::uint16_t, std::string> read_symbol(const HuffmanTable& table, BitReader& bits);

}  // namespace kiv::script::png

// libFuzzer target: the PNG reader (and its inflate) on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kiv/script/base64.hpp"
#include "kiv/script/png.hpp"

// Runs the bytes through the PNG reader, raw inflate and a base64 round trip; __builtin_trap turns
// any broken expectation into a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kiv::script;
    std::span<const std::uint8_t> bytes(data, size);
    auto image = png::decode(bytes);
    if (image) {
        // A decoded image must hold exactly four bytes per pixel.
        if (image->pixels.size() != std::size_t{image->width} * image->height * 4) __builtin_trap();
        if (image->width && image->height) (void)png::pixel_at(*image, image->width - 1, image->height - 1);
    }
    (void)png::inflate(bytes, 1 << 16);
    // Encoding and then decoding must return the input bytes unchanged.
    if (base64::decode(base64::encode(bytes)) != std::vector<std::uint8_t>(bytes.begin(), bytes.end())) __builtin_trap();
    return 0;
}

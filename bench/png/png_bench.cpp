// Decoding a 1920x1080 RGBA screenshot-like PNG with our reader, beside libpng.
#include <benchmark/benchmark.h>

#include <cairo.h>
#include <png.h>

#include <cmath>
#include <vector>

#include "kiv/script/png.hpp"

namespace {

// A window-like picture: gradient background, panels, circles and fine stripes, so
// that the encoder uses every filter and both literals and matches.
const std::vector<std::uint8_t>& screenshot() {
    // The picture is drawn and encoded once per process, on the first call. Every benchmark calls
    // screenshot() before its loop, so the drawing is never timed.
    static const std::vector<std::uint8_t> bytes = [] {
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1920, 1080);
        cairo_t* cr = cairo_create(s);
        // The diagonal gradient's second stop has alpha 0.9, so the ARGB32 surface, and with it
        // the PNG, carries pixels that are not fully opaque.
        cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 1920, 1080);
        cairo_pattern_add_color_stop_rgba(g, 0, 0.95, 0.96, 0.98, 1);
        cairo_pattern_add_color_stop_rgba(g, 1, 0.2, 0.4, 0.8, 0.9);
        cairo_set_source(cr, g);
        cairo_paint(cr);
        // The 40 rectangles and 40 circles have positions spread by multiplying the index and
        // taking the result modulo the surface size. Their sizes grow with the index, and their
        // alpha of 0.6 blends them over the gradient.
        for (int i = 0; i < 40; ++i) {
            cairo_set_source_rgba(cr, (i % 7) / 7.0, (i % 5) / 5.0, (i % 3) / 3.0, 0.6);
            cairo_rectangle(cr, (i * 173) % 1800, (i * 97) % 1000, 120 + i * 3, 40 + i);
            cairo_fill(cr);
            cairo_arc(cr, (i * 311) % 1920, (i * 211) % 1080, 10 + i * 2, 0, 2 * M_PI);
            cairo_fill(cr);
        }
        cairo_set_line_width(cr, 1);
        // A 1-wide stroke centred at x + 0.5 covers exactly one pixel column. Drawing one every
        // three columns, with an alpha that follows a sine of x, gives fine stripes across the
        // whole picture.
        for (int x = 0; x < 1920; x += 3) {
            cairo_set_source_rgba(cr, 0, 0, 0, 0.05 + 0.1 * std::sin(x * 0.01));
            cairo_move_to(cr, x + 0.5, 0);
            cairo_line_to(cr, x + 0.5, 1080);
            cairo_stroke(cr);
        }
        std::vector<std::uint8_t> out;
        // Cairo hands the encoded PNG to the callback in chunks, and the callback appends each
        // chunk to out. The callback always reports success, and the write's own return status is
        // not checked.
        cairo_surface_write_to_png_stream(
            s,
            [](void* closure, const unsigned char* data, unsigned int length) {
                auto* v = static_cast<std::vector<std::uint8_t>*>(closure);
                v->insert(v->end(), data, data + length);
                return CAIRO_STATUS_SUCCESS;
            },
            &out);
        cairo_pattern_destroy(g);
        cairo_destroy(cr);
        cairo_surface_destroy(s);
        return out;
    }();
    return bytes;
}

// decode returns a value with an error() on failure. SkipWithError marks the run as failed, and
// Google Benchmark then ends the loop at its next check.
void BM_KivPngDecode(benchmark::State& state) {
    const auto& bytes = screenshot();
    for (auto _ : state) {
        auto image = kiv::script::png::decode(bytes);
        if (!image) state.SkipWithError(image.error().c_str());
        benchmark::DoNotOptimize(image);
    }
    // This reports the size of the encoded input, so results can be related to the number of
    // compressed bytes.
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_KivPngDecode)->Unit(benchmark::kMillisecond);

// Like our decoder, each round hands the caller a new RGBA buffer.
void BM_LibpngDecode(benchmark::State& state) {
    const auto& bytes = screenshot();
    for (auto _ : state) {
        // A new buffer is allocated every iteration to match the allocation the in-house decoder
        // makes for each result.
        std::vector<std::uint8_t> pixels(1920 * 1080 * 4);
        // The simplified libpng API requires a zeroed png_image with its version field set before
        // begin_read.
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) state.SkipWithError("libpng header");
        image.format = PNG_FORMAT_RGBA;
        // A row stride of 0 makes libpng use packed rows, 1920 * 4 bytes each. The nullptr
        // background and colormap suit a plain RGBA output.
        if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) state.SkipWithError("libpng read");
        benchmark::DoNotOptimize(pixels.data());
    }
}
BENCHMARK(BM_LibpngDecode)->Unit(benchmark::kMillisecond);

// libpng into one buffer reused across rounds (no allocation at all).
void BM_LibpngDecodeReusedBuffer(benchmark::State& state) {
    const auto& bytes = screenshot();
    // The buffer is allocated once, outside the loop, so the timing excludes allocation and page
    // faults after the first round.
    std::vector<std::uint8_t> pixels(1920 * 1080 * 4);
    for (auto _ : state) {
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) state.SkipWithError("libpng header");
        image.format = PNG_FORMAT_RGBA;
        if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) state.SkipWithError("libpng read");
        benchmark::DoNotOptimize(pixels.data());
    }
}
BENCHMARK(BM_LibpngDecodeReusedBuffer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

/*
 * Tests the PNG reader and its inflate routine. Decoded pixels are compared with gdk-pixbuf's
 * decoding of the same bytes, both for fixture files and for images that cairo and gdk-pixbuf
 * write in memory. Exact error strings are checked for refused files and for hand-built deflate
 * streams written bit by bit with BitWriter. Truncated and randomly altered files must produce
 * either an error or an image whose pixel buffer holds width × height × 4 bytes.
 */
#include <gtest/gtest.h>

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "kiv/script/png.hpp"

using namespace kiv::script;

namespace {

// Reads a fixture from the KIV_TEST_FIXTURES directory; a missing file is reported through
// EXPECT_TRUE, and the caller then gets an empty vector.
std::vector<std::uint8_t> load(const std::string& name) {
    std::ifstream in(std::string(KIV_TEST_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The pixels gdk-pixbuf decodes from the same bytes, as 8-bit RGBA.
std::optional<png::RgbaImage> reference(const std::vector<std::uint8_t>& bytes) {
    // Returns nullopt if either the write or the close fails.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr);
    // Close is evaluated before "&& ok", so the loader is closed even after a failed write.
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    std::optional<png::RgbaImage> out;
    if (pb) {
        png::RgbaImage img;
        img.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pb));
        img.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pb));
        // n is 3 or 4, and rows may be padded, so each row is located through stride rather than
        // width * n.
        int n = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
        const guchar* px = gdk_pixbuf_read_pixels(pb);
        for (std::uint32_t y = 0; y < img.height; ++y)
            for (std::uint32_t x = 0; x < img.width; ++x) {
                const guchar* p = px + y * stride + x * n;
                // Images without alpha get 255, which keeps four bytes per pixel as in RgbaImage.
                img.pixels.insert(img.pixels.end(), {p[0], p[1], p[2], n == 4 ? p[3] : guchar{255}});
            }
        out = std::move(img);
    }
    // The pixbuf belongs to the loader, so the pixels are copied out before this unref.
    g_object_unref(loader);
    return out;
}

void expect_same_as_reference(const std::vector<std::uint8_t>& bytes, const std::string& what) {
    auto ours = png::decode(bytes);
    ASSERT_TRUE(ours) << what << ": " << ours.error();
    auto ref = reference(bytes);
    ASSERT_TRUE(ref) << what;
    EXPECT_EQ(ours->width, ref->width) << what;
    EXPECT_EQ(ours->height, ref->height) << what;
    EXPECT_TRUE(ours->pixels == ref->pixels) << what;
}

// Writes deflate streams bit by bit: header fields least significant bit first,
// Huffman codes most significant bit first.
struct BitWriter {
    std::vector<std::uint8_t> bytes;
    // Counts the bits filled in the last byte; starting at 8 makes the first put append a new
    // byte.
    unsigned used = 8;
    void bits(unsigned value, unsigned n) {
        // Low bit first: bits(2, 2) puts 0 and then 1.
        for (unsigned i = 0; i < n; ++i) put((value >> i) & 1);
    }
    void code(unsigned value, unsigned n) {
        // High bit first: code(2, 2) puts 1 and then 0.
        for (unsigned i = n; i-- > 0;) put((value >> i) & 1);
    }
    void put(unsigned bit) {
        if (used == 8) {
            bytes.push_back(0);
            used = 0;
        }
        // Bits fill each byte from bit 0 upward; three puts of 1 leave the byte at 0b111 with used
        // at 3.
        bytes.back() |= static_cast<std::uint8_t>(bit << used++);
    }
    // Fixed-code literal/length symbol.
    void fixed(unsigned sym) {
        // The fixed deflate code: for example, 'a' (97) becomes 0x30 + 97 = 0x91 in 8 bits, and
        // 256 becomes 0 in 7 bits.
        if (sym < 144) code(0x30 + sym, 8);
        else if (sym < 256) code(0x190 + sym - 144, 9);
        else if (sym < 280) code(sym - 256, 7);
        else code(0xC0 + sym - 280, 8);
    }
};

std::string inflate_error(const std::vector<std::uint8_t>& data) {
    // "<ok>" stands in for a successful decode, so a test that expected an error shows a readable
    // mismatch.
    auto r = png::inflate(data);
    return r ? "<ok>" : r.error();
}

}  // namespace

TEST(PngReader, MatchesGdkPixbufOnEveryColourTypeDepthAndBlockKind) {
    for (const char* color : {"grey", "greyalpha", "rgb", "rgba"})
        for (const char* depth : {"8", "16"})
            for (const char* mode : {"stored", "fixed", "dynamic"}) {
                // Names such as "rgba16-dynamic.png": 24 files covering each colour type, depth
                // and block kind.
                std::string name = std::string(color) + depth + "-" + mode + ".png";
                expect_same_as_reference(load(name), name);
            }
    for (const char* name : {"rgba8-rle-split.png", "rgb8-extra-data.png", "idat-crc-cut.png", "after-iend.png"})
        expect_same_as_reference(load(name), name);
    // The reference reader refuses these two; they hold the image of after-iend.png.
    auto expected = png::decode(load("after-iend.png"));
    ASSERT_TRUE(expected);
    for (const char* name : {"bad-crc.png", "second-ihdr.png"}) {
        auto ours = png::decode(load(name));
        ASSERT_TRUE(ours) << name << ": " << ours.error();
        EXPECT_EQ(ours->width, expected->width);
        EXPECT_TRUE(ours->pixels == expected->pixels) << name;
    }
}

TEST(PngReader, SixteenBitSamplesKeepTheirHighByte) {
    auto img = png::decode(load("rgb16-dynamic.png"));
    ASSERT_TRUE(img);
    // Sample k of pixel (x, y) was written as (x*37 + y*91 + k*53 + (x*y)%17) & 255 per byte.
    auto sample = [](unsigned x, unsigned y, unsigned byte) { return (x * 37 + y * 91 + byte * 53 + (x * y) % 17) & 255; };
    auto p = png::pixel_at(*img, 4, 3);
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)[0], sample(4, 3, 0));
    // Byte indexes 2 and 4 are the high bytes of green and blue.
    EXPECT_EQ((*p)[1], sample(4, 3, 2));
    EXPECT_EQ((*p)[2], sample(4, 3, 4));
    EXPECT_EQ((*p)[3], 255);
    auto grey = png::decode(load("grey8-fixed.png"));
    ASSERT_TRUE(grey);
    // The grey value is copied to red, green and blue: (74 + 91 + 0 + 2) & 255 = 167.
    auto g = png::pixel_at(*grey, 2, 1);
    EXPECT_EQ(*g, (std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(sample(2, 1, 0)),
                                               static_cast<std::uint8_t>(sample(2, 1, 0)),
                                               static_cast<std::uint8_t>(sample(2, 1, 0)), 255}));
}

TEST(PngReader, ImagesFromOtherEncoders) {
    // cairo: premultiplied ARGB32 and RGB24 surfaces with a gradient and shapes.
    for (cairo_format_t format : {CAIRO_FORMAT_ARGB32, CAIRO_FORMAT_RGB24}) {
        cairo_surface_t* s = cairo_image_surface_create(format, 97, 61);
        cairo_t* cr = cairo_create(s);
        cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 97, 61);
        // A gradient stop with alpha 0.2 and a circle with alpha 0.7 give the ARGB32 surface
        // varying alpha.
        cairo_pattern_add_color_stop_rgba(g, 0, 1, 0, 0, 0.2);
        cairo_pattern_add_color_stop_rgba(g, 1, 0, 0.5, 1, 1);
        cairo_set_source(cr, g);
        cairo_paint(cr);
        cairo_set_source_rgba(cr, 0.1, 0.9, 0.3, 0.7);
        // 6.3 radians is slightly more than a full turn, so the arc closes into a disc.
        cairo_arc(cr, 40, 30, 20, 0, 6.3);
        cairo_fill(cr);
        std::vector<std::uint8_t> bytes;
        cairo_surface_write_to_png_stream(
            s,
            [](void* closure, const unsigned char* data, unsigned int length) {
                // The closure is the address of bytes, and each chunk of PNG output is appended to
                // it.
                auto* v = static_cast<std::vector<std::uint8_t>*>(closure);
                v->insert(v->end(), data, data + length);
                return CAIRO_STATUS_SUCCESS;
            },
            &bytes);
        cairo_pattern_destroy(g);
        cairo_destroy(cr);
        cairo_surface_destroy(s);
        expect_same_as_reference(bytes, format == CAIRO_FORMAT_ARGB32 ? "cairo argb" : "cairo rgb");
    }
    // gdk-pixbuf, with and without alpha, at two compression levels.
    for (bool alpha : {true, false})
        for (const char* level : {"1", "9"}) {
            GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, 50, 33);
            guchar* px = gdk_pixbuf_get_pixels(pb);
            int n = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
            for (int y = 0; y < 33; ++y)
                for (int x = 0; x < 50; ++x)
                    for (int k = 0; k < n; ++k) px[y * stride + x * n + k] = static_cast<guchar>(x * 5 + y * 7 * k + (x ^ y));
            gchar* buf = nullptr;
            gsize size = 0;
            // The two compression levels make the writer produce different deflate output from the
            // same pixels.
            ASSERT_TRUE(gdk_pixbuf_save_to_buffer(pb, &buf, &size, "png", nullptr, "compression", level, nullptr));
            std::vector<std::uint8_t> bytes(buf, buf + size);
            g_free(buf);
            g_object_unref(pb);
            expect_same_as_reference(bytes, std::string("gdk-pixbuf ") + (alpha ? "rgba " : "rgb ") + level);
        }
}

TEST(PngReader, RefusedFiles) {
    struct Case {
        const char* file;
        const char* error;
    };
    const Case cases[] = {
        {"palette.png", "PNG color type 3"},
        {"grey1.png", "PNG bit depth 1"},
        {"grey2.png", "PNG bit depth 2"},
        {"grey4.png", "PNG bit depth 4"},
        {"interlaced.png", "interlaced PNG"},  // before the palette colour type is looked at
        {"short-data.png", "short image data"},
        {"bad-filter.png", "PNG filter 5"},
        {"no-idat.png", "empty IDAT"},
        {"truncated-chunk.png", "truncated PNG chunk"},
        {"short-ihdr.png", "short IHDR"},
        {"no-ihdr.png", "no IHDR"},
        // Sizes beyond the ceiling are refused before anything is inflated or allocated.
        {"huge-claim.png", "short image data"},
    };
    for (const auto& c : cases) {
        auto r = png::decode(load(c.file));
        // The error text must match exactly, not just the failure.
        ASSERT_FALSE(r) << c.file;
        EXPECT_EQ(r.error(), c.error) << c.file;
    }
    // This is the eight-byte PNG signature. Seven of its bytes give "not a PNG", while the full
    // signature with nothing after it gets as far as looking for the IHDR.
    const std::vector<std::uint8_t> sig = {137, 80, 78, 71, 13, 10, 26, 10};
    EXPECT_EQ(png::decode(std::vector<std::uint8_t>{1, 2, 3}).error(), "not a PNG");
    EXPECT_EQ(png::decode(std::vector<std::uint8_t>(sig.begin(), sig.begin() + 7)).error(), "not a PNG");
    EXPECT_EQ(png::decode(sig).error(), "no IHDR");
}

TEST(PngReader, InflatesOnlyWhatTheImageNeeds) {
    // 8 MiB of zeros behind a 1 x 1 image: the two bytes it needs are decoded, the rest is not.
    auto bomb = png::decode(load("bomb.png"));
    ASSERT_TRUE(bomb);
    EXPECT_EQ(bomb->pixels, (std::vector<std::uint8_t>{0, 0, 0, 255}));
    // 0x01 starts a final stored block with length 5 and 0xFFFA as its complement; a limit of 3
    // yields only the first three bytes.
    auto limited = png::inflate(std::vector<std::uint8_t>{0x01, 0x05, 0x00, 0xFA, 0xFF, 'a', 'b', 'c', 'd', 'e'}, 3);
    ASSERT_TRUE(limited);
    EXPECT_EQ(std::string(limited->begin(), limited->end()), "abc");
}

TEST(PngReader, WidthZeroAndPixelLookup) {
    auto empty = png::decode(load("width0.png"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->width, 0u);
    EXPECT_EQ(empty->height, 3u);
    EXPECT_TRUE(empty->pixels.empty());
    EXPECT_FALSE(png::pixel_at(*empty, 0, 0));
    auto img = png::decode(load("rgba8-dynamic.png"));
    ASSERT_TRUE(img);
    // The last pixel is the last four bytes of the buffer, which shows the rows are stored in
    // order.
    auto last = png::pixel_at(*img, img->width - 1, img->height - 1);
    ASSERT_TRUE(last);
    EXPECT_TRUE(std::equal(last->begin(), last->end(), img->pixels.end() - 4));
    // Both x == width and y == height are out of range, so the bounds are exclusive.
    EXPECT_FALSE(png::pixel_at(*img, img->width, 0));
    EXPECT_FALSE(png::pixel_at(*img, 0, img->height));
}

TEST(Inflate, BlockErrors) {
    std::vector<std::vector<std::uint8_t>> streams;
    std::vector<std::string> expected;
    auto add = [&](BitWriter w, const char* error) {
        streams.push_back(w.bytes);
        expected.push_back(error);
    };
    {  // block type 3
        BitWriter w;
        // bits(1, 1) sets the final-block flag, and bits(3, 2) selects the reserved block type.
        w.bits(1, 1), w.bits(3, 2);
        add(w, "bad deflate block type");
    }
    // An empty stream runs out while reading the first block header.
    add(BitWriter{}, "deflate data ran out");
    {  // dynamic block whose first code-length symbol repeats a previous length
        BitWriter w;
        // The fields give 257 literal/length codes, 1 distance code and 4 code-length codes, read
        // in the order 16, 17, 18, 0.
        w.bits(1, 1), w.bits(2, 2), w.bits(0, 5), w.bits(0, 5), w.bits(0, 4);
        w.bits(1, 3), w.bits(1, 3), w.bits(0, 3), w.bits(0, 3);  // lengths of 16, 17, 18, 0
        w.code(0, 1);                                             // symbol 16
        // These padding bits make the repeat error fire before the input runs out.
        w.bits(0, 16);
        add(w, "repeat with no previous length");
    }
    {  // zero runs of 138 twice run past 257 + 1 lengths
        BitWriter w;
        w.bits(1, 1), w.bits(2, 2), w.bits(0, 5), w.bits(0, 5), w.bits(0, 4);
        w.bits(0, 3), w.bits(1, 3), w.bits(1, 3), w.bits(0, 3);  // 17 and 18 get one-bit codes
        // Symbol 18 with extra bits 127 means 138 zeros; two runs make 276, which is more than the
        // 258 lengths needed.
        w.code(1, 1), w.bits(127, 7), w.code(1, 1), w.bits(127, 7);
        add(w, "too many code lengths");
    }
    {  // an empty code-length code matches nothing in 15 bits
        BitWriter w;
        // Four code-length lengths of zero leave the code with no symbols.
        w.bits(1, 1), w.bits(2, 2), w.bits(0, 5), w.bits(0, 5), w.bits(0, 4), w.bits(0, 12);
        w.bits(0, 24);
        add(w, "bad Huffman code");
    }
    {
        BitWriter w;
        // 286 is outside the fixed literal/length alphabet.
        w.bits(1, 1), w.bits(1, 2), w.fixed('a'), w.fixed(286);
        add(w, "bad length code");
    }
    {  // a dynamic block with 31 distance codes, whose symbol 30 is then used
        BitWriter w;
        // The fields give 258 literal/length codes, 31 distance codes and 18 code-length codes; in
        // the order list, index 2 is symbol 18 (length 1), and indexes 15 and 17 are symbols 2 and
        // 1 (length 2).
        w.bits(1, 1), w.bits(2, 2), w.bits(1, 5), w.bits(30, 5), w.bits(14, 4);
        const unsigned order_lengths[18] = {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2};
        for (unsigned l : order_lengths) w.bits(l, 3);
        auto zeros = [&](unsigned n) { w.code(0, 1), w.bits(n - 11, 7); };  // symbol 18
        auto length = [&](unsigned l) { w.code(l == 1 ? 2 : 3, 2); };       // symbols 1 and 2
        // 97 + 1 + 158 + 2 = 258 lengths: 'a' and 256 get length 2, and 257 gets the only one-bit
        // code, 0.
        zeros(97), length(2), zeros(138), zeros(20), length(2), length(1);  // 'a', 256, 257
        // Only distance symbol 30 has a length, so its one-bit code 0 selects it.
        zeros(30), length(1);                                               // distance 30
        w.code(2, 2), w.code(0, 1), w.code(0, 1);                            // 'a', 257, distance 30
        w.bits(0, 16);
        add(w, "bad distance code");
    }
    {
        BitWriter w;
        // Symbol 257 is a length of 3 and distance code 0 is a distance of 1, but nothing has been
        // output yet.
        w.bits(1, 1), w.bits(1, 2), w.fixed(257), w.code(0, 5), w.fixed(256);
        add(w, "distance before the start");
    }
    {
        BitWriter w;
        w.bits(1, 1), w.bits(1, 2), w.fixed('a'), w.fixed(265);  // extra bit missing
        add(w, "deflate data ran out");
    }
    // The header announces 5 bytes, but only two follow.
    streams.push_back({0x01, 0x05, 0x00, 0xFA, 0xFF, 'a', 'b'});
    expected.push_back("short stored block");
    // LEN is present, but the NLEN that should follow it is missing.
    streams.push_back({0x01, 0x05, 0x00});
    expected.push_back("short stored block");
    for (std::size_t i = 0; i < streams.size(); ++i) EXPECT_EQ(inflate_error(streams[i]), expected[i]) << i;
}

TEST(Inflate, OverlappingMatchRepeatsTheByte) {
    BitWriter w;
    // 285 is a length of 258 at distance 1, copied from the bytes being written, so 1 + 258 = 259
    // 'z's.
    w.bits(1, 1), w.bits(1, 2), w.fixed('z'), w.fixed(285), w.code(0, 5), w.fixed(256);
    auto out = png::inflate(w.bytes);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(std::string(out->begin(), out->end()), std::string(259, 'z'));
    // Data after the final block is ignored; stored blocks join across several blocks.
    std::vector<std::uint8_t> stored = {0x00, 0x02, 0x00, 0xFD, 0xFF, 'h', 'i', 0x01, 0x01, 0x00, 0xFE, 0xFF, '!', 0xDE, 0xAD};
    auto joined = png::inflate(stored);
    ASSERT_TRUE(joined);
    EXPECT_EQ(std::string(joined->begin(), joined->end()), "hi!");
}

TEST(PngReader, DamagedFilesEndInAnErrorOrAnImage) {
    // Every truncation and many random byte changes of valid files: whatever the result,
    // decoding returns, and a returned image has a consistent size.
    std::mt19937 rng(12345);
    for (const char* name : {"rgba8-dynamic.png", "grey16-fixed.png", "rgb8-stored.png", "rgba8-rle-split.png"}) {
        auto good = load(name);
        for (std::size_t len = 0; len < good.size(); ++len) {
            auto r = png::decode(std::span<const std::uint8_t>(good.data(), len));
            if (r) {
                EXPECT_EQ(r->pixels.size(), std::size_t{r->width} * r->height * 4);
            }
        }
        for (int round = 0; round < 1500; ++round) {
            auto bad = good;
            int flips = 1 + static_cast<int>(rng() % 4);
            // Offsets start at 8, so the signature stays intact and the changes reach the chunks.
            for (int f = 0; f < flips; ++f) bad[8 + rng() % (bad.size() - 8)] = static_cast<std::uint8_t>(rng());
            auto r = png::decode(bad);
            if (r) {
                EXPECT_EQ(r->pixels.size(), std::size_t{r->width} * r->height * 4);
            }
        }
    }
}

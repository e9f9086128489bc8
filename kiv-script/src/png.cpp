/*
 * Decodes PNG files into 8-bit RGBA and provides the raw deflate decoder they rely on. decode
 * walks the chunk list, records the IHDR fields and concatenates every IDAT payload, then checks
 * the format and computes the exact filtered size, which becomes the Inflater's stopping point.
 * The Inflater reads blocks through a BitReader whose 64-bit buffer it refills directly. It
 * resolves Huffman symbols through a 1024-entry lookup table built from the same canonical walk
 * that read_symbol performs, and writes into a buffer sized from the input length and capped by
 * the caller's limit. After inflation the rows are unfiltered in place and then expanded or
 * shifted into RGBA.
 */
#include "kiv/script/png.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kiv::script::png {

namespace {

// Length symbols 257..285 map by index to a base length and a count of extra bits. For example,
// symbol 266 is index 9: base 13 plus one extra bit, so 13 or 14.
constexpr std::array<std::uint16_t, 29> kLengthBase{3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Distance symbols 0..29 with their base and extra-bit counts. Symbol 4 covers 5..6; symbol 29
// covers 24577..32768.
constexpr std::array<std::uint16_t, 30> kDistBase{1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                                  33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                                  1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> kDistExtra{0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                                  6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// A dynamic block lists the lengths of its code-length code in this order, so the i-th 3-bit value
// belongs to symbol kCodeLengthOrder[i].
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder{16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr std::string_view kRanOut = "deflate data ran out";

using Error = std::string;

}  // namespace

// Counts the codes of each length, then places symbols in length-then-value order. For example,
// lengths {2,1,3,3} give counts[1..3] = 1,1,2 and symbols 1,0,2,3. Lengths are masked to 4 bits,
// so a value such as 17 counts as length 1.
HuffmanTable huffman_table(std::span<const std::uint8_t> lengths) {
    HuffmanTable t;
    t.symbols.assign(lengths.size(), 0);
    for (std::uint8_t len : lengths) t.counts[len & 15]++;
    // Symbols with length 0 are unused and must not take slots in the ordering.
    t.counts[0] = 0;
    std::array<std::uint16_t, 16> offsets{};
    for (std::size_t len = 1; len < 16; ++len) offsets[len] = static_cast<std::uint16_t>(offsets[len - 1] + t.counts[len - 1]);
    // counts[0] is 0, so offsets[1] is 0 and each length starts after the shorter ones.
    for (std::size_t sym = 0; sym < lengths.size(); ++sym) {
        unsigned len = lengths[sym] & 15;
        if (len != 0) t.symbols[offsets[len]++] = static_cast<std::uint16_t>(sym);
    }
    return t;
}

// Loads a fresh byte only when the buffer is empty. Inflater's refill can leave more than eight
// bits buffered, and these are still consumed lowest first.
std::optional<unsigned> BitReader::bit() {
    if (count_ == 0) {
        if (pos_ >= data_.size()) return std::nullopt;
        buffer_ = data_[pos_++];
        count_ = 8;
    }
    unsigned b = static_cast<unsigned>(buffer_ & 1);
    buffer_ >>= 1;
    --count_;
    return b;
}

// Reads the code one bit at a time. first is the smallest code of the current length and index is
// where that length starts in symbols, so a code is complete once it falls below first + count.
// With counts[1..3] = 1,1,2, the bits 1,0 give code 2 at length 2 with first 2 and index 1, so the
// result is symbols[1].
std::expected<std::uint16_t, std::string> read_symbol(const HuffmanTable& table, BitReader& bits) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len < 16; ++len) {
        auto b = bits.bit();
        if (!b) return std::unexpected(std::string(kRanOut));
        code |= static_cast<int>(*b);
        int count = table.counts[static_cast<std::size_t>(len)];
        if (code - count < first) {
            std::size_t at = static_cast<std::size_t>(index + (code - first));
            if (at >= table.symbols.size()) return std::unexpected(std::string("bad Huffman symbol"));
            return table.symbols[at];
        }
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    // No code of up to 15 bits matched, as happens for bit patterns that an incomplete code leaves
    // unused.
    return std::unexpected(std::string("bad Huffman code"));
}

// The deflate decoder. Symbols are looked up in a table of the first kFastBits bits;
// the table is made by running the canonical bit-by-bit walk over every bit pattern,
// so its answers (symbols and errors alike) are exactly the walk's. Codes longer than
// that, and the last bits of the input, take the walk itself.
class Inflater {
public:
    Inflater(std::span<const std::uint8_t> data, std::size_t limit) : bits_(data), limit_(limit) {
        // No deflate stream yields more than 1032 bytes per input byte (a 258-byte match
        // per two bits), so this capacity is never outgrown for a real stream and never
        // larger than the caller's limit.
        std::uint64_t bound = std::uint64_t{data.size()} * 1032 + 1024;
        capacity_ = static_cast<std::size_t>(std::min<std::uint64_t>(bound, limit_));
        // out_ is sized up front, so literals and copies write through data() and only grow when
        // this estimate is passed.
        out_.resize(capacity_);
    }

    // The output without a copy; `size()` bytes of it are valid.
    std::expected<void, std::string> run() {
        for (;;) {
            // Once the caller has every byte it asked for, the rest is not decoded.
            if (size_ >= limit_) break;
            // Each block header holds the last-block flag bit followed by a 2-bit type.
            auto header = take(3);
            if (!header) return std::unexpected(header.error());
            bool last = (*header & 1) != 0;
            unsigned type = *header >> 1;
            std::expected<void, Error> r;
            if (type == 0) r = stored();
            else if (type == 1) r = fixed();
            else if (type == 2) r = dynamic();
            else return std::unexpected(std::string("bad deflate block type"));
            if (!r) return std::unexpected(r.error());
            // full_ means the limit was reached inside a block, so later blocks are skipped even
            // if this one was not the last.
            if (full_ || last) break;
        }
        return {};
    }

    // Trims the zero-filled spare capacity so the vector holds exactly the decoded bytes. It moves
    // out_ away, so it belongs after run.
    std::vector<std::uint8_t> take_output() {
        out_.resize(size_);
        return std::move(out_);
    }
    std::size_t size() const { return size_; }

private:
    static constexpr unsigned kFastBits = 10;

    // Pairs a canonical table with its fast lookup; build fills both from the same lengths so they
    // agree.
    struct Decoder {
        HuffmanTable table;
        // Low 16 bits the symbol; bits 16..19 the code length; bit 20 set for a "bad
        // Huffman symbol" answer; 0 means "take the walk".
        std::array<std::uint32_t, 1u << kFastBits> fast{};
    };

    // For each 10-bit pattern, repeats the canonical walk on the bits in reading order (lowest
    // first) and records the symbol and its length when a code completes within 10 bits. Patterns
    // that need more bits keep entry 0. This cannot clash with a real answer, because a found code
    // always stores a length of at least 1.
    static void build(Decoder& d, std::span<const std::uint8_t> lengths) {
        d.table = huffman_table(lengths);
        for (std::uint32_t pattern = 0; pattern < (1u << kFastBits); ++pattern) {
            int code = 0, first = 0, index = 0;
            std::uint32_t entry = 0;
            for (unsigned len = 1; len <= kFastBits; ++len) {
                code |= static_cast<int>((pattern >> (len - 1)) & 1);
                int count = d.table.counts[len];
                if (code - count < first) {
                    std::size_t at = static_cast<std::size_t>(index + (code - first));
                    // The walk would report a bad symbol here, so the entry records that error
                    // together with the bits it consumed.
                    if (at >= d.table.symbols.size()) entry = (1u << 20) | (len << 16);
                    else entry = (len << 16) | d.table.symbols[at];
                    break;
                }
                index += count;
                first = (first + count) << 1;
                code <<= 1;
            }
            d.fast[pattern] = entry;
        }
    }

    void refill() {
        // Adds whole bytes above the bits already held while at least 8 of the 64 bits are free,
        // so the buffer never overflows.
        while (bits_.count_ <= 56 && bits_.pos_ < bits_.data_.size()) {
            bits_.buffer_ |= std::uint64_t{bits_.data_[bits_.pos_++]} << bits_.count_;
            bits_.count_ += 8;
        }
    }

    std::expected<unsigned, Error> take(unsigned n) {
        if (n == 0) return 0u;
        // The widest field taken here is 13 bits; take fails only when the whole remaining input
        // cannot supply n bits.
        if (bits_.count_ < n) refill();
        if (bits_.count_ < n) return std::unexpected(std::string(kRanOut));
        // The first bit read becomes bit 0 of the value, which is how deflate packs its
        // non-Huffman fields.
        unsigned v = static_cast<unsigned>(bits_.buffer_ & ((std::uint64_t{1} << n) - 1));
        bits_.buffer_ >>= n;
        bits_.count_ -= n;
        return v;
    }

    std::expected<std::uint16_t, Error> symbol(const Decoder& d) {
        // The table needs 10 buffered bits. Near the end of the input fewer may remain, and the
        // bit-by-bit walk then reads only as many bits as the code uses.
        if (bits_.count_ < kFastBits) refill();
        if (bits_.count_ >= kFastBits) {
            std::uint32_t e = d.fast[bits_.buffer_ & ((1u << kFastBits) - 1)];
            if (e != 0) {
                unsigned len = (e >> 16) & 15;
                // Only the code's own bits are consumed, even though 10 were examined.
                bits_.buffer_ >>= len;
                bits_.count_ -= len;
                if (e & (1u << 20)) return std::unexpected(std::string("bad Huffman symbol"));
                return static_cast<std::uint16_t>(e & 0xFFFF);
            }
        }
        return read_symbol(d.table, bits_);
    }

    void grow(std::size_t need) {
        if (need <= capacity_) return;
        // Doubling amortises repeated growth but never passes limit_. Every caller keeps need
        // within the limit, so the new capacity always covers it.
        capacity_ = std::min(std::max(need, capacity_ * 2), limit_);
        out_.resize(capacity_);
    }

    // Appends up to n bytes from `src`; false once the limit is reached.
    bool append(const std::uint8_t* src, std::size_t n) {
        // Copies only what fits below the limit; the return value reports whether all n bytes
        // fitted.
        std::size_t take_n = std::min(n, limit_ - size_);
        if (take_n > 0) {
            grow(size_ + take_n);
            std::memcpy(out_.data() + size_, src, take_n);
            size_ += take_n;
        }
        if (size_ == limit_) full_ = true;
        return take_n == n;
    }

    std::expected<void, Error> stored() {
        // Drop the bits of the partly read byte; give whole buffered bytes back.
        bits_.pos_ -= bits_.count_ / 8;
        bits_.buffer_ = 0;
        bits_.count_ = 0;
        auto data = bits_.data_;
        std::size_t pos = bits_.pos_;
        // A stored block begins on a byte boundary with four header bytes. LEN is read from the
        // first two as a little-endian value, and the next two are skipped.
        if (data.size() - pos < 4) return std::unexpected(std::string("short stored block"));
        std::size_t len = data[pos] | (std::size_t{data[pos + 1]} << 8);
        pos += 4;
        if (data.size() - pos < len) return std::unexpected(std::string("short stored block"));
        append(data.data() + pos, len);
        // Reading resumes right after the block's bytes, with an empty bit buffer.
        bits_.pos_ = pos + len;
        return {};
    }

    // The fixed code lengths are the same for every stream, so both decoders are built once, on
    // first use, and shared by later calls. Literals 0..143 use 8 bits, 144..255 use 9, 256..279
    // use 7 and 280..287 use 8.
    std::expected<void, Error> fixed() {
        static const Decoder* lit = [] {
            static Decoder d;
            std::array<std::uint8_t, 288> lengths{};
            for (std::size_t i = 0; i < 288; ++i) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
            build(d, lengths);
            return &d;
        }();
        static const Decoder* dist = [] {
            static Decoder d;
            std::array<std::uint8_t, 30> lengths;
            lengths.fill(5);
            build(d, lengths);
            return &d;
        }();
        return codes(*lit, *dist);
    }

    // Reads the header counts, then the code-length code, then the run-length coded lengths of
    // both alphabets as one sequence. That sequence is split after nlen entries to build the two
    // decoders. For example, HLIT 29, HDIST 29 and HCLEN 15 give the maxima of 286, 30 and 19.
    std::expected<void, Error> dynamic() {
        auto hlit = take(5), hdist = take(5), hclen = take(4);
        if (!hlit || !hdist || !hclen) return std::unexpected(std::string(kRanOut));
        std::size_t nlen = *hlit + 257, ndist = *hdist + 1, ncode = *hclen + 4;
        std::array<std::uint8_t, 19> code_lengths{};
        for (std::size_t i = 0; i < ncode; ++i) {
            auto v = take(3);
            if (!v) return std::unexpected(v.error());
            code_lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(*v);
        }
        Decoder lencode;
        build(lencode, code_lengths);
        std::vector<std::uint8_t> lengths(nlen + ndist, 0);
        std::size_t index = 0;
        while (index < nlen + ndist) {
            auto sym = symbol(lencode);
            if (!sym) return std::unexpected(sym.error());
            if (*sym < 16) {
                lengths[index++] = static_cast<std::uint8_t>(*sym);
                continue;
            }
            std::uint8_t value = 0;
            unsigned repeat;
            // Symbol 16 repeats the previous length 3..6 times; 17 repeats zero 3..10 times and 18
            // repeats zero 11..138 times.
            if (*sym == 16) {
                if (index == 0) return std::unexpected(std::string("repeat with no previous length"));
                value = lengths[index - 1];
                auto e = take(2);
                if (!e) return std::unexpected(e.error());
                repeat = 3 + *e;
            } else if (*sym == 17) {
                auto e = take(3);
                if (!e) return std::unexpected(e.error());
                repeat = 3 + *e;
            } else {
                auto e = take(7);
                if (!e) return std::unexpected(e.error());
                repeat = 11 + *e;
            }
            // A run may cross from the literal lengths into the distance lengths, but not past
            // their combined count.
            if (index + repeat > nlen + ndist) return std::unexpected(std::string("too many code lengths"));
            while (repeat--) lengths[index++] = value;
        }
        // Each decoder carries a 4 KiB lookup table, and these two live on the heap.
        auto lit = std::make_unique<Decoder>();
        auto dist = std::make_unique<Decoder>();
        build(*lit, std::span<const std::uint8_t>(lengths).first(nlen));
        build(*dist, std::span<const std::uint8_t>(lengths).subspan(nlen));
        return codes(*lit, *dist);
    }

    // Decodes literal/length symbols until end-of-block (256). Literals are appended, and each
    // length/distance pair expands into a copy from earlier output. The function returns early
    // with full_ set once the limit is reached.
    std::expected<void, Error> codes(const Decoder& lit, const Decoder& dist) {
        for (;;) {
            auto sym = symbol(lit);
            if (!sym) return std::unexpected(sym.error());
            if (*sym < 256) {
                if (size_ == limit_) {
                    full_ = true;
                    return {};
                }
                // Capacity runs out only when the output outgrows the constructor's estimate.
                if (size_ == capacity_) grow(size_ + 1);
                out_[size_++] = static_cast<std::uint8_t>(*sym);
                if (size_ == limit_) {
                    full_ = true;
                    return {};
                }
                continue;
            }
            if (*sym == 256) return {};
            std::size_t li = *sym - 257u;
            // Symbols 286 and 287 have lengths in the fixed code but no length meaning, so they
            // are refused here.
            if (li >= 29) return std::unexpected(std::string("bad length code"));
            auto extra = take(kLengthExtra[li]);
            if (!extra) return std::unexpected(extra.error());
            std::size_t len = kLengthBase[li] + *extra;
            auto dsym = symbol(dist);
            if (!dsym) return std::unexpected(dsym.error());
            if (*dsym >= 30) return std::unexpected(std::string("bad distance code"));
            auto dextra = take(kDistExtra[*dsym]);
            if (!dextra) return std::unexpected(dextra.error());
            std::size_t d = kDistBase[*dsym] + *dextra;
            // A distance may reach any earlier byte of this output, even from an earlier block,
            // but not before its first byte. For example, d = 3 at size_ = 2 fails.
            if (d > size_) return std::unexpected(std::string("distance before the start"));
            // A copy is cut to the room left below the limit.
            std::size_t n = std::min(len, limit_ - size_);
            if (n == 0) {
                full_ = true;
                return {};
            }
            grow(size_ + n);
            std::uint8_t* o = out_.data();
            std::size_t from = size_ - d;
            // memcpy is used only when source and destination cannot overlap. Shorter distances
            // are copied byte by byte so that a copy repeats bytes it has just written: for
            // example, d = 1 and n = 5 writes the last byte five times.
            if (d >= n && n > 16) {
                std::memcpy(o + size_, o + from, n);
            } else {
                for (std::size_t i = 0; i < n; ++i) o[size_ + i] = o[from + i];
            }
            size_ += n;
            if (size_ == limit_) {
                full_ = true;
                return {};
            }
        }
    }

    BitReader bits_;
    std::size_t limit_;
    std::vector<std::uint8_t> out_;
    // capacity_ equals out_.size() while decoding; size_ counts the valid bytes within it.
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
    // Set once size_ reaches limit_; run stops after the current block.
    bool full_ = false;
};

// Output is capped at max_output, and reaching the cap counts as success. A cut-off result
// therefore looks the same as a stream of exactly that length.
std::expected<std::vector<std::uint8_t>, std::string> inflate(std::span<const std::uint8_t> data, std::size_t max_output) {
    Inflater inflater(data, max_output);
    if (auto r = inflater.run(); !r) return std::unexpected(std::move(r.error()));
    return inflater.take_output();
}

namespace {

// Reads a big-endian 32-bit value, the byte order PNG uses for chunk lengths and IHDR fields.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

std::expected<RgbaImage, std::string> decode(std::span<const std::uint8_t> file) {
    static constexpr std::uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    if (file.size() < 8 || std::memcmp(file.data(), kSignature, 8) != 0) return failure("not a PNG");
    // Sixteen bytes hold the signature plus the first chunk's length and type, the minimum the
    // loop reads on its first pass.
    if (file.size() < 16) return failure("no IHDR");

    bool have_header = false;
    std::uint32_t width = 0, height = 0;
    unsigned depth = 0, color = 0, interlace = 0;
    std::vector<std::uint8_t> compressed;
    // n is the offset of the current chunk's length field; each chunk is laid out as length, type,
    // data and a 4-byte CRC.
    std::size_t n = 8;
    for (;;) {
        std::uint64_t len = be32(file.data() + n);
        // len is below 2^32 and held in 64 bits, so this sum cannot overflow.
        if (n + 8 + len > file.size()) return failure("truncated PNG chunk");
        const std::uint8_t* type = file.data() + n + 4;
        const std::uint8_t* data = file.data() + n + 8;
        // A later IHDR overwrites the fields of an earlier one.
        if (std::memcmp(type, "IHDR", 4) == 0) {
            if (len < 13) return failure("short IHDR");
            width = be32(data);
            height = be32(data + 4);
            depth = data[8];
            color = data[9];
            interlace = data[12];
            have_header = true;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            compressed.insert(compressed.end(), data, data + len);
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            break;
        }
        // Stops when the next chunk's 8-byte header, after this chunk's 12 bytes of framing, would
        // not fit. A file without IEND therefore still decodes what it has.
        if (n + len + 20 > file.size()) break;
        n += static_cast<std::size_t>(len) + 12;
    }
    if (!have_header) return failure("no IHDR");
    if (interlace != 0) return failure("interlaced PNG");
    unsigned channels;
    switch (color) {
    case 0: channels = 1; break;
    case 2: channels = 3; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: return failure("PNG color type " + std::to_string(color));
    }
    if (depth != 8 && depth != 16) return failure("PNG bit depth " + std::to_string(depth));
    // The first two bytes are the zlib header, which is skipped before inflating.
    if (compressed.size() < 2) return failure("empty IDAT");

    // sample is 1 or 2 bytes and pixel is 1 to 8 bytes; for example, 16-bit greyscale with alpha
    // gives pixel = 4.
    const std::uint64_t sample = depth / 8;
    const std::uint64_t pixel = channels * sample;
    const std::uint64_t row = std::uint64_t{width} * pixel;  // below 2^35: no overflow
    std::uint64_t needed = 0, rgba = 0;
    // needed counts each row plus its filter byte. For example, a 100×50 8-bit RGB image needs 301
    // × 50 = 15050 inflated bytes and 100 × 4 × 50 = 20000 RGBA bytes.
    if (__builtin_mul_overflow(row + 1, std::uint64_t{height}, &needed) ||
        __builtin_mul_overflow(std::uint64_t{width} * 4, std::uint64_t{height}, &rgba) || needed > kMaxImageDataBytes ||
        rgba > kMaxRgbaBytes) {
        return failure("short image data");
    }

    // The limit is exactly needed, so nothing beyond the rows' bytes is ever decoded.
    Inflater inflater(std::span<const std::uint8_t>(compressed).subspan(2), static_cast<std::size_t>(needed));
    if (auto r = inflater.run(); !r) return failure(std::move(r.error()));
    if (inflater.size() < needed) return failure("short image data");
    std::vector<std::uint8_t> buffer = inflater.take_output();
    std::uint8_t* raw = buffer.data();

    // Unfilter in place: each row follows its filter byte; the row above is already plain.
    const std::size_t rb = static_cast<std::size_t>(row), bpp = static_cast<std::size_t>(pixel);
    // rb > 0 skips width-0 images, whose rows hold only filter bytes.
    for (std::size_t r = 0; r < height && rb > 0; ++r) {
        std::uint8_t* cur = raw + r * (rb + 1) + 1;
        const std::uint8_t* prev = r > 0 ? raw + (r - 1) * (rb + 1) + 1 : nullptr;
        unsigned filter = cur[-1];
        switch (filter) {
        case 0: break;
        case 1:
            // Sub adds the byte one pixel to the left; the first pixel's bytes have no left
            // neighbour and stay as stored.
            for (std::size_t i = bpp; i < rb; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + cur[i - bpp]);
            break;
        case 2:
            // Up on the first row would add zero, so that row is left unchanged.
            if (prev)
                for (std::size_t i = 0; i < rb; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + prev[i]);
            break;
        case 3:
            for (std::size_t i = 0; i < rb; ++i) {
                // Average uses 0 for a missing left or upper neighbour and rounds the sum down.
                unsigned a = i >= bpp ? cur[i - bpp] : 0, b = prev ? prev[i] : 0;
                cur[i] = static_cast<std::uint8_t>(cur[i] + ((a + b) >> 1));
            }
            break;
        case 4:
            for (std::size_t i = 0; i < rb; ++i) {
                // Paeth picks whichever of left, above and upper-left is closest to left + above -
                // upper-left, with ties going to left, then above. For example, a = 10, b = 20, c
                // = 15 gives p = 15 and distances 5, 5, 0, so c is chosen.
                int a = i >= bpp ? cur[i - bpp] : 0, b = prev ? prev[i] : 0, c = (prev && i >= bpp) ? prev[i - bpp] : 0;
                int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                cur[i] = static_cast<std::uint8_t>(cur[i] + pred);
            }
            break;
        default: return failure("PNG filter " + std::to_string(filter));
        }
    }

    RgbaImage image;
    image.width = width;
    image.height = height;
    // Rows of 8-bit RGBA already match the output layout, so only the filter bytes are squeezed
    // out. memmove is needed because each row shifts left over its own source.
    if (color == 6 && depth == 8) {
        // Already RGBA: the rows move left over their filter bytes, in place.
        for (std::size_t r = 0; r < height && rb > 0; ++r) std::memmove(raw + r * rb, raw + r * (rb + 1) + 1, rb);
        // The buffer holds (rb + 1) × height bytes, so resizing to rgba = rb × height drops the
        // spare tail.
        buffer.resize(static_cast<std::size_t>(rgba));
        image.pixels = std::move(buffer);
        return image;
    }
    image.pixels.resize(static_cast<std::size_t>(rgba));
    std::uint8_t* out = image.pixels.data();
    for (std::size_t r = 0; r < height && rb > 0; ++r) {
        const std::uint8_t* src = raw + r * (rb + 1) + 1;
        for (std::size_t x = 0; x < width; ++x, src += bpp, out += 4) {
            // For 16-bit samples, k × sample lands on the high byte of each big-endian pair.
            auto s = [&](std::size_t k) { return src[k * sample]; };
            switch (color) {
            case 0: out[0] = out[1] = out[2] = s(0), out[3] = 255; break;
            case 4: out[0] = out[1] = out[2] = s(0), out[3] = s(1); break;
            case 2: out[0] = s(0), out[1] = s(1), out[2] = s(2), out[3] = 255; break;
            // The remaining case is colour type 6 at 16 bits.
            default: out[0] = s(0), out[1] = s(1), out[2] = s(2), out[3] = s(3); break;
            }
        }
    }
    return image;
}

std::optional<std::array<std::uint8_t, 4>> pixel_at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
    if (x >= image.width || y >= image.height) return std::nullopt;
    // Rows are width × 4 bytes, so pixel (x, y) starts at (y × width + x) × 4. The size check also
    // covers a pixels vector shorter than that.
    std::size_t at = (std::size_t{y} * image.width + x) * 4;
    if (at + 4 > image.pixels.size()) return std::nullopt;
    return std::array<std::uint8_t, 4>{image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

}  // namespace kiv::script::png

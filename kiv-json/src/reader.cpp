/*
 * Implements the error text, the Value factories and the Reader, a byte cursor that tracks the
 * current line and where it began, so every position comes from pos_, line_ and line_start_.
 * read_value dispatches on the first non-whitespace byte and recurses through
 * begin_object/next_key and begin_array/next_element, which push one Frame per open container to
 * know whether a separator is due and count nesting depth. Most error paths consume the offending
 * byte before taking position(), so the column names that byte. parse runs one read_value, then
 * finish.
 */
#include <charconv>
#include <cmath>

#include "kiv/base/number_text.hpp"
#include "kiv/base/panic.hpp"
#include "kiv/json/value.hpp"
#include "kiv/base/utf8.hpp"

namespace kiv::json {

std::string Error::to_string() const {
    if (!position) return message;
    return message + " at line " + std::to_string(position->line) + " column " + std::to_string(position->column);
}

// An error that already has a position keeps it; only a position-less one, such as from the typed
// readers, takes `where`.
Error Error::at(Position where) const {
    Error e = *this;
    if (!e.position) e.position = where;
    return e;
}

Value Value::from_bool(bool b) {
    Value v;
    v.kind = Kind::Bool;
    v.boolean = b;
    return v;
}
Value Value::from_uint(std::uint64_t u) {
    Value v;
    v.kind = Kind::UInt;
    v.uint = u;
    return v;
}
// Only negative values keep Kind::Int, matching how read_number classifies written whole numbers.
Value Value::from_int(std::int64_t i) {
    if (i >= 0) return from_uint(static_cast<std::uint64_t>(i));
    Value v;
    v.kind = Kind::Int;
    v.sint = i;
    return v;
}
Value Value::from_float(double d) {
    Value v;
    v.kind = Kind::Float;
    v.number = d;
    return v;
}
Value Value::from_string(std::string s) {
    Value v;
    v.kind = Kind::String;
    v.text = std::move(s);
    return v;
}
Value Value::array(std::vector<Value> items) {
    Value v;
    v.kind = Kind::Array;
    v.items = std::move(items);
    return v;
}
Value Value::object(std::vector<Member> members) {
    Value v;
    v.kind = Kind::Object;
    v.members = std::move(members);
    return v;
}

// With duplicate keys the first member is found, whereas to_json_value and read_map keep the last.
const Value* Value::find(std::string_view key) const {
    for (const auto& m : members)
        if (m.key == key) return &m.value;
    return nullptr;
}

Reader::Reader(std::string_view text, ParseOptions options) : text_(text), max_depth_(options.max_depth) {}

// The only place line_ advances: raw line feeds are refused inside strings and cannot occur in
// numbers or literals, so every line break passed goes through here.
void Reader::skip_ws() {
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++pos_;
        } else if (c == '\n') {
            ++pos_;
            ++line_;
            line_start_ = pos_;
        } else {
            break;
        }
    }
}

std::optional<char> Reader::peek() {
    skip_ws();
    if (pos_ >= text_.size()) return std::nullopt;
    return text_[pos_];
}

// The last consumed byte sits at index pos_ - 1, whose 1-based column is pos_ - line_start_: after
// "ab" pos_ is 2, column 2. Right after a line feed nothing on the new line is consumed, giving
// column 0.
Position Reader::position() const {
    return Position{line_, static_cast<std::uint32_t>(pos_ - line_start_)};
}

// One past position(): the column the byte at pos_ will have once consumed.
Position Reader::here() const {
    return Position{line_, static_cast<std::uint32_t>(pos_ - line_start_ + 1)};
}

Error Reader::error(std::string message) const {
    return Error{std::move(message), position()};
}

// depth_ rises before the test, so with the default 128 the 128th nested container fails and 127
// levels pass; with max_depth 1 even the outermost fails.
Result<void> Reader::enter() {
    ++depth_;
    if (depth_ >= max_depth_) return std::unexpected(error("recursion limit exceeded"));
    frames_.push_back(Frame{});
    return {};
}

// The byte is consumed before being checked so "expected value" points at it.
Result<void> Reader::begin_object() {
    auto c = peek();
    if (!c) return std::unexpected(error("EOF while parsing a value"));
    ++pos_;
    if (*c != '{') return std::unexpected(error("expected value"));
    return enter();
}

Result<void> Reader::begin_array() {
    auto c = peek();
    if (!c) return std::unexpected(error("EOF while parsing a value"));
    ++pos_;
    if (*c != '[') return std::unexpected(error("expected value"));
    return enter();
}

// Each call handles one separator and one key: the first key needs none, later ones a ',' first,
// and a '}' straight after a ',' gives "trailing comma", as in {"a":1,}. On '}' the object's frame
// is popped and depth lowered.
Result<std::optional<std::string>> Reader::next_key() {
    auto c = peek();
    if (frames_.empty()) kiv::panic("kiv-json: next_key() outside an object");
    if (!c) return std::unexpected(error("EOF while parsing an object"));
    Frame& frame = frames_.back();
    if (*c == '}') {
        ++pos_;
        frames_.pop_back();
        leave();
        return std::optional<std::string>{};
    }
    if (!frame.first) {
        ++pos_;
        if (*c != ',') return std::unexpected(error("expected `,` or `}`"));
        c = peek();
        if (!c) return std::unexpected(error("EOF while parsing a value"));
        if (*c == '}') {
            ++pos_;
            return std::unexpected(error("trailing comma"));
        }
    }
    frame.first = false;
    // Taken before the quote is consumed, so it is the quote's own column.
    key_position_ = here();
    ++pos_;
    if (*c != '"') return std::unexpected(error("key must be a string"));
    auto key = read_string_body();
    if (!key) return std::unexpected(key.error());
    c = peek();
    if (!c) return std::unexpected(error("EOF while parsing an object"));
    ++pos_;
    if (*c != ':') return std::unexpected(error("expected `:`"));
    return std::optional<std::string>{std::move(*key)};
}

// Same protocol as next_key, but the element is left for the caller to read after true; [1,] fails
// with "trailing comma" at the ']'.
Result<bool> Reader::next_element() {
    auto c = peek();
    if (frames_.empty()) kiv::panic("kiv-json: next_element() outside an array");
    if (!c) return std::unexpected(error("EOF while parsing a list"));
    Frame& frame = frames_.back();
    if (*c == ']') {
        ++pos_;
        frames_.pop_back();
        leave();
        return false;
    }
    if (!frame.first) {
        ++pos_;
        if (*c != ',') return std::unexpected(error("expected `,` or `]`"));
        c = peek();
        if (!c) return std::unexpected(error("EOF while parsing a value"));
        if (*c == ']') {
            ++pos_;
            return std::unexpected(error("trailing comma"));
        }
    }
    frame.first = false;
    return true;
}

// Consumes one leftover byte so the error names it: in "1 x" the error is at column 3, the 'x'.
Result<void> Reader::finish() {
    skip_ws();
    if (pos_ < text_.size()) {
        ++pos_;
        return std::unexpected(error("trailing characters"));
    }
    return {};
}

Result<Value> Reader::read_value() {
    auto c = peek();
    if (!c) return std::unexpected(error("EOF while parsing a value"));
    // Taken after peek skipped whitespace, so start is the first byte and end (set below) the
    // last: for " [1]" start is column 2, end column 4.
    Position start = here();
    Value v;
    switch (*c) {
    case '{': {
        if (auto r = begin_object(); !r) return std::unexpected(r.error());
        v.kind = Kind::Object;
        for (;;) {
            auto key = next_key();
            if (!key) return std::unexpected(key.error());
            if (!*key) break;
            Position key_pos = key_position_;
            auto member = read_value();
            if (!member) return std::unexpected(member.error());
            v.members.push_back(Member{std::move(**key), key_pos, std::move(*member)});
        }
        break;
    }
    case '[': {
        if (auto r = begin_array(); !r) return std::unexpected(r.error());
        v.kind = Kind::Array;
        for (;;) {
            auto more = next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            auto item = read_value();
            if (!item) return std::unexpected(item.error());
            v.items.push_back(std::move(*item));
        }
        break;
    }
    case '"': {
        ++pos_;
        auto s = read_string_body();
        if (!s) return std::unexpected(s.error());
        v.kind = Kind::String;
        v.text = std::move(*s);
        break;
    }
    case 't':
    case 'f':
    case 'n': {
        auto lit = read_literal();
        if (!lit) return lit;
        v = std::move(*lit);
        break;
    }
    default:
        if (*c == '-' || (*c >= '0' && *c <= '9')) {
            auto num = read_number();
            if (!num) return num;
            v = std::move(*num);
            break;
        }
        // Any other byte is consumed so the error points at it, e.g. column 1 for "x".
        ++pos_;
        return std::unexpected(error("expected value"));
    }
    v.start = start;
    v.end = position();
    return v;
}

// The caller guarantees 't', 'f' or 'n' here, so the default branch means null and the default
// Value is already Null. Each byte is consumed before comparison, so "nux" fails at the 'x'. Bytes
// after the word are left alone: "truex" reads true and then fails in finish.
Result<Value> Reader::read_literal() {
    std::string_view word;
    Value v;
    switch (text_[pos_]) {
    case 't':
        word = "true";
        v = Value::from_bool(true);
        break;
    case 'f':
        word = "false";
        v = Value::from_bool(false);
        break;
    default:
        word = "null";
        break;
    }
    for (char expected : word) {
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
        char got = text_[pos_++];
        if (got != expected) return std::unexpected(error("expected ident"));
    }
    return v;
}

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// Follows the JSON number grammar: optional '-', a lone '0' or a digit run, then optional fraction
// and exponent each needing a digit. bad() reports EOF when the text ends where a digit was needed
// ("-", "1."), else consumes the offending byte, so "01" fails at the '1' and "1.e5" at the 'e'.
Result<Value> Reader::read_number() {
    std::size_t begin = pos_;
    bool negative = false;
    auto at_end = [&] { return pos_ >= text_.size(); };
    auto bad = [&]() -> Result<Value> {
        if (at_end()) return std::unexpected(error("EOF while parsing a value"));
        ++pos_;
        return std::unexpected(error("invalid number"));
    };
    if (text_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    if (at_end()) return bad();
    if (text_[pos_] == '0') {
        ++pos_;
        if (!at_end() && is_digit(text_[pos_])) return bad();
    } else if (is_digit(text_[pos_])) {
        while (!at_end() && is_digit(text_[pos_])) ++pos_;
    } else {
        return bad();
    }
    std::size_t int_end = pos_;
    bool is_float = false;
    if (!at_end() && text_[pos_] == '.') {
        ++pos_;
        if (at_end() || !is_digit(text_[pos_])) return bad();
        while (!at_end() && is_digit(text_[pos_])) ++pos_;
        is_float = true;
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (at_end() || !is_digit(text_[pos_])) return bad();
        while (!at_end() && is_digit(text_[pos_])) ++pos_;
        is_float = true;
    }
    std::string_view digits = text_.substr(begin, pos_ - begin);
    // The magnitude, without '-', is parsed as uint64. For negatives 0 - u wraps modulo 2^64 and
    // converts back to -u: "-5" gives 2^64 - 5, then -5; u = 2^63 gives the lowest int64. "-0"
    // becomes -0.0, and larger magnitudes fall through to the float path.
    if (!is_float) {
        std::string_view mag = text_.substr(begin + (negative ? 1 : 0), int_end - begin - (negative ? 1 : 0));
        std::uint64_t u = 0;
        auto [p, ec] = std::from_chars(mag.data(), mag.data() + mag.size(), u);
        if (ec == std::errc{} && p == mag.data() + mag.size()) {
            if (!negative) return Value::from_uint(u);
            if (u == 0) return Value::from_float(-0.0);
            if (u <= (std::uint64_t{1} << 63)) return Value::from_int(static_cast<std::int64_t>(0 - u));
        }
        // Too large for any 64-bit integer: read as a float below.
    }
    // The whole text, sign included, is read as a double; when from_chars reports it out of range
    // base::parse_double gets a second try, a failure there counts as infinite, and any non-finite
    // result is refused at the number's last byte.
    double d = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    if (ec == std::errc::result_out_of_range) {
        auto parsed = base::parse_double(digits);
        d = parsed ? *parsed : HUGE_VAL;
    } else if (ec != std::errc{}) {
        return std::unexpected(error("invalid number"));
    }
    if (!std::isfinite(d)) return std::unexpected(error("number out of range"));
    return Value::from_float(d);
}

// Each byte is consumed before it is judged, so the error points at the bad digit; both letter
// cases count, and "00e9" gives 0xE9.
Result<void> Reader::read_hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
        char c = text_[pos_++];
        std::uint32_t d;
        if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
        else return std::unexpected(error("invalid escape"));
        out = out * 16 + d;
    }
    return {};
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i] (lead byte >= 0x80), or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n;
    // lo and hi bound only the second byte: E0 needs A0..BF and F0 needs 90..BF to refuse overlong
    // forms, ED is held to 80..9F to exclude UTF-16 surrogates, F4 to 80..8F to stop at U+10FFFF;
    // C0, C1, F5 and up and lone continuation bytes give 0.
    std::uint32_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) n = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) n = 3;
    else if (c == 0xED) n = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) n = 3;
    else if (c == 0xF0) n = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else if (c == 0xF4) n = 4, hi = 0x8F;
    else return 0;
    if (i + n > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}

}  // namespace

// Starts just after the opening quote and appends runs of plain ASCII at once. Raw control bytes,
// line feeds included, are refused, which keeps skip_ws's line count complete; valid UTF-8 is
// copied unchanged, and an invalid or truncated sequence fails at its lead byte.
Result<std::string> Reader::read_string_body() {
    std::string out;
    for (;;) {
        std::size_t run = pos_;
        while (run < text_.size()) {
            unsigned char c = static_cast<unsigned char>(text_[run]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++run;
        }
        out.append(text_.substr(pos_, run - pos_));
        pos_ = run;
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
        unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return out;
        }
        if (c < 0x20) {
            ++pos_;
            return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if (c >= 0x80) {
            std::size_t n = utf8_sequence(text_, pos_);
            if (n == 0) {
                ++pos_;
                return std::unexpected(error("invalid unicode code point"));
            }
            out.append(text_.substr(pos_, n));
            pos_ += n;
            continue;
        }
        // Backslash escape.
        ++pos_;
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
        char e = text_[pos_++];
        switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            std::uint32_t cp;
            if (auto r = read_hex4(cp); !r) return std::unexpected(r.error());
            if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("invalid unicode code point"));
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
                // Nothing more is consumed here, so the error points at the leading surrogate's
                // last hex digit.
                if (text_[pos_] != '\\' || pos_ + 1 >= text_.size() || text_[pos_ + 1] != 'u') {
                    return std::unexpected(error("lone leading surrogate in hex escape"));
                }
                pos_ += 2;
                std::uint32_t low;
                if (auto r = read_hex4(low); !r) return std::unexpected(r.error());
                if (low < 0xDC00 || low > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            kiv::base::append_utf8(out, cp);
            break;
        }
        default:
            return std::unexpected(error("invalid escape"));
        }
    }
}

// Errors arrive from the reader already carrying their positions.
Result<Value> parse(std::string_view text, ParseOptions options) {
    Reader reader(text, options);
    auto value = reader.read_value();
    if (!value) return value;
    if (auto end = reader.finish(); !end) return std::unexpected(end.error());
    return value;
}

}  // namespace kiv::json

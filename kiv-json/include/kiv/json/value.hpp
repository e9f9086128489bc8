#pragma once
// The project's strict JSON reader: one value tree that keeps member order, duplicate
// members and the position of every value, so that callers can give exact messages
// ("missing field `id`", "invalid type: floating point `2.0`, expected u32 at line 1
// column 20") instead of a general library's wording.
//
// Positions: lines count from 1, columns count bytes from the start of the line. The
// position of an error is that of the last byte the reader had consumed when it found
// the problem (the offending byte itself for an unexpected character, the last byte of
// the text at its end, column 0 on an empty line).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::json {

struct Position {
    std::uint32_t line = 1;
    std::uint32_t column = 0;
    bool operator==(const Position&) const = default;
};

// A reading failure: its message and, when it was found while text was read, where.
struct Error {
    std::string message;
    std::optional<Position> position;

    // "{message} at line {line} column {column}", or the message alone without position.
    std::string to_string() const;
    // The same error with `at` as its position unless it already has one.
    Error at(Position at) const;
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Numbers keep the kind they were written in: whole numbers without sign are UInt,
// negative whole numbers Int, anything with a fraction or exponent (and whole numbers
// beyond every 64-bit range, and "-0") Float.
enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

struct Member;

class Value {
public:
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t uint = 0;
    std::int64_t sint = 0;
    double number = 0;
    std::string text;
    std::vector<Value> items;     // Array
    std::vector<Member> members;  // Object, in text order, duplicates kept
    Position start;               // first byte of the value
    Position end;                 // last byte of the value

    // Special members are defined below, once Member is complete.
    Value();
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();

    static Value null();
    static Value from_bool(bool b);
    static Value from_uint(std::uint64_t u);
    static Value from_int(std::int64_t i);  // negative values stay Int, others become UInt
    static Value from_float(double d);
    static Value from_string(std::string s);
    static Value array(std::vector<Value> items);
    static Value object(std::vector<Member> members);

    bool is_null() const { return kind == Kind::Null; }
    bool is_object() const { return kind == Kind::Object; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_string() const { return kind == Kind::String; }
    bool is_number() const { return kind == Kind::UInt || kind == Kind::Int || kind == Kind::Float; }

    // First member named `key`, or null when there is none (objects only).
    const Value* find(std::string_view key) const;
};

struct Member {
    std::string key;
    Position key_position;
    Value value;
};

inline Value::Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;
inline Value Value::null() { return Value{}; }

struct ParseOptions {
    // Arrays and objects may nest max_depth - 1 levels; the next level fails with
    // "recursion limit exceeded".
    unsigned max_depth = 128;
};

// Reads `text` as exactly one JSON value; only spaces, tabs, carriage returns and line
// feeds may follow it ("trailing characters" otherwise).
Result<Value> parse(std::string_view text, ParseOptions options = {});

// Pull reader for callers that must report problems in reading order (a duplicate
// member before the next value is even looked at, a bad tag before the rest of an
// object is read). Values can be read whole at any point with read_value().
class Reader {
public:
    explicit Reader(std::string_view text, ParseOptions options = {});

    // Skips whitespace and returns the next byte without consuming it; none at the end.
    std::optional<char> peek();
    // Position of the last consumed byte.
    Position position() const;
    // An error at position().
    Error error(std::string message) const;

    // One complete value at this point; nesting counts from the reader's current depth.
    Result<Value> read_value();

    // Consumes '{'; then call next_key() until it answers none (after the '}').
    Result<void> begin_object();
    // The next member's key with its ':' consumed, or none once '}' was consumed.
    Result<std::optional<std::string>> next_key();
    // Consumes '['; then call next_element() until it answers false (after the ']').
    Result<void> begin_array();
    // True when a further element follows (its ',' consumed), false once ']' was consumed.
    Result<bool> next_element();

    // Where the key last answered by next_key() starts (its opening quote).
    Position key_position() const { return key_position_; }

    // Succeeds when only whitespace is left.
    Result<void> finish();

private:
    struct Frame {
        bool first = true;
    };
    Result<void> enter();
    void leave() { --depth_; }
    void skip_ws();
    Result<std::string> read_string_body();
    Result<Value> read_number();
    Result<Value> read_literal();
    Result<void> read_hex4(std::uint32_t& out);
    Position here() const;  // position the next byte will have once consumed

    std::string_view text_;
    std::size_t pos_ = 0;
    std::uint32_t line_ = 1;
    std::size_t line_start_ = 0;
    unsigned depth_ = 0;
    Position key_position_;
    unsigned max_depth_;
    std::vector<Frame> frames_;
};

}  // namespace kiv::json

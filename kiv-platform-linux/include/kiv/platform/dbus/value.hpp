#pragma once
// D-Bus values, type signatures and the wire marshalling of single values.
//
// Arrays of fixed-size basic items (y b n q i u x t d) are stored packed, one machine
// number per item, so a 64 MiB byte array costs 64 MiB and not one Value per byte.
// Their items are still read as Values through Array::at / Array::items.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/platform/dbus/error.hpp"

namespace kiv::platform::dbus {

// Limits of this client.
inline constexpr int kMaxDepth = 64;
inline constexpr std::size_t kMaxArrayBytes = 67'108'864;
inline constexpr std::size_t kMaxSignatureBytes = 255;
// Values (other than packed array items) that one unmarshalling may create. Keeps a
// peer from making us allocate far more than the message it sent.
inline constexpr std::size_t kMaxDecodedValues = 1'048'576;

class Value;

enum class Kind : std::uint8_t {
    Byte,
    Bool,
    Int16,
    UInt16,
    Int32,
    UInt32,
    Int64,
    UInt64,
    Double,
    String,
    ObjectPath,
    Signature,
    Array,
    Struct,
    DictEntry,
    Variant,
};

struct String {
    std::string text;
    bool operator==(const String&) const = default;
};
struct ObjectPath {
    std::string text;
    bool operator==(const ObjectPath&) const = default;
};
struct Signature {
    std::string text;
    bool operator==(const Signature&) const = default;
};

// An owning pointer that copies deeply.
template <class T>
class Box {
public:
    Box() : p_(std::make_unique<T>()) {}
    Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
    Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
    Box(Box&& o) noexcept = default;
    Box& operator=(const Box& o) {
        if (this != &o) p_ = std::make_unique<T>(*o.p_);
        return *this;
    }
    Box& operator=(Box&& o) noexcept = default;
    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }

private:
    std::unique_ptr<T> p_;
};

class Array {
public:
    Array() = default;
    // Packs the items when the element type is fixed-size basic and every item has it;
    // otherwise keeps them as they are (marshalling then reports a mismatch).
    Array(std::string element_signature, std::vector<Value> items);
    // A byte array, packed.
    static Array from_bytes(std::vector<std::uint8_t> bytes);
    // Fixed-size items in machine byte order (bool as one byte 0 or 1 per item).
    // `code` is one of y b n q i u x t d and `data` holds whole items.
    static Array from_packed(char code, std::vector<std::uint8_t> data);

    const std::string& element_signature() const noexcept { return signature_; }
    std::size_t size() const noexcept;
    bool empty() const noexcept { return size() == 0; }
    Value at(std::size_t index) const;
    // Every item as a Value (a copy).
    std::vector<Value> items() const;

    bool is_packed() const noexcept { return packed_code_ != 0; }
    char packed_code() const noexcept { return packed_code_; }
    // Packed storage (empty for unpacked arrays).
    std::span<const std::uint8_t> packed_data() const noexcept { return packed_; }
    // Unpacked items (empty for packed arrays).
    const std::vector<Value>& values() const noexcept { return values_; }

    friend bool operator==(const Array& a, const Array& b);

private:
    std::string signature_;
    std::vector<Value> values_;
    std::vector<std::uint8_t> packed_;
    char packed_code_ = 0;
};

struct Struct {
    std::vector<Value> fields;
    friend bool operator==(const Struct& a, const Struct& b);
};

struct DictEntry {
    Box<Value> key;
    Box<Value> value;
    friend bool operator==(const DictEntry& a, const DictEntry& b);
};

struct Variant {
    Box<Value> content;
    friend bool operator==(const Variant& a, const Variant& b);
};

// The marshalling buffer; alignment is counted from the start of the buffer.
class WireWriter {
public:
    explicit WireWriter(bool big_endian = false) : big_endian_(big_endian) {}

    bool big_endian() const noexcept { return big_endian_; }
    std::size_t size() const noexcept { return buf_.size(); }
    const std::vector<std::uint8_t>& bytes() const noexcept { return buf_; }
    std::vector<std::uint8_t> take() && { return std::move(buf_); }

    void reserve(std::size_t n) { buf_.reserve(n); }
    void pad(std::size_t alignment) {
        std::size_t r = buf_.size() % alignment;
        if (r) buf_.resize(buf_.size() + alignment - r, 0);
    }
    void put_u8(std::uint8_t v) { buf_.push_back(v); }
    template <class T>
        requires std::is_arithmetic_v<T>
    void put(T v) {
        std::uint8_t raw[sizeof(T)];
        std::memcpy(raw, &v, sizeof(T));
        if (needs_swap()) std::reverse(raw, raw + sizeof(T));
        buf_.insert(buf_.end(), raw, raw + sizeof(T));
    }
    void put_bytes(std::span<const std::uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
    void put_bytes(std::string_view s) { buf_.insert(buf_.end(), s.begin(), s.end()); }
    // Overwrites a 32-bit number at `offset`.
    void patch_u32(std::size_t offset, std::uint32_t v);
    bool needs_swap() const noexcept { return big_endian_ != (std::endian::native == std::endian::big); }

private:
    std::vector<std::uint8_t> buf_;
    bool big_endian_;
};

// The unmarshalling cursor; alignment is counted from the start of the data.
class WireReader {
public:
    WireReader(std::span<const std::uint8_t> data, bool big_endian, std::size_t position = 0)
        : data_(data), pos_(position), big_endian_(big_endian) {}

    std::span<const std::uint8_t> data() const noexcept { return data_; }
    std::size_t position() const noexcept { return pos_; }
    void set_position(std::size_t p) noexcept { pos_ = p; }
    bool big_endian() const noexcept { return big_endian_; }
    std::size_t remaining() const noexcept { return pos_ <= data_.size() ? data_.size() - pos_ : 0; }
    bool needs_swap() const noexcept { return big_endian_ != (std::endian::native == std::endian::big); }

    // Raises the position to a multiple of `alignment`; "message truncated in padding"
    // when that passes the end.
    Result<void> align(std::size_t alignment);
    // Reads a fixed-width number; "message truncated" when too few bytes are left.
    template <class T>
        requires std::is_arithmetic_v<T>
    Result<T> read() {
        if (remaining() < sizeof(T)) return std::unexpected(DbusError::protocol("message truncated"));
        std::uint8_t raw[sizeof(T)];
        std::memcpy(raw, data_.data() + pos_, sizeof(T));
        if (needs_swap()) std::reverse(raw, raw + sizeof(T));
        T v;
        std::memcpy(&v, raw, sizeof(T));
        pos_ += sizeof(T);
        return v;
    }

    // Counts one more decoded value against kMaxDecodedValues.
    Result<void> count_value();

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_;
    bool big_endian_;
    std::size_t values_ = 0;
};

template <class T, class... Ts>
inline constexpr bool is_one_of = (std::is_same_v<T, Ts> || ...);

template <class T>
concept is_value_alternative =
    is_one_of<T, std::uint8_t, bool, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t, std::int64_t,
              std::uint64_t, double, String, ObjectPath, Signature, Array, Struct, DictEntry, Variant>;

class Value {
public:
    using Storage = std::variant<std::uint8_t, bool, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
                                 std::int64_t, std::uint64_t, double, String, ObjectPath, Signature, Array,
                                 Struct, DictEntry, Variant>;

    Value() : data_(std::uint8_t{0}) {}
    template <class T>
        requires is_value_alternative<std::remove_cvref_t<T>>
    Value(T&& v) : data_(std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(v)) {}

    // Shorthands.
    static Value str(std::string text) { return Value(String{std::move(text)}); }
    static Value object_path(std::string text) { return Value(ObjectPath{std::move(text)}); }
    static Value signature_value(std::string text) { return Value(Signature{std::move(text)}); }
    static Value structure(std::vector<Value> fields) { return Value(Struct{std::move(fields)}); }
    static Value dict_entry(Value key, Value value) {
        return Value(DictEntry{Box<Value>(std::move(key)), Box<Value>(std::move(value))});
    }

    // Builders used by the desktop services.
    static Value array(std::string element_signature, std::vector<Value> items);
    static Value bytes(std::span<const std::uint8_t> bytes);
    static Value variant(Value content);
    static Value string_dict(std::vector<std::pair<std::string, Value>> pairs);
    static Value string_dict_filtered(std::vector<std::pair<std::string, Value>> pairs,
                                      const std::vector<std::string>& wanted);

    Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
    const Storage& data() const noexcept { return data_; }
    Storage& data() noexcept { return data_; }
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&data_);
    }

    bool is_basic() const noexcept { return data_.index() <= 11; }

    std::string signature() const;
    void write_signature(std::string& out) const;
    bool matches_signature(std::string_view type) const;

    // Through any number of Variant layers.
    std::optional<std::string_view> as_str() const;
    const Array* as_array() const;
    const std::vector<Value>* as_struct() const;

    Result<void> marshal(WireWriter& writer, int depth = 0) const;
    static Result<Value> unmarshal(WireReader& reader, std::string_view type, int depth = 0);

    friend bool operator==(const Value& a, const Value& b);

private:
    Storage data_;
};

// Signature routines.
Result<std::size_t> parse_complete_type(std::string_view text, int depth = 0);
Result<std::pair<std::string_view, std::string_view>> split_complete_type(std::string_view text);
Result<void> validate_signature(std::string_view text);
// Alignment of a complete type from its first character.
std::size_t type_alignment(std::string_view type) noexcept;

const Value* find_named_value(const std::vector<std::pair<std::string, Value>>& pairs, std::string_view name);
std::vector<Value> group_properties(const std::vector<std::pair<std::int32_t, std::vector<std::pair<std::string, Value>>>>& items,
                       const std::vector<std::string>& wanted);

// A readable form for tests and logs, e.g. [int32 1, "a"].
std::string debug_text(const Value& value);

}  // namespace kiv::platform::dbus

#pragma once
// Typed readers over the value tree, with the messages every JSON-reading part of the
// project shares:
//   "invalid type: {found}, expected {what}"   a value of the wrong JSON kind
//   "invalid value: {found}, expected {what}"  a whole number out of its kind's range
//   "invalid length {n}, expected {what}"      an array of the wrong length
//   "missing field `{}`", "duplicate field `{}`", "unknown variant `{}`, expected {}"
// {found} describes the value met: "null", "boolean `true`", "integer `5`", "floating
// point `2.0`", "string \"text\"", "sequence", "map". Errors made here carry no
// position; a caller reading text adds the one it has reached (Error::at).
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kiv/json/value.hpp"

namespace kiv::json {

std::string describe(const Value& value);
// Floats as the messages show them: shortest round-trip text, ".0" added when whole.
std::string describe_float(double value);

Error invalid_type(const Value& found, std::string_view expected);
Error invalid_value(const Value& found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
// "`a` or `b`" for two names, "one of `a`, `b`, `c`" for more, "`a`" for one.
std::string expected_names(std::span<const std::string_view> names);
Error unknown_variant(std::string_view name, std::span<const std::string_view> names);
// "1 element in sequence", "{n} elements in sequence".
std::string elements_in_sequence(std::size_t count);

Result<std::string> read_string(const Value& v);  // expects "a string"
Result<bool> read_bool(const Value& v);           // expects "a boolean"
Result<double> read_f64(const Value& v);          // any number; expects "f64"

// The short names used in messages: "u8", "u16", "u32", "u64", "i8", ..., "i64".
template <std::integral I>
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
    }
}

// A whole number of kind I. Numbers with a fraction or exponent are refused with the
// invalid-type message, whole numbers out of range with the invalid-value message.
// `name` overrides the kind's short name (for instance "usize" for positions).
template <std::integral I>
Result<I> read_integer(const Value& v, std::string_view name = integer_name<I>()) {
    if (v.kind == Kind::UInt) {
        if (v.uint <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return static_cast<I>(v.uint);
        return std::unexpected(invalid_value(v, name));
    }
    if (v.kind == Kind::Int) {
        if constexpr (std::is_signed_v<I>) {
            if (v.sint >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) return static_cast<I>(v.sint);
        }
        return std::unexpected(invalid_value(v, name));
    }
    return std::unexpected(invalid_type(v, name));
}

// An array of strings ("a sequence"; an element that is no string: "a string").
Result<std::vector<std::string>> read_string_list(const Value& v);
// Any value, as the project's held JSON value (later duplicate members win).
nlohmann::json to_json_value(const Value& v);
// An object ("a map"), its members by key, later duplicates winning.
Result<nlohmann::json::object_t> read_map(const Value& v);
// A held JSON value as a tree (no positions; objects already have unique keys).
Value from_json_value(const nlohmann::json& j);

// A name out of a fixed list, given as a string or as an object whose only key is the
// name and whose value is null or an empty object. Returns the name's index.
Result<std::size_t> read_named(const Value& v, std::span<const std::string_view> names);

// Null reads as none; anything else through `read`.
template <class F>
auto read_optional(const Value& v, F&& read) -> Result<std::optional<typename decltype(read(v))::value_type>> {
    using T = typename decltype(read(v))::value_type;
    if (v.is_null()) return std::optional<T>{};
    auto r = read(v);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>{std::move(*r)};
}

// Walks the members of a record-like object: each member whose key is one of `names`
// is handed to `on_field(index, value)` in text order; other keys are skipped; a key
// met twice fails with "duplicate field" before its value is looked at. Afterwards
// `require(...)` names the first required field never met. `names` must outlive the walk.
//
//   constexpr std::array<std::string_view, 2> names{"id", "name"};
//   FieldWalk walk(names);
//   auto r = walk.walk(value.members, [&](std::size_t i, const Value& v) -> Result<void> { ... });
//   if (r) r = walk.require({0, 1});
class FieldWalk {
public:
    explicit FieldWalk(std::span<const std::string_view> names) : names_(names), seen_(names.size(), false) {}

    template <class F>
    Result<void> walk(std::span<const Member> members, F&& on_field) {
        for (const auto& m : members) {
            auto index = index_of(m.key);
            if (!index) continue;
            if (seen_[*index]) return std::unexpected(duplicate_field(names_[*index]));
            seen_[*index] = true;
            Result<void> r = on_field(*index, m.value);
            if (!r) return r;
        }
        return {};
    }

    bool seen(std::size_t index) const { return seen_[index]; }
    // The missing-field error for the first index of `required` not seen, if any.
    Result<void> require(std::initializer_list<std::size_t> required) const;
    std::optional<std::size_t> index_of(std::string_view key) const;

private:
    std::span<const std::string_view> names_;
    std::vector<bool> seen_;
};

}  // namespace kiv::json

/*
 * Builds the shared error messages and the typed readers that turn a Value tree into plain C++
 * values. describe renders the value met, the invalid_* helpers pair it with what was expected,
 * and each reader checks the Value's kind before taking its field, returning an Error without
 * position for the caller to place. to_json_value and read_map copy a tree into nlohmann values,
 * and from_json_value copies one back with every position left at its default.
 */
#include "kiv/json/read.hpp"

#include <cmath>

#include "kiv/base/number_text.hpp"

namespace kiv::json {

std::string describe_float(double value) {
    std::string s = base::format_double(value);
    // The '.' test catches whole values, so a 2.0 formatted without a point is shown as "2.0";
    // infinities and NaN keep their formatted text.
    if (std::isfinite(value) && s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::string describe(const Value& v) {
    switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::UInt: return "integer `" + base::format_int(v.uint) + "`";
    case Kind::Int: return "integer `" + base::format_int(v.sint) + "`";
    case Kind::Float: return "floating point `" + describe_float(v.number) + "`";
    case Kind::String: {
        std::string out = "string \"";
        for (char c : v.text) {
            // Quotes and backslashes are escaped so the message stays one readable line.
            if (c == '"' || c == '\\') out.push_back('\\');
            // A quote or backslash already has its backslash pushed and reaches the final push;
            // newline, tab and carriage return become two-character escapes, and every other byte,
            // control or not, is copied as it is.
            if (c == '\n') out += "\\n";
            else if (c == '\t') out += "\\t";
            else if (c == '\r') out += "\\r";
            else out.push_back(c);
        }
        out.push_back('"');
        return out;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
    }
    // Reached only for a kind outside the enum's listed values.
    return "value";
}

Error invalid_type(const Value& found, std::string_view expected) {
    return Error{"invalid type: " + describe(found) + ", expected " + std::string(expected), std::nullopt};
}
Error invalid_value(const Value& found, std::string_view expected) {
    return Error{"invalid value: " + describe(found) + ", expected " + std::string(expected), std::nullopt};
}
Error invalid_length(std::size_t length, std::string_view expected) {
    return Error{"invalid length " + base::format_int(length) + ", expected " + std::string(expected), std::nullopt};
}
Error missing_field(std::string_view name) {
    return Error{"missing field `" + std::string(name) + "`", std::nullopt};
}
Error duplicate_field(std::string_view name) {
    return Error{"duplicate field `" + std::string(name) + "`", std::nullopt};
}

std::string expected_names(std::span<const std::string_view> names) {
    auto q = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    // An empty list gives "no variants"; three names a, b, c give "one of `a`, `b`, `c`".
    if (names.empty()) return "no variants";
    if (names.size() == 1) return q(names[0]);
    if (names.size() == 2) return q(names[0]) + " or " + q(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += q(names[i]);
    }
    return out;
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    return Error{"unknown variant `" + std::string(name) + "`, expected " + expected_names(names), std::nullopt};
}

std::string elements_in_sequence(std::size_t count) {
    if (count == 1) return "1 element in sequence";
    return base::format_int(count) + " elements in sequence";
}

Result<std::string> read_string(const Value& v) {
    if (v.kind != Kind::String) return std::unexpected(invalid_type(v, "a string"));
    return v.text;
}

Result<bool> read_bool(const Value& v) {
    if (v.kind != Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
    return v.boolean;
}

// Both whole kinds convert to double, so a UInt beyond 2^53 comes back rounded.
Result<double> read_f64(const Value& v) {
    switch (v.kind) {
    case Kind::UInt: return static_cast<double>(v.uint);
    case Kind::Int: return static_cast<double>(v.sint);
    case Kind::Float: return v.number;
    default: return std::unexpected(invalid_type(v, "f64"));
    }
}

// Stops at the first element that is not a string and returns read_string's error for it, with no
// index to say which element failed.
Result<std::vector<std::string>> read_string_list(const Value& v) {
    if (v.kind != Kind::Array) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
        auto s = read_string(item);
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

nlohmann::json to_json_value(const Value& v) {
    switch (v.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return v.boolean;
    case Kind::UInt: return v.uint;
    case Kind::Int: return v.sint;
    case Kind::Float: return v.number;
    case Kind::String: return v.text;
    case Kind::Array: {
        auto arr = nlohmann::json::array();
        for (const auto& item : v.items) arr.push_back(to_json_value(item));
        return arr;
    }
    case Kind::Object: {
        auto obj = nlohmann::json::object();
        // Assignment by key replaces an earlier member of the same name, so {"a":1,"a":2} becomes
        // {"a":2}; the nlohmann object keeps its own key order, not the text order.
        for (const auto& m : v.members) obj[m.key] = to_json_value(m.value);
        return obj;
    }
    }
    return nullptr;
}

Result<nlohmann::json::object_t> read_map(const Value& v) {
    if (v.kind != Kind::Object) return std::unexpected(invalid_type(v, "a map"));
    nlohmann::json::object_t out;
    for (const auto& m : v.members) out[m.key] = to_json_value(m.value);
    return out;
}

// A discarded value reads as null and a binary one as an empty array; from_int turns non-negative
// integers into UInt, the same split parse makes.
Value from_json_value(const nlohmann::json& j) {
    using T = nlohmann::json::value_t;
    switch (j.type()) {
    case T::null:
    case T::discarded: return Value::null();
    case T::boolean: return Value::from_bool(j.get<bool>());
    case T::number_unsigned: return Value::from_uint(j.get<std::uint64_t>());
    case T::number_integer: return Value::from_int(j.get<std::int64_t>());
    case T::number_float: return Value::from_float(j.get<double>());
    case T::string: return Value::from_string(j.get<std::string>());
    case T::binary: return Value::array({});
    case T::array: {
        std::vector<Value> items;
        items.reserve(j.size());
        for (const auto& item : j) items.push_back(from_json_value(item));
        return Value::array(std::move(items));
    }
    case T::object: {
        std::vector<Member> members;
        members.reserve(j.size());
        for (auto it = j.begin(); it != j.end(); ++it) members.push_back(Member{it.key(), {}, from_json_value(it.value())});
        return Value::object(std::move(members));
    }
    }
    return Value::null();
}

// With names {"a","b"}, "b", {"b":null} and {"b":{}} all give 1; {} or a two-key object fails with
// "map with a single key"; the name is looked up before the unit value, so {"x":5} reports the
// unknown variant, while {"b":1} gives "invalid type: integer `1`, expected unit".
Result<std::size_t> read_named(const Value& v, std::span<const std::string_view> names) {
    auto lookup = [&](const std::string& name) -> Result<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return i;
        return std::unexpected(unknown_variant(name, names));
    };
    if (v.kind == Kind::String) return lookup(v.text);
    if (v.kind == Kind::Object) {
        if (v.members.size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
        auto index = lookup(v.members[0].key);
        if (!index) return index;
        const Value& unit = v.members[0].value;
        bool is_unit = unit.is_null() || (unit.is_object() && unit.members.empty());
        if (!is_unit) return std::unexpected(invalid_type(unit, "unit"));
        return index;
    }
    return std::unexpected(invalid_type(v, "string or map"));
}

// Indices are checked in the order given and the first unseen one is reported; each must be below
// the size of names.
Result<void> FieldWalk::require(std::initializer_list<std::size_t> required) const {
    for (std::size_t i : required)
        if (!seen_[i]) return std::unexpected(missing_field(names_[i]));
    return {};
}

// Linear search; a name repeated in names always answers its first index.
std::optional<std::size_t> FieldWalk::index_of(std::string_view key) const {
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == key) return i;
    return std::nullopt;
}

}  // namespace kiv::json

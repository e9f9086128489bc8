/*
 * Reads and writes script steps. A step is a variant of record kinds, each with an op name, a
 * display name, a unit flag and a tuple of field descriptors (name, member pointer, flags). A step
 * arrives either as an object with an "op" member, or as an array whose first element is the op
 * followed by fields in order. The op's position in the variant picks a reader from a table built
 * at compile time. That reader fills the record field by field through overloaded `read_field`
 * functions that match each field's type. `record_json` walks the same descriptors to write a step
 * back out, with `field_json` overloads converting each value.
 */
#include "kiv/script_protocol/step.hpp"

#include <cmath>
#include <span>
#include <utility>

#include "kiv/base/number_text.hpp"
#include "kiv/json/read.hpp"

namespace kiv::script_protocol {

using json::Error;
using json::Result;
using json::Value;

std::string_view to_string(DialogHandling value) {
    // Any value other than Scripted is written as "native".
    return value == DialogHandling::Scripted ? "scripted" : "native";
}

std::string_view to_string(Shots value) {
    switch (value) {
    case Shots::Never: return "never";
    case Shots::Always: return "always";
    // OnFailure and any other value fall to "on-failure".
    default: return "on-failure";
    }
}

namespace {

// The names are gathered in variant order, so an index into kOps is also the variant index that
// position_of and kReaders rely on.
template <std::size_t... I>
constexpr std::array<std::string_view, kStepKinds> ops_of(std::index_sequence<I...>) {
    return {std::variant_alternative_t<I, StepVariant>::kOp...};
}
template <std::size_t... I>
constexpr std::array<std::string_view, kStepKinds> names_of(std::index_sequence<I...>) {
    return {std::variant_alternative_t<I, StepVariant>::kName...};
}

constexpr auto kOps = ops_of(std::make_index_sequence<kStepKinds>{});
constexpr auto kNames = names_of(std::make_index_sequence<kStepKinds>{});

// read_field casts the returned position straight to the enum, so these names must stay in the
// enums' value order.
constexpr std::array<std::string_view, 2> kDialogNames{"native", "scripted"};
constexpr std::array<std::string_view, 3> kShotsNames{"never", "on-failure", "always"};

// ---- Field value readers, one per field type ---------------------------------------

Result<void> fail(Error e) { return std::unexpected(std::move(e)); }

Result<void> read_field(const Value& v, std::string& out, unsigned) {
    auto r = json::read_string(v);
    if (!r) return fail(r.error());
    out = std::move(*r);
    return {};
}
Result<void> read_field(const Value& v, bool& out, unsigned) {
    auto r = json::read_bool(v);
    if (!r) return fail(r.error());
    out = *r;
    return {};
}
Result<void> read_field(const Value& v, double& out, unsigned) {
    auto r = json::read_f64(v);
    if (!r) return fail(r.error());
    out = *r;
    return {};
}
template <std::integral I>
Result<void> read_field(const Value& v, I& out, unsigned flags) {
    // With kUsize set the integer reader is also given "usize"; otherwise the type-deduced
    // overload is used.
    auto r = (flags & steps::kUsize) ? json::read_integer<I>(v, "usize") : json::read_integer<I>(v);
    if (!r) return fail(r.error());
    out = *r;
    return {};
}
// Exactly two numbers are required. [1] fails with length 1, while [1,2,3] reads both numbers and
// then fails with length 3. A bad first element is reported before an excess length.
Result<void> read_field(const Value& v, Point& out, unsigned) {
    constexpr std::string_view expected = "an array of length 2";
    if (!v.is_array()) return fail(json::invalid_type(v, expected));
    for (std::size_t i = 0; i < 2; ++i) {
        if (i >= v.items.size()) return fail(json::invalid_length(i, expected));
        auto r = json::read_f64(v.items[i]);
        if (!r) return fail(r.error());
        (i == 0 ? out.x : out.y) = *r;
    }
    if (v.items.size() > 2) return fail(json::invalid_length(v.items.size(), json::elements_in_sequence(2)));
    return {};
}
Result<void> read_field(const Value& v, std::vector<std::string>& out, unsigned) {
    auto r = json::read_string_list(v);
    if (!r) return fail(r.error());
    out = std::move(*r);
    return {};
}
Result<void> read_field(const Value& v, JsonMap& out, unsigned) {
    auto r = json::read_map(v);
    if (!r) return fail(r.error());
    out = std::move(*r);
    return {};
}
// Any JSON value is accepted and converted as is.
Result<void> read_field(const Value& v, nlohmann::json& out, unsigned) {
    out = json::to_json_value(v);
    return {};
}
Result<void> read_field(const Value& v, memory::Input& out, unsigned) {
    auto r = memory::Input::deserialize(v);
    if (!r) return fail(r.error());
    out = *r;
    return {};
}
Result<void> read_field(const Value& v, DialogHandling& out, unsigned) {
    auto r = json::read_named(v, kDialogNames);
    if (!r) return fail(r.error());
    out = static_cast<DialogHandling>(*r);
    return {};
}
Result<void> read_field(const Value& v, Shots& out, unsigned) {
    auto r = json::read_named(v, kShotsNames);
    if (!r) return fail(r.error());
    out = static_cast<Shots>(*r);
    return {};
}
// Null clears the optional. Any other value goes to the inner type's reader with the same flags,
// so a null for a non-optional field is rejected by that reader.
template <class T>
Result<void> read_field(const Value& v, std::optional<T>& out, unsigned flags) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    T inner{};
    auto r = read_field(v, inner, flags);
    if (!r) return r;
    out = std::move(inner);
    return {};
}

// ---- Field value writers -----------------------------------------------------------

nlohmann::json field_json(const std::string& v) { return v; }
nlohmann::json field_json(bool v) { return v; }
nlohmann::json field_json(double v) {
    // Non-finite values become null, since JSON has no way to spell them.
    if (!std::isfinite(v)) return nullptr;
    return v;
}
template <std::integral I>
nlohmann::json field_json(I v) {
    if constexpr (std::is_signed_v<I>) {
        // Non-negative signed values are written as unsigned, so the same number produces the same
        // JSON whatever the field's integer type.
        if (v >= 0) return static_cast<std::uint64_t>(v);
        return static_cast<std::int64_t>(v);
    } else {
        return static_cast<std::uint64_t>(v);
    }
}
nlohmann::json field_json(const Point& p) { return nlohmann::json::array({field_json(p.x), field_json(p.y)}); }
nlohmann::json field_json(const std::vector<std::string>& v) { return v; }
nlohmann::json field_json(const JsonMap& v) { return nlohmann::json(v); }
nlohmann::json field_json(const nlohmann::json& v) { return v; }
// Only the byte count is written, so a step read with "1G" writes back 1000000000.
nlohmann::json field_json(const memory::Input& v) { return v.bytes; }
nlohmann::json field_json(DialogHandling v) { return std::string(to_string(v)); }
nlohmann::json field_json(Shots v) { return std::string(to_string(v)); }
template <class T>
nlohmann::json field_json(const std::optional<T>& v) {
    if (!v) return nullptr;
    return field_json(*v);
}

// ---- Records: object form, array form, JSON form -----------------------------------

template <class S>
std::string positional_text() {
    // For a kind named X with three fields this gives "struct variant Step::X with 3 elements".
    constexpr std::size_t n = std::tuple_size_v<decltype(S::fields())>;
    return "struct variant Step::" + std::string(S::kName) + " with " + base::format_int(n) +
           (n == 1 ? " element" : " elements");
}

template <class S>
constexpr bool has_required() {
    constexpr auto fs = S::fields();
    // True when at least one field carries kRequired.
    return std::apply([](const auto&... f) { return (((f.flags & steps::kRequired) != 0) || ...); }, fs);
}

// Members are matched to fields by name. Unknown names are ignored, because r starts out as
// success and nothing replaces it. Fields not present keep the values of a default-built record.
template <class S>
Result<S> read_object(std::span<const json::Member> members) {
    constexpr auto fs = S::fields();
    constexpr std::size_t n = std::tuple_size_v<decltype(fs)>;
    S record{};
    std::array<bool, n> seen{};
    for (const auto& m : members) {
        Result<void> r;
        bool matched = false;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            auto try_one = [&](auto index) {
                constexpr std::size_t i = decltype(index)::value;
                const auto& f = std::get<i>(fs);
                // The matched flag stops the fold at the first descriptor with this name.
                if (matched || f.name != m.key) return;
                matched = true;
                if (seen[i]) {
                    r = fail(json::duplicate_field(f.name));
                    return;
                }
                seen[i] = true;
                r = read_field(m.value, record.*(f.member), f.flags);
            };
            (try_one(std::integral_constant<std::size_t, I>{}), ...);
        }(std::make_index_sequence<n>{});
        if (!r) return std::unexpected(r.error());
    }
    std::optional<Error> missing;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        auto check = [&](auto index) {
            constexpr std::size_t i = decltype(index)::value;
            const auto& f = std::get<i>(fs);
            // Only the first missing required field, in declaration order, is reported.
            if (!missing && (f.flags & steps::kRequired) && !seen[i]) missing = json::missing_field(f.name);
        };
        (check(std::integral_constant<std::size_t, I>{}), ...);
    }(std::make_index_sequence<n>{});
    if (missing) return std::unexpected(*missing);
    return record;
}

// Values fill fields by position. Example with fields a and b required and c optional: [1] stops
// at b with length 1; [1,2] leaves c at its default; [1,2,3,4] reads all three fields and then
// fails with length 4.
template <class S>
Result<S> read_array(std::span<const Value> values) {
    constexpr auto fs = S::fields();
    constexpr std::size_t n = std::tuple_size_v<decltype(fs)>;
    S record{};
    std::optional<Error> error;
    bool ran_out = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        auto one = [&](auto index) {
            constexpr std::size_t i = decltype(index)::value;
            const auto& f = std::get<i>(fs);
            if (error || ran_out) {
                // Once the values ran out, fields with defaults keep them; the first
                // required one ends the read.
                if (!error && (f.flags & steps::kRequired)) error = json::invalid_length(values.size(), positional_text<S>());
                return;
            }
            if (i >= values.size()) {
                ran_out = true;
                if (f.flags & steps::kRequired) error = json::invalid_length(values.size(), positional_text<S>());
                return;
            }
            auto r = read_field(values[i], record.*(f.member), f.flags);
            // The first failing field ends the read; later fields are not attempted.
            if (!r) error = r.error();
        };
        (one(std::integral_constant<std::size_t, I>{}), ...);
    }(std::make_index_sequence<n>{});
    if (error) return std::unexpected(*error);
    // Surplus values are checked only after every field read without error.
    if (values.size() > n) return std::unexpected(json::invalid_length(values.size(), json::elements_in_sequence(n)));
    return record;
}

template <class S>
nlohmann::json record_json(const S& record) {
    nlohmann::json out = nlohmann::json::object();
    out["op"] = std::string(S::kOp);
    std::apply(
        [&](const auto&... f) {
            // Every field is written, optionals as null when empty. The only omission is a bool
            // flagged kOnlyWhenTrue, which is left out when false.
            [[maybe_unused]] auto put = [&](const auto& fd) {
                const auto& value = record.*(fd.member);
                if constexpr (std::is_same_v<std::decay_t<decltype(value)>, bool>) {
                    if ((fd.flags & steps::kOnlyWhenTrue) && !value) return;
                }
                out[std::string(fd.name)] = field_json(value);
            };
            (put(f), ...);
        },
        S::fields());
    return out;
}

// The content of a step once its tag was found: the other members of an object, or
// the elements after the op name of an array.
struct Content {
    // Selects which span holds the content; the other is left empty. Both spans only view storage
    // owned by the caller.
    bool is_array = false;
    std::span<const json::Member> members;
    std::span<const Value> values;
};

using Reader = Result<Step> (*)(const Content&);

template <class S>
Result<Step> read_kind(const Content& content) {
    // For example, an object step of a unit kind accepts any extra members without checking them.
    if constexpr (S::kUnit) {
        // A kind without fields ignores whatever else the step holds.
        return Step{S{}};
    } else {
        auto r = content.is_array ? read_array<S>(content.values) : read_object<S>(content.members);
        if (!r) return std::unexpected(r.error());
        return Step{std::move(*r)};
    }
}

template <std::size_t... I>
constexpr std::array<Reader, kStepKinds> readers_of(std::index_sequence<I...>) {
    return {&read_kind<std::variant_alternative_t<I, StepVariant>>...};
}
constexpr auto kReaders = readers_of(std::make_index_sequence<kStepKinds>{});

// The tag's value: a string naming a kind.
Result<std::size_t> read_tag(const Value& v) {
    // A non-string tag is a type error; an unknown string lists every op name in the error.
    if (!v.is_string()) return std::unexpected(json::invalid_type(v, "variant identifier"));
    auto position = position_of(v.text);
    if (!position) return std::unexpected(json::unknown_variant(v.text, kOps));
    return *position;
}

constexpr std::string_view kStepExpected = "internally tagged enum Step";

}  // namespace

const std::array<std::string_view, kStepKinds>& op_names() { return kOps; }
const std::array<std::string_view, kStepKinds>& variant_names() { return kNames; }

std::optional<std::size_t> position_of(std::string_view op) {
    // Linear search; the first matching op wins if names repeat.
    for (std::size_t i = 0; i < kOps.size(); ++i)
        if (kOps[i] == op) return i;
    return std::nullopt;
}

// Returns the positional error wording for the kind at position only when it has at least one
// required field. Unit kinds, kinds with no required field and positions past the end give an
// empty string.
std::string positional_expectation(std::size_t position) {
    std::string out;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        auto one = [&](auto index) {
            constexpr std::size_t i = decltype(index)::value;
            using S = std::variant_alternative_t<i, StepVariant>;
            if (i != position) return;
            if constexpr (!S::kUnit) {
                if constexpr (has_required<S>()) out = positional_text<S>();
            }
        };
        (one(std::integral_constant<std::size_t, I>{}), ...);
    }(std::make_index_sequence<kStepKinds>{});
    return out;
}

nlohmann::json Step::to_json() const {
    return std::visit([](const auto& record) { return record_json(record); }, value);
}

json::Result<Step> Step::from_value(const json::Value& v) {
    // "op" may appear anywhere among the members. The rest keep their order in kept, which
    // outlives the reader call and so keeps the span valid.
    if (v.is_object()) {
        std::optional<std::size_t> tag;
        std::vector<json::Member> kept;
        for (const auto& m : v.members) {
            if (m.key == "op") {
                if (tag) return std::unexpected(json::duplicate_field("op"));
                auto t = read_tag(m.value);
                if (!t) return std::unexpected(t.error());
                tag = *t;
            } else {
                kept.push_back(m);
            }
        }
        if (!tag) return std::unexpected(json::missing_field("op"));
        return kReaders[*tag](Content{false, kept, {}});
    }
    if (v.is_array()) {
        // "[]" has no op to read, so it is reported as a missing op rather than a length error.
        if (v.items.empty()) return std::unexpected(json::missing_field("op"));
        auto t = read_tag(v.items[0]);
        if (!t) return std::unexpected(t.error());
        return kReaders[*t](Content{true, {}, std::span<const Value>(v.items).subspan(1)});
    }
    return std::unexpected(json::invalid_type(v, kStepExpected));
}

json::Result<Step> Step::deserialize_content(const nlohmann::json& value) {
    return from_value(json::from_json_value(value));
}

// Streams a step from the reader with the same rules as from_value, but reads values as it goes
// and tags errors with the reader position. Errors from the kind reader are raised after the
// step's closing bracket has been consumed, so they carry the position of its end.
json::Result<Step> Step::deserialize_json(json::Reader& reader) {
    auto c = reader.peek();
    if (c == '{') {
        if (auto r = reader.begin_object(); !r) return std::unexpected(r.error());
        std::optional<std::size_t> tag;
        std::vector<json::Member> kept;
        for (;;) {
            auto key = reader.next_key();
            if (!key) return std::unexpected(key.error());
            if (!*key) break;
            if (**key == "op") {
                if (tag) return std::unexpected(json::duplicate_field("op").at(reader.position()));
                auto v = reader.read_value();
                if (!v) return std::unexpected(v.error());
                auto t = read_tag(*v);
                if (!t) return std::unexpected(t.error().at(reader.position()));
                tag = *t;
            } else {
                // The key's position is saved before the value is read, which would move the
                // reader on.
                json::Position key_position = reader.key_position();
                auto v = reader.read_value();
                if (!v) return std::unexpected(v.error());
                kept.push_back(json::Member{std::move(**key), key_position, std::move(*v)});
            }
        }
        if (!tag) return std::unexpected(json::missing_field("op").at(reader.position()));
        auto step = kReaders[*tag](Content{false, kept, {}});
        if (!step) return std::unexpected(step.error().at(reader.position()));
        return step;
    }
    if (c == '[') {
        if (auto r = reader.begin_array(); !r) return std::unexpected(r.error());
        auto more = reader.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::unexpected(json::missing_field("op").at(reader.position()));
        auto first = reader.read_value();
        if (!first) return std::unexpected(first.error());
        auto t = read_tag(*first);
        if (!t) return std::unexpected(t.error().at(reader.position()));
        std::vector<Value> values;
        for (;;) {
            auto next = reader.next_element();
            if (!next) return std::unexpected(next.error());
            if (!*next) break;
            auto v = reader.read_value();
            if (!v) return std::unexpected(v.error());
            values.push_back(std::move(*v));
        }
        // values outlives this call, so the span given to the reader stays valid.
        auto step = kReaders[*t](Content{true, {}, values});
        if (!step) return std::unexpected(step.error().at(reader.position()));
        return step;
    }
    // A value of any other kind is read in full first, so a syntax error takes precedence over the
    // type error.
    auto v = reader.read_value();
    if (!v) return std::unexpected(v.error());
    return std::unexpected(json::invalid_type(*v, kStepExpected).at(reader.position()));
}

json::Result<Step> Step::from_text(std::string_view text) {
    json::Reader reader(text);
    auto step = deserialize_json(reader);
    if (!step) return step;
    // A step followed by more text on the same line is rejected.
    if (auto end = reader.finish(); !end) return std::unexpected(end.error());
    return step;
}

}  // namespace kiv::script_protocol

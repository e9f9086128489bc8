/*
 * Tests the typed readers that turn a parsed Value into strings, integers, floats, lists, maps,
 * optionals and named choices, and checks their exact error texts. Each error message describes
 * the offending value, so the tests pin down how integers, floats, strings and containers are
 * rendered in messages. FieldWalk is exercised to show that callback failures are reported in
 * reading order, before any fields that require finds missing.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "kiv/json/read.hpp"

using namespace kiv::json;

namespace {

// Parses a test input and flags a parse failure on that input. It still returns a default Value so
// the rest of the test keeps running.
Value v(std::string_view text) {
    auto r = parse(text);
    EXPECT_TRUE(r) << text;
    return r ? *r : Value{};
}

template <class T>
std::string err(const Result<T>& r) {
    return r ? "<ok>" : r.error().to_string();
}

}  // namespace

TEST(JsonRead, ValueDescriptionsInTypeMessages) {
    struct Case {
        const char* text;
        const char* message;
    };
    // A float holding a whole number is still described as floating point with a trailing .0, so
    // 2e3 reads as 2000.0. 18446744073709551616, one past the largest u64, has already parsed as a
    // float.
    const Case cases[] = {
        {"null", "invalid type: null, expected a string"},
        {"true", "invalid type: boolean `true`, expected a string"},
        {"false", "invalid type: boolean `false`, expected a string"},
        {"5", "invalid type: integer `5`, expected a string"},
        {"-5", "invalid type: integer `-5`, expected a string"},
        {"2.5", "invalid type: floating point `2.5`, expected a string"},
        {"2.0", "invalid type: floating point `2.0`, expected a string"},
        {"2e3", "invalid type: floating point `2000.0`, expected a string"},
        {"18446744073709551616", "invalid type: floating point `18446744073709551616.0`, expected a string"},
        {"[]", "invalid type: sequence, expected a string"},
        {"{}", "invalid type: map, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(err(read_string(v(c.text))), c.message) << c.text;
    // Strings in messages are quoted with their escapes kept.
    EXPECT_EQ(invalid_type(v(R"("a\"b\n")"), "x").message, R"(invalid type: string "a\"b\n", expected x)");
}

TEST(JsonRead, WholeNumberKindsRefuseFractionsAndRange) {
    EXPECT_EQ(*read_integer<std::uint8_t>(v("255")), 255);
    // Range checks name the target type. 256 just exceeds u8 and -1 is below it, and both are
    // reported as invalid values, while a float is an invalid type even when it is whole.
    EXPECT_EQ(err(read_integer<std::uint8_t>(v("256"))), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(err(read_integer<std::uint8_t>(v("-1"))), "invalid value: integer `-1`, expected u8");
    EXPECT_EQ(err(read_integer<std::uint32_t>(v("2.0"))), "invalid type: floating point `2.0`, expected u32");
    EXPECT_EQ(err(read_integer<std::uint32_t>(v("4294967296"))), "invalid value: integer `4294967296`, expected u32");
    // The optional second argument replaces the type name in the message.
    EXPECT_EQ(err(read_integer<std::uint64_t>(v("2e3"), "usize")), "invalid type: floating point `2000.0`, expected usize");
    EXPECT_EQ(err(read_integer<std::uint64_t>(v("\"3\""), "usize")), "invalid type: string \"3\", expected usize");
    EXPECT_EQ(*read_integer<std::uint64_t>(v("18446744073709551615")), UINT64_MAX);
    EXPECT_EQ(*read_integer<std::int64_t>(v("-9223372036854775808")), INT64_MIN);
    EXPECT_EQ(err(read_integer<std::int64_t>(v("9223372036854775808"))),
              "invalid value: integer `9223372036854775808`, expected i64");
    // Integers are accepted where an f64 is read.
    EXPECT_EQ(*read_f64(v("5")), 5.0);
    EXPECT_EQ(*read_f64(v("-5")), -5.0);
    EXPECT_EQ(err(read_f64(v("null"))), "invalid type: null, expected f64");
}

TEST(JsonRead, ListsMapsAndOptionals) {
    EXPECT_EQ(*read_string_list(v(R"(["a","b"])")), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(err(read_string_list(v("null"))), "invalid type: null, expected a sequence");
    EXPECT_EQ(err(read_string_list(v(R"(["a",1])"))), "invalid type: integer `1`, expected a string");
    // Duplicate keys collapse with the later value winning (k ends as 2), and dumping shows the
    // keys sorted.
    auto map = read_map(v(R"({"k":1,"a":true,"k":2})"));
    ASSERT_TRUE(map);
    EXPECT_EQ(nlohmann::json(*map).dump(), R"({"a":true,"k":2})");
    EXPECT_EQ(err(read_map(v("[]"))), "invalid type: sequence, expected a map");
    // Null gives an empty optional as a success. Any other value goes to the inner reader, whose
    // error passes through.
    auto none = read_optional(v("null"), read_bool);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(**read_optional(v("true"), read_bool), true);
    EXPECT_EQ(err(read_optional(v("1"), read_bool)), "invalid type: integer `1`, expected a boolean");
}

TEST(JsonRead, NamedValues) {
    constexpr std::array<std::string_view, 2> two{"native", "scripted"};
    constexpr std::array<std::string_view, 3> three{"never", "on-failure", "always"};
    // A choice is either a string naming it or a one-key map whose value is null or an empty map.
    // The result is the choice's index in the name list.
    EXPECT_EQ(*read_named(v(R"("scripted")"), two), 1u);
    EXPECT_EQ(*read_named(v(R"({"native":null})"), two), 0u);
    EXPECT_EQ(*read_named(v(R"({"always":{}})"), three), 2u);
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {R"("Native")", "unknown variant `Native`, expected `native` or `scripted`"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"native":null,"scripted":null})", "invalid value: map, expected map with a single key"},
        {R"({"native":1})", "invalid type: integer `1`, expected unit"},
        {R"({"native":{"a":1}})", "invalid type: map, expected unit"},
        {R"({"other":null})", "unknown variant `other`, expected `native` or `scripted`"},
        {"7", "invalid type: integer `7`, expected string or map"},
        {"null", "invalid type: null, expected string or map"},
    };
    // With two names the message joins them with "or"; with more it uses "one of" and a
    // comma-separated list.
    for (const auto& c : cases) EXPECT_EQ(err(read_named(v(c.text), two)), c.message) << c.text;
    EXPECT_EQ(err(read_named(v(R"("sometimes")"), three)),
              "unknown variant `sometimes`, expected one of `never`, `on-failure`, `always`");
}

TEST(JsonRead, FieldWalkOrderOfFailures) {
    constexpr std::array<std::string_view, 3> names{"id", "count", "label"};
    auto run = [&](std::string_view text) -> std::string {
        FieldWalk walk(names);
        // The callback receives the index of a known name, so i == 1 is count. Unknown keys such
        // as other are not an error.
        auto r = walk.walk(v(text).members, [&](std::size_t i, const Value& value) -> Result<void> {
            if (i == 1) {
                auto n = read_integer<std::uint32_t>(value);
                if (!n) return std::unexpected(n.error());
            }
            return {};
        });
        if (!r) return r.error().message;
        auto req = walk.require({0, 1});
        return req ? "<ok>" : req.error().message;
    };
    EXPECT_EQ(run(R"({"id":"a","count":1,"other":[{}]})"), "<ok>");
    EXPECT_EQ(run(R"({"count":1})"), "missing field `id`");
    EXPECT_EQ(run(R"({})"), "missing field `id`");
    // The count error from the walk wins even though id is also missing, because require only runs
    // after a successful walk.
    EXPECT_EQ(run(R"({"count":-1})"), "invalid value: integer `-1`, expected u32");  // before the missing id
    EXPECT_EQ(run(R"({"id":null,"id":"x"})"), "duplicate field `id`");
    // Names match case-sensitively, so ID does not satisfy id.
    EXPECT_EQ(run(R"({"ID":"a","count":1})"), "missing field `id`");
}

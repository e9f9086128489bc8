/*
 * Tests the parser and the pull reader on raw text: exact syntax error messages with line and
 * column, number kinds, member order and positions in objects, escape decoding, the nesting limit,
 * and positions reported mid-read. Lines start at 1 and columns count the characters consumed on
 * the line. An error therefore sits at the character that caused it, and an empty input reports
 * column 0.
 */
#include <gtest/gtest.h>

#include <string>

#include "kiv/json/value.hpp"

using kiv::json::Kind;
using kiv::json::parse;
using kiv::json::Position;

namespace {

// Returns "<read>" when parsing succeeds, so a case that wrongly parses shows up as a mismatch.
std::string failure(std::string_view text) {
    auto r = parse(text);
    if (r) return "<read>";
    return r.error().to_string();
}

}  // namespace

TEST(JsonReader, SyntaxErrorsCarryMessageAndPosition) {
    struct Case {
        const char* text;
        const char* message;
    };
    // For example, in {"a" 1} the 1 is the sixth character, hence column 6. Inputs cut short
    // report EOF at the column of their last character.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
        {"x", "expected value at line 1 column 1"},
        {"[1,\n  x]", "expected value at line 2 column 3"},
        {"{}\n{}", "trailing characters at line 2 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e999", "number out of range at line 1 column 5"},
        {"\"a\\qb\"", "invalid escape at line 1 column 4"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.message) << c.text;
}

TEST(JsonReader, NumbersKeepTheKindTheyWereWrittenIn) {
    struct Case {
        const char* text;
        Kind kind;
        double as_double;
    };
    // Non-negative integers that fit in 64 bits are UInt, negative ones that fit are Int, and
    // anything else is Float. That includes one past either limit, -0 (to keep its sign), and any
    // fraction or exponent. 1e-400 underflows to 0.0 without an error, unlike 1e999 in the syntax
    // cases.
    const Case cases[] = {
        {"0", Kind::UInt, 0},
        {"18446744073709551615", Kind::UInt, 18446744073709551615.0},
        {"18446744073709551616", Kind::Float, 18446744073709551616.0},
        {"-1", Kind::Int, -1},
        {"-9223372036854775808", Kind::Int, -9223372036854775808.0},
        {"-9223372036854775809", Kind::Float, -9223372036854775809.0},
        {"-0", Kind::Float, -0.0},
        {"2.0", Kind::Float, 2.0},
        {"2e3", Kind::Float, 2000.0},
        {"1E-2", Kind::Float, 0.01},
        {"1e-400", Kind::Float, 0.0},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(v->kind, c.kind) << c.text;
        double d = v->kind == Kind::UInt ? static_cast<double>(v->uint)
                   : v->kind == Kind::Int ? static_cast<double>(v->sint)
                                          : v->number;
        EXPECT_EQ(d, c.as_double) << c.text;
    }
    EXPECT_EQ(parse("-9223372036854775808")->sint, INT64_MIN);
    EXPECT_EQ(parse("18446744073709551615")->uint, UINT64_MAX);
}

TEST(JsonReader, ObjectsKeepMemberOrderDuplicatesAndPositions) {
    auto v = parse("{\"b\":1,\n \"a\":[true,null],\"b\":\"x\"}");
    ASSERT_TRUE(v);
    ASSERT_EQ(v->members.size(), 3u);
    EXPECT_EQ(v->members[0].key, "b");
    EXPECT_EQ(v->members[1].key, "a");
    EXPECT_EQ(v->members[2].key, "b");
    EXPECT_EQ(v->members[1].key_position, (Position{2, 2}));
    EXPECT_EQ(v->members[1].value.start, (Position{2, 6}));
    EXPECT_EQ(v->members[1].value.end, (Position{2, 16}));
    EXPECT_EQ(v->find("b")->uint, 1u);  // the first of the duplicates
    EXPECT_EQ(v->end, (Position{2, 25}));
}

TEST(JsonReader, StringEscapesDecodeToUtf8) {
    auto v = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->text, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
    auto raw = parse("\"caf\xc3\xa9 \xe4\xb8\xad\"");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->text, "caf\xc3\xa9 \xe4\xb8\xad");
}

// nested(n) builds n arrays inside each other. 127 levels pass, and the 128th opening bracket
// fails, reported at its own column.
TEST(JsonReader, DepthLimitCountsEveryArrayAndObject) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse(nested(127)));
    auto r = parse(nested(128));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "recursion limit exceeded at line 1 column 128");
    // A very deep document fails cleanly instead of exhausting the stack.
    EXPECT_FALSE(parse(nested(100000)));
    // With a limit of 11, ten levels pass and eleven fail, so the nesting depth must stay below
    // the limit.
    EXPECT_TRUE(parse(nested(10), kiv::json::ParseOptions{11}));
    EXPECT_FALSE(parse(nested(11), kiv::json::ParseOptions{11}));
}

TEST(JsonReader, PullReaderReportsInReadingOrder) {
    // A caller can refuse a member before its (broken) value is ever read.
    kiv::json::Reader reader(R"({"a":1,"a":[oops]})");
    ASSERT_TRUE(reader.begin_object());
    auto k1 = reader.next_key();
    // next_key succeeds and yields a key, so both layers of the result must be set.
    ASSERT_TRUE(k1 && *k1);
    EXPECT_EQ(**k1, "a");
    ASSERT_TRUE(reader.read_value());
    auto k2 = reader.next_key();
    ASSERT_TRUE(k2 && *k2);
    // Only the key and colon of the second member have been read, so the error points at column
    // 11, the colon. The broken array after it is never parsed.
    EXPECT_EQ(reader.error("stop").to_string(), "stop at line 1 column 11");
}

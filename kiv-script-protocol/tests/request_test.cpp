/*
 * Tests reading request lines. A request is an object with token and step members, or a
 * two-element array [token, step]. Failures carry serde_json-style messages with a line and
 * column. The file also checks the nesting limit and the Unicode white-space trimming of lines
 * before parsing.
 */
#include <gtest/gtest.h>

#include "kiv/script_protocol/request.hpp"
#include "kiv/script_protocol/text.hpp"

using namespace kiv::script_protocol;

namespace {

// Returns "<read>" on success so that every case compares as a string.
std::string failure(std::string_view line) {
    auto r = Request::deserialize(line);
    return r ? "<read>" : r.error();
}

}  // namespace

TEST(Request, ReadsObjectAndArrayForms) {
    const Request expected{"t0k", steps::Tap{.id = "save", .if_present = false, .repeat = {}, .at = {}, .modifiers = {}}};
    // Member order is free, and unknown members such as id and extra are skipped whatever they
    // hold. The step may itself be in array form, and trailing white space after the value is
    // accepted.
    for (const char* line : {
             R"({"token":"t0k","step":{"op":"tap","id":"save"}})",
             R"({"step":{"id":"save","op":"tap"},"token":"t0k"})",
             R"({"id":7,"token":"t0k","extra":{"deep":[1,{"x":null}]},"step":["tap","save"]})",
             R"(["t0k",{"op":"tap","id":"save"}])",
             "{\"token\":\"t0k\",\"step\":{\"op\":\"tap\",\"id\":\"save\"}}  \t\r\n",
         }) {
        auto r = Request::deserialize(line);
        ASSERT_TRUE(r) << line << ": " << r.error();
        EXPECT_EQ(*r, expected) << line;
    }
    // An empty token is read as is.
    auto empty_token = Request::deserialize(R"({"token":"","step":{"op":"undo"}})");
    ASSERT_TRUE(empty_token);
    EXPECT_EQ(empty_token->token, "");
}

TEST(Request, FailureMessagesWithPositions) {
    struct Case {
        const char* line;
        const char* message;
    };
    // The column is that of the last character consumed: for {} the missing token is reported at
    // column 2, the closing brace. A duplicate key is caught at the colon that follows it, so the
    // "[oops" after it is never read. A trailing comma is reported at the bracket that follows it.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"5", "invalid type: integer `5`, expected struct Request at line 1 column 1"},
        {R"("hi")", "invalid type: string \"hi\", expected struct Request at line 1 column 4"},
        {"null", "invalid type: null, expected struct Request at line 1 column 4"},
        {"{}", "missing field `token` at line 1 column 2"},
        {R"({"token":"t"})", "missing field `step` at line 1 column 13"},
        {R"({"step":{"op":"undo"}})", "missing field `token` at line 1 column 22"},
        {R"({"token":5,"step":{"op":"undo"}})", "invalid type: integer `5`, expected a string at line 1 column 10"},
        {R"({"token":null,"step":{"op":"undo"}})", "invalid type: null, expected a string at line 1 column 13"},
        {R"({"token":"a","token":"a","step":{"op":"undo"}})", "duplicate field `token` at line 1 column 21"},
        {R"({"token":"a","token":[oops)", "duplicate field `token` at line 1 column 21"},
        {R"({"token":"a","step":{"op":"undo"},"step":{"op":"undo"}})", "duplicate field `step` at line 1 column 41"},
        {R"({"token":"a","step":{"op":"undo"}}{"token":"a"})", "trailing characters at line 1 column 35"},
        {R"({"token":"a","step":{"op":"undo"}} x)", "trailing characters at line 1 column 36"},
        {R"({"token":"a","step":{"op":"undo"})", "EOF while parsing an object at line 1 column 33"},
        {R"({"token":"a","step":{"op":"undo"},})", "trailing comma at line 1 column 35"},
        {R"({"token":"a","x":[1,],"step":{"op":"undo"}})", "trailing comma at line 1 column 21"},
        // Step problems: the tag while reading, the fields just after the step object.
        {R"({"token":"a","step":{"op":"tap"}})", "missing field `id` at line 1 column 32"},
        {R"({"token":"a","step":{"id":"x"}})", "missing field `op` at line 1 column 30"},
        {R"({"token":"a","step":"tap"})", "invalid type: string \"tap\", expected internally tagged enum Step at line 1 column 25"},
        {R"({"token":"a","step":{"op":7}})", "invalid type: integer `7`, expected variant identifier at line 1 column 27"},
        {R"({"token":"a","step":{"op":"tap","op":"tap"}})", "duplicate field `op` at line 1 column 37"},
        {R"({"token":"a","step":{"op":"tap","id":"x","repeat":2.0}})",
         "invalid type: floating point `2.0`, expected u32 at line 1 column 54"},
        // A malformed step is reported even though the token is missing.
        {R"({"step":{"op":"tap"}})", "missing field `id` at line 1 column 20"},
        {R"(["t"])", "invalid length 1, expected struct Request with 2 elements at line 1 column 5"},
        {"[]", "invalid length 0, expected struct Request with 2 elements at line 1 column 2"},
        {R"(["t",{"op":"undo"},1])", "trailing characters at line 1 column 19"},
        {R"([1,{"op":"undo"}])", "invalid type: integer `1`, expected a string at line 1 column 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.line), c.message) << c.line;
}

// Following the count in the comment below, 124 extra arrays make 127 levels and are accepted, and
// 125 make 128 and are refused. Only the prefix of the message is compared.
TEST(Request, NestingLimitCountsTheRequestAsTheFirstLevel) {
    auto line = [](int extra) {
        // request (1) > step (2) > args (3) > extra nested arrays
        return R"({"token":"t","step":{"op":"input","id":"i","args":{"k":)" + std::string(extra, '[') + "1" +
               std::string(extra, ']') + "}}}";
    };
    EXPECT_TRUE(Request::deserialize(line(124)));
    auto deep = Request::deserialize(line(125));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().substr(0, 24), "recursion limit exceeded");
}

TEST(Request, LinesAreTrimmedOfUnicodeWhiteSpace) {
    // No-break space, ideographic space, space, tab, CR and LF are all trimmed.
    EXPECT_EQ(trim_whitespace("\xc2\xa0\xe3\x80\x80 {\"a\":1}\t\r\n\xc2\xa0"), "{\"a\":1}");
    EXPECT_EQ(trim_whitespace("\xe2\x80\xa8x\xe2\x80\x89"), "x");
    EXPECT_EQ(trim_whitespace("   "), "");
    EXPECT_EQ(trim_whitespace("x\xc3\xa9"), "x\xc3\xa9");  // é is no white space
    // An invalid byte at each edge stops trimming at both ends, so the spaces inside stay too.
    EXPECT_EQ(trim_whitespace("\xff x \xff"), "\xff x \xff");
    auto r = Request::deserialize(trim_whitespace("\xc2\xa0{\"token\":\"t\",\"step\":{\"op\":\"undo\"}}\xc2\xa0\n"));
    EXPECT_TRUE(r);
    // A line of only white space trims to empty and fails the same way as empty input.
    EXPECT_EQ(failure(trim_whitespace("  \xc2\xa0 ")), "EOF while parsing a value at line 1 column 0");
}

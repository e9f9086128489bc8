/*
 * Tests write_compact and is_utf8: exact compact output with its escapes, null for non-finite
 * floats, failure on invalid UTF-8, and that written text parses back to an equal value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kiv/json/read.hpp"
#include "kiv/json/writer.hpp"

using namespace kiv::json;

TEST(JsonWriter, CompactTextWithHouseEscapes) {
    nlohmann::json j = {{"z", 1}, {"a", {true, nullptr, -3, 2.0, 0.1, 1e300}}, {"s", "q\"\\\b\t\n\f\r\x01\x7f\xc3\xa9"}};
    std::string out;
    ASSERT_TRUE(write_compact(out, j));
    EXPECT_EQ(out, "{\"a\":[true,null,-3,2.0,0.1,1e+300],\"s\":\"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\x7f\xc3\xa9\",\"z\":1}");
}

TEST(JsonWriter, NonFiniteFloatsBecomeNullAndBadUtf8Fails) {
    std::string out;
    ASSERT_TRUE(write_compact(out, nlohmann::json::array({std::nan(""), std::numeric_limits<double>::infinity()})));
    EXPECT_EQ(out, "[null,null]");
    out.clear();
    EXPECT_FALSE(write_compact(out, nlohmann::json{{"k", std::string("\xff")}}));
    EXPECT_FALSE(is_utf8("\xed\xa0\x80"));  // an encoded surrogate
    EXPECT_TRUE(is_utf8("\xf0\x9f\x98\x80"));
}

TEST(JsonWriter, WrittenTextReadsBackToTheSameValue) {
    nlohmann::json j = {{"n", UINT64_MAX}, {"i", INT64_MIN}, {"f", 12345.678}, {"o", {{"k", {1, "x"}}}}, {"e", ""}};
    std::string out;
    ASSERT_TRUE(write_compact(out, j));
    auto back = parse(out);
    ASSERT_TRUE(back);
    // UINT64_MAX and INT64_MIN must survive as integers for this equality to hold.
    EXPECT_EQ(to_json_value(*back), j);
}

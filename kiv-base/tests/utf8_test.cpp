/*
 * Tests validity on a table of well-formed and malformed inputs, encode-decode round trips at each
 * length boundary, and replacement of bad bytes in make_valid_utf8.
 */
#include <gtest/gtest.h>

#include "kiv/base/utf8.hpp"

using namespace kiv::base;

TEST(Utf8, ValidityTable) {
    struct Case {
        std::string_view text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii", true},
        {"caf\xC3\xA9", true},
        {"\xE2\x82\xAC", true},          // U+20AC
        {"\xF0\x9F\x98\x80", true},      // U+1F600
        {"\xC3", false},                 // truncated
        {"\xC0\xAF", false},             // overlong '/'
        {"\xE0\x80\xAF", false},         // overlong, three bytes
        {"\xED\xA0\x80", false},         // surrogate U+D800
        {"\xF4\x90\x80\x80", false},     // past U+10FFFF
        {"\x80", false},                 // stray continuation byte
        {"\xFF", false},
        {"ok\xE2\x82", false},           // truncated at the end
    };
    for (const auto& c : cases) EXPECT_EQ(is_utf8(c.text), c.valid) << testing::PrintToString(std::string(c.text));
}

TEST(Utf8, EncodeDecodeRoundTripAtEveryLengthBoundary) {
    // Each pair is the last code point of one encoded length and the first of the next: 0x7F/0x80
    // (1 to 2 bytes), 0x7FF/0x800 (2 to 3) and 0xFFFF/0x10000 (3 to 4).
    for (char32_t cp : {U'\0', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
        std::string s;
        append_utf8(s, cp);
        char32_t back = 0;
        ASSERT_EQ(decode_utf8(s, 0, back), s.size());
        EXPECT_EQ(back, cp);
    }
}

TEST(Utf8, MakeValidReplacesEachBadByte) {
    // EF BF BD is the UTF-8 form of U+FFFD. The stray FF and the truncated C3 each become one of
    // them.
    EXPECT_EQ(make_valid_utf8("a\xFF" "b\xC3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_EQ(make_valid_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
}

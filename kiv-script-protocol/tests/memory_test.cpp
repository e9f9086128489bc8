/*
 * Tests parsing a memory size from text, and the JSON forms that a memory limit may take.
 */
#include <gtest/gtest.h>

#include "kiv/json/value.hpp"
#include "kiv/script_protocol/memory.hpp"

using kiv::script_protocol::memory::Input;
using kiv::script_protocol::memory::parse_size;

TEST(MemorySize, Texts) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> bytes;
    };
    // Units are case-insensitive. k, KB, G and T use powers of 1000, the forms with an i use
    // powers of 1024, and "b" and "Tb" count bytes. A space may separate number and unit, and
    // Unicode white space around the text is trimmed. A fraction needs a unit and must give a
    // whole byte count: 1.5KiB is 1536. Values above UINT64_MAX are refused, such as 20000000TB,
    // which is 2e19.
    const Case cases[] = {
        {"500MB", 500000000},
        {"500 mb", 500000000},
        {"500000000", 500000000},
        {"  1G\t", 1000000000},
        {"512MiB", 536870912},
        {"16TiB", 17592186044416},
        {"1.5k", 1500},
        {"1.5KiB", 1536},
        {"0.5KiB", 512},
        {"7b", 7},
        {"2Tb", 2000000000000},
        {"18446744073709551615", UINT64_MAX},
        {"\xc2\xa0" "3 kB\xe3\x80\x80", 3000},
        {"0.00000000000000000000000000000000000010TB", std::nullopt},  // 39 fraction digits
        {"0.5", std::nullopt},
        {"1.5b", std::nullopt},
        {"1.0001KB", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"20000000TB", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"5.", std::nullopt},
        {".5", std::nullopt},
        {"1.2.3", std::nullopt},
        {"+5", std::nullopt},
        {"-5", std::nullopt},
        {"1e3", std::nullopt},
        {"1 000", std::nullopt},
        {"5 bytes", std::nullopt},
        {"5p", std::nullopt},
        {"99999999999999999999999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_size(c.text), c.bytes) << c.text;
    // 38 fraction digits make the value 1e-26 bytes, which is not whole. The trailing zeros in the
    // next case leave the value whole.
    EXPECT_EQ(parse_size("0.00000000000000000000000000000000000001TB"), std::nullopt);  // not whole
    EXPECT_EQ(parse_size("1.00000000000000000000TB"), 1000000000000u);
}

TEST(MemorySize, JsonForms) {
    // Gives the byte count as text on success or the error message on failure, so both outcomes
    // compare as strings.
    auto read = [](std::string_view text) {
        auto v = kiv::json::parse(text);
        EXPECT_TRUE(v);
        auto r = Input::deserialize(*v);
        return r ? std::to_string(r->bytes) : r.error().message;
    };
    EXPECT_EQ(read("500000000"), "500000000");
    EXPECT_EQ(read("\"500MB\""), "500000000");
    EXPECT_EQ(read("18446744073709551615"), "18446744073709551615");
    const std::string untagged = "data did not match any variant of untagged enum Input";
    // A JSON number must be a non-negative integer within u64. Any other JSON type, or a number
    // out of that range, gets the generic untagged-enum message. Only a string that parse_size
    // refuses gets the specific memory-size message.
    for (const char* bad : {"1.5", "-1", "true", "null", "[]", "{}", "18446744073709551616"}) EXPECT_EQ(read(bad), untagged) << bad;
    EXPECT_EQ(read("\"0.5\""), "memory size must be a non-negative whole byte count within u64, e.g. 500MB, 1G, or 512MiB");
}

/*
 * Tests the D-Bus value model: signature parsing and its limits, signature matching, the exact
 * wire bytes in both byte orders, round trips from an unaligned start, packed storage of
 * fixed-size arrays, and the text of each refused marshal or unmarshal. The helpers wrap
 * WireWriter and WireReader. marshal_ok and marshal_error write a value, and unmarshal_error reads
 * bytes as a given type. protocol_text also checks that each error is of the Protocol kind.
 * nested_arrays builds the deep values used at the nesting limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kiv/platform/dbus/value.hpp"
#include "support.hpp"

using namespace kiv::platform::dbus;

namespace {

// Flags any error of another kind as a failure, then returns the text the cases compare against.
std::string protocol_text(const DbusError& e) {
    EXPECT_EQ(e.kind(), DbusError::Kind::Protocol);
    return e.text();
}

// big selects big-endian output. When marshalling fails, the error is reported and the bytes
// written so far are still returned.
std::vector<std::uint8_t> marshal_ok(const Value& v, bool big = false) {
    WireWriter w(big);
    auto ok = v.marshal(w);
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : to_string(ok.error()));
    return std::move(w).take();
}

std::string marshal_error(const Value& v) {
    WireWriter w;
    auto ok = v.marshal(w);
    if (ok) return "(no error)";
    return protocol_text(ok.error());
}

// Returns "(no error)" when reading succeeds, so a case that expects an error fails with a
// readable mismatch.
std::string unmarshal_error(const std::vector<std::uint8_t>& bytes, std::string_view type, bool big = false) {
    WireReader r(bytes, big);
    auto v = Value::unmarshal(r, type);
    if (v) return "(no error)";
    return protocol_text(v.error());
}

// Wraps byte 7 in levels one-item arrays. The type grows one leading 'a' per level, so 2 levels
// give aay and 64 give 64 a's then y.
Value nested_arrays(int levels) {
    Value v(std::uint8_t{7});
    std::string sig = "y";
    for (int i = 0; i < levels; ++i) {
        v = Value::array(sig, {v});
        sig = "a" + sig;
    }
    return v;
}

}  // namespace

TEST(DbusSignature, ParsesAndRefusesAsDocumented) {
    struct Case {
        std::string text;
        std::string expect;  // length as text, or the error text
    };
    // parse_complete_type returns the length of the first complete type only, so "(ia{sv}v)x"
    // yields 9 and the x is ignored. A lone "a" fails as an empty signature because nothing
    // follows it. The last two cases put the limit at 64 array levels: 64 a's plus y is 65 bytes
    // and parses, while one more a is refused.
    const std::vector<Case> cases = {
        {"y", "1"},
        {"a{sv}", "5"},
        {"(ia{sv}v)x", "9"},
        {"{sv}", "4"},  // a dict entry stands wherever a complete type does
        {"", "empty signature"},
        {"a", "empty signature"},
        {"a{vs}", "dict entry key must be a basic type"},
        {"{", "dict entry key must be a basic type"},
        {"{s}", "dict entry must hold exactly two types"},
        {"{sii}", "dict entry must hold exactly two types"},
        {"(ii", "unterminated struct in signature"},
        {"(", "unterminated struct in signature"},
        {"()", "empty struct in signature"},
        {"ah", "unsupported type code 'h' in signature"},
        {"z", "unsupported type code 'z' in signature"},
        {"'", "unsupported type code '\\'' in signature"},
        {"\x01", "unsupported type code '\\u{1}' in signature"},
        {std::string(64, 'a') + "y", "65"},
        {std::string(65, 'a') + "y", "signature nests too deeply"},
    };
    for (const auto& c : cases) {
        auto n = parse_complete_type(c.text);
        std::string got = n ? std::to_string(*n) : protocol_text(n.error());
        EXPECT_EQ(got, c.expect) << "signature " << c.text;
    }
}

TEST(DbusSignature, WholeSignatureLimitAndSplit) {
    // The whole-signature check accepts an empty signature and up to 255 bytes; 256 bytes are
    // refused.
    EXPECT_TRUE(validate_signature(""));
    EXPECT_TRUE(validate_signature("ii(s)a{sv}"));
    EXPECT_TRUE(validate_signature(std::string(255, 'y')));
    EXPECT_EQ(protocol_text(validate_signature(std::string(256, 'y')).error()), "signature longer than 255 bytes");
    EXPECT_EQ(protocol_text(validate_signature("ii(").error()), "unterminated struct in signature");

    // Takes off the first complete type and returns the rest as it stands.
    auto split = split_complete_type("a(ii)sv");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->first, "a(ii)");
    EXPECT_EQ(split->second, "sv");
}

TEST(DbusValue, SignaturesAndMatching) {
    Value dict = Value::string_dict({{"a", Value(std::int32_t{1})}});
    EXPECT_EQ(dict.signature(), "a{sv}");
    Value st = Value::structure({Value(std::int32_t{1}), Value::str("x"), dict});
    EXPECT_EQ(st.signature(), "(isa{sv})");
    EXPECT_TRUE(st.matches_signature("(isa{sv})"));
    EXPECT_FALSE(st.matches_signature("(is)"));
    EXPECT_FALSE(st.matches_signature("(isa{sv}i)"));
    // A struct with no fields matches nothing, not even "()".
    EXPECT_FALSE(Value::structure({}).matches_signature("()"));
    Value entry = Value::dict_entry(Value::str("k"), Value::variant(Value(true)));
    EXPECT_TRUE(entry.matches_signature("{sv}"));
    EXPECT_FALSE(entry.matches_signature("{sb}"));
    EXPECT_TRUE(Value::variant(Value(1.5)).matches_signature("v"));
    EXPECT_FALSE(Value::str("s").matches_signature("o"));
    // The array builder takes the element signature, so an empty array of as has type aas.
    EXPECT_TRUE(Value::array("as", {}).matches_signature("aas"));
    EXPECT_FALSE(Value::array("as", {}).matches_signature("as"));
}

TEST(DbusValue, EmptyDictIsLengthAndPadding) {
    // At offset 0 the length word fills bytes 0..3. Dict entries need 8-byte alignment, so four
    // zero bytes of padding follow even with no items.
    EXPECT_EQ(marshal_ok(Value::array("{sv}", {})), std::vector<std::uint8_t>(8, 0));
    // Off an 8-byte boundary the padding after the length word is absent.
    WireWriter w;
    w.put(std::uint32_t{9});
    ASSERT_TRUE(Value::array("{sv}", {}).marshal(w));
    // 4 bytes for the first word plus 4 for the length word make 8.
    EXPECT_EQ(w.size(), 8u);
}

TEST(DbusValue, KnownWireForms) {
    // A string is a 4-byte length, its bytes, and a NUL that the length does not count. Big-endian
    // flips only the length word.
    EXPECT_EQ(marshal_ok(Value::str("ab")), kiv_test::hex_bytes("02000000 616200"));
    EXPECT_EQ(marshal_ok(Value::str("ab"), true), kiv_test::hex_bytes("00000002 616200"));
    // A signature value uses a 1-byte length instead.
    EXPECT_EQ(marshal_ok(Value::signature_value("ai")), kiv_test::hex_bytes("02 616900"));
    // The variant writes its signature n, one pad byte to reach 2-byte alignment, then -2 as fe
    // ff.
    EXPECT_EQ(marshal_ok(Value::variant(Value(std::int16_t{-2}))), kiv_test::hex_bytes("01 6e00 00 feff"));
    EXPECT_EQ(marshal_ok(Value::array("i", {Value(std::int32_t{1}), Value(std::int32_t{2})}), true),
              kiv_test::hex_bytes("00000008 00000001 00000002"));
    // Booleans take 4 bytes each, so two of them give a length of 8.
    EXPECT_EQ(marshal_ok(Value::array("b", {Value(true), Value(false)})),
              kiv_test::hex_bytes("08000000 01000000 00000000"));
    // The length counts item bytes only. After it come 4 padding bytes to reach the 8-byte
    // alignment of t, and the 8 does not include them.
    EXPECT_EQ(marshal_ok(Value::array("t", {Value(std::uint64_t{1})})),
              kiv_test::hex_bytes("08000000 00000000 0100000000000000"));
    // A struct starts on an 8-byte boundary, so 7 padding bytes sit between the byte and the
    // double.
    EXPECT_EQ(marshal_ok(Value::structure({Value(std::uint8_t{1}), Value(1.0)})),
              kiv_test::hex_bytes("01000000 00000000 000000000000f03f"));
}

TEST(DbusValue, MarshalRefusals) {
    EXPECT_EQ(marshal_error(Value::array("s", {Value(std::int32_t{1})})),
              "array item i does not match element signature s");
    EXPECT_EQ(marshal_error(Value::array("y", {Value(std::uint8_t{1}), Value::str("x")})),
              "array item s does not match element signature y");
    // The element signature must be exactly one complete type, and this is checked even when the
    // array is empty.
    EXPECT_EQ(marshal_error(Value::array("ii", {})), "array element signature \"ii\" is not a single complete type");
    EXPECT_EQ(marshal_error(Value::array("(", {})), "unterminated struct in signature");
    EXPECT_EQ(marshal_error(Value::structure({})), "a struct needs at least one field");
    EXPECT_EQ(marshal_error(Value::str(std::string("a\0b", 3))), "string contains a NUL byte");
    EXPECT_EQ(marshal_error(Value::object_path("/a/")), "invalid object path \"/a/\"");
    EXPECT_EQ(marshal_error(Value::object_path("/a\n")), "invalid object path \"/a\\n\"");
    EXPECT_EQ(marshal_error(Value::signature_value("ah")), "unsupported type code 'h' in signature");
    EXPECT_EQ(marshal_error(Value::dict_entry(Value::variant(Value::str("k")), Value(true))),
              "dict entry key must be a basic type");
    // Inside a variant, the too-deep type is caught while its signature is written. That is why
    // the text differs from the direct case at 65 levels below.
    EXPECT_EQ(marshal_error(Value::variant(nested_arrays(65))), "signature nests too deeply");
}

TEST(DbusValue, NestingLimitBothWays) {
    // 64 levels, the deepest allowed, survive the round trip and compare equal.
    Value deep = nested_arrays(64);
    std::string type = std::string(64, 'a') + "y";
    auto bytes = marshal_ok(deep);
    WireReader r(bytes, false);
    auto back = Value::unmarshal(r, type);
    ASSERT_TRUE(back) << to_string(back.error());
    EXPECT_EQ(*back, deep);

    EXPECT_EQ(marshal_error(nested_arrays(65)), "value nests too deeply");

    // 65 arrays around one byte, written by hand: each length word covers the rest.
    WireWriter w;
    // Little-endian words: k = 0 writes 257, which covers the 64 later words (256 bytes) plus the
    // final byte, and k = 64 writes 1, covering only the byte.
    for (int k = 0; k < 65; ++k) w.put(static_cast<std::uint32_t>(4 * (64 - k) + 1));
    w.put_u8(7);
    // Reading refuses the 65th level with the same text the writer uses.
    EXPECT_EQ(unmarshal_error(w.bytes(), std::string(65, 'a') + "y"), "value nests too deeply");
}

TEST(DbusValue, RoundTripsEveryKindInBothOrders) {
    const std::vector<Value> values = {
        Value(std::uint8_t{200}),
        Value(true),
        Value(std::int16_t{-12345}),
        Value(std::uint16_t{54321}),
        Value(std::int32_t{std::numeric_limits<std::int32_t>::min()}),
        Value(std::uint32_t{0xDEADBEEF}),
        Value(std::int64_t{std::numeric_limits<std::int64_t>::min()}),
        Value(std::uint64_t{0xFEDCBA9876543210ull}),
        Value(-0.25),
        Value::str("grüß dich"),
        Value::object_path("/org/kiv/Test_1"),
        Value::signature_value("a{sv}(ii)"),
        Value::array("n", {Value(std::int16_t{-1}), Value(std::int16_t{2})}),
        Value::array("q", {Value(std::uint16_t{65535})}),
        Value::array("u", {Value(std::uint32_t{1}), Value(std::uint32_t{2})}),
        Value::array("x", {Value(std::int64_t{-3})}),
        Value::array("d", {Value(1.5), Value(-2.0)}),
        Value::array("b", {Value(true), Value(false), Value(true)}),
        Value::bytes(std::vector<std::uint8_t>{0, 1, 255}),
        Value::array("s", {Value::str("x"), Value::str("")}),
        Value::array("ay", {Value::bytes(std::vector<std::uint8_t>{1}), Value::bytes({})}),
        Value::structure({Value(std::uint8_t{1}), Value(std::uint64_t{2}), Value::str("s")}),
        Value::dict_entry(Value(std::uint32_t{5}), Value::array("i", {})),
        Value::variant(Value::variant(Value::object_path("/"))),
        Value::string_dict({{"icon", Value::bytes(std::vector<std::uint8_t>{9, 8})},
                            {"label", Value::str("Open")},
                            {"enabled", Value(false)}}),
        Value::array("(ia{sv}av)", {Value::structure({Value(std::int32_t{0}), Value::string_dict({}),
                                                      Value::array("v", {Value::variant(Value(std::int32_t{1}))})})}),
    };
    // Each value is written after one leading byte and read back from offset 1, in both byte
    // orders. The reader must stop exactly where the writer ended, so any padding skipped or
    // trailing byte left over shows up.
    for (bool big : {false, true}) {
        for (const Value& v : values) {
            // A leading byte moves everything off its natural alignment.
            WireWriter w(big);
            w.put_u8(1);
            ASSERT_TRUE(v.marshal(w)) << debug_text(v);
            WireReader r(w.bytes(), big, 1);
            auto back = Value::unmarshal(r, v.signature());
            ASSERT_TRUE(back) << debug_text(v) << ": " << to_string(back.error());
            EXPECT_EQ(*back, v) << debug_text(v) << " came back as " << debug_text(*back);
            EXPECT_EQ(r.position(), w.size()) << debug_text(v);
        }
    }
}

TEST(DbusValue, FixedSizeArraysAreStoredPacked) {
    // One MiB of bytes is stored packed, yet at() still hands out a single item as a Value.
    std::vector<std::uint8_t> raw(1 << 20, 0xAB);
    Value big = Value::bytes(raw);
    const Array* a = big.as_array();
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->is_packed());
    EXPECT_EQ(a->size(), raw.size());
    EXPECT_EQ(a->at(17), Value(std::uint8_t{0xAB}));

    auto bytes = marshal_ok(big);
    WireReader r(bytes, false);
    auto back = Value::unmarshal(r, "ay");
    ASSERT_TRUE(back);
    // Decoding a byte array gives packed storage too.
    ASSERT_TRUE(back->as_array()->is_packed());
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), back->as_array()->packed_data().begin()));

    // Built item by item, a fixed-size array packs too and equals the decoded form.
    Value ints = Value::array("i", {Value(std::int32_t{-1}), Value(std::int32_t{5})});
    EXPECT_TRUE(ints.as_array()->is_packed());
    EXPECT_EQ(ints.as_array()->items(), (std::vector<Value>{Value(std::int32_t{-1}), Value(std::int32_t{5})}));
    // Doubles compare by value, not by bits.
    EXPECT_EQ(Value::array("d", {Value(0.0)}), Value(Array("d", {Value(-0.0)})));
    // NaN never equals itself, so these two arrays compare unequal.
    EXPECT_NE(Value::array("d", {Value(std::nan(""))}), Value::array("d", {Value(std::nan(""))}));
}

TEST(DbusValue, UnmarshalRefusals) {
    using kiv_test::hex_bytes;
    struct Case {
        std::string hex;
        std::string type;
        std::string expect;
    };
    // 01000004 is the little-endian length 0x04000001, one byte over 64 MiB. For "(yq)" the
    // padding to 2 after the byte is missing. In the first ai case, length 6 holds one 4-byte item
    // and the second would end at 8. In the as case, the first string takes 4 length bytes plus a
    // and its NUL, 6 bytes, which is past the 5-byte array length.
    const std::vector<Case> cases = {
        {"02000000", "b", "boolean holds 2"},
        {"04000000 02000000", "ab", "boolean holds 2"},
        {"0300", "i", "message truncated"},
        {"01", "(yq)", "message truncated in padding"},
        {"03000000 616263", "s", "message truncated"},
        {"03000000 61626378", "s", "string is not NUL-terminated"},
        {"03000000 61006300", "s", "string is not NUL-terminated"},
        {"02000000 c32800", "s", "string is not UTF-8"},
        {"03000000 2f612f00", "o", "invalid object path \"/a/\""},
        {"02 6969", "g", "message truncated"},
        {"02 696978", "g", "signature is not NUL-terminated"},
        {"01 ff00", "g", "signature is not ASCII"},
        {"02 616800", "g", "unsupported type code 'h' in signature"},
        {"02 696900 01000000 02000000", "v", "variant signature is not a single complete type"},
        {"00 00", "v", "empty signature"},
        {"00", "h", "cannot read type \"h\""},
        {"00", "", "cannot read type \"\""},
        {"01000004 00000000", "ay", "array longer than 64 MiB"},
        {"64000000 01", "ay", "array runs past the message"},
        {"06000000 01000000 02000000", "ai", "array items overrun the array length"},
        {"06000000 01000000 0200", "ai", "message truncated"},
        {"05000000 01000000 61000000 01000000 62", "as", "array items overrun the array length"},
    };
    for (const auto& c : cases) EXPECT_EQ(unmarshal_error(hex_bytes(c.hex), c.type), c.expect) << c.hex << " as " << c.type;
}

TEST(DbusValue, DecodedValueBudget) {
    // 1,100,000 empty byte arrays: 4.4 MB on the wire, which would otherwise become over
    // a million Values.
    constexpr std::uint32_t n = 1'100'000;
    WireWriter w;
    // The outer length covers n items of 4 bytes each: one zero length word per empty ay, with no
    // padding between them.
    w.put(n * 4);
    for (std::uint32_t i = 0; i < n; ++i) w.put(std::uint32_t{0});
    EXPECT_EQ(unmarshal_error(w.bytes(), "aay"), "message holds more than 1048576 values");

    // Packed items do not count: a byte array far beyond the budget reads fine.
    auto bytes = marshal_ok(Value::bytes(std::vector<std::uint8_t>(4'000'000, 1)));
    WireReader r(bytes, false);
    EXPECT_TRUE(Value::unmarshal(r, "ay"));
}

TEST(DbusValue, BuildersAndAccessors) {
    std::vector<std::pair<std::string, Value>> pairs = {
        {"label", Value::str("Quit")}, {"enabled", Value(true)}, {"label", Value::str("second")}};
    // Filtering keeps only the listed keys, each wrapped as a dict entry with a variant value. An
    // empty filter keeps every pair, including the duplicate label.
    EXPECT_EQ(Value::string_dict_filtered(pairs, {"enabled"}),
              Value::array("{sv}", {Value::dict_entry(Value::str("enabled"), Value::variant(Value(true)))}));
    EXPECT_EQ(Value::string_dict_filtered(pairs, {}).as_array()->size(), 3u);
    ASSERT_NE(find_named_value(pairs, "label"), nullptr);
    // Lookup returns the first pair with the name, so the second label is never found this way.
    EXPECT_EQ(*find_named_value(pairs, "label"), Value::str("Quit"));
    EXPECT_EQ(find_named_value(pairs, "visible"), nullptr);

    // Each id with its filtered properties becomes one (ia{sv}) struct. Both label pairs pass the
    // filter, which gives 2 entries.
    auto grouped = group_properties({{7, pairs}}, {"label"});
    ASSERT_EQ(grouped.size(), 1u);
    EXPECT_EQ(grouped[0].signature(), "(ia{sv})");
    EXPECT_EQ(grouped[0].as_struct()->at(1).as_array()->size(), 2u);

    Value wrapped = Value::variant(Value::variant(Value::object_path("/x")));
    // as_str sees through nested variants and also answers for object paths. A number gives
    // nullopt.
    EXPECT_EQ(wrapped.as_str(), "/x");
    EXPECT_EQ(Value(std::int32_t{1}).as_str(), std::nullopt);
    // as_array and as_struct also look through a variant.
    EXPECT_NE(Value::variant(Value::array("s", {})).as_array(), nullptr);
    EXPECT_EQ(Value::variant(Value::structure({Value(true)})).as_struct()->size(), 1u);
    EXPECT_EQ(Value::str("x").as_struct(), nullptr);
}

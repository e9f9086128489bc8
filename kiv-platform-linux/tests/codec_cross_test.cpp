// Our codec against an independent implementation (GIO's message code): every value
// kind, in both byte orders, in both directions.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include "kiv/platform/dbus/message.hpp"

using namespace kiv::platform::dbus;

namespace {

// One value as our codec builds it, paired with GVariant text that GIO parses against the value's
// own signature.
struct Case {
    Value value;
    std::string gvariant;  // the same value in GVariant text form
};

// Covers each basic kind with large magnitudes, a string with non-ASCII and quotes, empty and
// nested arrays, dict entries, nested variants and an array of structs holding a dict; the empty
// containers carry @type prefixes because GVariant text cannot infer a type from no elements.
std::vector<Case> cases() {
    return {
        {Value(std::uint8_t{200}), "byte 0xc8"},
        {Value(true), "true"},
        {Value(std::int16_t{-12345}), "int16 -12345"},
        {Value(std::uint16_t{54321}), "uint16 54321"},
        {Value(std::int32_t{-2147483647}), "int32 -2147483647"},
        {Value(std::uint32_t{4000000000u}), "uint32 4000000000"},
        {Value(std::int64_t{-9000000000000000000}), "int64 -9000000000000000000"},
        {Value(std::uint64_t{18000000000000000000ull}), "uint64 18000000000000000000"},
        {Value(-1.25), "-1.25"},
        {Value::str("grüß \"dich\""), "'grüß \"dich\"'"},
        {Value::object_path("/org/kiv/Obj_1"), "objectpath '/org/kiv/Obj_1'"},
        {Value::signature_value("a{sv}(ii)"), "signature 'a{sv}(ii)'"},
        {Value::bytes(std::vector<std::uint8_t>{0, 1, 255}), "[byte 0x00, 0x01, 0xff]"},
        {Value::array("n", {Value(std::int16_t{-1}), Value(std::int16_t{7})}), "[int16 -1, 7]"},
        {Value::array("b", {Value(true), Value(false)}), "[true, false]"},
        {Value::array("t", {Value(std::uint64_t{1}), Value(std::uint64_t{2})}), "[uint64 1, 2]"},
        {Value::array("d", {Value(0.5)}), "[0.5]"},
        {Value::array("s", {}), "@as []"},
        {Value::array("as", {Value::array("s", {Value::str("a")}), Value::array("s", {})}), "[['a'], []]"},
        {Value::structure({Value(std::uint8_t{1}), Value(std::uint64_t{2}), Value::str("s")}),
         "(byte 0x01, uint64 2, 's')"},
        {Value::string_dict({{"label", Value::str("Open")}, {"enabled", Value(false)}}),
         "{'label': <'Open'>, 'enabled': <false>}"},
        {Value::array("{ias}", {Value::dict_entry(Value(std::int32_t{3}), Value::array("s", {Value::str("x")}))}),
         "{3: ['x']}"},
        {Value::variant(Value::variant(Value(std::int32_t{5}))), "<<5>>"},
        {Value::array("(ia{sv}av)", {Value::structure({Value(std::int32_t{0}), Value::string_dict({}),
                                                      Value::array("v", {Value::variant(Value::str("c"))})})}),
         "[(0, @a{sv} {}, [<'c'>])]"},
    };
}

// Parses with the signature as the required type, so the text must yield exactly that type; on
// failure it records a non-fatal test failure and returns null, which callers then assert against.
GVariant* parse(const std::string& type, const std::string& text) {
    GError* error = nullptr;
    GVariant* v = g_variant_parse(G_VARIANT_TYPE(type.c_str()), text.c_str(), nullptr, nullptr, &error);
    if (!v) {
        ADD_FAILURE() << "GVariant text " << text << ": " << error->message;
        g_error_free(error);
    }
    return v;
}

// Prints with type annotations so a mismatch message shows types as well as values; the GLib
// string is copied, then freed.
std::string print(GVariant* v) {
    gchar* s = g_variant_print(v, TRUE);
    std::string out = s;
    g_free(s);
    return out;
}

}  // namespace

// Each case goes out as a method call from our encoder and is read back by GIO, in both byte
// orders.
TEST(DbusCodecCrossCheck, OurBytesReadByGio) {
    for (ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
        for (const Case& c : cases()) {
            // The trailing "tail" string makes the body comparison also check that the value ended
            // where GIO expects it.
            Message m = Message::method_call("org.kiv.Peer", "/org/kiv/Obj", "org.kiv.Iface", "Take",
                                             {c.value, Value::str("tail")});
            m.serial = 99;
            auto bytes = m.encode(order);
            ASSERT_TRUE(bytes) << to_string(bytes.error());
            GError* error = nullptr;
            GDBusMessage* gm = g_dbus_message_new_from_blob(bytes->data(), bytes->size(),
                                                            G_DBUS_CAPABILITY_FLAGS_NONE, &error);
            ASSERT_NE(gm, nullptr) << c.gvariant << ": " << error->message;
            // GIO must report the byte order we wrote, mapped onto its own enum.
            EXPECT_EQ(g_dbus_message_get_byte_order(gm), order == ByteOrder::Big
                                                             ? G_DBUS_MESSAGE_BYTE_ORDER_BIG_ENDIAN
                                                             : G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN);
            EXPECT_EQ(g_dbus_message_get_serial(gm), 99u);
            EXPECT_STREQ(g_dbus_message_get_path(gm), "/org/kiv/Obj");
            EXPECT_STREQ(g_dbus_message_get_interface(gm), "org.kiv.Iface");
            EXPECT_STREQ(g_dbus_message_get_member(gm), "Take");
            EXPECT_STREQ(g_dbus_message_get_destination(gm), "org.kiv.Peer");
            GVariant* expected_value = parse(c.value.signature(), c.gvariant);
            ASSERT_NE(expected_value, nullptr);
            GVariant* items[] = {expected_value, g_variant_new_string("tail")};
            // new_tuple takes the floating references of both items; ref_sink turns the tuple into
            // an owned reference that the unref below releases.
            GVariant* expected = g_variant_ref_sink(g_variant_new_tuple(items, 2));
            GVariant* body = g_dbus_message_get_body(gm);
            ASSERT_NE(body, nullptr);
            EXPECT_TRUE(g_variant_equal(body, expected)) << print(body) << " vs " << print(expected);
            g_variant_unref(expected);
            g_object_unref(gm);
        }
    }
}

// The reverse direction: GIO writes a signal and our decoder reads it.
TEST(DbusCodecCrossCheck, GioBytesReadByUs) {
    for (GDBusMessageByteOrder order :
         {G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN, G_DBUS_MESSAGE_BYTE_ORDER_BIG_ENDIAN}) {
        for (const Case& c : cases()) {
            GDBusMessage* gm = g_dbus_message_new_signal("/org/kiv/Obj", "org.kiv.Iface", "Changed");
            g_dbus_message_set_byte_order(gm, order);
            g_dbus_message_set_serial(gm, 1234);
            g_dbus_message_set_sender(gm, ":1.77");
            GVariant* value = parse(c.value.signature(), c.gvariant);
            ASSERT_NE(value, nullptr);
            // The uint32 in front puts the value at body offset 4, so 8-byte kinds and structs
            // need padding up to offset 8, which exercises the decoder's alignment handling.
            GVariant* items[] = {g_variant_new_uint32(5), value};
            // The body takes the floating tuple, and with it the parsed value, so only the message
            // is unreferenced.
            g_dbus_message_set_body(gm, g_variant_new_tuple(items, 2));
            gsize size = 0;
            GError* error = nullptr;
            guchar* blob = g_dbus_message_to_blob(gm, &size, G_DBUS_CAPABILITY_FLAGS_NONE, &error);
            ASSERT_NE(blob, nullptr) << error->message;
            auto m = Message::decode(std::span<const std::uint8_t>(blob, size));
            // The blob and the message are released before the asserts, so a failed decode does
            // not leak them.
            g_free(blob);
            g_object_unref(gm);
            ASSERT_TRUE(m) << c.gvariant << ": " << to_string(m.error());
            EXPECT_EQ(m->message_type, MessageType::Signal);
            EXPECT_EQ(m->serial, 1234u);
            EXPECT_EQ(m->sender, ":1.77");
            EXPECT_EQ(m->path, "/org/kiv/Obj");
            ASSERT_EQ(m->body.size(), 2u);
            EXPECT_EQ(m->body[0], Value(std::uint32_t{5}));
            // Compared by Value equality, printing our decoded form on a mismatch.
            EXPECT_EQ(m->body[1], c.value) << c.gvariant << " read as " << debug_text(m->body[1]);
        }
    }
}

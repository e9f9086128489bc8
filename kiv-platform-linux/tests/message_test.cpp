/*
 * Tests D-Bus message encoding and decoding and the reading of whole frames from a socket.
 * call_message builds a valid method call with a mixed body. encode_error and decode_error reduce
 * a result to "(no error)" or to the protocol error's text, so success and failure cases fit in
 * one table. raw_message writes header bytes by hand through WireWriter to produce shapes the
 * encoder will not emit. The tests cover round trips in both byte orders, validation of required
 * fields and names, the fields of replies, refusals while decoding, the array size limit, and
 * read_frame returning one message per call.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "kiv/platform/dbus/message.hpp"
#include "support.hpp"

using namespace kiv::platform::dbus;

namespace {

// The serial and sender are set after construction because reply builders copy them:
// RepliesCarryNoReplyFlag expects a reply_serial of 7 and a destination of ":1.5".
Message call_message() {
    Message m = Message::method_call("org.kiv.Peer", "/org/kiv/Obj", "org.kiv.Iface", "Do",
                                     {Value::str("hello"), Value(std::int32_t{42}),
                                      Value::string_dict({{"k", Value(true)}})});
    m.serial = 7;
    m.sender = ":1.5";
    return m;
}

// Success maps to "(no error)" so expected texts in a table can include valid messages; every
// failure must be of kind Protocol.
std::string encode_error(const Message& m) {
    auto bytes = m.encode();
    if (bytes) return "(no error)";
    EXPECT_EQ(bytes.error().kind(), DbusError::Kind::Protocol);
    return bytes.error().text();
}

// Same as encode_error, for decoding: success gives "(no error)", and any failure must be a
// Protocol error.
std::string decode_error(const std::vector<std::uint8_t>& bytes) {
    auto m = Message::decode(bytes);
    if (m) return "(no error)";
    EXPECT_EQ(m.error().kind(), DbusError::Kind::Protocol);
    return m.error().text();
}

// A message written field by field, for shapes our encoder never produces.
std::vector<std::uint8_t> raw_message(std::vector<Value> fields, std::vector<std::uint8_t> body,
                                      std::optional<std::uint32_t> body_length = std::nullopt) {
    // The four leading bytes are the byte order mark, the type, the flags and the version;
    // DecodeRefusals patches bytes 1, 2 and 3 to show which is which.
    WireWriter w;
    w.put_u8('l');
    w.put_u8(2);
    w.put_u8(0);
    w.put_u8(1);
    // The body length can be overridden so the header may claim a length that the bytes after it
    // do not have.
    w.put(body_length.value_or(static_cast<std::uint32_t>(body.size())));
    // The serial is fixed at 3, which DecodeHeaderFields checks after decoding.
    w.put(std::uint32_t{3});
    // The header fields go right after the 12 fixed bytes as an array of (yv) structs; marshalling
    // must succeed for the bytes to mean anything.
    EXPECT_TRUE(Value::array("(yv)", std::move(fields)).marshal(w));
    // The body starts on an 8-byte boundary after the field array, so the padding comes before the
    // body bytes.
    w.pad(8);
    w.put_bytes(body);
    return std::move(w).take();
}

// Builds one header field: a code byte paired with the value wrapped in a variant, matching the
// (yv) element signature.
Value field(std::uint8_t code, Value v) { return Value::structure({Value(code), Value::variant(std::move(v))}); }

}  // namespace

// encode defaults to little-endian ('l'). The big-endian encoding ('B') has different bytes but
// decodes to an equal message, so byte order only affects the wire form.
TEST(DbusMessage, RoundTripAndBigEndianTwin) {
    Message m = call_message();
    auto little = m.encode();
    ASSERT_TRUE(little) << to_string(little.error());
    EXPECT_EQ((*little)[0], 'l');
    auto back = Message::decode(*little);
    ASSERT_TRUE(back) << to_string(back.error());
    EXPECT_EQ(*back, m);

    auto big = m.encode(ByteOrder::Big);
    ASSERT_TRUE(big);
    EXPECT_EQ((*big)[0], 'B');
    EXPECT_NE(*big, *little);
    auto twin = Message::decode(*big);
    ASSERT_TRUE(twin) << to_string(twin.error());
    EXPECT_EQ(*twin, *back);
}

TEST(DbusMessage, RequiredFieldsAndNames) {
    struct Case {
        Message message;
        std::string expect;
    };
    // Copies a valid message and applies one edit, so each case differs from a valid message in
    // exactly one field.
    auto with = [](Message m, auto edit) {
        edit(m);
        return m;
    };
    Message call = Message::method_call("org.kiv.A", "/a", "org.kiv.A", "M", {});
    Message sig = Message::signal("/a", "org.kiv.A", "Changed", {});
    Message ret = Message::method_return(call, {});
    // The reply_serial is set so that the unedited reply is valid, and a case can then remove it.
    ret.reply_serial = 3;
    // "a." plus 253 characters makes 255: that length is accepted, and one more character is
    // refused.
    std::string iface255 = "a." + std::string(253, 'b');
    // Each missing-field text names every field required for that type, not only the one that was
    // removed: resetting only the signal's interface reports path, interface and member. The
    // sender is not validated. A body of 256 byte values gives a 256-character signature, one over
    // the 255 limit.
    const std::vector<Case> cases = {
        {with(call, [](Message& m) { m.member.reset(); }), "MethodCall without a member"},
        {with(call, [](Message& m) { m.path.reset(); }), "MethodCall without a path"},
        {with(sig, [](Message& m) { m.interface.reset(); }), "Signal without a path, interface and member"},
        {with(ret, [](Message& m) { m.reply_serial.reset(); }), "MethodReturn without a reply serial"},
        {with(ret, [](Message& m) { m.message_type = MessageType::Error; }),
         "Error without an error name and reply serial"},
        {with(call, [](Message& m) { m.path = "/a/"; }), "invalid object path \"/a/\""},
        {with(call, [](Message& m) { m.path = "a"; }), "invalid object path \"a\""},
        {with(call, [](Message& m) { m.path = "//"; }), "invalid object path \"//\""},
        {with(call, [](Message& m) { m.interface = "org"; }), "invalid interface name \"org\""},
        {with(call, [](Message& m) { m.interface = "org.1kiv"; }), "invalid interface name \"org.1kiv\""},
        {with(call, [&](Message& m) { m.interface = iface255; }), "(no error)"},
        {with(call, [&](Message& m) { m.interface = iface255 + "c"; }),
         "invalid interface name \"" + iface255 + "c\""},
        {with(call, [](Message& m) { m.member = "9lives"; }), "invalid member name \"9lives\""},
        {with(call, [](Message& m) { m.member = "a.b"; }), "invalid member name \"a.b\""},
        {with(call, [](Message& m) { m.destination = ":1.42"; }), "(no error)"},
        {with(call, [](Message& m) { m.destination = "org.kiv-app.x_y"; }), "(no error)"},
        {with(call, [](Message& m) { m.destination = "1abc.def"; }), "invalid bus name \"1abc.def\""},
        {with(call, [](Message& m) { m.destination = "org"; }), "invalid bus name \"org\""},
        {with(call, [](Message& m) { m.destination = "org..x"; }), "invalid bus name \"org..x\""},
        {with(call, [](Message& m) { m.sender = "not checked"; }), "(no error)"},
        {with(call, [](Message& m) { m.body = {Value::str("ok"), Value::array("s", {Value(true)})}; }),
         "array item b does not match element signature s"},
        {with(call, [](Message& m) { m.body.assign(256, Value(std::uint8_t{1})); }),
         "signature longer than 255 bytes"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_error(c.message), c.expect);
    Message err = Message::error_reply(call, "org.kiv.Error.Bad", "text");
    // A single-component name is refused even though error_reply itself was given a valid one.
    err.error_name = "bad";
    EXPECT_EQ(encode_error(err), "invalid error name \"bad\"");
}

TEST(DbusMessage, EmptyBodyHasNoSignatureField) {
    Message m = Message::method_call("org.kiv.A", "/", "org.kiv.A", "Ping", {});
    auto bytes = m.encode();
    ASSERT_TRUE(bytes);
    // With an empty body the whole message is the padded header, so its size is a multiple of 8.
    EXPECT_EQ(bytes->size() % 8, 0u);
    // Bytes 4 to 8 hold the body length, which is zero here.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes->begin() + 4, bytes->begin() + 8), std::vector<std::uint8_t>(4, 0));
    WireReader r(*bytes, false, 12);
    // The header field array is read from offset 12, right after the fixed part.
    auto fields = Value::unmarshal(r, "a(yv)");
    ASSERT_TRUE(fields);
    std::vector<int> codes;
    for (const Value& f : fields->as_array()->values()) codes.push_back(*f.as_struct()->at(0).get_if<std::uint8_t>());
    // No signature field (code 8 in DecodeHeaderFields) is written, because the body is empty.
    EXPECT_EQ(codes, (std::vector<int>{1, 2, 3, 6}));
    // What follows the fields is padding only.
    for (std::size_t i = r.position(); i < bytes->size(); ++i) EXPECT_EQ((*bytes)[i], 0);
}

TEST(DbusMessage, RepliesCarryNoReplyFlag) {
    Message call = call_message();
    Message ret = Message::method_return(call, {Value(true)});
    Message err = Message::error_reply(call, "org.kiv.Error.Nope", "no");
    // Both kinds of reply carry the kNoReplyExpected flag, send back to the call's sender, and
    // take the call's serial 7 as their reply_serial.
    for (const Message* m : {&ret, &err}) {
        EXPECT_EQ(m->flags, kNoReplyExpected);
        EXPECT_EQ(m->destination, ":1.5");
        EXPECT_EQ(m->reply_serial, 7u);
    }
    // The error text becomes the error reply's only body value, as a string.
    EXPECT_EQ(err.body, std::vector<Value>{Value::str("no")});
    Message anonymous = call;
    anonymous.sender.reset();
    // A call without a sender gives a reply without a destination.
    EXPECT_EQ(Message::error_reply(anonymous, "org.kiv.E", "x").destination, std::nullopt);
}

TEST(DbusMessage, DecodeHeaderFields) {
    // Unix fds: 0 is harmless, anything else was never negotiated.
    EXPECT_EQ(decode_error(raw_message({field(5, Value(std::uint32_t{1})), field(9, Value(std::uint32_t{0}))}, {})),
              "(no error)");
    EXPECT_EQ(decode_error(raw_message({field(5, Value(std::uint32_t{1})), field(9, Value(std::uint32_t{2}))}, {})),
              "unix fds were not negotiated");

    // A reply serial typed as a string is ignored; texts look through nested variants;
    // unknown codes are skipped; a later field replaces an earlier one.
    auto m = Message::decode(raw_message({field(5, Value::str("1")), field(3, Value::variant(Value::str("Deep"))),
                                          field(42, Value(true)), field(6, Value::str("first")),
                                          field(6, Value::str("second")), field(2, Value(std::int32_t{1}))},
                                         {}));
    ASSERT_TRUE(m) << to_string(m.error());
    // Code 5 holding a string is dropped instead of refused, so reply_serial stays empty.
    EXPECT_EQ(m->reply_serial, std::nullopt);
    EXPECT_EQ(m->member, "Deep");
    EXPECT_EQ(m->destination, "second");
    // Code 2 holds an int32, not a string, so the interface stays unset.
    EXPECT_EQ(m->interface, std::nullopt);
    EXPECT_EQ(m->serial, 3u);

    // A body length without a signature.
    EXPECT_EQ(decode_error(raw_message({field(5, Value(std::uint32_t{1}))}, {1, 0, 0, 0})),
              "body shorter than its length");
    // The header claims 8 bytes of body while only 4 follow.
    EXPECT_EQ(decode_error(raw_message({field(5, Value(std::uint32_t{1}))}, {1, 0, 0, 0}, 8)),
              "body length does not match the header");
    // The signature "i" needs four body bytes, but only two are given.
    EXPECT_EQ(decode_error(raw_message({field(8, Value::signature_value("i"))}, {1, 0})), "message truncated");
}

TEST(DbusMessage, DecodeRefusals) {
    auto good = *call_message().encode();
    // Returns a copy of a valid encoding with one byte replaced, so each refusal comes from a
    // single changed byte.
    auto patched = [&](std::size_t at, std::uint8_t v) {
        auto b = good;
        b[at] = v;
        return b;
    };
    // An empty input fails at the first byte, before any length is read.
    EXPECT_EQ(decode_error({}), "unknown byte order mark");
    EXPECT_EQ(decode_error(patched(0, 'x')), "unknown byte order mark");
    EXPECT_EQ(decode_error({'l', 1, 0}), "message truncated");
    EXPECT_EQ(decode_error(patched(1, 5)), "unknown message type 5");
    EXPECT_EQ(decode_error(patched(1, 0)), "unknown message type 0");
    EXPECT_EQ(decode_error(patched(3, 2)), "unsupported protocol version 2");
    EXPECT_EQ(decode_error(std::vector<std::uint8_t>(good.begin(), good.begin() + 10)), "message truncated");
    // Dropping the last byte makes the bytes disagree with the lengths in the header.
    EXPECT_EQ(decode_error(std::vector<std::uint8_t>(good.begin(), good.end() - 1)),
              "body length does not match the header");
    // Flags come through as received.
    auto flagged = Message::decode(patched(2, 0x41));
    ASSERT_TRUE(flagged);
    EXPECT_EQ(flagged->flags, 0x41);
}

TEST(DbusMessage, LargestArrayFitsAndOneMoreByteDoesNot) {
    // The body is a byte array of exactly kMaxArrayBytes, the largest size allowed.
    Message m = Message::signal("/a", "org.kiv.A", "Blob", {Value::bytes(std::vector<std::uint8_t>(kMaxArrayBytes, 3))});
    auto bytes = m.encode();
    ASSERT_TRUE(bytes) << to_string(bytes.error());
    auto back = Message::decode(*bytes);
    ASSERT_TRUE(back) << to_string(back.error());
    EXPECT_EQ(back->body[0].as_array()->size(), kMaxArrayBytes);
    // The decoded byte array stays in packed form instead of holding one value per item.
    EXPECT_TRUE(back->body[0].as_array()->is_packed());

    m.body[0] = Value::bytes(std::vector<std::uint8_t>(kMaxArrayBytes + 1, 3));
    // One byte over the limit is refused at encoding.
    EXPECT_EQ(encode_error(m), "array longer than 64 MiB");
}

namespace {

// fds[0] is the reading end and fds[1] the writing end. close_writer sets fds[1] to -1, so the
// destructor does not close it a second time.
struct SocketPair {
    int fds[2];
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~SocketPair() {
        ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
    }
    void close_writer() {
        ::close(fds[1]);
        fds[1] = -1;
    }
};

}  // namespace

TEST(DbusFrame, ReadsOneMessageAtATime) {
    SocketPair sp;
    auto a = *call_message().encode();
    // The second message is big-endian, so read_frame must find each frame's lengths using that
    // frame's own byte order.
    auto b = *Message::signal("/b", "org.kiv.B", "S", {}).encode(ByteOrder::Big);
    kiv_test::write_bytes(sp.fds[1], a);
    kiv_test::write_bytes(sp.fds[1], b);
    auto first = read_frame(sp.fds[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, a);
    auto second = read_frame(sp.fds[0]);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, b);
    sp.close_writer();
    // After both frames have been consumed and the writer is closed, the next read ends with
    // UnexpectedEof and not InvalidData.
    auto end = read_frame(sp.fds[0]);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, IoError::Kind::UnexpectedEof);
}

TEST(DbusFrame, RefusesBeforeReadingTheBody) {
    struct Case {
        std::string hex;
        std::string expect;
    };
    const std::vector<Case> cases = {
        // body length 134,217,729
        {"6c 01 00 01 01000008 01000000 00000000", "message too long"},
        // the same in big-endian
        {"42 01 00 01 08000001 00000001 00000000", "message too long"},
        // header array 134,217,729
        {"6c 01 00 01 00000000 01000000 01000008", "message too long"},
        // each part fits, the sum does not
        {"6c 01 00 01 00000004 01000000 00000004", "message too long"},
        {"78 01 00 01 00000000 01000000 00000000", "unknown byte order mark"},
    };
    for (const auto& c : cases) {
        // A fresh socket pair for each case, so no bytes left over from one case reach the next.
        SocketPair sp;
        // Only the 16 fixed bytes are ever written: the refusal must not wait for more.
        kiv_test::write_bytes(sp.fds[1], kiv_test::hex_bytes(c.hex));
        auto r = read_frame(sp.fds[0]);
        ASSERT_FALSE(r) << c.hex;
        // All refusals are InvalidData; the message text tells the too-long cases apart from a bad
        // byte order mark.
        EXPECT_EQ(r.error().kind, IoError::Kind::InvalidData);
        EXPECT_EQ(r.error().message, c.expect);
    }
}

/*
 * Validates D-Bus names and paths, builds messages, and converts messages to and from the wire
 * format. encode checks that the header fields the message type requires are present and that
 * every name is well formed. It then marshals the header fields as an array of (code, variant)
 * structs, pads to 8, writes the body and patches the body length into the fixed header. decode
 * reverses this: it reads header fields by code and unmarshals the body one complete type at a
 * time from the signature field. read_frame uses only the lengths in the first 16 bytes to read
 * exactly one message from a file descriptor, so decode always gets a whole frame.
 */
#include "kiv/platform/dbus/message.hpp"

#include <cerrno>
#include <unistd.h>

#include <fmt/core.h>

namespace kiv::platform::dbus {

namespace {

DbusError proto(std::string text) { return DbusError::protocol(std::move(text)); }

bool is_name_char(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Splits on '.', calling f for each element; false as soon as f refuses one.
template <class F>
bool each_element(std::string_view text, F f) {
    std::size_t count = 0;
    for (;;) {
        std::size_t dot = text.find('.');
        std::string_view el = text.substr(0, dot);
        ++count;
        if (!f(el)) return false;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    // At least two elements are required: org.kiv passes and org alone fails. Both callers' f
    // refuse an empty element, so a name like a..b fails before this check is reached.
    return count >= 2;
}

}  // namespace

std::string_view to_string(MessageType type) noexcept {
    switch (type) {
        case MessageType::MethodCall: return "MethodCall";
        case MessageType::MethodReturn: return "MethodReturn";
        case MessageType::Error: return "Error";
        case MessageType::Signal: return "Signal";
    }
    return "?";
}

// The root / alone is valid. Any other path is segments of letters, digits and underscores,
// separated by single slashes and with no trailing slash. run counts the current segment, so /a//b
// fails at the second slash.
bool is_object_path(std::string_view p) noexcept {
    if (p.empty() || p[0] != '/') return false;
    if (p.size() == 1) return true;
    if (p.back() == '/') return false;
    std::size_t run = 0;
    for (std::size_t i = 1; i < p.size(); ++i) {
        char c = p[i];
        if (c == '/') {
            if (run == 0) return false;
            run = 0;
        } else if (is_name_char(c)) {
            ++run;
        } else {
            return false;
        }
    }
    return true;
}

// At most 255 characters and at least two dot-separated elements, none of them empty or starting
// with a digit. The same check is used for error names.
bool is_interface_name(std::string_view n) noexcept {
    if (n.size() > 255) return false;
    return each_element(n, [](std::string_view el) {
        if (el.empty() || is_digit(el[0])) return false;
        for (char c : el)
            if (!is_name_char(c)) return false;
        return true;
    });
}

bool is_member_name(std::string_view n) noexcept {
    if (n.empty() || n.size() > 255 || is_digit(n[0])) return false;
    for (char c : n)
        if (!is_name_char(c)) return false;
    return true;
}

// A leading colon marks a unique name, whose elements may start with a digit, as in :1.42; other
// names may not. Both kinds allow '-' and need two elements, and the 255 limit counts the colon.
bool is_bus_name(std::string_view n) noexcept {
    if (n.size() > 255) return false;
    bool unique = !n.empty() && n[0] == ':';
    if (unique) n.remove_prefix(1);
    return each_element(n, [&](std::string_view el) {
        if (el.empty()) return false;
        if (!unique && is_digit(el[0])) return false;
        for (char c : el)
            if (!is_name_char(c) && c != '-') return false;
        return true;
    });
}

Message Message::method_call(std::string destination, std::string path, std::string interface, std::string member,
                             std::vector<Value> body) {
    Message m;
    m.message_type = MessageType::MethodCall;
    m.destination = std::move(destination);
    m.path = std::move(path);
    m.interface = std::move(interface);
    m.member = std::move(member);
    m.body = std::move(body);
    return m;
}

Message Message::signal(std::string path, std::string interface, std::string member, std::vector<Value> body) {
    Message m;
    m.message_type = MessageType::Signal;
    m.path = std::move(path);
    m.interface = std::move(interface);
    m.member = std::move(member);
    m.body = std::move(body);
    return m;
}

// The reply copies the call's sender as its destination and the call's serial as reply_serial. The
// error text is carried as the single string in the body.
Message Message::error_reply(const Message& call, std::string error_name, std::string message_text) {
    Message m;
    m.message_type = MessageType::Error;
    m.flags = kNoReplyExpected;
    m.destination = call.sender;
    m.reply_serial = call.serial;
    m.error_name = std::move(error_name);
    m.body.push_back(Value::str(std::move(message_text)));
    return m;
}

// Like an error reply, it sets the no-reply flag, because replies are not themselves answered.
Message Message::method_return(const Message& call, std::vector<Value> body) {
    Message m;
    m.message_type = MessageType::MethodReturn;
    m.flags = kNoReplyExpected;
    m.destination = call.sender;
    m.reply_serial = call.serial;
    m.body = std::move(body);
    return m;
}

// Concatenates each body value's signature in order, so a string followed by an int32 gives si.
std::string Message::body_signature() const {
    std::string s;
    for (const Value& v : body) v.write_signature(s);
    return s;
}

Result<std::vector<std::uint8_t>> Message::encode(ByteOrder order) const {
    // Before any name is validated, each message type must carry the header fields it requires.
    auto missing = [&](std::string_view what) {
        return std::unexpected(proto(fmt::format("{} without {}", to_string(message_type), what)));
    };
    switch (message_type) {
        case MessageType::MethodCall:
            if (!path) return missing("a path");
            if (!member) return missing("a member");
            break;
        case MessageType::MethodReturn:
            if (!reply_serial) return missing("a reply serial");
            break;
        case MessageType::Error:
            if (!error_name || !reply_serial) return missing("an error name and reply serial");
            break;
        case MessageType::Signal:
            if (!path || !interface || !member) return missing("a path, interface and member");
            break;
    }
    auto bad = [](std::string_view what, const std::string& name) {
        return std::unexpected(proto(fmt::format("invalid {} {}", what, quote_string(name))));
    };
    // The names are checked in this order, and only the first invalid one is reported.
    if (path && !is_object_path(*path)) return bad("object path", *path);
    if (interface && !is_interface_name(*interface)) return bad("interface name", *interface);
    if (error_name && !is_interface_name(*error_name)) return bad("error name", *error_name);
    if (member && !is_member_name(*member)) return bad("member name", *member);
    if (destination && !is_bus_name(*destination)) return bad("bus name", *destination);

    bool big = order == ByteOrder::Big;
    // A failing body is reported before anything about the header, as if the body had
    // been written first.
    auto body_error = [&]() -> std::optional<DbusError> {
        // Marshals the body into a throw-away writer, used only to find its first error.
        WireWriter scratch(big);
        for (const Value& v : body)
            if (auto ok = v.marshal(scratch, 0); !ok) return ok.error();
        return std::nullopt;
    };

    std::string signature = body_signature();
    // When the signature is invalid, a marshalling error from the body is reported in place of the
    // signature error.
    if (auto ok = validate_signature(signature); !ok) {
        if (auto e = body_error()) return std::unexpected(*e);
        return std::unexpected(ok.error());
    }

    std::vector<Value> fields;
    // Each header field is a (byte code, variant) struct, using the D-Bus header codes: 1 path, 2
    // interface, 3 member, 4 error name, 5 reply serial, 6 destination, 7 sender, 8 signature.
    auto field = [&](std::uint8_t code, Value v) {
        fields.push_back(Value::structure({Value(code), Value::variant(std::move(v))}));
    };
    if (path) field(1, Value::object_path(*path));
    if (interface) field(2, Value::str(*interface));
    if (member) field(3, Value::str(*member));
    if (error_name) field(4, Value::str(*error_name));
    if (reply_serial) field(5, Value(*reply_serial));
    if (destination) field(6, Value::str(*destination));
    if (sender) field(7, Value::str(*sender));
    // An empty body gets no signature field.
    if (!body.empty()) field(8, Value::signature_value(signature));

    WireWriter w(big);
    // The 12 fixed bytes are: byte order mark, type, flags, protocol version 1, body length and
    // serial. The field array follows at offset 12, starting with its own length.
    w.put_u8(big ? 'B' : 'l');
    w.put_u8(static_cast<std::uint8_t>(message_type));
    w.put_u8(flags);
    w.put_u8(1);
    w.put(std::uint32_t{0});  // body length, filled in below
    w.put(serial);
    if (auto ok = Value::array("(yv)", std::move(fields)).marshal(w, 0); !ok) {
        if (auto e = body_error()) return std::unexpected(*e);
        return std::unexpected(ok.error());
    }
    w.pad(8);
    // The body starts at a multiple of 8, so alignment counted from the start of the
    // message is alignment counted from the start of the body.
    std::size_t body_start = w.size();
    for (const Value& v : body)
        if (auto ok = v.marshal(w, 0); !ok) return std::unexpected(ok.error());
    std::size_t body_length = w.size() - body_start;
    // The body length has to fit the 32-bit header field.
    if (body_length > 0xFFFF'FFFFull) return std::unexpected(proto("body too long"));
    // Fills the placeholder written at byte offset 4.
    w.patch_u32(4, static_cast<std::uint32_t>(body_length));
    if (w.size() > kMaxMessageBytes) return std::unexpected(proto("message longer than 128 MiB"));
    return std::move(w).take();
}

// Parses one whole frame. The fixed header is checked by hand, and the field array is then read
// with the generic unmarshaller. A field with an unknown code, or whose variant holds the wrong
// type, leaves the matching member unset instead of failing.
Result<Message> Message::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || (bytes[0] != 'l' && bytes[0] != 'B')) return std::unexpected(proto("unknown byte order mark"));
    if (bytes.size() < 4) return std::unexpected(proto("message truncated"));
    bool big = bytes[0] == 'B';
    // Only types 1 to 4 are accepted, which is what allows the cast to MessageType below.
    if (bytes[1] < 1 || bytes[1] > 4) return std::unexpected(proto(fmt::format("unknown message type {}", bytes[1])));
    if (bytes[3] != 1) return std::unexpected(proto(fmt::format("unsupported protocol version {}", bytes[3])));
    Message m;
    m.message_type = static_cast<MessageType>(bytes[1]);
    m.flags = bytes[2];
    WireReader r(bytes, big, 4);
    auto body_length = r.read<std::uint32_t>();
    if (!body_length) return std::unexpected(body_length.error());
    auto serial = r.read<std::uint32_t>();
    if (!serial) return std::unexpected(serial.error());
    m.serial = *serial;

    auto header = Value::unmarshal(r, "a(yv)", 0);
    if (!header) return std::unexpected(header.error());
    std::string signature;
    for (const Value& item : header->get_if<Array>()->values()) {
        const auto* f = item.as_struct();
        // Entries that are not a two-member struct of a byte and a variant are skipped.
        if (!f || f->size() != 2) continue;
        const auto* code = (*f)[0].get_if<std::uint8_t>();
        const auto* var = (*f)[1].get_if<Variant>();
        if (!code || !var) continue;
        const Value& content = *var->content;
        auto text = [&]() -> std::optional<std::string> {
            if (auto s = content.as_str()) return std::string(*s);
            return std::nullopt;
        };
        switch (*code) {
            case 1: m.path = text(); break;
            case 2: m.interface = text(); break;
            case 3: m.member = text(); break;
            case 4: m.error_name = text(); break;
            case 6: m.destination = text(); break;
            case 7: m.sender = text(); break;
            case 5:
                if (auto* u = content.get_if<std::uint32_t>()) m.reply_serial = *u;
                break;
            // A missing signature field means the body is empty.
            case 8: signature = text().value_or(std::string()); break;
            case 9:
                // A message that claims a non-zero number of unix fds is refused, because fd
                // passing was not negotiated.
                if (auto* u = content.get_if<std::uint32_t>(); u && *u != 0)
                    return std::unexpected(proto("unix fds were not negotiated"));
                break;
            default: break;
        }
    }
    // The body starts at the next multiple of 8, and what remains after that point must equal the
    // declared body length.
    if (auto ok = r.align(8); !ok) return std::unexpected(ok.error());
    if (r.remaining() != *body_length) return std::unexpected(proto("body length does not match the header"));
    std::string_view rest = signature;
    while (!rest.empty()) {
        // Gives the length of the first complete type in rest: for sai it returns 1 for s, then 2
        // for ai.
        auto n = parse_complete_type(rest, 0);
        if (!n) return std::unexpected(n.error());
        auto v = Value::unmarshal(r, rest.substr(0, *n), 0);
        if (!v) return std::unexpected(v.error());
        m.body.push_back(std::move(*v));
        rest.remove_prefix(*n);
    }
    // Bytes left after the last body value make the message invalid.
    if (r.position() != bytes.size()) return std::unexpected(proto("body shorter than its length"));
    return m;
}

namespace {

// Reads exactly n bytes into out (appending). End of stream is an error.
std::expected<void, IoError> read_exact(int fd, std::vector<std::uint8_t>& out, std::size_t n) {
    // Appends up to n bytes, reading at most 1 MiB at a time. The buffer grows only by the chunk
    // being read and shrinks back to what read returned, so out holds exactly the bytes received,
    // even on error.
    std::size_t want_end = out.size() + n;
    while (out.size() < want_end) {
        std::size_t chunk = std::min<std::size_t>(want_end - out.size(), 1 << 20);
        std::size_t at = out.size();
        out.resize(at + chunk);
        ssize_t got = ::read(fd, out.data() + at, chunk);
        if (got < 0) {
            int e = errno;
            out.resize(at);
            // An interrupted read is retried with nothing appended.
            if (e == EINTR) continue;
            return std::unexpected(IoError::os(e));
        }
        out.resize(at + static_cast<std::size_t>(got));
        // End of stream before n bytes is an error even partway through; the bytes already read
        // stay in out.
        if (got == 0) return std::unexpected(IoError::unexpected_eof());
    }
    return {};
}

}  // namespace

// The first 16 bytes hold the byte order mark, the body length at offset 4 and the field array
// length at offset 12, and the field array is padded to 8 before the body. For example, fields 13
// and body 5 give 16 + 16 + 5 = 37 bytes in all. Each length and the total are checked against
// kMaxMessageBytes before the rest is read.
std::expected<std::vector<std::uint8_t>, IoError> read_frame(int fd) {
    std::vector<std::uint8_t> buf;
    buf.reserve(16);
    if (auto ok = read_exact(fd, buf, 16); !ok) return std::unexpected(ok.error());
    if (buf[0] != 'l' && buf[0] != 'B') return std::unexpected(IoError::invalid_data("unknown byte order mark"));
    WireReader r(buf, buf[0] == 'B');
    r.set_position(4);
    // Both reads fall within the 16 bytes already read.
    std::uint64_t body = *r.read<std::uint32_t>();
    r.set_position(12);
    std::uint64_t fields = *r.read<std::uint32_t>();
    // The lengths are held in 64 bits, so this sum cannot wrap before the limit check.
    std::uint64_t total = 16 + (fields + 7) / 8 * 8 + body;
    if (body > kMaxMessageBytes || fields > kMaxMessageBytes || total > kMaxMessageBytes)
        return std::unexpected(IoError::invalid_data("message too long"));
    buf.reserve(total);
    if (auto ok = read_exact(fd, buf, total - 16); !ok) return std::unexpected(ok.error());
    return buf;
}

}  // namespace kiv::platform::dbus

/*
 * Implements D-Bus values: signature parsing and checking, marshalling through WireWriter and
 * unmarshalling through WireReader. Arrays whose element is one fixed-size basic code are stored
 * packed as raw native-order bytes, which avoids one Value per item; other arrays keep a vector of
 * Values. marshal checks each item against its array's element signature, along with the depth and
 * 64 MiB limits, while it writes. unmarshal follows a signature string, aligns the reader before
 * each value and counts values against kMaxDecodedValues. debug_text renders a value as short
 * text, cutting arrays off after 64 items.
 */
#include "kiv/platform/dbus/value.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#include <fmt/core.h>

#include "dbus/text.hpp"
#include "kiv/base/panic.hpp"
#include "kiv/platform/dbus/message.hpp"

namespace kiv::platform::dbus {

namespace {

DbusError proto(std::string text) { return DbusError::protocol(std::move(text)); }

// The fixed-size and string-like basic type codes, in the same order as the first entries of
// kCodes.
constexpr std::string_view kBasicCodes = "ybnqiuxtdsog";
// Indexed by the alternative index of Value's data. write_signature and matches_signature use
// kCodes[data_.index()] for non-container alternatives, so those alternatives must keep this
// order. unmarshal also uses kCodes as the set of leading codes it can read.
constexpr char kCodes[] = {'y', 'b', 'n', 'q', 'i', 'u', 'x', 't', 'd', 's', 'o', 'g', 'a', '(', '{', 'v'};

bool is_basic_code(char c) noexcept { return kBasicCodes.find(c) != std::string_view::npos; }

// Width of a packed item in machine storage, 0 when the code is not fixed-size.
std::size_t packed_width(char code) noexcept {
    switch (code) {
        case 'y':
        case 'b': return 1;
        case 'n':
        case 'q': return 2;
        case 'i':
        case 'u': return 4;
        case 'x':
        case 't':
        case 'd': return 8;
        default: return 0;
    }
}

// Width of a fixed-size item on the wire.
std::size_t wire_width(char code) noexcept { return code == 'b' ? 4 : packed_width(code); }

// Only called for codes with a nonzero packed_width, so the default case stands for 'd'.
Kind kind_of_code(char code) noexcept {
    switch (code) {
        case 'y': return Kind::Byte;
        case 'b': return Kind::Bool;
        case 'n': return Kind::Int16;
        case 'q': return Kind::UInt16;
        case 'i': return Kind::Int32;
        case 'u': return Kind::UInt32;
        case 'x': return Kind::Int64;
        case 't': return Kind::UInt64;
        default: return Kind::Double;
    }
}

// Copies through memcpy so that packed or wire data with any alignment can be read. The value
// comes out in native byte order.
template <class T>
T load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// Decodes one packed item at p, which must hold packed_width(code) bytes. A boolean is stored as
// one byte, and any nonzero byte reads as true.
Value packed_item(char code, const std::uint8_t* p) {
    switch (code) {
        case 'y': return Value(*p);
        case 'b': return Value(*p != 0);
        case 'n': return Value(load<std::int16_t>(p));
        case 'q': return Value(load<std::uint16_t>(p));
        case 'i': return Value(load<std::int32_t>(p));
        case 'u': return Value(load<std::uint32_t>(p));
        case 'x': return Value(load<std::int64_t>(p));
        case 't': return Value(load<std::uint64_t>(p));
        default: return Value(load<double>(p));
    }
}

// Appends the native-order bytes of an arithmetic alternative, with a bool as one byte.
// Non-arithmetic alternatives append nothing. The Array constructor calls this only after every
// item's kind has matched the packed code.
void store_item(const Value& v, std::vector<std::uint8_t>& out) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>) {
                out.push_back(x ? 1 : 0);
            } else if constexpr (std::is_arithmetic_v<T>) {
                std::uint8_t raw[sizeof(T)];
                std::memcpy(raw, &x, sizeof(T));
                out.insert(out.end(), raw, raw + sizeof(T));
            }
        },
        v.data());
}

}  // namespace

// ---------------------------------------------------------------------------------
// Array

Array::Array(std::string element_signature, std::vector<Value> items) : signature_(std::move(element_signature)) {
    // Packs only when the element signature is one fixed-size code and every item has the matching
    // kind. Array("i", {1, 2}) with int32 items becomes 8 packed bytes. If any item is, say, a
    // uint32, the values stay unpacked, and marshal later rejects the mismatched item.
    if (signature_.size() == 1 && packed_width(signature_[0]) != 0) {
        Kind want = kind_of_code(signature_[0]);
        bool all = std::all_of(items.begin(), items.end(), [&](const Value& v) { return v.kind() == want; });
        if (all) {
            packed_code_ = signature_[0];
            packed_.reserve(items.size() * packed_width(packed_code_));
            for (const Value& v : items) store_item(v, packed_);
            return;
        }
    }
    values_ = std::move(items);
}

Array Array::from_bytes(std::vector<std::uint8_t> bytes) { return from_packed('y', std::move(bytes)); }

Array Array::from_packed(char code, std::vector<std::uint8_t> data) {
    std::size_t w = packed_width(code);
    // Panics instead of returning an error. Code 'q' with 5 bytes, or code 's' with any bytes,
    // stops here.
    if (w == 0 || data.size() % w != 0) kiv::panic("packed array data does not hold whole fixed-size items");
    Array a;
    a.signature_ = std::string(1, code);
    a.packed_code_ = code;
    a.packed_ = std::move(data);
    return a;
}

std::size_t Array::size() const noexcept {
    // A nonzero packed_code_ marks packed storage. Its item count is bytes divided by width, so 12
    // bytes of 'u' give 3.
    return packed_code_ ? packed_.size() / packed_width(packed_code_) : values_.size();
}

Value Array::at(std::size_t index) const {
    if (index >= size()) throw std::out_of_range("array index out of range");
    // Packed items are decoded again on every call and returned by value.
    if (packed_code_) return packed_item(packed_code_, packed_.data() + index * packed_width(packed_code_));
    return values_.at(index);
}

std::vector<Value> Array::items() const {
    if (!packed_code_) return values_;
    std::vector<Value> out;
    std::size_t n = size();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(at(i));
    return out;
}

// Signatures and sizes are compared first. With the same packed code, raw bytes are compared,
// except for 'd': a NaN has equal bytes but is unequal as a double, and 0.0 and -0.0 compare equal
// with different bytes. Mixed packed and unpacked forms are compared item by item through at.
bool operator==(const Array& a, const Array& b) {
    if (a.signature_ != b.signature_) return false;
    if (a.size() != b.size()) return false;
    if (a.packed_code_ && a.packed_code_ == b.packed_code_ && a.packed_code_ != 'd') return a.packed_ == b.packed_;
    if (!a.packed_code_ && !b.packed_code_) return a.values_ == b.values_;
    for (std::size_t i = 0, n = a.size(); i < n; ++i)
        if (!(a.at(i) == b.at(i))) return false;
    return true;
}

bool operator==(const Struct& a, const Struct& b) { return a.fields == b.fields; }
bool operator==(const DictEntry& a, const DictEntry& b) { return *a.key == *b.key && *a.value == *b.value; }
bool operator==(const Variant& a, const Variant& b) { return *a.content == *b.content; }
bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

// ---------------------------------------------------------------------------------
// Writer and reader

void WireWriter::patch_u32(std::size_t offset, std::uint32_t v) {
    // Overwrites a 4-byte placeholder already in the buffer with v in the writer's byte order,
    // reversing the bytes when needs_swap.
    std::uint8_t raw[4];
    std::memcpy(raw, &v, 4);
    if (needs_swap()) std::reverse(raw, raw + 4);
    std::memcpy(buf_.data() + offset, raw, 4);
}

Result<void> WireReader::align(std::size_t alignment) {
    // Rounds the position up to the next multiple: 5 aligned to 4 gives 8. Padding that would run
    // past the data fails the read.
    std::size_t p = (pos_ + alignment - 1) / alignment * alignment;
    if (p > data_.size()) return std::unexpected(proto("message truncated in padding"));
    pos_ = p;
    return {};
}

Result<void> WireReader::count_value() {
    // Called once per value read, containers included, so a message that is small in bytes but
    // holds many tiny items still hits the limit.
    if (++values_ > kMaxDecodedValues)
        return std::unexpected(proto(fmt::format("message holds more than {} values", kMaxDecodedValues)));
    return {};
}

// ---------------------------------------------------------------------------------
// Signatures

Result<std::size_t> parse_complete_type(std::string_view text, int depth) {
    // Returns the byte length of the first complete type at the start of text: "a{sv}i" gives 5.
    // Each a, ( or { adds one level of depth, and depth beyond kMaxDepth fails.
    if (depth > kMaxDepth) return std::unexpected(proto("signature nests too deeply"));
    if (text.empty()) return std::unexpected(proto("empty signature"));
    char c = text[0];
    if (is_basic_code(c) || c == 'v') return 1;
    switch (c) {
        case 'a': {
            auto inner = parse_complete_type(text.substr(1), depth + 1);
            if (!inner) return inner;
            return 1 + *inner;
        }
        case '(': {
            // Steps over member types until ')': "(ii)" moves i from 1 to 2 to 3 and returns 4.
            // "()" fails as an empty struct.
            std::size_t i = 1;
            for (;;) {
                if (i >= text.size()) return std::unexpected(proto("unterminated struct in signature"));
                if (text[i] == ')') {
                    if (i == 1) return std::unexpected(proto("empty struct in signature"));
                    return i + 1;
                }
                auto member = parse_complete_type(text.substr(i), depth + 1);
                if (!member) return member;
                i += *member;
            }
        }
        case '{': {
            if (text.size() < 2 || !is_basic_code(text[1]))
                return std::unexpected(proto("dict entry key must be a basic type"));
            // A key with nothing after it ("{s}" or "{s") is one type, not two.
            if (text.size() < 3 || text[2] == '}')
                return std::unexpected(proto("dict entry must hold exactly two types"));
            auto value = parse_complete_type(text.substr(2), depth + 1);
            if (!value) return value;
            std::size_t end = 2 + *value;
            if (end >= text.size() || text[end] != '}')
                return std::unexpected(proto("dict entry must hold exactly two types"));
            // Counts '{', the one-byte key, the value and '}': "{sv}" has value length 1, end 3,
            // and returns 4.
            return *value + 3;
        }
        default:
            return std::unexpected(proto(fmt::format("unsupported type code {} in signature", quote_char(text))));
    }
}

Result<std::pair<std::string_view, std::string_view>> split_complete_type(std::string_view text) {
    auto n = parse_complete_type(text, 0);
    if (!n) return std::unexpected(n.error());
    // Splits text into its first complete type and the rest: "ias" becomes "i" and "as".
    return std::pair{text.substr(0, *n), text.substr(*n)};
}

Result<void> validate_signature(std::string_view text) {
    // An empty signature is valid. Otherwise the text must be at most kMaxSignatureBytes and
    // consist only of whole complete types one after another.
    if (text.size() > kMaxSignatureBytes) return std::unexpected(proto("signature longer than 255 bytes"));
    while (!text.empty()) {
        auto n = parse_complete_type(text, 0);
        if (!n) return std::unexpected(n.error());
        text.remove_prefix(*n);
    }
    return {};
}

std::size_t type_alignment(std::string_view type) noexcept {
    // Chosen by the leading code only. Arrays align to 4 for their length word, structs and dict
    // entries to 8, and an empty or unknown type to 1.
    if (type.empty()) return 1;
    switch (type[0]) {
        case '(':
        case '{':
        case 'd':
        case 't':
        case 'x': return 8;
        case 'a':
        case 'b':
        case 'h':
        case 'i':
        case 'o':
        case 's':
        case 'u': return 4;
        case 'n':
        case 'q': return 2;
        default: return 1;
    }
}

// ---------------------------------------------------------------------------------
// Value: builders, signatures, accessors

Value Value::array(std::string element_signature, std::vector<Value> items) {
    return Value(Array(std::move(element_signature), std::move(items)));
}

Value Value::bytes(std::span<const std::uint8_t> bytes) {
    return Value(Array::from_bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
}

Value Value::variant(Value content) { return Value(Variant{Box<Value>(std::move(content))}); }

Value Value::string_dict(std::vector<std::pair<std::string, Value>> pairs) {
    return string_dict_filtered(std::move(pairs), {});
}

Value Value::string_dict_filtered(std::vector<std::pair<std::string, Value>> pairs,
                                  const std::vector<std::string>& wanted) {
    std::vector<Value> entries;
    entries.reserve(pairs.size());
    for (auto& [name, value] : pairs) {
        // An empty wanted list keeps every pair. Otherwise only names in wanted are kept, in the
        // order of pairs, duplicates included. Each value is wrapped in a variant, so the result
        // is always a{sv}, even when empty.
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), name) == wanted.end()) continue;
        entries.push_back(Value::dict_entry(Value::str(std::move(name)), Value::variant(std::move(value))));
    }
    return Value::array("{sv}", std::move(entries));
}

// Returns a pointer into pairs for the first pair with that name, or nullptr when none matches.
const Value* find_named_value(const std::vector<std::pair<std::string, Value>>& pairs, std::string_view name) {
    for (const auto& [n, v] : pairs)
        if (n == name) return &v;
    return nullptr;
}

std::vector<Value> group_properties(
    const std::vector<std::pair<std::int32_t, std::vector<std::pair<std::string, Value>>>>& items,
    const std::vector<std::string>& wanted) {
    std::vector<Value> out;
    out.reserve(items.size());
    for (const auto& [id, pairs] : items)
        out.push_back(Value::structure({Value(id), Value::string_dict_filtered(pairs, wanted)}));
    return out;
}

void Value::write_signature(std::string& out) const {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // An array writes 'a' plus its stored element signature whatever its items are, so an
            // empty array still yields a full signature such as "as". Container alternatives are
            // handled before the kCodes lookup.
            if constexpr (std::is_same_v<T, Array>) {
                out += 'a';
                out += x.element_signature();
            } else if constexpr (std::is_same_v<T, Struct>) {
                out += '(';
                for (const Value& f : x.fields) f.write_signature(out);
                out += ')';
            } else if constexpr (std::is_same_v<T, DictEntry>) {
                out += '{';
                x.key->write_signature(out);
                x.value->write_signature(out);
                out += '}';
            } else {
                out += kCodes[data_.index()];
            }
        },
        data_);
}

std::string Value::signature() const {
    std::string s;
    write_signature(s);
    return s;
}

bool Value::matches_signature(std::string_view type) const {
    switch (kind()) {
        case Kind::Array: {
            const auto& a = std::get<Array>(data_);
            // For arrays, only the element signature text is compared, not the items.
            return type.size() == a.element_signature().size() + 1 && type[0] == 'a' &&
                   type.substr(1) == a.element_signature();
        }
        case Kind::Struct: {
            const auto& s = std::get<Struct>(data_);
            // Each field takes the next complete type from between the parentheses, and all of
            // them must be used up. An (int32, string) struct matches "(is)" but not "(i)" or
            // "(isi)". A struct with no fields never matches.
            if (s.fields.empty() || type.size() < 2 || type.front() != '(' || type.back() != ')') return false;
            std::string_view inner = type.substr(1, type.size() - 2);
            for (const Value& f : s.fields) {
                auto n = parse_complete_type(inner, 0);
                if (!n) return false;
                if (!f.matches_signature(inner.substr(0, *n))) return false;
                inner.remove_prefix(*n);
            }
            return inner.empty();
        }
        case Kind::DictEntry: {
            const auto& e = std::get<DictEntry>(data_);
            if (type.size() < 2 || type.front() != '{' || type.back() != '}') return false;
            std::string_view inner = type.substr(1, type.size() - 2);
            auto n = parse_complete_type(inner, 0);
            if (!n) return false;
            // The first complete type inside the braces is the key, and the whole remainder must
            // match the value: "{sv}" gives key "s" and value "v".
            return e.key->matches_signature(inner.substr(0, *n)) && e.value->matches_signature(inner.substr(*n));
        }
        default: return type.size() == 1 && type[0] == kCodes[data_.index()];
    }
}

std::optional<std::string_view> Value::as_str() const {
    const Value* v = this;
    while (auto* var = v->get_if<Variant>()) v = &*var->content;
    if (auto* s = v->get_if<String>()) return std::string_view(s->text);
    if (auto* s = v->get_if<ObjectPath>()) return std::string_view(s->text);
    if (auto* s = v->get_if<Signature>()) return std::string_view(s->text);
    return std::nullopt;
}

const Array* Value::as_array() const {
    const Value* v = this;
    while (auto* var = v->get_if<Variant>()) v = &*var->content;
    return v->get_if<Array>();
}

const std::vector<Value>* Value::as_struct() const {
    const Value* v = this;
    while (auto* var = v->get_if<Variant>()) v = &*var->content;
    if (auto* s = v->get_if<Struct>()) return &s->fields;
    return nullptr;
}

// ---------------------------------------------------------------------------------
// Marshalling

namespace {

// Writes a 4-aligned uint32 length, the bytes and a trailing NUL that the length does not count:
// "ab" gives 2, 'a', 'b', 0.
Result<void> write_string(WireWriter& w, std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::unexpected(proto("string contains a NUL byte"));
    if (text.size() > 0xFFFF'FFFFull) return std::unexpected(proto("string too long"));
    w.pad(4);
    w.put(static_cast<std::uint32_t>(text.size()));
    w.put_bytes(text);
    w.put_u8(0);
    return {};
}

// Writes a one-byte length with no alignment. Both callers validate the text first, which keeps it
// within 255 bytes, so the cast keeps the length.
void write_signature_bytes(WireWriter& w, std::string_view text) {
    w.put_u8(static_cast<std::uint8_t>(text.size()));
    w.put_bytes(text);
    w.put_u8(0);
}

template <class T>
void write_packed_numbers(WireWriter& w, std::span<const std::uint8_t> data) {
    // When the native order is the wire order, the packed bytes are copied in one block. Otherwise
    // each item is loaded and written through put.
    if (!w.needs_swap()) {
        w.put_bytes(data);
        return;
    }
    for (std::size_t i = 0; i < data.size(); i += sizeof(T)) w.put(load<T>(data.data() + i));
}

void write_packed(WireWriter& w, const Array& a) {
    auto data = a.packed_data();
    switch (a.packed_code()) {
        case 'y': w.put_bytes(data); break;
        // Packed booleans are one byte each but go out as 4-byte words.
        case 'b':
            for (std::uint8_t b : data) w.put(static_cast<std::uint32_t>(b));
            break;
        case 'n':
        // Signed and unsigned codes of one width share a path, because only width and byte order
        // matter here. The default covers x, t and d as 64-bit items.
        case 'q': write_packed_numbers<std::uint16_t>(w, data); break;
        case 'i':
        case 'u': write_packed_numbers<std::uint32_t>(w, data); break;
        default: write_packed_numbers<std::uint64_t>(w, data); break;
    }
}

}  // namespace

Result<void> Value::marshal(WireWriter& w, int depth) const {
    // depth counts container levels from the top-level value, and each container passes depth + 1
    // to its children.
    if (depth > kMaxDepth) return std::unexpected(proto("value nests too deeply"));
    return std::visit(
        [&](const auto& x) -> Result<void> {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::uint8_t>) {
                w.put_u8(x);
            } else if constexpr (std::is_same_v<T, bool>) {
                w.pad(4);
                w.put(static_cast<std::uint32_t>(x ? 1 : 0));
            } else if constexpr (std::is_arithmetic_v<T>) {
                w.pad(sizeof(T));
                w.put(x);
            } else if constexpr (std::is_same_v<T, String>) {
                return write_string(w, x.text);
            } else if constexpr (std::is_same_v<T, ObjectPath>) {
                if (!is_object_path(x.text))
                    return std::unexpected(proto(fmt::format("invalid object path {}", quote_string(x.text))));
                return write_string(w, x.text);
            } else if constexpr (std::is_same_v<T, Signature>) {
                if (auto ok = validate_signature(x.text); !ok) return ok;
                write_signature_bytes(w, x.text);
            } else if constexpr (std::is_same_v<T, Array>) {
                const std::string& sig = x.element_signature();
                auto n = parse_complete_type(sig, 0);
                if (!n) return std::unexpected(n.error());
                // The element signature must be exactly one complete type: "ii" fails, while
                // "(ii)" passes.
                if (*n != sig.size())
                    return std::unexpected(proto(fmt::format(
                        "array element signature {} is not a single complete type", quote_string(sig))));
                // A zero placeholder length is written at a 4-aligned offset, then padding to the
                // element alignment, which the length excludes. From offset 5, "ax" pads to 8,
                // puts the length at 8 to 12, pads to 16 and starts items at 16. The padding is
                // written even for an empty array.
                w.pad(4);
                std::size_t length_at = w.size();
                w.put(std::uint32_t{0});
                w.pad(type_alignment(sig));
                std::size_t start = w.size();
                if (x.is_packed()) {
                    // Matches the check unmarshal makes on a non-empty array, so packed and
                    // unpacked items obey the same depth limit.
                    if (!x.empty() && depth + 1 > kMaxDepth)
                        return std::unexpected(proto("value nests too deeply"));
                    // The wire size is known before writing: 10 booleans make 40 bytes, checked
                    // against the limit before any item is written.
                    std::size_t bytes = x.size() * wire_width(x.packed_code());
                    if (bytes > kMaxArrayBytes) return std::unexpected(proto("array longer than 64 MiB"));
                    w.reserve(start + bytes);
                    write_packed(w, x);
                } else {
                    for (const Value& item : x.values()) {
                        if (!item.matches_signature(sig))
                            return std::unexpected(proto(fmt::format("array item {} does not match element signature {}",
                                                                     item.signature(), sig)));
                        if (auto ok = item.marshal(w, depth + 1); !ok) return ok;
                    }
                }
                std::size_t length = w.size() - start;
                // Checked again after writing because the size of unpacked items is known only
                // once they are written.
                if (length > kMaxArrayBytes) return std::unexpected(proto("array longer than 64 MiB"));
                // The length is patched in only after every item has been written successfully.
                w.patch_u32(length_at, static_cast<std::uint32_t>(length));
            } else if constexpr (std::is_same_v<T, Struct>) {
                if (x.fields.empty()) return std::unexpected(proto("a struct needs at least one field"));
                // Structs and dict entries start on an 8-byte boundary even when their first field
                // needs less.
                w.pad(8);
                for (const Value& f : x.fields)
                    if (auto ok = f.marshal(w, depth + 1); !ok) return ok;
            } else if constexpr (std::is_same_v<T, DictEntry>) {
                // Only the key's kind is checked here. The value may be any type.
                if (!x.key->is_basic()) return std::unexpected(proto("dict entry key must be a basic type"));
                w.pad(8);
                if (auto ok = x.key->marshal(w, depth + 1); !ok) return ok;
                return x.value->marshal(w, depth + 1);
            } else if constexpr (std::is_same_v<T, Variant>) {
                // The content's signature is computed, validated and written inline before the
                // content itself, so a content that nests past the signature limits fails here.
                std::string sig = x.content->signature();
                if (auto ok = validate_signature(sig); !ok) return ok;
                write_signature_bytes(w, sig);
                return x.content->marshal(w, depth + 1);
            }
            return {};
        },
        data_);
}

// ---------------------------------------------------------------------------------
// Unmarshalling

namespace {

Result<std::string> read_string(WireReader& r) {
    auto len = r.read<std::uint32_t>();
    if (!len) return std::unexpected(len.error());
    std::size_t pos = r.position();
    auto data = r.data();
    // Requires room for the text plus its NUL. At position 8 with length 3, the data must be at
    // least 12 bytes, the NUL sits at 11, and the position ends at 12.
    if (*len >= data.size() - pos) return std::unexpected(proto("message truncated"));
    std::string_view text(reinterpret_cast<const char*>(data.data() + pos), *len);
    // Rejects a missing terminator and any NUL inside the text, then rejects text that is not
    // UTF-8.
    if (data[pos + *len] != 0 || text.find('\0') != std::string_view::npos)
        return std::unexpected(proto("string is not NUL-terminated"));
    if (!detail::is_utf8(text)) return std::unexpected(proto("string is not UTF-8"));
    r.set_position(pos + *len + 1);
    return std::string(text);
}

// Works like read_string but with a one-byte length and no alignment. The text must also parse as
// a valid signature before the position moves.
Result<std::string> read_signature(WireReader& r) {
    auto len = r.read<std::uint8_t>();
    if (!len) return std::unexpected(len.error());
    std::size_t pos = r.position();
    auto data = r.data();
    if (*len >= data.size() - pos) return std::unexpected(proto("message truncated"));
    std::string_view text(reinterpret_cast<const char*>(data.data() + pos), *len);
    if (data[pos + *len] != 0) return std::unexpected(proto("signature is not NUL-terminated"));
    if (!detail::is_utf8(text)) return std::unexpected(proto("signature is not ASCII"));
    if (auto ok = validate_signature(text); !ok) return std::unexpected(ok.error());
    r.set_position(pos + *len + 1);
    return std::string(text);
}

template <class T>
void read_packed_numbers(WireReader& r, std::size_t count, std::vector<std::uint8_t>& out) {
    // Reads count items from the reader's current position, which read_packed_array has already
    // aligned to start. Each item is byte-swapped into native order when needs_swap is set.
    const std::uint8_t* p = r.data().data() + r.position();
    out.resize(count * sizeof(T));
    if (count == 0) return;
    if (!r.needs_swap()) {
        std::memcpy(out.data(), p, out.size());
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            T v = std::byteswap(load<T>(p + i * sizeof(T)));
            std::memcpy(out.data() + i * sizeof(T), &v, sizeof(T));
        }
    }
}

// Reads a uint32 at pos in the message's byte order without moving the reader.
std::uint32_t wire_u32(const WireReader& r, std::size_t pos) {
    std::uint32_t v = load<std::uint32_t>(r.data().data() + pos);
    return r.needs_swap() ? std::byteswap(v) : v;
}

template <class T>
Result<Value> as_value(Result<T> v) {
    if (!v) return std::unexpected(v.error());
    return Value(*v);
}

// Items of a fixed-size basic type, read straight into packed storage.
Result<Value> read_packed_array(WireReader& r, char code, std::size_t start, std::size_t length) {
    std::size_t width = wire_width(code);
    std::size_t count = length / width;
    std::vector<std::uint8_t> out;
    if (code == 'b') {
        out.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t v = wire_u32(r, start + i * 4);
            if (v > 1) return std::unexpected(proto(fmt::format("boolean holds {}", v)));
            out[i] = static_cast<std::uint8_t>(v);
        }
    } else if (width == 1) {
        const std::uint8_t* p = r.data().data() + start;
        out.assign(p, p + count);
    } else if (width == 2) {
        read_packed_numbers<std::uint16_t>(r, count, out);
    } else if (width == 4) {
        read_packed_numbers<std::uint32_t>(r, count, out);
    } else {
        read_packed_numbers<std::uint64_t>(r, count, out);
    }
    if (length % width != 0) {
        // A partial last item: it is read (and may run off the data) before the
        // overrun is noticed.
        std::size_t last = start + count * width;
        if (r.data().size() - last < width) return std::unexpected(proto("message truncated"));
        if (code == 'b') {
            std::uint32_t v = wire_u32(r, last);
            if (v > 1) return std::unexpected(proto(fmt::format("boolean holds {}", v)));
        }
        return std::unexpected(proto("array items overrun the array length"));
    }
    r.set_position(start + length);
    return Value(Array::from_packed(code, std::move(out)));
}

}  // namespace

// Reads one value whose type is the complete type at the start of type. Callers pass exactly one
// complete type for containers, since '(' and '{' rely on the closing character being the last
// one. The order of steps is fixed: depth check, known leading code, value count, alignment, then
// the read.
Result<Value> Value::unmarshal(WireReader& r, std::string_view type, int depth) {
    if (depth > kMaxDepth) return std::unexpected(proto("value nests too deeply"));
    if (type.empty() || std::find(std::begin(kCodes), std::end(kCodes), type[0]) == std::end(kCodes))
        return std::unexpected(proto(fmt::format("cannot read type {}", quote_string(type))));
    if (auto ok = r.count_value(); !ok) return std::unexpected(ok.error());
    if (auto ok = r.align(type_alignment(type)); !ok) return std::unexpected(ok.error());
    switch (type[0]) {
        case 'y': return as_value(r.read<std::uint8_t>());
        case 'b': {
            auto v = r.read<std::uint32_t>();
            if (!v) return std::unexpected(v.error());
            if (*v > 1) return std::unexpected(proto(fmt::format("boolean holds {}", *v)));
            return Value(*v == 1);
        }
        case 'n': return as_value(r.read<std::int16_t>());
        case 'q': return as_value(r.read<std::uint16_t>());
        case 'i': return as_value(r.read<std::int32_t>());
        case 'u': return as_value(r.read<std::uint32_t>());
        case 'x': return as_value(r.read<std::int64_t>());
        case 't': return as_value(r.read<std::uint64_t>());
        case 'd': return as_value(r.read<double>());
        case 's': {
            auto s = read_string(r);
            if (!s) return std::unexpected(s.error());
            return Value::str(std::move(*s));
        }
        case 'o': {
            auto s = read_string(r);
            if (!s) return std::unexpected(s.error());
            if (!is_object_path(*s))
                return std::unexpected(proto(fmt::format("invalid object path {}", quote_string(*s))));
            return Value::object_path(std::move(*s));
        }
        case 'g': {
            auto s = read_signature(r);
            if (!s) return std::unexpected(s.error());
            return Value::signature_value(std::move(*s));
        }
        case 'a': {
            auto len = r.read<std::uint32_t>();
            if (!len) return std::unexpected(len.error());
            // The length is checked against the limit before the alignment that follows it. That
            // alignment happens even for an empty array, matching the padding marshal writes.
            if (*len > kMaxArrayBytes) return std::unexpected(proto("array longer than 64 MiB"));
            std::string_view elem = type.substr(1);
            if (auto ok = r.align(type_alignment(elem)); !ok) return std::unexpected(ok.error());
            std::size_t start = r.position();
            // The bounds check is written as a subtraction from the data size, so start + length
            // cannot wrap around.
            if (*len > r.data().size() - start) return std::unexpected(proto("array runs past the message"));
            std::size_t end = start + *len;
            if (*len > 0 && depth + 1 > kMaxDepth) return std::unexpected(proto("value nests too deeply"));
            // Arrays of one fixed-size code take the packed path and never create a Value per
            // item.
            if (elem.size() == 1 && packed_width(elem[0]) != 0) return read_packed_array(r, elem[0], start, *len);
            std::vector<Value> items;
            while (r.position() < end) {
                auto item = unmarshal(r, elem, depth + 1);
                if (!item) return item;
                // Items are read until the position reaches end. An item that ends past end means
                // the items and the length disagree, and the read fails.
                if (r.position() > end) return std::unexpected(proto("array items overrun the array length"));
                items.push_back(std::move(*item));
            }
            return Value(Array(std::string(elem), std::move(items)));
        }
        case '(': {
            // The text between the parentheses is split into complete types, one per field, in
            // order.
            std::string_view inner = type.substr(1, type.size() >= 2 ? type.size() - 2 : 0);
            Struct s;
            while (!inner.empty()) {
                auto n = parse_complete_type(inner, 0);
                if (!n) return std::unexpected(n.error());
                auto field = unmarshal(r, inner.substr(0, *n), depth + 1);
                if (!field) return field;
                s.fields.push_back(std::move(*field));
                inner.remove_prefix(*n);
            }
            return Value(std::move(s));
        }
        case '{': {
            std::string_view inner = type.substr(1, type.size() >= 2 ? type.size() - 2 : 0);
            // The first complete type inside the braces is the key, and everything after it is
            // read as the value.
            auto n = parse_complete_type(inner, 0);
            if (!n) return std::unexpected(n.error());
            auto key = unmarshal(r, inner.substr(0, *n), depth + 1);
            if (!key) return key;
            auto value = unmarshal(r, inner.substr(*n), depth + 1);
            if (!value) return value;
            return Value::dict_entry(std::move(*key), std::move(*value));
        }
        default: {  // 'v'
            // A variant carries its own signature inline, which must be a single complete type:
            // "(ii)" is accepted, and "ii" is rejected.
            auto sig = read_signature(r);
            if (!sig) return std::unexpected(sig.error());
            auto n = parse_complete_type(*sig, 0);
            if (!n) return std::unexpected(n.error());
            if (*n != sig->size()) return std::unexpected(proto("variant signature is not a single complete type"));
            auto content = unmarshal(r, *sig, depth + 1);
            if (!content) return content;
            return Value::variant(std::move(*content));
        }
    }
}

// ---------------------------------------------------------------------------------
// Debug text

std::string debug_text(const Value& value) {
    // Labels each value by kind: a byte 7 prints as "byte 7", an int32 5 as "i 5", a string as its
    // quoted text, and a variant as "<...>" around its content.
    return std::visit(
        [&](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::uint8_t>) {
                return fmt::format("byte {}", x);
            } else if constexpr (std::is_same_v<T, bool>) {
                return x ? "true" : "false";
            } else if constexpr (std::is_same_v<T, double>) {
                return fmt::format("double {}", x);
            } else if constexpr (std::is_arithmetic_v<T>) {
                return fmt::format("{} {}", value.signature(), x);
            } else if constexpr (std::is_same_v<T, String>) {
                return quote_string(x.text);
            } else if constexpr (std::is_same_v<T, ObjectPath>) {
                return "objpath " + quote_string(x.text);
            } else if constexpr (std::is_same_v<T, Signature>) {
                return "signature " + quote_string(x.text);
            } else if constexpr (std::is_same_v<T, Array>) {
                std::string s = "a" + x.element_signature() + " [";
                // Only the first 64 items are rendered. An array of 100 items ends with ", ..."
                // after the 64th.
                for (std::size_t i = 0, n = x.size(); i < n && i < 64; ++i) {
                    if (i) s += ", ";
                    s += debug_text(x.at(i));
                }
                if (x.size() > 64) s += ", ...";
                return s + "]";
            } else if constexpr (std::is_same_v<T, Struct>) {
                std::string s = "(";
                for (std::size_t i = 0; i < x.fields.size(); ++i) {
                    if (i) s += ", ";
                    s += debug_text(x.fields[i]);
                }
                return s + ")";
            } else if constexpr (std::is_same_v<T, DictEntry>) {
                return "{" + debug_text(*x.key) + ": " + debug_text(*x.value) + "}";
            } else {
                return "<" + debug_text(*x.content) + ">";
            }
        },
        value.data());
}

}  // namespace kiv::platform::dbus

/*
 * Serializes script documents and their steps to YAML text. ScriptDocument::to_yaml builds a JSON
 * object from the document's extra fields, an optional on_failure key and a flow array of one-key
 * step entries made by format::step_entry; write_yaml then walks that JSON with YamlWriter, which
 * appends everything to a single string. Each string is written plain, as a literal block or
 * double-quoted, taking the first form whose checks pass. Malformed UTF-8 anywhere raises
 * YamlError, which write_yaml turns into a panic.
 */
#include "kiv/script_protocol/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "kiv/base/number_text.hpp"
#include "kiv/base/panic.hpp"
#include "kiv/json/writer.hpp"

namespace kiv::script_protocol {

namespace {

constexpr std::string_view kYamlFailure = "JSON kivscript document serializes as YAML";

// Raised inside the writer; turned into the fatal error at the top.
struct YamlError {};

// Decodes one UTF-8 code point at s[i]; throws YamlError on malformed text.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length, e.g. 0xE2 >> 4 == 14 means 3 bytes; a stray
    // continuation byte such as 0x80 matches no pattern, so n is 0 and decoding fails.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size() || !json::is_utf8(s.substr(i, n))) throw YamlError{};
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    // Each continuation byte adds six bits, e.g. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return cp;
}

// Characters YAML readers refuse or treat as line breaks: they only appear escaped.
bool needs_escape(std::uint32_t cp) {
    // Tab and line feed fall in the first range too, so callers that allow them must test for them
    // first.
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF ||
           cp == 0xFFFE || cp == 0xFFFF;
}

bool is_space_like(std::uint32_t cp) {
    return cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

bool ascii_letter(std::uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool reserved_word(std::string_view s) {
    // The longest reserved word, "false", has five letters, so longer text skips the lowercase
    // copy.
    if (s.size() > 5) return false;
    std::string lower(s);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view w : {"null", "true", "false", "yes", "no", "on", "off", "y", "n"})
        if (lower == w) return true;
    return false;
}

// A plain scalar only when every YAML reader (1.1 and 1.2 alike) reads it back as this
// very string: it starts with a letter, '_', '/' or a non-ASCII character, holds only
// letters, digits, " _./-" and non-ASCII characters, has no space at either end and is
// no null or boolean word.
bool plain_ok(std::string_view s) {
    // Only ASCII spaces need this end check, since non-ASCII space-like characters are refused
    // anywhere below; "Yes" or "OFF" are refused because the comparison ignores case.
    if (s.empty() || s.front() == ' ' || s.back() == ' ' || reserved_word(s)) return false;
    std::size_t i = 0;
    bool first = true;
    while (i < s.size()) {
        std::uint32_t cp = next_code_point(s, i);
        bool ok;
        // Non-ASCII code points are accepted even as the first character, unless they need an
        // escape or look like a space.
        if (cp >= 0x80) ok = !needs_escape(cp) && !is_space_like(cp);
        else if (first) ok = ascii_letter(cp) || cp == '_' || cp == '/';
        else ok = ascii_letter(cp) || (cp >= '0' && cp <= '9') || cp == ' ' || cp == '_' || cp == '.' || cp == '/' || cp == '-';
        if (!ok) return false;
        first = false;
    }
    return true;
}

// A literal block keeps the text as it is: it must hold a line break, nothing that
// needs an escape besides line feeds, and its first line must not start with a space
// (which would change the block's detected indentation).
bool literal_ok(std::string_view s) {
    if (s.find('\n') == std::string_view::npos) return false;
    // Leading line feeds are skipped to find the first real line; text made only of line feeds is
    // refused.
    std::size_t first = s.find_first_not_of('\n');
    if (first == std::string_view::npos || s[first] == ' ') return false;
    std::size_t i = 0;
    while (i < s.size()) {
        std::uint32_t cp = next_code_point(s, i);
        // Tabs are allowed here although needs_escape counts them, because a literal block keeps
        // them as they are.
        if (cp != '\n' && cp != '\t' && needs_escape(cp)) return false;
    }
    return true;
}

void write_double_quoted(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        // The start offset lets code points that need no escape be copied as their original bytes.
        std::size_t start = i;
        std::uint32_t cp = next_code_point(s, i);
        switch (cp) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case 0: out += "\\0"; continue;
        case 0x07: out += "\\a"; continue;
        case 0x08: out += "\\b"; continue;
        case 0x09: out += "\\t"; continue;
        case 0x0A: out += "\\n"; continue;
        case 0x0B: out += "\\v"; continue;
        case 0x0C: out += "\\f"; continue;
        case 0x0D: out += "\\r"; continue;
        case 0x1B: out += "\\e"; continue;
        default: break;
        }
        if (needs_escape(cp)) {
            if (cp <= 0xFF) {
                out += "\\x";
                out.push_back(hex[cp >> 4]);
                out.push_back(hex[cp & 15]);
            } else {
                out += "\\u";
                for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(cp >> shift) & 15]);
            }
            continue;
        }
        out.append(s.substr(start, i - start));
    }
    out.push_back('"');
}

std::string float_text(double d) {
    // NaN and infinities take the YAML spellings, since to_chars would give text a reader would
    // not take as a float.
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
    char buf[64];
    // to_chars without a format gives the shortest text that reads back as the same double; the
    // result code is not checked.
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
    (void)ec;
    std::string s(buf, p);
    auto e = s.find('e');
    std::string mantissa = s.substr(0, e);
    // A mantissa without a point gets ".0" so the value reads back as a float, e.g. 3 becomes
    // "3.0" and "1e+20" becomes "1.0e+20".
    if (mantissa.find('.') == std::string::npos) mantissa += ".0";
    return e == std::string::npos ? mantissa : mantissa + s.substr(e);
}

std::string spaces(std::size_t n) { return std::string(n, ' '); }

// Empty arrays and objects count as scalars and are written inline as [] or {}.
bool is_collection(const nlohmann::json& v) { return (v.is_array() || v.is_object()) && !v.empty(); }

class YamlWriter {
public:
    std::string out;

    void key(std::string_view k) {
        // Keys are written plain or double-quoted only, never as literal blocks.
        if (plain_ok(k)) out += k;
        else write_double_quoted(out, k);
        out.push_back(':');
    }

    // A scalar (or empty collection) after "key:" or "-", starting with its space.
    // `indent` is the column of the key or dash that holds it.
    void scalar(const nlohmann::json& v, std::size_t indent) {
        using T = nlohmann::json::value_t;
        // This space follows the "key:" or "-" already written; write_yaml removes it for a lone
        // top-level scalar.
        out.push_back(' ');
        switch (v.type()) {
        case T::null:
        case T::discarded:
        // Discarded and binary values have no YAML form here and are written as null.
        case T::binary: out += "null"; break;
        case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case T::number_unsigned: out += base::format_int(v.get<std::uint64_t>()); break;
        case T::number_integer: out += base::format_int(v.get<std::int64_t>()); break;
        case T::number_float: out += float_text(v.get<double>()); break;
        case T::array: out += "[]"; break;
        case T::object: out += "{}"; break;
        case T::string: {
            const auto& s = v.get_ref<const std::string&>();
            // A literal block's lines sit two columns past the key or dash that holds it.
            if (plain_ok(s)) out += s;
            else if (literal_ok(s)) literal(s, indent + 2);
            else write_double_quoted(out, s);
            break;
        }
        }
        out.push_back('\n');
    }

    void literal(std::string_view s, std::size_t indent) {
        // The count of trailing line feeds picks the chomping mark: none gives "|-", one gives
        // "|", more give "|+".
        std::size_t trailing = 0;
        while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
        out += trailing == 0 ? "|-" : trailing == 1 ? "|" : "|+";
        // The final line feed is dropped and restored by the block's line end; e.g. "a\nb\n\n" is
        // written as "|+" with lines "a", "b" and an empty one.
        if (trailing > 0) s.remove_suffix(1);
        std::size_t start = 0;
        for (;;) {
            std::size_t end = s.find('\n', start);
            std::string_view line = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
            out.push_back('\n');
            // Empty lines get no indentation, so the block holds no trailing spaces.
            if (!line.empty()) {
                out += spaces(indent);
                out += line;
            }
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }

    // Members of a non-empty object; with `inline_first` the first key continues the
    // current line (after "- ").
    void mapping(const nlohmann::json& obj, std::size_t indent, bool inline_first) {
        bool first = true;
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            // With inline_first, the first key follows the "- " on the current line and only later
            // keys get the indentation.
            if (!(first && inline_first)) out += spaces(indent);
            first = false;
            key(it.key());
            // The value gets the key's column, which places nested mappings and literal blocks
            // relative to it.
            value_after(it.value(), indent);
        }
    }

    // Items of a non-empty array, each "- " at `indent`.
    void sequence(const nlohmann::json& arr, std::size_t indent, bool inline_first) {
        bool first = true;
        for (const auto& item : arr) {
            if (!(first && inline_first)) out += spaces(indent);
            first = false;
            out.push_back('-');
            // A non-empty nested collection starts on the dash's line with its members two columns
            // in, e.g. "- a: 1" then "  b: 2".
            if (item.is_object() && !item.empty()) {
                out.push_back(' ');
                mapping(item, indent + 2, true);
            } else if (item.is_array() && !item.empty()) {
                out.push_back(' ');
                sequence(item, indent + 2, true);
            } else {
                // The scalar gets the dash's column, so a literal block under a dash is indented
                // two past it.
                scalar(item, indent);
            }
        }
    }

    // The value of a key written at `indent`.
    void value_after(const nlohmann::json& v, std::size_t indent) {
        if (!is_collection(v)) {
            scalar(v, indent);
        } else if (v.is_array()) {
            out.push_back('\n');
            // E.g. "flow:" is followed by "- ..." lines at the key's own column.
            sequence(v, indent, false);  // sequences under a key are not indented
        } else {
            out.push_back('\n');
            mapping(v, indent + 2, false);
        }
    }
};

}  // namespace

nlohmann::json ScriptStep::to_object() const {
    // Extra fields are copied first, so the step's own fields replace any extra key of the same
    // name.
    nlohmann::json object = extra.is_object() ? extra : nlohmann::json::object();
    // For a NavBack step any "native" field from extra is dropped; the step's own output may still
    // set it below.
    if (step.get<steps::NavBack>()) object.erase("native");
    nlohmann::json own;
    try {
        own = step.to_json();
    } catch (const std::exception&) {
        kiv::panic("kivscript step serializes as JSON");
    }
    if (!own.is_object()) kiv::panic("internal error: entered unreachable code: internally tagged step is an object");
    // Every field of the step's JSON is copied over the extra fields.
    for (auto it = own.begin(); it != own.end(); ++it) object[it.key()] = it.value();
    return object;
}

std::string ScriptDocument::to_yaml() const {
    nlohmann::json document = extra.is_object() ? extra : nlohmann::json::object();
    // An on_failure field in extra is always discarded; the key appears only as "stop", and only
    // when stop_on_failure is set.
    document.erase("on_failure");
    if (stop_on_failure) document["on_failure"] = "stop";
    auto flow = nlohmann::json::array();
    for (const auto& s : steps) flow.push_back(format::step_entry(s));
    // Any "flow" field from extra is replaced by the steps.
    document["flow"] = std::move(flow);
    return format::write_yaml(document);
}

namespace format {

nlohmann::json step_entry(const ScriptStep& script_step) {
    nlohmann::json object = script_step.to_object();
    if (!object.is_object()) kiv::panic("internal error: entered unreachable code: script step is an object");
    // The op field is removed because the op name becomes the entry's single key.
    object.erase("op");
    for (auto it = object.begin(); it != object.end();) {
        // Null fields are dropped unless extra holds the same key, which keeps an explicit null
        // from extra.
        bool kept_by_extra = script_step.extra.is_object() && script_step.extra.contains(it.key());
        if (it.value().is_null() && !kept_by_extra) it = object.erase(it);
        else ++it;
    }
    std::string op(script_step.step.op());
    nlohmann::json entry = nlohmann::json::object();
    // A step with no fields left is written as its op name with a null value.
    entry[op] = object.empty() ? nlohmann::json(nullptr) : std::move(object);
    return entry;
}

std::string write_document(std::span<const Step> steps) {
    ScriptDocument document;
    // Each step gets an empty extra object, so only its own fields are written.
    for (const auto& s : steps) document.steps.push_back(ScriptStep{s, nlohmann::json::object()});
    return document.to_yaml();
}

std::string write_yaml(const nlohmann::json& value) {
    YamlWriter w;
    try {
        // Only non-empty collections are written as block mappings or sequences; everything else
        // goes on one line.
        if (value.is_object() && !value.empty()) {
            w.mapping(value, 0, false);
        } else if (value.is_array() && !value.empty()) {
            w.sequence(value, 0, false);
        } else {
            w.scalar(value, 0);
            // Removing the leading space leaves just the scalar, e.g. "null\n" for a null value.
            w.out.erase(0, 1);  // no key or dash before a lone scalar
        }
    } catch (const YamlError&) {
        // Malformed UTF-8 found in any key or string ends the program here instead of producing
        // partial output.
        kiv::panic(std::string(kYamlFailure));
    }
    return std::move(w.out);
}

}  // namespace format

}  // namespace kiv::script_protocol

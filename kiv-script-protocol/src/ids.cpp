/*
 * Checks element IDs against declared families and lists the element IDs a step names.
 * `split_element_id` cuts an ID at its first single colon into a family and a key.
 * `parse_element_key` then finds the family among the declarations and checks that the ID's static
 * or keyed shape matches it. For keyed IDs, `check_key` requires one canonical spelling:
 * unreserved ASCII bytes, plus uppercase percent escapes for every other byte, which must decode
 * to UTF-8. `step_element_ids` reads the ID-bearing members from a step's JSON form.
 */
#include "kiv/script_protocol/ids.hpp"

#include "kiv/base/panic.hpp"
#include "kiv/json/writer.hpp"

namespace kiv::script_protocol::ids {

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

int upper_hex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr std::string_view kNoncanonical = "noncanonical element key; use percent-encoded UTF-8";

std::expected<void, std::string> check_key(std::string_view key) {
    std::string decoded;
    std::size_t i = 0;
    while (i < key.size()) {
        unsigned char c = static_cast<unsigned char>(key[i]);
        if (unreserved(c)) {
            decoded.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (c != '%') return std::unexpected(std::string(kNoncanonical));
        // A '%' needs two characters after it, so a key ending in "%4" or "%" is rejected here
        // rather than read past its end.
        if (key.size() - i - 1 < 2) return std::unexpected(std::string(kNoncanonical));
        int hi = upper_hex(static_cast<unsigned char>(key[i + 1]));
        int lo = upper_hex(static_cast<unsigned char>(key[i + 2]));
        // Lowercase hex is refused, so "%c3" fails while "%C3" passes; this keeps one spelling per
        // key.
        if (hi < 0 || lo < 0) return std::unexpected(std::string("element key escapes require uppercase hexadecimal"));
        unsigned char byte = static_cast<unsigned char>(hi * 16 + lo);
        // Escaping a byte that could appear literally, such as "%41" for 'A', is rejected for the
        // same reason.
        if (unreserved(byte)) return std::unexpected(std::string("unnecessary element key escape"));
        decoded.push_back(static_cast<char>(byte));
        i += 3;
    }
    // The check runs on the decoded bytes, so "%C3%A9" is judged as the two-byte sequence it
    // encodes. An empty key leaves nothing to decode.
    if (!json::is_utf8(decoded)) return std::unexpected(std::string("element key is not UTF-8"));
    return {};
}

}  // namespace

// A doubled colon is skipped as part of the family. For example, "a::b:c" gives family "a::b", key
// "c", keyed. An ID with no single colon is returned whole as an unkeyed family.
SplitId split_element_id(std::string_view id) {
    std::size_t i = 0;
    while (i < id.size()) {
        if (id[i] == ':') {
            if (i + 1 < id.size() && id[i + 1] == ':') {
                i += 2;
                continue;
            }
            return SplitId{id.substr(0, i), id.substr(i + 1), true};
        }
        ++i;
    }
    return SplitId{id, {}, false};
}

std::expected<const Declaration*, std::string> parse_element_key(std::span<const Declaration> declarations,
                                                                  std::string_view id) {
    SplitId split = split_element_id(id);
    const Declaration* found = nullptr;
    for (const auto& d : declarations) {
        // The first declaration whose family matches is used; later duplicates are never
        // consulted.
        if (d.family == split.family) {
            found = &d;
            break;
        }
    }
    if (!found) return std::unexpected("undeclared element ID " + std::string(split.family));
    // This rejects both a key on a static family and a missing key on a keyed family.
    if (found->keyed != split.keyed) return std::unexpected("element ID " + std::string(id) + " has wrong static/keyed shape");
    if (split.keyed) {
        if (auto ok = check_key(split.key); !ok) return std::unexpected(ok.error());
    }
    return found;
}

std::vector<std::string> step_element_ids(const Step& step) {
    nlohmann::json object = step.to_json();
    if (!object.is_object()) kiv::panic("serializable step");
    std::vector<std::string> ids;
    // Members that are absent or not strings are skipped, so a step may contribute zero to four
    // IDs.
    for (const char* member : {"id", "relative_to", "item_id"}) {
        auto it = object.find(member);
        if (it != object.end() && it->is_string()) ids.push_back(it->get<std::string>());
    }
    // The toolbar item is taken from the typed record, not from the JSON members above.
    if (const auto* toolbar = step.get<steps::Toolbar>()) ids.push_back(toolbar->item);
    return ids;
}

}  // namespace kiv::script_protocol::ids

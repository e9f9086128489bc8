/*
 * Collects declared element IDs into one registry sorted by ID, and builds and splits keyed IDs.
 * Repeat declarations that agree on kind, package and version are merged, and the first one that
 * disagrees fails the build. `keyed` appends a percent-encoded key after a colon, and `base` cuts
 * an ID back at its first single colon.
 */
#include "kiv/core/element_id.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "kiv/base/number_text.hpp"

namespace kiv::core {

std::string_view to_string(ElementIdKind kind) noexcept {
    return kind == ElementIdKind::Keyed ? "keyed" : "static";
}

namespace element_id {
namespace {

// Conflict text such as "keyed in <package> <version> at file.cpp:12", showing only the first
// sorted site.
std::string describe(const ElementIdEntry& e) {
    std::string out = std::string(to_string(e.kind)) + " in " + e.package + " " + e.version;
    if (!e.sites.empty()) out += " at " + e.sites.front();
    return out;
}

}  // namespace

ElementIdRegistry build_registry(const std::vector<DeclaredId>& entries) {
    std::map<std::string, ElementIdEntry, std::less<>> map;
    for (const DeclaredId& d : entries) {
        ElementIdEntry e{std::string(d.id), std::string(d.package), std::string(d.version), {}, d.kind};
        if (!d.site_file.empty()) e.sites.push_back(std::string(d.site_file) + ":" + base::format_int(d.site_line));
        auto it = map.find(d.id);
        if (it == map.end()) {
            map.emplace(e.id, std::move(e));
            continue;
        }
        ElementIdEntry& stored = it->second;
        // An agreeing repeat only adds its site, and the sorted, deduplicated list keeps one entry
        // per distinct site.
        if (stored.kind == e.kind && stored.package == e.package && stored.version == e.version) {
            stored.sites.insert(stored.sites.end(), e.sites.begin(), e.sites.end());
            std::sort(stored.sites.begin(), stored.sites.end());
            stored.sites.erase(std::unique(stored.sites.begin(), stored.sites.end()), stored.sites.end());
            continue;
        }
        // The message string is returned as the ElementIdRegistry in place of any entries.
        return "conflicting element ID declaration: " + e.id + " (" + describe(stored) + "; " + describe(e) + ")";
    }
    std::vector<ElementIdEntry> out;
    out.reserve(map.size());
    for (auto& [id, e] : map) out.push_back(std::move(e));
    return out;
}

const ElementIdRegistry& declarations() {
    // Built once; concurrent first callers wait for it. Leaked on purpose so that
    // detached threads may read it during process exit.
    static const ElementIdRegistry* registry = new ElementIdRegistry(build_registry(Registry<DeclaredId>::entries()));
    return *registry;
}

std::string_view base(std::string_view id) noexcept {
    for (std::size_t i = 0; i < id.size(); ++i) {
        // A doubled colon belongs to the base and is skipped as a pair, so "a::b:k" gives "a::b"
        // and "a::b" comes back whole.
        if (id[i] != ':') continue;
        if (i + 1 < id.size() && id[i + 1] == ':') {
            ++i;
            continue;
        }
        return id.substr(0, i);
    }
    return id;
}

std::string keyed(std::string_view base_id, std::string_view key) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out(base_id);
    out += ':';
    // Bytes outside A–Z, a–z, 0–9 and -._~ become %XX in uppercase hex, so key "a:b" is written
    // "a%3Ab".
    for (unsigned char c : key) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

}  // namespace element_id
}  // namespace kiv::core

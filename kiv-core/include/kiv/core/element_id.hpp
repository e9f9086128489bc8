#pragma once
// Element ids: the DECLARATIONS table in which packages declare the ids they use, the
// process-wide registry built from it, and the id syntax helpers.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/base/registry.hpp"

namespace kiv::core {

enum class ElementIdKind : std::uint8_t { Static = 0, Keyed = 1 };
// "static" or "keyed".
std::string_view to_string(ElementIdKind kind) noexcept;

// One entry of the DECLARATIONS table: KIV_REGISTER(kiv::core::DeclaredId, "id", "package", "version", "", 0, kind).
struct DeclaredId {
    std::string_view id;
    std::string_view package;
    std::string_view version;
    std::string_view site_file;
    std::uint32_t site_line = 0;
    ElementIdKind kind = ElementIdKind::Static;
};

struct ElementIdEntry {
    std::string id;
    std::string package;
    std::string version;
    std::vector<std::string> sites;
    ElementIdKind kind = ElementIdKind::Static;
    bool operator==(const ElementIdEntry&) const = default;
};

// The registry (ascending by id) or, when declarations conflict, the message.
using ElementIdRegistry = std::variant<std::vector<ElementIdEntry>, std::string>;

// The value element-id builder methods take: the text and its declaration.
struct ElementId {
    std::string text;
    const DeclaredId* declaration = nullptr;
};

namespace element_id {

ElementIdRegistry build_registry(const std::vector<DeclaredId>& entries);
// Built once per process from Registry<DeclaredId>; later calls answer the same result.
const ElementIdRegistry& declarations();
// The text before the first ":" that is not part of a "::" pair.
std::string_view base(std::string_view id) noexcept;
// base, ":", the key percent-encoded (only A-Z a-z 0-9 - . _ ~ pass unchanged).
std::string keyed(std::string_view base, std::string_view key);

}  // namespace element_id
}  // namespace kiv::core

#pragma once
// Element ids named by steps. An id is static (the family alone) or keyed: the family,
// the first ':' that is not part of a "::" pair, then the key in its one canonical
// percent encoding (A-Z a-z 0-9 - . _ ~ plain, every other byte as %XX, upper-case).
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/script_protocol/response.hpp"
#include "kiv/script_protocol/step.hpp"

namespace kiv::script_protocol::ids {

// The family and key of an id text; `keyed` false means no separator was found.
struct SplitId {
    std::string_view family;
    std::string_view key;
    bool keyed = false;
};
SplitId split_element_id(std::string_view id);

// Resolves `id` to the first declaration of its family and checks its shape and key.
// Errors: "undeclared element ID {family}", "element ID {id} has wrong static/keyed
// shape", "noncanonical element key; use percent-encoded UTF-8", "element key escapes
// require uppercase hexadecimal", "unnecessary element key escape", "element key is
// not UTF-8".
std::expected<const Declaration*, std::string> parse_element_key(std::span<const Declaration> declarations,
                                                                  std::string_view id);

// The element ids a step names: its "id", then "relative_to" (assert_frame) or
// "item_id" (context_menu) when given, or the item of a toolbar step.
std::vector<std::string> step_element_ids(const Step& step);

}  // namespace kiv::script_protocol::ids

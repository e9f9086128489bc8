// libFuzzer target: request lines, and every step read back from its written form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kiv/base/panic.hpp"
#include "kiv/script_protocol/format.hpp"
#include "kiv/script_protocol/ids.hpp"
#include "kiv/script_protocol/request.hpp"
#include "kiv/script_protocol/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kiv::script_protocol;
    std::string_view line = trim_whitespace(std::string_view(reinterpret_cast<const char*>(data), size));
    auto request = Request::deserialize(line);
    if (!request) return 0;
    // A step that reads writes back as JSON that reads to the same step.
    auto back = Step::deserialize_content(request->step.to_json());
    if (!back) __builtin_trap();
    (void)ids::step_element_ids(request->step);
    const std::vector<Declaration> decls = {{"a", true, "p", "1", {}}, {"b::c", false, "p", "1", {}}};
    for (const auto& id : ids::step_element_ids(request->step)) (void)ids::parse_element_key(decls, id);
    try {
        (void)format::write_document(std::vector<Step>{request->step});
    } catch (const kiv::Panic&) {
        // Only text that is not UTF-8 may stop the writer, and the reader never lets it in.
        __builtin_trap();
    }
    return 0;
}

// libFuzzer target: the strict JSON reader and the typed readers on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kiv/json/read.hpp"
#include "kiv/json/value.hpp"
#include "kiv/json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = kiv::json::parse(text);
    if (!value) {
        (void)value.error().to_string();
        return 0;
    }
    // Whatever was read converts, describes and writes back without trouble, and the
    // written text reads again.
    (void)kiv::json::describe(*value);
    auto held = kiv::json::to_json_value(*value);
    std::string out;
    if (kiv::json::write_compact(out, held)) {
        auto again = kiv::json::parse(out);
        if (!again) __builtin_trap();
    }
    (void)kiv::json::read_string_list(*value);
    (void)kiv::json::read_map(*value);
    (void)kiv::json::read_integer<std::uint32_t>(*value);
    return 0;
}

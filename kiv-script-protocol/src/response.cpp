/*
 * Serializes script responses to single-line JSON by appending text directly, with members in a
 * fixed order. Every writer that copies free text through `json::write_string` reports failure, by
 * returning false or nullopt, when that text cannot be written. `to_line` then sends
 * `kFallbackResponse` in place of a partly built line. Declarations and the ID catalog are built
 * as `nlohmann::json` objects instead.
 */
#include "kiv/script_protocol/response.hpp"

#include "kiv/base/number_text.hpp"
#include "kiv/json/writer.hpp"

namespace kiv::script_protocol {

std::string_view to_string(EvidenceClass value) {
    switch (value) {
    case EvidenceClass::Assertion: return "assertion";
    case EvidenceClass::Observed: return "observed";
    case EvidenceClass::Negative: return "negative";
    // Every value other than the three named ones, Interaction included, is written as
    // "interaction".
    default: return "interaction";
    }
}

// On failure the list is left half-written in out; the caller drops the whole string.
bool IdEvidence::write_list(std::string& out, const std::vector<IdEvidence>& list) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : list) {
        if (!first) out.push_back(',');
        first = false;
        out += "{\"family\":";
        if (!json::write_string(out, e.family)) return false;
        out += ",\"class\":";
        json::write_string(out, to_string(e.evidence_class));
        out.push_back('}');
    }
    out.push_back(']');
    return true;
}

bool MemorySample::write(std::string& out) const {
    out += "{\"bytes\":";
    // An absent byte count is written as JSON null rather than omitting the member.
    out += bytes ? base::format_int(*bytes) : "null";
    out += ",\"metric\":";
    if (!json::write_string(out, metric)) return false;
    out.push_back('}');
    return true;
}

nlohmann::json Declaration::to_json() const {
    return nlohmann::json{
        {"family", family}, {"keyed", keyed}, {"locations", locations}, {"package", package}, {"version", version}};
}

nlohmann::json IdCatalog::to_json() const {
    auto list = nlohmann::json::array();
    for (const auto& d : declarations) list.push_back(d.to_json());
    return nlohmann::json{{"declarations", std::move(list)}, {"schema_version", schema_version}};
}

std::optional<std::string> Response::write() const {
    std::string out = "{";
    // Anything beyond the opening brace means a member was already written, so a comma is needed
    // first.
    auto name = [&](std::string_view n) {
        if (out.size() > 1) out.push_back(',');
        out.push_back('"');
        out += n;
        out += "\":";
    };
    auto boolean = [&](bool b) { out += b ? "true" : "false"; };
    // "ok", "retryable" and "screenshot_unsupported" are always present. The other members appear
    // only when set, and "main_thread_stalled" only when true.
    if (!id_evidence.empty()) {
        name("id_evidence");
        if (!IdEvidence::write_list(out, id_evidence)) return std::nullopt;
    }
    name("ok");
    boolean(ok);
    if (error) {
        name("error");
        if (!json::write_string(out, *error)) return std::nullopt;
    }
    name("retryable");
    boolean(retryable);
    if (png_base64) {
        name("png_base64");
        if (!json::write_string(out, *png_base64)) return std::nullopt;
    }
    name("screenshot_unsupported");
    boolean(screenshot_unsupported);
    if (capture_revision) {
        name("capture_revision");
        out += base::format_int(*capture_revision);
    }
    if (fast_animations) {
        name("fast_animations");
        boolean(*fast_animations);
    }
    if (data) {
        name("data");
        if (!json::write_compact(out, *data)) return std::nullopt;
    }
    if (memory_sample) {
        name("memory_sample");
        if (!memory_sample->write(out)) return std::nullopt;
    }
    if (main_thread_stalled) {
        name("main_thread_stalled");
        boolean(true);
    }
    out.push_back('}');
    return out;
}

// Writing fails only when a member's content cannot be encoded; the result is then the fixed
// fallback line, never an empty string.
std::string Response::to_line() const {
    if (auto text = write()) return std::move(*text);
    return std::string(kFallbackResponse);
}

}  // namespace kiv::script_protocol

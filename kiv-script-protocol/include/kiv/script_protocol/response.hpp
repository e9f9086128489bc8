#pragma once
// Replies of the automation connection and the records inside them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kiv::script_protocol {

// What kind of evidence a step gave for an element-id family.
enum class EvidenceClass : std::uint8_t { Interaction, Assertion, Observed, Negative };
// "interaction", "assertion", "observed", "negative".
std::string_view to_string(EvidenceClass value);

struct IdEvidence {
    std::string family;
    EvidenceClass evidence_class = EvidenceClass::Interaction;  // written as "class"

    // Appends the JSON array of `list`: objects with "family" then "class".
    // False when a text is not UTF-8.
    static bool write_list(std::string& out, const std::vector<IdEvidence>& list);
    bool operator==(const IdEvidence&) const = default;
};

struct MemorySample {
    std::optional<std::uint64_t> bytes;  // none when it could not be measured
    std::string metric;                  // "resident_set" for every sample this program makes

    // Appends {"bytes":...,"metric":...}. False when the metric is not UTF-8.
    bool write(std::string& out) const;
    bool operator==(const MemorySample&) const = default;
};

// One declared element id as the automation sees it.
struct Declaration {
    std::string family;
    bool keyed = false;
    std::string package;
    std::string version;
    std::vector<std::string> locations;

    nlohmann::json to_json() const;
    bool operator==(const Declaration&) const = default;
};

// The reply data of the id_catalog step.
struct IdCatalog {
    std::uint32_t schema_version = 1;
    std::vector<Declaration> declarations;

    // {"declarations":[...],"schema_version":1}
    nlohmann::json to_json() const;
};

// The fallback line sent when a reply cannot be written.
inline constexpr std::string_view kFallbackResponse = R"({"ok":false})";

struct Response {
    std::vector<IdEvidence> id_evidence;
    bool ok = false;
    std::optional<std::string> error;
    bool retryable = false;
    std::optional<std::string> png_base64;
    bool screenshot_unsupported = false;
    std::optional<std::uint32_t> capture_revision;
    std::optional<bool> fast_animations;
    std::optional<nlohmann::json> data;
    std::optional<MemorySample> memory_sample;
    bool main_thread_stalled = false;
    bool retry_soon = false;  // for the request handling only; never written

    // Compact JSON, members in declaration order, optional ones only when present
    // (main_thread_stalled only when true). None when a text is not UTF-8.
    std::optional<std::string> write() const;
    // write(), or kFallbackResponse when the reply cannot be written.
    std::string to_line() const;
};

}  // namespace kiv::script_protocol

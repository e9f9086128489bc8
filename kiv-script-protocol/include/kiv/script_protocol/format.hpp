#pragma once
// Kivscript documents: an automation script as YAML text. The top level is a mapping
// whose "flow" member lists the steps in order, each a one-key mapping from its op
// name to its fields (null members dropped), or to null when nothing remains:
//
//   flow:
//   - tap:
//       id: save
//       if_present: false
//       modifiers: []
//   - undo: null
//
// Layout: two-space indentation, a sequence under a mapping key not indented, no
// document markers, [] and {} for empty collections, keys in ascending byte order,
// floats always with a fraction part, strings plain when a YAML reader reads them back
// as the same string, as a literal block when they hold line breaks, else
// double-quoted with escapes.
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "kiv/script_protocol/step.hpp"

namespace kiv::script_protocol {

struct ScriptStep {
    Step step;
    nlohmann::json extra = nlohmann::json::object();  // further members of the entry

    // The extra members merged with the step's JSON form (the step's members win).
    nlohmann::json to_object() const;
};

struct ScriptDocument {
    std::vector<ScriptStep> steps;
    nlohmann::json extra = nlohmann::json::object();  // further top-level members
    bool stop_on_failure = false;                     // writes "on_failure: stop"

    std::string to_yaml() const;
};

namespace format {

// The document of `steps` (no extra members, stop_on_failure false).
std::string write_document(std::span<const Step> steps);
// The entry of one step in the "flow" sequence.
nlohmann::json step_entry(const ScriptStep& step);
// YAML block text of a JSON value in the layout above; a top-level object is written
// as the document's mapping. Text that is not UTF-8 is a fatal error.
std::string write_yaml(const nlohmann::json& value);

}  // namespace format

}  // namespace kiv::script_protocol

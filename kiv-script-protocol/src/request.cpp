/*
 * Decodes one request line into a token and a step. The line may be an object with "token" and
 * "step" members in any order, or an array of exactly those two in that order. Both forms read
 * straight from a streaming `json::Reader`, and the step is decoded in place by
 * `Step::deserialize_json`. Each error carries a reader position, and `finish` rejects anything
 * after the request.
 */
#include "kiv/script_protocol/request.hpp"

#include "kiv/json/read.hpp"

namespace kiv::script_protocol {

namespace {

constexpr std::string_view kRequestExpected = "struct Request";
constexpr std::string_view kRequestLength = "struct Request with 2 elements";

// The token is first read as a whole value, so a malformed value is reported as a syntax error
// before any type mismatch.
json::Result<std::string> read_token(json::Reader& reader) {
    auto v = reader.read_value();
    if (!v) return std::unexpected(v.error());
    auto token = json::read_string(*v);
    if (!token) return std::unexpected(token.error().at(reader.position()));
    return token;
}

json::Result<Request> read_object(json::Reader& reader) {
    if (auto r = reader.begin_object(); !r) return std::unexpected(r.error());
    std::optional<std::string> token;
    std::optional<Step> step;
    for (;;) {
        auto key = reader.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        if (**key == "token") {
            // A repeated member is an error even when both copies are valid, so a later value
            // never silently replaces an earlier one.
            if (token) return std::unexpected(json::duplicate_field("token").at(reader.position()));
            auto t = read_token(reader);
            if (!t) return std::unexpected(t.error());
            token = std::move(*t);
        } else if (**key == "step") {
            if (step) return std::unexpected(json::duplicate_field("step").at(reader.position()));
            auto s = Step::deserialize_json(reader);
            if (!s) return std::unexpected(s.error());
            step = std::move(*s);
        } else {
            // Unknown members are skipped, but must still be well-formed JSON.
            auto skipped = reader.read_value();
            if (!skipped) return std::unexpected(skipped.error());
        }
    }
    // Required members are checked only after the closing brace, so their order in the object does
    // not matter.
    if (!token) return std::unexpected(json::missing_field("token").at(reader.position()));
    if (!step) return std::unexpected(json::missing_field("step").at(reader.position()));
    return Request{std::move(*token), std::move(*step)};
}

json::Result<Request> read_array(json::Reader& reader) {
    if (auto r = reader.begin_array(); !r) return std::unexpected(r.error());
    auto more = reader.next_element();
    if (!more) return std::unexpected(more.error());
    // The count passed is how many elements were present, for example 0 for "[]" and 1 for
    // "[\"t\"]".
    if (!*more) return std::unexpected(json::invalid_length(0, kRequestLength).at(reader.position()));
    auto token = read_token(reader);
    if (!token) return std::unexpected(token.error());
    more = reader.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(json::invalid_length(1, kRequestLength).at(reader.position()));
    auto step = Step::deserialize_json(reader);
    if (!step) return std::unexpected(step.error());
    // Exactly two elements: a third one is reported by the JSON reader's own terms.
    auto c = reader.peek();
    // Nothing left after the step means the input ended inside the array.
    if (!c) return std::unexpected(reader.error("EOF while parsing a list"));
    if (*c == ',') {
        auto after = reader.next_element();
        if (!after) return std::unexpected(after.error());
        reader.peek();
        return std::unexpected(reader.error("trailing characters"));
    }
    // No comma was seen, so this call is left to consume the closing bracket or report what stands
    // in its place.
    more = reader.next_element();
    if (!more) return std::unexpected(more.error());
    return Request{std::move(*token), std::move(*step)};
}

}  // namespace

std::expected<Request, std::string> Request::deserialize(std::string_view line) {
    json::Reader reader(line);
    json::Result<Request> request;
    auto c = reader.peek();
    // Only the first non-space character picks the form; any other JSON value is read in full and
    // then reported as the wrong type, such as "42" against "struct Request".
    if (c == '{') {
        request = read_object(reader);
    } else if (c == '[') {
        request = read_array(reader);
    } else {
        auto v = reader.read_value();
        if (!v) return std::unexpected(v.error().to_string());
        return std::unexpected(json::invalid_type(*v, kRequestExpected).at(reader.position()).to_string());
    }
    if (!request) return std::unexpected(request.error().to_string());
    // A valid request followed by more text on the same line still fails.
    if (auto end = reader.finish(); !end) return std::unexpected(end.error().to_string());
    return std::move(*request);
}

}  // namespace kiv::script_protocol

#pragma once
// Turning an HttpRequest into a TransportRequest before each attempt: the URL parsed
// and normalised (international domain names included), the final header list, the
// body in a form a transport can send, the connect time-out resolved.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/http/transport.hpp"
#include "kiv/http/types.hpp"

namespace kiv::http {

class CookieJar;

struct BuildContext {
    const Headers* default_headers = nullptr;
    CookieJar* cookie_jar = nullptr;
    Duration connect_timeout = Duration::from_secs(30);
    bool websocket = false;  // accept "wss" and "ws" instead of "https" and "http"
};

std::expected<TransportRequest, HttpError> build_transport_request(const HttpRequest& request,
                                                                    const BuildContext& context);

// The normalised text of an absolute URL with one of the given schemes and a host,
// or none. Leading and trailing white space is ignored.
std::optional<std::string> normalize_url(std::string_view text, bool websocket = false);

// Resolves `reference` against the absolute URL `base`; none when either fails.
std::optional<std::string> resolve_url(std::string_view base, std::string_view reference);

// True when the two absolute URLs have the same origin (scheme, host, port with the
// scheme's default filled in).
bool same_origin(std::string_view a, std::string_view b);

// A header name is an HTTP token; a value holds no CR, LF or NUL.
bool valid_header_name(std::string_view name) noexcept;
bool valid_header_value(std::string_view value) noexcept;

// Encodes a multipart/form-data body as a stream of known length (appending the
// Content-Type header to `headers` unless one is there).
std::expected<StreamBody, HttpError> encode_multipart(const MultipartBody& body, Headers& headers);

}  // namespace kiv::http

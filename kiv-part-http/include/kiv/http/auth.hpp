#pragma once
// HTTP authentication: reading WWW-Authenticate / Proxy-Authenticate challenges,
// choosing one, and the Basic, Bearer and Digest (MD5, SHA-256) header values.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/http/types.hpp"

namespace kiv::http {

struct AuthScheme {
    enum class Kind : std::uint8_t { Basic, Bearer, Digest, Ntlm, Negotiate, Other };
    Kind kind = Kind::Other;
    std::string other;  // the name as written, for Other

    bool operator==(const AuthScheme&) const = default;
    // Digest 3, Basic 2, Bearer 1, the rest 0.
    int priority() const noexcept;
};

struct Challenge {
    std::vector<std::pair<std::string, std::string>> params;  // names in ASCII lower case
    AuthScheme scheme;

    // The first param of that name.
    std::optional<std::string_view> param(std::string_view name) const;
    bool operator==(const Challenge&) const = default;
};

// The challenges of every "www-authenticate" (proxy: "proxy-authenticate") header, in
// header order.
std::vector<Challenge> parse_challenges(const Headers& headers, bool proxy);
// Appends the challenges of one header value.
void parse_challenge_value(std::string_view value, std::vector<Challenge>& out);

// The challenge to answer: the highest priority, later ones winning ties. When the
// transport answers Basic, Digest, NTLM and Negotiate itself only Bearer and unknown
// schemes are considered.
std::optional<Challenge> choose_challenge(const std::vector<Challenge>& challenges, bool transport_handles_auth);

// "scheme://host[:port]" with the port only when it is not the scheme's default.
std::optional<std::string> origin_key(std::string_view url);

namespace base64 {
// RFC 4648 with the standard alphabet and "=" padding.
std::string encode_standard(std::span<const std::uint8_t> bytes);
inline std::string encode_standard(std::string_view text) {
    return encode_standard(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
}  // namespace base64

// The lowercase hex digest of `text` for the Digest algorithm `name` ("MD5" or
// "SHA-256", any letter case); none for any other algorithm.
std::optional<std::string> digest_algorithm(std::string_view name, std::string_view text);

struct DigestInput {
    std::string user;
    std::string password;
    std::string method;
    std::string uri;  // path, with "?" and the query when there is one
    // The client nonce; absent: 16 hex digits from the system's random source.
    std::optional<std::string> cnonce;
};

// The Authorization value answering a Digest challenge, or none when the challenge
// lacks realm or nonce, names an unsupported algorithm, or a value holds CR, LF or NUL.
std::optional<std::string> digest_authorization(const Challenge& challenge, const DigestInput& input);

// "Basic " and the base64 of "user:password".
std::string basic_authorization(std::string_view user, std::string_view password);

}  // namespace kiv::http

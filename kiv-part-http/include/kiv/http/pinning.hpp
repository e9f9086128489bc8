#pragma once
// Public-key pinning: SHA-256 digests of a server key's SubjectPublicKeyInfo, found in
// a certificate's DER bytes by a minimal walk (no general certificate parser).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kiv/http/types.hpp"

namespace kiv::http {

struct Pin;
struct CertificateChain;

using KeyDigest = std::array<std::uint8_t, 32>;

// An exact host, or "*." and a suffix (matching hosts of any depth below it, never the
// bare suffix). Patterns are written in lower case.
bool host_pattern_matches(std::string_view pattern, std::string_view host);

// The pins whose pattern matches `host` (compared in ASCII lower case), in list order.
std::vector<const Pin*> pins_for_host(const std::vector<Pin>& pins, std::string_view host);

// SHA-256 of the certificate's SubjectPublicKeyInfo element; none when the DER cannot
// be read that far.
std::optional<KeyDigest> pinned_key_info(std::span<const std::uint8_t> der);

// The digests of every readable certificate, in chain order.
std::vector<KeyDigest> chain_digests(const std::vector<Bytes>& certificates);

enum class PinDecision : std::uint8_t {
    Accept,    // a pinned key is in a verified chain
    Reject,    // the host has pins and none is in the chain
    Undecided, // no pin applies, or a pin matched an unverified chain
};
PinDecision decide_pins(const std::vector<Pin>& pins, const CertificateChain& chain);

}  // namespace kiv::http
